// SPDX-License-Identifier: Apache-2.0
// The operating-system interface on Windows: the Win32 calls themselves.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/io_faults.h"
#include "os/os.h"

namespace kz::os {

uint32_t processor_count() {
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

uint32_t page_size() {
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    return info.dwPageSize;
}

int32_t yield() { return SwitchToThread() ? 1 : 0; }

uint32_t current_thread_id() { return GetCurrentThreadId(); }

uint32_t process_id() { return GetCurrentProcessId(); }

// Windows creates processes, it does not fork them: nothing to prepare.
bool call_around_fork(void (*)(), void (*)(), void (*)()) { return true; }

// Ends the process on the spot. The run-time library's _exit goes through ExitProcess, which
// first stops the other threads wherever they are and then runs every module's detach code
// (the run-time libraries' own among it); a lock that a stopped thread held stays taken, and the
// exit waits on it for ever (seen under Wine with eight threads running into an exhausted host:
// detach code spinning on a wait-table lock of a stopped thread). TerminateProcess runs no
// module code at all, which is what ending at once means; the exit status is the same.
void exit_now(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    _exit(status);  // not reached: terminating the own process does not return
}

// Through the run-time library's descriptor 2, after its stream: the same file position and order
// as everything else the process writes to standard error (which may be a file of its own).
void write_stderr(const char *text, size_t length) {
    std::fflush(stderr);
    _write(2, text, static_cast<unsigned>(length));
}

void *module_handle(const wchar_t *name) { return GetModuleHandleW(name); }

void *module_symbol(void *module, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void disable_thread_notifications(void *module) {
    DisableThreadLibraryCalls(static_cast<HMODULE>(module));
}

bool query_region(KzAddress address, Region &out) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(reinterpret_cast<const void *>(address), &info, sizeof info) < sizeof info)
        return false;
    out.allocated = info.State != MEM_FREE;
    // Free memory belongs to no allocation, whatever the field holds.
    out.allocation_base = out.allocated ? reinterpret_cast<KzAddress>(info.AllocationBase) : 0;
    out.base = reinterpret_cast<KzAddress>(info.BaseAddress);
    out.end = out.base + info.RegionSize;
    out.readable = info.State == MEM_COMMIT && !(info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) &&
                   info.Protect != 0;
    return true;
}

// The committed top of a stack is one region; its allocation base is the lowest reserved page.
bool stack_extent(KzAddress address, KzAddress &top, KzAddress &bottom) {
    Region region;
    if (!query_region(address, region) || !region.allocated) return false;
    top = region.end;
    bottom = region.allocation_base;
    return true;
}

namespace {
using GetThreadIdFn = DWORD(WINAPI *)(HANDLE);
using QueryThreadFn = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// The basic information record of a thread (information class 0).
struct ThreadBasicInformation {  // 28 bytes on the 32-bit target
    LONG exit_status;
    PVOID teb;
    HANDLE client_process;
    HANDLE client_thread;
    ULONG_PTR affinity;
    LONG priority;
    LONG base_priority;
};
static_assert(sizeof(void *) != 4 || sizeof(ThreadBasicInformation) == 28);
}  // namespace

uint32_t thread_id_of(void *thread, void *get_thread_id, void *query_information_thread) {
    if (get_thread_id) return reinterpret_cast<GetThreadIdFn>(get_thread_id)(thread);
    if (!query_information_thread) return 0;
    ThreadBasicInformation info{};
    LONG status = reinterpret_cast<QueryThreadFn>(query_information_thread)(thread, 0, &info,
                                                                              sizeof info, nullptr);
    return status == 0 ? static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(info.client_thread)) : 0;
}

KzAddress thread_start_of(void *thread, void *query_information_thread) {
    if (!query_information_thread) return 0;
    PVOID start = nullptr;
    LONG status = reinterpret_cast<QueryThreadFn>(query_information_thread)(thread, 9, &start,
                                                                              sizeof start, nullptr);
    return status == 0 ? reinterpret_cast<KzAddress>(start) : 0;
}

// The run-time library's own _vsnprintf returns -1 when the output does not fit (and then
// writes no terminator); _vscprintf measures.
int vformat(char *buffer, size_t n, const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    int length = buffer ? _vsnprintf(buffer, n, format, args) : -1;
    if (length < 0 || static_cast<size_t>(length) >= n) length = _vscprintf(format, again);
    va_end(again);
    return length;
}

int vformat(KzWideChar *buffer, size_t n, const KzWideChar *format, va_list args) {
    va_list again;
    va_copy(again, args);
    int length = buffer ? _vsnwprintf(buffer, n, format, args) : -1;
    if (length < 0 || static_cast<size_t>(length) >= n) length = _vscwprintf(format, again);
    va_end(again);
    return length;
}

bool local_time_text(char *out, size_t size) {
    __time64_t now;
    struct tm local;
    if (_time64(&now) == -1 || _localtime64_s(&local, &now) != 0) return false;
    return asctime_s(out, size, &local) == 0;
}

// Given a zero-terminated source, Wine's converter takes the terminator into the replacement
// character of a sequence cut off just before it ("x\xE4" gives x U+FFFD and no terminator),
// where Windows converts the terminator as a unit of its own; callers would read past the end of
// such a result. The result is mended to Windows' own: the terminator written after it (or the
// buffer too short for it), and a UTF-8 size query one unit larger.
namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether converting the zero-terminated UTF-8 source leaves its terminator out. Only the last
// sequence can take it, so only the tail is converted, from a byte where the converter starts a
// sequence: any byte that is not a continuation byte, or a continuation byte with five more
// before it (no sequence is longer than four bytes), at least six bytes before the end, beyond
// the reach of a sequence that runs into the terminator.
bool terminator_taken(uint32_t flags, const char *src) {
    const size_t length = std::strlen(src);
    size_t start = length > 6 ? length - 6 : 0;
    size_t at = start;  // back over continuation bytes to the byte that began their sequence
    while (at > 0 && start - at < 5 && continuation(src[at])) --at;
    if (at == 0 || !continuation(src[at])) start = at;
    KzWideChar tail[16];
    const int units = MultiByteToWideChar(CP_UTF8, flags, src + start, -1, tail, 16);
    return units > 0 && tail[units - 1] != 0;
}

}  // namespace

int multibyte_to_wide(uint32_t code_page, uint32_t flags, const char *src, int src_length,
                      KzWideChar *dst, int capacity) {
    const int units = MultiByteToWideChar(code_page, flags, src, src_length, dst, capacity);
    if (units == 0 || src_length != -1) return units;
    if (capacity == 0)
        return code_page == CP_UTF8 && terminator_taken(flags, src) ? units + 1 : units;
    if (dst[units - 1] == 0) return units;
    if (units == capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    dst[units] = 0;
    return units + 1;
}

int wide_to_multibyte(uint32_t code_page, uint32_t flags, const KzWideChar *src, int src_length,
                      char *dst, int capacity) {
    return WideCharToMultiByte(code_page, flags, src, src_length, dst, capacity, nullptr, nullptr);
}

uint32_t last_error() { return GetLastError(); }

void set_last_error(uint32_t error) { SetLastError(error); }

std::FILE *open_stream(const KzWideChar *path, const KzWideChar *mode) {
    if (faults::take(faults::g_failing_opens)) {
        errno = EIO;
        return nullptr;
    }
    return _wfopen(path, mode);
}

std::FILE *open_regular_stream(const KzWideChar *path, bool &not_regular) {
    not_regular = false;
    const KzWideChar mode[] = {'r', 'b', 0};
    return open_stream(path, mode);
}

// The run-time library's own vfprintf, not the C99 one that mingw puts in its place.
int stream_vprintf(std::FILE *stream, const char *format, va_list args) {
    return __ms_vfprintf(stream, format, args);
}

int32_t stream_tell(std::FILE *stream) { return ftell(stream); }

}  // namespace kz::os

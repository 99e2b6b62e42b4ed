// SPDX-License-Identifier: Apache-2.0
// Call stacks: capture by walking the frame-pointer chain (the library and the tools it serves
// are built with frame pointers), and logging as module!offset lines through the module registry.
// Thread and image queries on top of the optional system entry points complete the set.
#include <cstring>

#include "core/core_internal.h"
#include "os/os.h"

namespace {

constexpr int kMaxFrames = KZ_CALLSTACK_MAX_FRAMES;
constexpr size_t kLineBuffer = 1024;

// An address inside the caller: the return address of this call.
[[gnu::noinline]] KzAddress caller_code_address() {
    return reinterpret_cast<KzAddress>(__builtin_return_address(0));
}

// A frame record as the prologue leaves it: the caller's frame pointer, then the return address.
constexpr KzAddress kFrameRecord = 2 * sizeof(KzAddress);

// Whether [address, address + bytes) is readable memory. Only asked for the PE headers, whose
// base the caller gives us unchecked.
bool readable(KzAddress address, KzAddress bytes) {
    while (bytes > 0) {
        kz::os::Region region;
        if (!kz::os::query_region(address, region) || !region.readable) return false;
        KzAddress here = region.end - address;
        if (here >= bytes) return true;
        address += here;
        bytes -= here;
    }
    return true;
}

template <typename T>
T read_at(KzAddress address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void *>(address), sizeof value);
    return value;
}

}  // namespace

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzCaptureStackBackTrace(KzAddress stackTop, KzAddress stackBottom,
                                                    KzAddress framePointer, KzAddress codeAddress,
                                                    KzAddress stackPointer, KzAddress *frames) {
    (void)stackPointer;
    int32_t count = 0;
    if (codeAddress != 0) frames[count++] = codeAddress;
    KzAddress fp = framePointer;
    // Every read lies inside [bottom, top); a chain that loops or runs away from the stack base is
    // corrupt, so each saved frame pointer must lie strictly above the one before.
    while (fp != 0 && count < kMaxFrames) {
        if (fp < stackBottom || fp > stackTop || stackTop - fp < kFrameRecord) break;
        if (fp % sizeof(KzAddress) != 0) break;
        const KzAddress *record = reinterpret_cast<const KzAddress *>(fp);
        frames[count++] = record[1];
        KzAddress caller = record[0];
        if (caller <= fp) break;
        fp = caller;
    }
    return count;
}

KZ_EXPORT uint16_t KZ_CALL __KzCaptureCurrentStackBackTrace(KzAddress *frames) {
    KzAddress fp = reinterpret_cast<KzAddress>(__builtin_frame_address(0));
    KzAddress here = caller_code_address();
    KzAddress top = 0;
    KzAddress size = __KzGetThreadStackBaseAndSize(fp, &top);
    if (size == 0) return 0;
    return static_cast<uint16_t>(__KzCaptureStackBackTrace(top, top - size, fp, here, fp, frames));
}

// The first line buffer is on the stack, so that the fatal path can log a call stack even when
// memory is what ran out (or was never set up); only a line longer than it allocates.
KZ_EXPORT void KZ_CALL __KzLogCallstack(const char *name, const KzAddress *frames, uint16_t count) {
    char first[kLineBuffer];
    size_t size = sizeof first;
    char *line = first;
    if (count != 0)
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "Frames of %s call stack:", name);
    else
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "Unable to unwind %s call stack.", name);
    for (uint16_t i = 0; i < count; ++i) {
        KzAddress address = frames[i];
        for (;;) {
            char *module_name = nullptr;
            KzAddress start = __KzGetModuleForVariable(address, &module_name);
            int length = start ? __KzSnprintf(line, size, "=> %s!%p (%p)", module_name,
                                              reinterpret_cast<void *>(address - start),
                                              reinterpret_cast<void *>(address))
                               : __KzSnprintf(line, size, "=> %p", reinterpret_cast<void *>(address));
            if (length < 0 || static_cast<size_t>(length) + 1 <= size) break;
            // A long module name: make room for the line and format it again.
            if (line != first) __KzFree(line);
            size = 2 * static_cast<size_t>(length) + 2;
            line = static_cast<char *>(__KzMalloc(0, static_cast<uint32_t>(size), 0));
        }
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "%s", line);
    }
    if (line != first) __KzFree(line);
}

KZ_EXPORT void KZ_CALL __KzLogCurrentCallstack(void) {
    KzAddress frames[kMaxFrames];
    uint16_t count = __KzCaptureCurrentStackBackTrace(frames);
    __KzLogCallstack("jigtool", frames, count);
}

KZ_EXPORT char **KZ_CALL __KzGetStackBackTraceSymbols(const KzAddress *, uint32_t) {
    return nullptr;
}

KZ_EXPORT uint32_t KZ_CALL __KzGetThreadId(void *thread) {
    return kz::os::thread_id_of(thread, kz::core::g_get_thread_id_entry,
                                kz::core::g_query_information_thread_entry);
}

KZ_EXPORT KzAddress KZ_CALL __KzGetThreadStartAddress(void *thread) {
    return kz::os::thread_start_of(thread, kz::core::g_query_information_thread_entry);
}

KZ_EXPORT KzAddress KZ_CALL __KzGetImageOffsetFromPreferredAddress(KzAddress base) {
    // The headers are read only once they are known to be readable: the base comes from the tool.
    constexpr KzAddress kNewHeaderOffset = 0x3C, kPreferredBaseOffset = 0x34;
    if (!readable(base, kNewHeaderOffset + 4) || read_at<uint16_t>(base) != 0x5A4D) return 0;
    KzAddress headers = base + read_at<uint32_t>(base + kNewHeaderOffset);
    if (headers < base || !readable(headers, kPreferredBaseOffset + 4)) return 0;
    if (read_at<uint32_t>(headers) != 0x00004550u) return 0;
    return base - static_cast<KzAddress>(read_at<uint32_t>(headers + kPreferredBaseOffset));
}

}  // extern "C"

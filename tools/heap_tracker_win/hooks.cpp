// SPDX-License-Identifier: Apache-2.0
// The hooks: every loaded module's import table entries that hold one of the run times' or the
// heaps' allocation functions are pointed at the functions here, which call the real function
// and record or forget the block. Entries are recognised by the address they hold, not by the
// name they were imported under, so an import through an api-ms-win-crt forwarder, a kernel32
// forwarder to ntdll or ntdll's own name is found alike. GetProcAddress answers the hooks for the
// same functions. The run times' and the system's own modules keep their tables: what they
// allocate inside is the program's call that reached them.
//
// A pointer that is not a live block and that its allocator does not own either (a free of the
// program's that would corrupt the heap) is reported and not handed on, as on Linux. A pointer the
// allocator owns but the tool has not seen (allocated before the hooks were in, or by code that
// calls the heap directly) is handed on untracked.
#include <windows.h>
#include <psapi.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "tracker_win.h"

namespace heap_tracker_win {

namespace {

// The real functions of one C run time.
struct Crt {
    HMODULE module;
    void *(__cdecl *malloc)(size_t);
    void *(__cdecl *calloc)(size_t, size_t);
    void *(__cdecl *realloc)(void *, size_t);
    void(__cdecl *free)(void *);
    char *(__cdecl *strdup)(const char *);
    wchar_t *(__cdecl *wcsdup)(const wchar_t *);
    void *(__cdecl *aligned_malloc)(size_t, size_t);
    void *(__cdecl *aligned_realloc)(void *, size_t, size_t);
    void(__cdecl *aligned_free)(void *);
    size_t(__cdecl *msize)(void *);
    void *(__cdecl *op_new)(size_t);
    void *(__cdecl *op_new_array)(size_t);
    void(__cdecl *op_delete)(void *);
    void(__cdecl *op_delete_array)(void *);
    intptr_t(__cdecl *get_heap_handle)(void);
    int *(__cdecl *errno_location)(void);
};
Crt g_crt[kFamilies];

struct Kernel {
    LPVOID(WINAPI *HeapAlloc)(HANDLE, DWORD, SIZE_T);
    LPVOID(WINAPI *HeapReAlloc)(HANDLE, DWORD, LPVOID, SIZE_T);
    BOOL(WINAPI *HeapFree)(HANDLE, DWORD, LPVOID);
    HANDLE(WINAPI *HeapCreate)(DWORD, SIZE_T, SIZE_T);
    BOOL(WINAPI *HeapDestroy)(HANDLE);
    BOOL(WINAPI *HeapValidate)(HANDLE, DWORD, LPCVOID);
    FARPROC(WINAPI *GetProcAddress)(HMODULE, LPCSTR);
    decltype(&CreateProcessW) CreateProcessW;
    decltype(&CreateProcessA) CreateProcessA;
    decltype(&ExitProcess) ExitProcess;
};
Kernel g_kernel;

// Real function -> hook, append-only (a run time loaded later adds its own); read without a lock.
constexpr int kMaxReplacements = 64;
struct Replacement {
    void *real;
    void *hook;
};
Replacement g_replacements[kMaxReplacements];
std::atomic<int> g_replacement_count{0};
SRWLOCK g_resolve_lock = SRWLOCK_INIT;

void *hook_for(void *real) {
    int n = g_replacement_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (g_replacements[i].real == real) return g_replacements[i].hook;
    return nullptr;
}

void add_replacement(void *real, void *hook) {
    if (!real || hook_for(real)) return;
    int n = g_replacement_count.load(std::memory_order_relaxed);
    if (n >= kMaxReplacements) return;
    g_replacements[n] = {real, hook};
    g_replacement_count.store(n + 1, std::memory_order_release);
}

// Whether the heap holds p as a live block. HeapValidate looks the pointer up among the heap's
// own regions before it reads anything there; HeapSize reads the header before p first, which
// faults for a wild pointer under Wine.
bool heap_owns(HANDLE heap, void *p) { return g_kernel.HeapValidate(heap, 0, p) != FALSE; }

// Whether the run time's heap owns p (a block the tool did not see being allocated).
bool crt_owns(int f, void *p) {
    if (!g_crt[f].get_heap_handle) return true;  // cannot tell: hand it on as the program does
    return heap_owns(reinterpret_cast<HANDLE>(g_crt[f].get_heap_handle()), p);
}

void set_errno(int f, int value) {
    if (f >= 0 && g_crt[f].errno_location) *g_crt[f].errno_location() = value;
}

void bad(const char *function, Blocks *blocks, void *p, void *frame) {
    report_bad_free(function, blocks, p, frame);
}

// --- the C run times' functions ---------------------------------------------------------------

template <int F>
void *track_new(void *p, size_t n, void *frame) {
    if (p && tracking()) {
        KeepLastError keep;
        record(crt_blocks(F), p, n, frame);
    }
    return p;
}

// Forgets p before the run time can give its address out again; false when p must not reach the
// run time (reported).
template <int F>
bool release(void *p, const char *function, void *frame) {
    if (!p || !tracking()) return true;
    KeepLastError keep;
    size_t size = 0;
    if (forget(crt_blocks(F), p, &size, nullptr) || crt_owns(F, p)) return true;
    bad(function, crt_blocks(F), p, frame);
    return false;
}

template <int F>
void *__cdecl hook_malloc(size_t n) {
    return track_new<F>(g_crt[F].malloc(n), n, __builtin_frame_address(0));
}

template <int F>
void *__cdecl hook_calloc(size_t count, size_t size) {
    void *p = g_crt[F].calloc(count, size);
    return track_new<F>(p, count * size, __builtin_frame_address(0));
}

template <int F>
void *__cdecl hook_op_new(size_t n) {
    return track_new<F>(g_crt[F].op_new(n), n, __builtin_frame_address(0));
}

template <int F>
void *__cdecl hook_op_new_array(size_t n) {
    return track_new<F>(g_crt[F].op_new_array(n), n, __builtin_frame_address(0));
}

template <int F>
char *__cdecl hook_strdup(const char *s) {
    char *p = g_crt[F].strdup(s);
    return static_cast<char *>(track_new<F>(p, p ? strlen(p) + 1 : 0, __builtin_frame_address(0)));
}

template <int F>
wchar_t *__cdecl hook_wcsdup(const wchar_t *s) {
    wchar_t *p = g_crt[F].wcsdup(s);
    size_t n = p ? (wcslen(p) + 1) * sizeof(wchar_t) : 0;
    return static_cast<wchar_t *>(track_new<F>(p, n, __builtin_frame_address(0)));
}

template <int F>
void __cdecl hook_free(void *p) {
    if (release<F>(p, "free", __builtin_frame_address(0))) g_crt[F].free(p);
}

template <int F>
void __cdecl hook_op_delete(void *p) {
    if (release<F>(p, "operator delete", __builtin_frame_address(0))) g_crt[F].op_delete(p);
}

template <int F>
void __cdecl hook_op_delete_array(void *p) {
    if (release<F>(p, "operator delete[]", __builtin_frame_address(0)))
        g_crt[F].op_delete_array(p);
}

// realloc and its kin: the old block is forgotten first (the run time may give its address to
// another thread at once) and put back when the call fails.
// `owns` tells whether the allocator holds a block the tool has not seen.
template <typename Owns, typename Call>
void *moved(Blocks *blocks, void *p, size_t n, Owns owns, bool zero_frees, const char *function,
            void *frame, int f, Call call) {
    KeepLastError keep;
    KzAddress old = 0;
    size_t size = 0;
    bool live = forget(blocks, p, &size, &old);
    if (!live && !owns()) {
        bad(function, blocks, p, frame);
        set_errno(f, ENOMEM);  // the block is left as it is, as for a failed call
        return nullptr;
    }
    keep.restore();
    void *q = call();
    keep.again();
    if (q) {
        drop(old);
        record(blocks, q, n, frame);
    } else if (old && (n != 0 || !zero_frees)) {
        put_back(blocks, p, old);
    } else {
        drop(old);
    }
    return q;
}

template <int F>
void *__cdecl hook_realloc(void *p, size_t n) {
    void *frame = __builtin_frame_address(0);
    if (!p) return track_new<F>(g_crt[F].realloc(p, n), n, frame);
    if (!tracking()) return g_crt[F].realloc(p, n);
    return moved(crt_blocks(F), p, n, [&] { return crt_owns(F, p); }, true, "realloc", frame, F,
                 [&] { return g_crt[F].realloc(p, n); });
}

template <int F>
size_t __cdecl hook_msize(void *p) {
    if (p && tracking()) {
        KeepLastError keep;
        if (!is_live(crt_blocks(F), p) && !crt_owns(F, p)) {
            set_errno(F, EINVAL);  // answered as for a null pointer, not sent into the heap
            return size_t(-1);
        }
    }
    return g_crt[F].msize(p);
}

template <int F>
void *__cdecl hook_aligned_malloc(size_t n, size_t alignment) {
    void *p = g_crt[F].aligned_malloc(n, alignment);
    if (p && tracking()) {
        KeepLastError keep;
        record(aligned_blocks(F), p, n, __builtin_frame_address(0));
    }
    return p;
}

template <int F>
void __cdecl hook_aligned_free(void *p) {
    if (p && tracking()) {
        KeepLastError keep;
        size_t size = 0;
        if (!forget(aligned_blocks(F), p, &size, nullptr)) {
            bad("_aligned_free", aligned_blocks(F), p, __builtin_frame_address(0));
            return;
        }
    }
    g_crt[F].aligned_free(p);
}

template <int F>
void *__cdecl hook_aligned_realloc(void *p, size_t n, size_t alignment) {
    void *frame = __builtin_frame_address(0);
    if (!p || !tracking()) {
        void *q = g_crt[F].aligned_realloc(p, n, alignment);
        if (q && !p && tracking()) {
            KeepLastError keep;
            record(aligned_blocks(F), q, n, frame);
        }
        return q;
    }
    return moved(aligned_blocks(F), p, n, [] { return false; }, true, "_aligned_realloc", frame, F,
                 [&] { return g_crt[F].aligned_realloc(p, n, alignment); });
}

// --- the heaps ----------------------------------------------------------------------------------

LPVOID WINAPI hook_HeapAlloc(HANDLE heap, DWORD flags, SIZE_T n) {
    void *p = g_kernel.HeapAlloc(heap, flags, n);
    if (p && tracking()) {
        KeepLastError keep;
        record(heap_blocks(heap), p, n, __builtin_frame_address(0));
    }
    return p;
}

BOOL WINAPI hook_HeapFree(HANDLE heap, DWORD flags, LPVOID p) {
    if (p && tracking()) {
        KeepLastError keep;
        size_t size = 0;
        Blocks *blocks = heap_blocks(heap);
        if (!forget(blocks, p, &size, nullptr) && !heap_owns(heap, p)) {
            bad("HeapFree", blocks, p, __builtin_frame_address(0));
            keep.value = ERROR_INVALID_PARAMETER;  // what the heap answers for such a pointer
            return FALSE;
        }
    }
    return g_kernel.HeapFree(heap, flags, p);
}

LPVOID WINAPI hook_HeapReAlloc(HANDLE heap, DWORD flags, LPVOID p, SIZE_T n) {
    if (!p || !tracking()) return g_kernel.HeapReAlloc(heap, flags, p, n);
    bool refused = false;
    auto owns = [&] { return heap_owns(heap, p) || !(refused = true); };
    void *q = moved(heap_blocks(heap), p, n, owns, false, "HeapReAlloc",
                    __builtin_frame_address(0), -1,
                    [&] { return g_kernel.HeapReAlloc(heap, flags, p, n); });
    if (refused) SetLastError(ERROR_INVALID_PARAMETER);  // what the heap answers for it
    return q;
}

HANDLE WINAPI hook_HeapCreate(DWORD options, SIZE_T initial, SIZE_T maximum) {
    HANDLE heap = g_kernel.HeapCreate(options, initial, maximum);
    if (heap && tracking()) {
        KeepLastError keep;
        InTool guard;
        heap_destroyed(heap);  // blocks of an earlier heap with this handle, destroyed unseen
    }
    return heap;
}

BOOL WINAPI hook_HeapDestroy(HANDLE heap) {
    if (tracking()) {
        KeepLastError keep;
        InTool guard;
        heap_destroyed(heap);
    }
    return g_kernel.HeapDestroy(heap);
}

FARPROC WINAPI hook_GetProcAddress(HMODULE module, LPCSTR name) {
    FARPROC f = g_kernel.GetProcAddress(module, name);
    if (f)
        if (void *hook = hook_for(reinterpret_cast<void *>(f)))
            return reinterpret_cast<FARPROC>(hook);
    return f;
}

// --- child processes: started suspended, injected, then resumed as the caller asked ---------

void follow(BOOL started, DWORD flags, PROCESS_INFORMATION *info) {
    if (!started || !info) return;
    KeepLastError keep;
    char why[256];
    if (!inject(info->hProcess, library_path(), tool_path(), start_rva(), why, sizeof why))
        report_untracked_child(info->dwProcessId, why);
    if (!(flags & CREATE_SUSPENDED)) ResumeThread(info->hThread);
}

BOOL WINAPI hook_CreateProcessW(LPCWSTR application, LPWSTR command, LPSECURITY_ATTRIBUTES pa,
                                LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags,
                                LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                LPPROCESS_INFORMATION info) {
    if (!tracking())
        return g_kernel.CreateProcessW(application, command, pa, ta, inherit, flags, environment,
                                       directory, startup, info);
    BOOL started = g_kernel.CreateProcessW(application, command, pa, ta, inherit,
                                           flags | CREATE_SUSPENDED, environment, directory,
                                           startup, info);
    follow(started, flags, info);
    return started;
}

BOOL WINAPI hook_CreateProcessA(LPCSTR application, LPSTR command, LPSECURITY_ATTRIBUTES pa,
                                LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags,
                                LPVOID environment, LPCSTR directory, LPSTARTUPINFOA startup,
                                LPPROCESS_INFORMATION info) {
    if (!tracking())
        return g_kernel.CreateProcessA(application, command, pa, ta, inherit, flags, environment,
                                       directory, startup, info);
    BOOL started = g_kernel.CreateProcessA(application, command, pa, ta, inherit,
                                           flags | CREATE_SUSPENDED, environment, directory,
                                           startup, info);
    follow(started, flags, info);
    return started;
}

// The report is written before ExitProcess ends the other threads, so that none of them dies
// holding a lock the report needs.
void WINAPI hook_ExitProcess(UINT code) {
    end_of_process();
    g_kernel.ExitProcess(code);
}

// --- resolving and patching ---------------------------------------------------------------------

template <typename T>
void real(HMODULE module, const char *name, T &slot) {
    slot = reinterpret_cast<T>(reinterpret_cast<void *>(g_kernel.GetProcAddress(module, name)));
}

template <int F>
void resolve_crt(const wchar_t *name) {
    Crt &c = g_crt[F];
    if (c.module) return;
    HMODULE m = GetModuleHandleW(name);
    if (!m) return;
    real(m, "malloc", c.malloc);
    real(m, "calloc", c.calloc);
    real(m, "realloc", c.realloc);
    real(m, "free", c.free);
    real(m, "_strdup", c.strdup);
    real(m, "_wcsdup", c.wcsdup);
    real(m, "_aligned_malloc", c.aligned_malloc);
    real(m, "_aligned_realloc", c.aligned_realloc);
    real(m, "_aligned_free", c.aligned_free);
    real(m, "_msize", c.msize);
    real(m, "??2@YAPAXI@Z", c.op_new);
    real(m, "??_U@YAPAXI@Z", c.op_new_array);
    real(m, "??3@YAXPAX@Z", c.op_delete);
    real(m, "??_V@YAXPAX@Z", c.op_delete_array);
    real(m, "_get_heap_handle", c.get_heap_handle);
    real(m, "_errno", c.errno_location);
    if (!c.malloc || !c.free || !c.realloc || !c.calloc) return;  // not a run time we know
    auto add = [](auto real_function, auto hook) {
        if (real_function)
            add_replacement(reinterpret_cast<void *>(real_function),
                            reinterpret_cast<void *>(hook));
    };
    add(c.malloc, hook_malloc<F>);
    add(c.calloc, hook_calloc<F>);
    add(c.realloc, hook_realloc<F>);
    add(c.free, hook_free<F>);
    add(c.strdup, hook_strdup<F>);
    add(GetProcAddress(m, "strdup"), hook_strdup<F>);  // its alias: the same function or another
    add(c.wcsdup, hook_wcsdup<F>);
    add(c.aligned_malloc, hook_aligned_malloc<F>);
    add(c.aligned_realloc, hook_aligned_realloc<F>);
    add(c.aligned_free, hook_aligned_free<F>);
    add(c.msize, hook_msize<F>);
    add(c.op_new, hook_op_new<F>);
    add(c.op_new_array, hook_op_new_array<F>);
    add(c.op_delete, hook_op_delete<F>);
    add(c.op_delete_array, hook_op_delete_array<F>);
    c.module = m;
}

wchar_t g_library_path[MAX_PATH], g_tool_path[MAX_PATH];
HMODULE g_library_module, g_tool_module;

// Modules whose own tables stay as they are: the system's heap and loader, the run times (their
// malloc is made of HeapAlloc), API-set forwarders, and the tool with its library. Of the run
// times' entries only ExitProcess is taken (exit() reaches it from there).
enum class Patch { kAll, kExitOnly, kNone };
Patch patch_of(HMODULE module) {
    if (module == g_library_module || module == g_tool_module) return Patch::kNone;
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Patch::kNone;
    const wchar_t *name = path;
    for (const wchar_t *c = path; *c; ++c)
        if (*c == L'\\' || *c == L'/') name = c + 1;
    if (_wcsicmp(name, L"msvcrt.dll") == 0 || _wcsicmp(name, L"ucrtbase.dll") == 0)
        return Patch::kExitOnly;
    static const wchar_t *const kept[] = {L"ntdll.dll", L"kernel32.dll", L"kernelbase.dll"};
    for (const wchar_t *k : kept)
        if (_wcsicmp(name, k) == 0) return Patch::kNone;
    return _wcsnicmp(name, L"api-ms-win-", 11) == 0 ? Patch::kNone : Patch::kAll;
}

void write_entry(void **entry, void *value) {
    DWORD old = 0;
    if (!VirtualProtect(entry, sizeof(void *), PAGE_EXECUTE_READWRITE, &old)) return;
    *entry = value;
    VirtualProtect(entry, sizeof(void *), old, &old);
}

}  // namespace

void resolve_real_functions() {
    AcquireSRWLockExclusive(&g_resolve_lock);
    if (!g_kernel.GetProcAddress) {
        HMODULE k = GetModuleHandleW(L"kernel32.dll");
        g_kernel.GetProcAddress = &::GetProcAddress;
        real(k, "HeapAlloc", g_kernel.HeapAlloc);
        real(k, "HeapReAlloc", g_kernel.HeapReAlloc);
        real(k, "HeapFree", g_kernel.HeapFree);
        real(k, "HeapCreate", g_kernel.HeapCreate);
        real(k, "HeapDestroy", g_kernel.HeapDestroy);
        real(k, "HeapValidate", g_kernel.HeapValidate);
        real(k, "CreateProcessW", g_kernel.CreateProcessW);
        real(k, "CreateProcessA", g_kernel.CreateProcessA);
        real(k, "ExitProcess", g_kernel.ExitProcess);
        void *get_proc = reinterpret_cast<void *>(g_kernel.GetProcAddress(k, "GetProcAddress"));
        add_replacement(reinterpret_cast<void *>(g_kernel.HeapAlloc),
                        reinterpret_cast<void *>(hook_HeapAlloc));
        add_replacement(reinterpret_cast<void *>(g_kernel.HeapReAlloc),
                        reinterpret_cast<void *>(hook_HeapReAlloc));
        add_replacement(reinterpret_cast<void *>(g_kernel.HeapFree),
                        reinterpret_cast<void *>(hook_HeapFree));
        add_replacement(reinterpret_cast<void *>(g_kernel.HeapCreate),
                        reinterpret_cast<void *>(hook_HeapCreate));
        add_replacement(reinterpret_cast<void *>(g_kernel.HeapDestroy),
                        reinterpret_cast<void *>(hook_HeapDestroy));
        add_replacement(reinterpret_cast<void *>(g_kernel.CreateProcessW),
                        reinterpret_cast<void *>(hook_CreateProcessW));
        add_replacement(reinterpret_cast<void *>(g_kernel.CreateProcessA),
                        reinterpret_cast<void *>(hook_CreateProcessA));
        add_replacement(get_proc, reinterpret_cast<void *>(hook_GetProcAddress));
        add_replacement(reinterpret_cast<void *>(g_kernel.ExitProcess),
                        reinterpret_cast<void *>(hook_ExitProcess));
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&resolve_real_functions), &g_tool_module);
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&__VeVoStartup), &g_library_module);
        GetModuleFileNameW(g_tool_module, g_tool_path, MAX_PATH);
        GetModuleFileNameW(g_library_module, g_library_path, MAX_PATH);
    }
    resolve_crt<kMsvcrt>(L"msvcrt.dll");
    resolve_crt<kUcrt>(L"ucrtbase.dll");
    ReleaseSRWLockExclusive(&g_resolve_lock);
}

void patch_module(HMODULE module) {
    Patch patch = module ? patch_of(module) : Patch::kNone;
    if (patch == Patch::kNone) return;
    auto *base = reinterpret_cast<unsigned char *>(module);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC)
        return;
    const IMAGE_DATA_DIRECTORY &dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0 || dir.Size == 0) return;
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         d->Name != 0 && d->FirstThunk != 0; ++d) {
        for (auto *entry = reinterpret_cast<void **>(base + d->FirstThunk); *entry; ++entry) {
            if (patch == Patch::kExitOnly) {
                if (*entry == reinterpret_cast<void *>(g_kernel.ExitProcess))
                    write_entry(entry, reinterpret_cast<void *>(hook_ExitProcess));
            } else if (void *hook = hook_for(*entry)) {
                write_entry(entry, hook);
            }
        }
    }
}

void patch_all_modules() {
    HMODULE modules[kMaxLoadedModules];
    int count = loaded_modules(modules);
    for (int i = 0; i < count; ++i) patch_module(modules[i]);
}

int loaded_modules(HMODULE *modules) {
    DWORD needed = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), modules, kMaxLoadedModules * sizeof(HMODULE),
                               &needed))
        return 0;
    DWORD count = needed / sizeof(HMODULE);
    return int(count < DWORD(kMaxLoadedModules) ? count : kMaxLoadedModules);
}

const wchar_t *library_path() { return g_library_path; }
const wchar_t *tool_path() { return g_tool_path; }
uint32_t start_rva() {
    return uint32_t(reinterpret_cast<uintptr_t>(&heap_tracker_start) -
                    reinterpret_cast<uintptr_t>(g_tool_module));
}

}  // namespace heap_tracker_win

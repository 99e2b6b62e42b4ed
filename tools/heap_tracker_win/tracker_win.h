// SPDX-License-Identifier: Apache-2.0
// The Windows heap tracker's rooms and what they share: the live blocks and allocation sites
// (blocks.cpp), the import-table hooks (hooks.cpp), the log, options and process events
// (report.cpp), and the injection that the launcher and the child-process hook both use
// (inject.cpp). Everything here runs inside the traced program: none of it allocates from the
// program's heaps.
#ifndef KZ_HEAP_TRACKER_WIN_TRACKER_WIN_H
#define KZ_HEAP_TRACKER_WIN_TRACKER_WIN_H

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vevo_core_std_crt.h"

struct _TEB;

namespace heap_tracker_win {

// The calling thread's environment block (its first member is the NT_TIB with the stack's
// bounds), read from the FS segment as NtCurrentTeb does.
inline _TEB *current_teb() {
    _TEB *teb;
    __asm__("movl %%fs:0x18, %0" : "=r"(teb));
    return teb;
}

// --- injection (inject.cpp) --------------------------------------------------------------------

// Loads the library and the tool DLL (full paths) into a process that was started suspended and
// runs the tool's start-up there (at tool_start_rva inside the tool DLL), outside the loader
// lock; returns when the start-up has ended. False, with a reason in `why`, when a step failed.
bool inject(HANDLE process, const wchar_t *library_dll, const wchar_t *tool_dll,
            uint32_t tool_start_rva, char *why, size_t why_size);
// Whether the executable at `path` is a 32-bit x86 program; false with `machine` 0 when the file
// is no program.
bool is_x86_program(const wchar_t *path, uint16_t *machine);

// --- sites and blocks (blocks.cpp) -------------------------------------------------------------

// A 64-bit count made of 32-bit atomics (a 64-bit atomic add is a compare-exchange loop on this
// target): the high word moves when the low one wraps. A reader may see the two a moment apart.
struct Count64 {
    std::atomic<uint32_t> low, high;
    void add(uint32_t n) {
        uint32_t old = low.fetch_add(n, std::memory_order_relaxed);
        if (old + n < old) high.fetch_add(1, std::memory_order_relaxed);
    }
    uint64_t load() const {
        return (uint64_t(high.load(std::memory_order_relaxed)) << 32) |
               low.load(std::memory_order_relaxed);
    }
};

// One allocation site: one call stack and what it allocated. Live figures are 32 bits wide, as
// is everything a 32-bit process can hold at once.
struct Site {
    uint32_t key;  // the stack's hash, as stored in the site table (probed on collision)
    uint32_t id;
    uint16_t count;
    std::atomic<bool> stack_written;  // the "allocation" stack is in the log already
    Site *next;                       // all sites, newest first (the report walks it without locks)
    // What it holds now: blocks in the high word, bytes in the low one, changed by one locked
    // operation (the bytes never wrap: a 32-bit process holds less than 4 GiB).
    std::atomic<uint64_t> live;
    Count64 allocations, allocated_bytes, temporary;  // its frees: allocations - live blocks
    std::atomic<uint32_t> peak_bytes;  // the most this site held at once
    // At the process's peak: what the site held then, saved on its first change after it.
    std::atomic<uint32_t> peak_epoch;
    std::atomic<uint64_t> peak_snap;
    int32_t live_blocks() const { return int32_t(live.load(std::memory_order_relaxed) >> 32); }
    uint32_t live_bytes() const { return uint32_t(live.load(std::memory_order_relaxed)); }
    KzAddress frames[KZ_CALLSTACK_MAX_FRAMES];
};

// The live blocks of one allocator: a C run time's malloc family, its aligned family, or one
// Win32 heap.
struct Blocks;

enum Family : int { kMsvcrt = 0, kUcrt = 1, kFamilies = 2 };
Blocks *crt_blocks(int family);
Blocks *aligned_blocks(int family);
// The blocks of a Win32 heap, created on first use.
Blocks *heap_blocks(HANDLE heap);
// A heap goes: its blocks are freed (counted as frees) and its table dropped.
void heap_destroyed(HANDLE heap);

// Records a new block of n bytes allocated by the call whose hook has frame pointer `frame`.
void record(Blocks *blocks, void *p, size_t n, void *frame);
// Takes a live block out; its size through `size`, false when p is not a live block of them.
// With `keep`, the block's entry is kept there for a later put_back (a failed realloc) or drop.
bool forget(Blocks *blocks, void *p, size_t *size, KzAddress *keep);
void put_back(Blocks *blocks, void *p, KzAddress kept);
void drop(KzAddress kept);
// Whether p is a live block of these (no change).
bool is_live(Blocks *blocks, void *p);
// Why p is not a block to free (double free, stack address, inside a block, not allocated),
// and the site that allocated what it points into, when known.
const char *classify_bad(Blocks *blocks, void *p, Site **allocated);

// Figures of the whole program.
struct Figures {
    int64_t current_bytes, peak_bytes, current_blocks, peak_blocks;
    uint64_t allocations, frees, bad_frees, peak_time_ms;
    uint32_t sites, peak_epoch;
};
Figures figures();
void count_bad_free();
// Adds every thread's pending allocation counts to their sites (the final report, when no thread
// tracks any more).
void fold_pending();
Site *all_sites();
uint32_t milliseconds();  // since the tool started
void start_blocks(int32_t site_category, int32_t block_category);
extern int g_depth;       // frames kept per site

// --- the log (report.cpp) ----------------------------------------------------------------------

// Tracking is on: started, not finished, and this thread is not inside the tool.
bool tracking();
// A free, realloc or size query of p that is not a live block of `blocks`: counted, logged with
// its call stack (and the allocating site's, when known).
void report_bad_free(const char *function, Blocks *blocks, void *p, void *frame);
// A child process that could not be tracked.
void report_untracked_child(DWORD pid, const char *why);
// The program calls ExitProcess: the final report, while the other threads still run.
void end_of_process();
// A module was loaded after start-up: its tables are patched.
void module_loaded(HMODULE module);
uint16_t capture(void *frame, KzAddress *frames);

// What the tool keeps per thread, from a fixed pool (threads past it share one record).
constexpr int kThreadSiteCache = 64;  // sites a thread remembers, by stack hash
struct ThreadState {
    std::atomic<int32_t> depth;  // > 0 while the tool runs on this thread
    KzAddress last_block;        // its last allocation, for "temporary"
    Site *sites[kThreadSiteCache];
    // Allocations and their bytes at each cached site not yet added to the site's counts: only
    // this thread writes them (plain stores); readers add them to the site's.
    std::atomic<uint32_t> pending_allocations[kThreadSiteCache];
    std::atomic<uint32_t> pending_bytes[kThreadSiteCache];
    bool shared;  // the record of the threads past the pool, changed with locked operations
    // Only the owning thread changes its own depth, so a plain store does (the end-of-process
    // report reads it after the thread is gone).
    void enter() {
        if (shared) depth.fetch_add(1, std::memory_order_relaxed);
        else depth.store(depth.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void leave() {
        if (shared) depth.fetch_sub(1, std::memory_order_relaxed);
        else depth.store(depth.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
};
ThreadState *thread_state();
// The records handed out so far (the pool's, then the shared one).
int thread_count();
ThreadState *thread_record(int index);
// Whether a thread other than the caller is inside the tool (at the end of the process: a thread
// that was killed there may hold a lock of the library's).
bool other_thread_inside();
void start_threads();

// Marks this thread as running the tool while it lives, so that hooks pass its calls through.
struct InTool {
    InTool();
    ~InTool();
    InTool(const InTool &) = delete;
    InTool &operator=(const InTool &) = delete;
};

// --- the hooks (hooks.cpp) ---------------------------------------------------------------------

// Finds the real functions of the run times and heaps that are loaded now.
void resolve_real_functions();
// Points the import tables of one module (or of every loaded module) at the hooks.
void patch_module(HMODULE module);
void patch_all_modules();
// The modules loaded now (at most kMaxLoadedModules); their count.
constexpr int kMaxLoadedModules = 1024;
int loaded_modules(HMODULE *modules);
// The tool's own paths, for the child processes.
const wchar_t *library_path();
const wchar_t *tool_path();
uint32_t start_rva();

// The thread's last-error value, read and written in its environment block as GetLastError and
// SetLastError do (offset 0x34 on x86), without two calls on every hook.
inline DWORD &last_error() {
    return *reinterpret_cast<DWORD *>(reinterpret_cast<char *>(current_teb()) + 0x34);
}

// The last-error value of the program, kept across the tool's work.
struct KeepLastError {
    DWORD value = last_error();
    ~KeepLastError() { last_error() = value; }
    void again() { value = last_error(); }
    void restore() const { last_error() = value; }
};

}  // namespace heap_tracker_win

extern "C" {
// Exported: the start-up the injector runs in a thread of its own; the launcher's option check.
__declspec(dllexport) DWORD WINAPI heap_tracker_start(void *);
__declspec(dllexport) int heap_tracker_check(const char *options, const wchar_t *errors_path);
}

#endif

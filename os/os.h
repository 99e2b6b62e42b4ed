// SPDX-License-Identifier: Apache-2.0
// The operating-system interface: the few system services the library needs, in its own words.
// os_win32.cpp implements them with Win32, os_posix.cpp with Linux so that callers observe the
// same behaviour. Nothing outside this folder includes a system header or asks which system it is
// on; it asks here.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vevo_core_std_crt.h"

namespace kz::os {

// --- processor and memory facts ---------------------------------------------------------------
uint32_t processor_count();
uint32_t page_size();
// Gives up the time slice; nonzero when another thread was run.
int32_t yield();
// The system's identifier of the calling thread; never 0.
uint32_t current_thread_id();
// The system's identifier of this process.
uint32_t process_id();
// Ends the process at once with the given status: no exit handlers, no stream flushing, no
// module detach code.
[[noreturn]] void exit_now(int status);
// Writes bytes to the standard error stream, unbuffered.
void write_stderr(const char *text, size_t length);

// --- fork ---------------------------------------------------------------------------------------
// Has `prepare` called in the forking thread before every fork of the process, and `parent` and
// `child` after it, in the parent and in the child; later registrations' prepare run first and
// their parent and child last, so a tool that registers its own handlers after start-up takes its
// locks before the library's. In the child the calling thread's identifier (current_thread_id)
// is the child's own before `child` runs. False when the system refused. Where processes are not
// forked (Windows) nothing is registered and the result is true.
bool call_around_fork(void (*prepare)(), void (*parent)(), void (*child)());
// True when the library is built for a 64-bit address space.
constexpr bool kPointers64 = sizeof(void *) == 8;

// --- libraries and entry points ---------------------------------------------------------------
// Handle of an already loaded module by its wide name, or null. Absent on systems without one.
void *module_handle(const wchar_t *name);
// Entry point of a module, or null.
void *module_symbol(void *module, const char *name);
// Stops thread attach/detach notifications for a module; a no-op where there are none.
void disable_thread_notifications(void *module);

// --- formatting with the Microsoft run-time library's conventions ------------------------------
// Format into buffer (at most n characters, terminated when the output is shorter than n) and
// return the full length of the output, or -1 on a formatting error. buffer may be null when n is
// 0. The argument list is consumed; pass a copy to read it twice.
int vformat(char *buffer, size_t n, const char *format, va_list args);
int vformat(KzWideChar *buffer, size_t n, const KzWideChar *format, va_list args);

// --- local time -------------------------------------------------------------------------------
// The local time as the Microsoft run-time library's asctime_s writes it, e.g.
// "Tue Dec 02 16:14:49 2026\n" (two-digit day), into out; false when the clock, the conversion
// or the formatting fails. size must be at least 26.
bool local_time_text(char *out, size_t size);

// --- code-page conversion ----------------------------------------------------------------------
// MultiByteToWideChar / WideCharToMultiByte with Win32's observable behaviour on every system:
// source length -1 means zero-terminated with the terminator converted; capacity 0 asks for the
// size needed; a short buffer fails with kErrorInsufficientBuffer; malformed input is replaced
// (U+FFFD, or the code page's default character) unless kFlagInvalidChars asks for rejection
// (kErrorNoUnicodeTranslation). The result is the count of units written or needed, 0 on failure,
// and the reason is left for last_error().
namespace codepage {
constexpr uint32_t kAnsi = 0;         // the system's ANSI code page
constexpr uint32_t kOem = 1;          // the system's OEM code page
constexpr uint32_t kThreadAnsi = 3;   // the calling thread's ANSI code page
constexpr uint32_t kUtf8 = 65001;
constexpr uint32_t kWindows1252 = 1252;
constexpr uint32_t kOemUs = 437;
}  // namespace codepage
constexpr uint32_t kFlagInvalidChars = 0x8;  // MB_ERR_INVALID_CHARS
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidFlags = 1004;
constexpr uint32_t kErrorNoUnicodeTranslation = 1113;

int multibyte_to_wide(uint32_t code_page, uint32_t flags, const char *src, int src_length,
                      KzWideChar *dst, int capacity);
int wide_to_multibyte(uint32_t code_page, uint32_t flags, const KzWideChar *src, int src_length,
                      char *dst, int capacity);
// The calling thread's last error, as GetLastError reports it, and its setter.
uint32_t last_error();
void set_last_error(uint32_t error);

// --- streams of the library's own run-time library ----------------------------------------------
// _wfopen: opens a stream by its UTF-16 path and mode; null on failure with errno set.
std::FILE *open_stream(const KzWideChar *path, const KzWideChar *mode);
// Opens an existing regular file for reading in binary mode ("rb"). On Linux something that is
// not a regular file (a FIFO, which would block the open for ever, a device, a directory) is not
// opened: null with not_regular set. Windows opens as _wfopen does.
std::FILE *open_regular_stream(const KzWideChar *path, bool &not_regular);
// vfprintf of the run-time library, with its formatting conventions (see vformat).
int stream_vprintf(std::FILE *stream, const char *format, va_list args);
// ftell narrowed to the 32-bit position of the interface: -1 with errno EOVERFLOW when the
// position does not fit.
int32_t stream_tell(std::FILE *stream);
// --- files that must never be left half-written (the log) ------------------------------------
// Every call here goes through the fault hook below, so tests can make the system fail.
// Turns off the run-time library's buffering: each write goes to the system at once, and a write
// that fails leaves nothing behind in the process to come out later, after the cut.
void unbuffer(std::FILE *stream);
// Writes all length bytes; true when every one of them reached the system.
bool write_all(std::FILE *stream, const void *data, size_t length);
// The bytes that data takes on disk when written through a text-mode stream (Windows writes each
// line feed as two).
size_t disk_length(const char *data, size_t length);
// The size of the stream's file, or -1.
int64_t file_size(std::FILE *stream);
// Cuts the file back to size bytes and goes on writing from there; clears the stream's error.
bool cut_back(std::FILE *stream, int64_t size);
// False when the path no longer names the stream's file (it was deleted or replaced).
bool path_names_stream(const KzWideChar *path, std::FILE *stream);
// fclose; afterwards the stream is gone whatever the result, as with fclose itself.
int close_stream(std::FILE *stream);
// In a forked child: closes the stream's descriptor without releasing the stream (no allocator
// call); the stream must not be used again. Windows has no fork: nothing to do there.
void abandon_stream(std::FILE *stream);

// Faults injected by tests. Writes may deliver write_budget more bytes in all (-1: no limit);
// past it a write delivers what still fits when short_writes is set, and nothing otherwise.
// The next failing_opens opens (and failing_closes closes) fail; -1 makes every one fail.
struct IoFaults {
    int64_t write_budget = -1;
    bool short_writes = false;
    int32_t failing_opens = 0;
    int32_t failing_closes = 0;
};
void set_io_faults(const IoFaults &faults);

// --- memory regions and thread stacks --------------------------------------------------------
// One region of the address space, as VirtualQuery describes it: the pages around an address that
// share its attributes, and the start of the allocation (or image) they belong to. A free region
// (no allocation) is a region too, reaching to the next allocation, with allocation base 0.
struct Region {
    KzAddress allocation_base;  // start of the reservation / the image / first mapping of the
                                // same object; 0 for free memory
    KzAddress base;             // first byte of the region
    KzAddress end;              // one past its last byte
    bool allocated;             // false for free memory
    bool readable;              // committed and readable without a fault
};
// False only when the system gives no answer (an address outside the process's address space).
bool query_region(KzAddress address, Region &out);
// The stack that holds the address: its highest address (exclusive) and its lowest reserved
// address. Falls back to the region query for memory that is not a known thread stack.
bool stack_extent(KzAddress address, KzAddress &top, KzAddress &bottom);

// --- thread queries through the optional entry points start-up looked up -----------------------
// Each entry may be null; the result is 0 when no entry answers.
uint32_t thread_id_of(void *thread, void *get_thread_id, void *query_information_thread);
KzAddress thread_start_of(void *thread, void *query_information_thread);

// --- lock files, child processes, libraries and the environment (procs_*.cpp) ---------------
// System error codes here are Win32's on every system (2 file not found, 3 path not found, 5
// access denied, 87 invalid parameter, 158 not locked, ...), so that logged texts agree.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorNotLocked = 158;
constexpr uint32_t kErrorBadExeFormat = 193;
constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorAlreadyExists = 183;
constexpr uint32_t kErrorStoppedOnLink = 681;  // a link, a second name, another user's file

// A lock file: read and write access, shared with every other opener, hidden, not inherited by
// children. Its byte-range locks belong to the handle: another handle, in this process or
// another, is refused bytes it holds, and so is a second lock through the same handle.
using LockFileHandle = void *;
// Opens the file (truncate: created anew; else opened or created); null on failure, the reason
// in error.
LockFileHandle open_lock_file(const KzWideChar *path, bool truncate, uint32_t &error);
// One attempt to lock bytes [0, n); false when any of them is held (through any handle).
bool try_lock_file(LockFileHandle file, uint32_t n);
// Releases the lock that the handle holds over exactly [0, n); false when it holds none such.
bool unlock_file(LockFileHandle file, uint32_t n);
// Reads up to n / writes n bytes at offset 0, given with the transfer rather than through the
// handle's position, so threads sharing a handle cannot move each other's: the count moved, or
// -1 on failure.
int32_t read_lock_file(LockFileHandle file, void *buffer, uint32_t n);
int32_t write_lock_file(LockFileHandle file, const void *buffer, uint32_t n);
// Closes the handle and releases its locks; false on failure.
bool close_lock_file(LockFileHandle file);

// Starts a program in the current directory and environment, inheriting no handles, and does not
// wait for it. Windows runs command_line (writable, terminated, the first word naming the
// program); Linux runs argv (null-terminated, argv[0] searched along PATH). False on failure, the
// reason in error.
bool start_process(KzWideChar *command_line, const char *const *argv, uint32_t &error);

// Loads a library by 8-bit name (the system's code page) or by UTF-16 path; null on failure.
void *load_library(const char *name);
void *load_library(const KzWideChar *path);
// An exported symbol of a library that load_library returned; null when it is missing.
void *library_symbol(void *library, const char *name);
void free_library(void *library);

// Sets a variable in this process's environment (seen by children started afterwards).
bool set_environment(const char *name, const char *value);

// --- command channel objects and host threads (channel_win32.cpp, channel_posix.cpp) ----------
// The command file, the named region and the named auto-reset event that a controlling process
// opens by name, and the threads the native host starts for the library. Every object is
// created for the calling user only. The library reaches the channel calls through a table, so
// that a test can make any one of them fail.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;
enum ChannelWait : int32_t { kWaitSignalled = 0, kWaitTimedOut = 1, kWaitFailed = 2 };
// Creation failures leave the reason in last_error(): kErrorAlreadyExists for a named object that
// another process made first (never used), kErrorStoppedOnLink for a command file that is a link,
// has another name or belongs to another user (never emptied).
struct ChannelCalls {
    // Creates the file anew (an existing one is truncated), for reading and writing, shared with
    // other processes for both; never through a symbolic link. Null on failure.
    void *(*file_create)(const KzWideChar *path);
    // Exclusive lock on byte 0, failing at once when another open file holds it; nonzero if taken.
    int (*file_try_lock)(void *file);
    int (*file_unlock)(void *file);
    // Writes all of the bytes at the current position; nonzero on success.
    int (*file_write)(void *file, const void *data, uint32_t size);
    // Closes the file (which releases its lock); nonzero on success.
    int (*file_close)(void *file);
    int (*file_delete)(const KzWideChar *path);
    // A named event, auto-reset, not signalled. Null on failure.
    void *(*event_create)(const char *name);
    int (*event_set)(void *event);
    // One ChannelWait; a null event fails.
    int32_t (*event_wait)(void *event, uint32_t timeout_ms);
    void (*event_close)(void *event, const char *name);
    // A named region of shared memory of the given size, and a view of it. Null on failure.
    void *(*region_create)(const char *name, uint32_t size);
    void *(*region_map)(void *region, uint32_t size);
    void (*region_unmap)(void *view, uint32_t size);
    void (*region_close)(void *region, const char *name);
};
extern const ChannelCalls kChannelCalls;

// Starts a system thread running start->entry(start->context); null when none was started.
// *start belongs to the caller and must outlive the thread's start. The handle is given back by
// thread_join once the thread has ended.
struct ThreadStart {
    void (*entry)(void *context);
    void *context;
};
void *thread_start(ThreadStart *start);
// Ends the calling thread with the code; its frames are not returned through.
[[noreturn]] void thread_exit(int32_t code);
// Waits up to timeout_ms for the thread: 1 with its exit code when it has ended (the handle is
// released), 0 when it is still running.
int thread_join(void *thread, uint32_t timeout_ms, int32_t *code);
// Sleeps the calling thread.
void sleep_ms(uint32_t ms);

}  // namespace kz::os

// --- per-thread words of the sub-allocator's parked blocks (thread_words_*.cpp) -----------------
namespace kz::os {
constexpr unsigned kAllocatorThreadWords = 4 + 16 * 16;
// Words of the calling thread, zero when the thread starts, in which the sub-allocator keeps the
// freed blocks it parks for the thread (16 slots of sixteen words), its state and the links of its
// registry of threads; null where the system gives
// the library no cheap per-thread storage with a notice when the thread ends (on Windows the DLL
// turns thread notifications off and thread_local data is emulated), and the allocator then
// caches nothing. Inline, so that the allocator's fast paths make no call for it: on Linux one
// load from the thread pointer (an initial-exec TLS pointer, defined in thread_words_posix.cpp)
// and one from the words, which are a page mapped for the thread on its first call (not TLS
// themselves: a library dlopened late has only a few hundred bytes of static TLS to take) and
// unmapped after its end notice; null from then on, or when no page could be mapped.
#if defined(_WIN32)
inline uintptr_t *allocator_thread_words() { return nullptr; }
#else
extern __thread uintptr_t *t_allocator_words __attribute__((tls_model("initial-exec")));
uintptr_t *map_allocator_thread_words();
inline uintptr_t *allocator_thread_words() {
    uintptr_t *words = t_allocator_words;
    return __builtin_expect(words != nullptr, 1) ? words : map_allocator_thread_words();
}
#endif
// Has `proc` called with the calling thread's words when the thread ends (not for the main
// thread, whose words end with the process); the sub-allocator asks once per thread, before the
// words first hold a block. False when no notice will come (the words must then stay empty).
bool call_at_thread_end(void (*proc)(uintptr_t *words));
// A full memory barrier executed by every running thread of the process before this returns
// (Linux: membarrier, private expedited), so that a thread's own fast path can do without one.
// process_barrier_available registers for it once: false where the system has none, and the
// allocator then parks no blocks.
bool process_barrier_available();
void process_barrier();
}  // namespace kz::os

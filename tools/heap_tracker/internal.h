// SPDX-License-Identifier: Apache-2.0
// What the tracker's rooms share: the per-thread guard, the locks, the process's state and the
// allocation-site record. Each room keeps the rest of its state to itself:
//   blocks.cpp   live blocks (the program's calls, the tool's own blocks, the figures)
//   sites.cpp    allocation sites, call stacks and the module registry
//   reports.cpp  the log: files, messages, summaries, leak and bad-free reports, the end
//   control.cpp  options, start-up, fork, periodic summaries and the command channel
//
// Lock order, which the fork handlers follow too: the shard locks in index order, then the
// report lock (every log write holds it), then the module lock, then the foreign-block lock.
// Every call into the library is made holding one of them, so that a fork never happens while
// another thread is inside the library; a thread holds at most one shard lock unless it takes
// them all, in order.
#ifndef KZ_HEAP_TRACKER_INTERNAL_H
#define KZ_HEAP_TRACKER_INTERNAL_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "heap_log_messages.h"
#include "tracker.h"
#include "vevo_core_std_crt.h"

#define TLS __thread __attribute__((tls_model("initial-exec")))

namespace heap_tracker {

// --- per thread ----------------------------------------------------------------------------------

extern TLS int t_depth;          // > 0 while the tool runs on this thread
extern TLS uint32_t t_tid;       // the system's thread id, asked once
extern TLS KzAddress t_stack_lo; // this thread's stack, asked once
extern TLS KzAddress t_stack_hi;

struct InTool {
    InTool() { ++t_depth; }
    ~InTool() { --t_depth; }
    InTool(const InTool &) = delete;
    InTool &operator=(const InTool &) = delete;
};

inline void lock(pthread_mutex_t &m) { pthread_mutex_lock(&m); }
inline void unlock(pthread_mutex_t &m) { pthread_mutex_unlock(&m); }

// --- the process ---------------------------------------------------------------------------------

enum State : int { kOff = 0, kStarting = 1, kReady = 2, kFinished = 3 };
extern std::atomic<int> g_state;

// What the options chose (control.cpp reads them once at start-up).
struct Config {
    int depth = 64;
    bool unwind_tables = true;  // -unwind tables (libunwind) or fp (frame pointers)
    bool leaks = true;
    uint64_t min_leak = 0;
    int max_leak_sites = 100;
    int interval = 0;
    int sample_interval = 100;  // ms between HEAP_SAMPLE messages (0: none)
    int max_sites = 1000;       // HEAP_SITE and HEAP_PEAK_SITE messages at most (0: all)
    char log_template[512] = "heap_tracker.%n.%p.log";
    char channel_dir[1024] = {};  // empty: no command channel
    uint32_t parser = 0;          // the option parser, whose values the log lists
};
extern Config g_config;

// The process: its id (changes at fork), directory and executable, asked at start-up.
struct Process {
    pid_t pid = 0;
    char cwd[2048] = {};
    char program[4096] = {};  // the executable's path
    const char *program_name = "program";
};
extern Process g_process;

// The tool's memory categories.
struct Categories {
    int32_t sites = 0, blocks = 0, misc = 0;
};
extern Categories g_categories;

using kz_tools::Number;

inline uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// --- sites and stacks (sites.cpp) ----------------------------------------------------------------

constexpr int kMaxDepth = 64;  // call-stack frames kept per site, at most

// An allocation site: one call stack, what is still allocated from it and what it did.
struct Site {
    uint64_t key;
    std::atomic<int64_t> live_blocks;
    std::atomic<int64_t> live_bytes;
    std::atomic<uint64_t> allocations;
    std::atomic<uint64_t> allocated_bytes;
    std::atomic<uint64_t> temporary;  // freed with no other allocation between on that thread
    std::atomic<int64_t> max_bytes;   // the most it held at once
    // What it held at the process's peak: the figures before its first change after the peak
    // numbered `peak_epoch` (a site unchanged since then holds its live figures).
    std::atomic<uint32_t> peak_epoch;
    int64_t at_peak_blocks, at_peak_bytes;
    uint32_t written;  // the log generation its stack was last written in
    uint32_t id;
    uint16_t count;     // frames
    uint16_t capacity;  // room for frames
    KzAddress frames[];
};

void start_sites();
void thread_stack();
uint16_t capture(void *frame, KzAddress *frames);
Site *site_for(const KzAddress *frames, uint16_t count);
uint32_t site_count();
// Calls `visit` for every site (under the caller's locks).
void scan_sites(int32_t(KZ_CALL *visit)(KzAddress, void *), void *context);
// Brings the registry up to date; `reporting`: the caller holds the report lock.
void scan_modules(bool reporting = false);
// Writes every module known in this log (after a new log is opened).
void write_modules();
uint32_t log_generation();  // changes with every new log
void log_stack(const char *name, const KzAddress *frames, uint16_t count);
extern pthread_mutex_t g_module_lock;

// --- live blocks (blocks.cpp) --------------------------------------------------------------------

void start_blocks();
void *KZ_CALL host_allocate(uint32_t size);
void KZ_CALL host_release(void *memory);
void lock_all_shards();
void unlock_all_shards();
pthread_mutex_t &first_shard_lock();
extern pthread_mutex_t g_foreign_lock;
const char *classify_bad(KzAddress a, Site **allocated);

// The process's peak: its number (one more at each new peak), when (ms since start) and bytes.
uint32_t peak_epoch();
uint64_t peak_time_ms();
uint64_t now_ms();
void restart_clock();  // time 0 is now (start-up, a forked child)

// The program's figures.
struct Figures {
    int64_t current_bytes, peak_bytes;
    uint64_t allocations, frees, bad_frees;
};
Figures figures();
uint64_t page_table_bytes();  // block tables taken from whole pages, outside the categories

// --- reports (reports.cpp) -----------------------------------------------------------------------

extern pthread_mutex_t g_report_lock;
void register_messages();
void open_log();
void write_summary(const char *reason);
void write_sample();
void maybe_sample();  // a HEAP_SAMPLE when the interval has passed (never waits for a lock)
// Reads the suppression file; false (with a line for standard error) when it cannot.
bool read_suppressions(const char *path, char *problem, size_t size);
void write_live_sites(int max_sites);
void log_module(const char *path, KzAddress base, KzAddress size, const char *build_id,
                KzAddress link_base);
void report_bad_free(const char *function, KzAddress a, const char *reason, Site *allocated,
                     void *frame);

// --- control (control.cpp) -----------------------------------------------------------------------

void start();
void parse_options();
void maybe_start_heartbeat();
bool heartbeat_wanted();
void close_channel();

}  // namespace heap_tracker

#endif

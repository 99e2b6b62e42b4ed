// SPDX-License-Identifier: Apache-2.0
// The heap tracker's control: start-up, the options, fork, the periodic summaries and the
// command channel.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "tool_command_line.h"

namespace heap_tracker {

// Brings the tracker up once per process, by a library constructor or by the first call of
// tracking(), and runs its background work. start() moves g_state from kOff through kStarting to
// kReady; in between it sets up the library, turns HEAP_TRACKER_OPTIONS into g_config and opens
// the log. The fork handlers, the heartbeat thread and the channel's commands then take the shared
// locks in one order and look at g_state before they write. The per-thread depth counter marks the
// tool's own work, for which tracking() answers false.
TLS int t_depth;
TLS uint32_t t_tid;
TLS KzAddress t_stack_lo;
TLS KzAddress t_stack_hi;

// These four are initialized at compile time, so start() can fill them before the dynamic
// initializers of this library have run, and no initializer overwrites them later.
constinit std::atomic<int> g_state{kOff};
constinit Config g_config;
constinit Process g_process;
constinit Categories g_categories;

namespace {

// Asks the kernel once per thread and keeps the answer in t_tid, where 0 means not asked yet.
// fork_child clears it, because the child's thread has another id.
uint32_t KZ_CALL native_thread_id() {
    if (t_tid == 0) t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_tid;
}

// The parser's handles for the options, not their values; a value is fetched by passing its handle
// to a __KzGet...OptionValue call.
struct Options {
    int32_t help, depth, unwind, leaks, min_leak, max_leak_sites, max_sites, interval,
        sample_interval, log, channel, suppressions;
};
Options g_opt;
bool g_channel_open = false;
// Set by whoever starts the periodic work first, be it the channel or the thread of its own;
// fork_child clears it.
std::atomic<bool> g_heartbeat_started{false};

// --- options ----------------------------------------------------------------------------------

kz_tools::OptionWords g_words;  // HEAP_TRACKER_OPTIONS, split for the parser

void declare_options() {
    Options &o = g_opt;
    uint32_t p = static_cast<uint32_t>(__KzGetOptionParser("heap_tracker"));
    g_config.parser = p;
    o.help = __KzRegisterBooleanOption(p, "-help", "Print this help and stop", 0, 0, 1);
    // The one limit of -depth: its help text and its check both read kMaxDepth.
    static char depth_help[80];
    snprintf(depth_help, sizeof depth_help,
             "Call-stack frames kept per allocation site (1 to %d)", kMaxDepth);
    o.depth = __KzRegisterIntegerOption(p, "-depth", depth_help, kMaxDepth, 0, 1);
    o.unwind = __KzRegisterStringOption(
        p, "-unwind",
        "How stacks are walked: tables (unwind tables, whole stacks) or fp (frame pointers, "
        "faster, at most 25 frames, only code built with them)",
        "tables", 0, 0, 1);
    o.leaks = __KzRegisterBooleanOption(p, "-leaks",
                                        "Report the blocks left at exit by allocation site", 1, 0, 1);
    o.min_leak = __KzRegisterIntegerOption(p, "-min-leak",
                                           "Leave out sites with fewer bytes left at exit", 0, 0, 1);
    o.max_leak_sites = __KzRegisterIntegerOption(p, "-max-leak-sites",
                                            "Report at most this many sites, largest first", 100,
                                            0, 1);
    o.max_sites = __KzRegisterIntegerOption(
        p, "-max-sites",
        "HEAP_SITE and HEAP_PEAK_SITE messages at most, most allocations / bytes first (0: all)",
        1000, 0, 1);
    o.sample_interval = __KzRegisterIntegerOption(
        p, "-sample-interval", "Milliseconds between heap samples (HEAP_SAMPLE; 0: none)", 100, 0,
        1);
    o.suppressions = __KzRegisterStringOption(
        p, "-suppressions",
        "File of leaks to leave out: module:PATTERN or function:PATTERN, one a line", nullptr, 0,
        0, 1);
    o.interval = __KzRegisterIntegerOption(p, "-summary-interval",
                                           "Seconds between periodic summaries (0: none)", 0, 0, 1);
    o.log = __KzRegisterStringOption(p, "-log",
                                     "Log file; %p is the process id, %n the program's name",
                                     "heap_tracker.%n.%p.log", 0, 0, 1);
    o.channel = __KzRegisterStringOption(
        p, "-channel",
        "Directory of a command channel (kz_channel_ctl DIR 1: summary, 2: live blocks)", nullptr,
        0, 0, 1);
}

// Copies the parser's values into g_config. It has to run before open_log, which needs the log's
// name, and it brings -depth into range instead of refusing it, since only the launcher's check
// stops the program.
void read_options() {
    uint32_t p = g_config.parser;
    int depth = __KzGetIntegerOptionValue(p, uint32_t(g_opt.depth));
    const char *unwind = __KzGetStringOptionValue(p, uint32_t(g_opt.unwind));
    // Only the exact word fp turns the tables off; a null or unknown value leaves them on.
    g_config.unwind_tables = !(unwind && strcmp(unwind, "fp") == 0);
    // With kMaxDepth at 64, a depth of 0 becomes 1, 200 becomes 64 and 20 stays 20.
    g_config.depth = depth < 1 ? 1 : depth > kMaxDepth ? kMaxDepth : depth;
    g_config.leaks = __KzGetBooleanOptionValue(p, uint32_t(g_opt.leaks)) != 0;
    g_config.min_leak = uint32_t(__KzGetIntegerOptionValue(p, uint32_t(g_opt.min_leak)));
    g_config.max_leak_sites = __KzGetIntegerOptionValue(p, uint32_t(g_opt.max_leak_sites));
    g_config.max_sites = __KzGetIntegerOptionValue(p, uint32_t(g_opt.max_sites));
    g_config.sample_interval = __KzGetIntegerOptionValue(p, uint32_t(g_opt.sample_interval));
    g_config.interval = __KzGetIntegerOptionValue(p, uint32_t(g_opt.interval));
    const char *log = __KzGetStringOptionValue(p, uint32_t(g_opt.log));
    // An empty -log keeps the template that Config starts with.
    if (log && *log) snprintf(g_config.log_template, sizeof g_config.log_template, "%s", log);
    const char *channel = __KzGetStringOptionValue(p, uint32_t(g_opt.channel));
    if (channel && *channel)
        snprintf(g_config.channel_dir, sizeof g_config.channel_dir, "%s", channel);
}

// What is wrong with the values the parser took (a line for standard error), or null.
const char *value_problem(char *text, size_t size) {
    const char *unwind = __KzGetStringOptionValue(g_config.parser, uint32_t(g_opt.unwind));
    if (unwind && strcmp(unwind, "tables") != 0 && strcmp(unwind, "fp") != 0) {
        snprintf(text, size, "heap_tracker: -unwind takes tables or fp, not '%.200s'\n", unwind);
        return text;
    }
    const char *suppressions = __KzGetStringOptionValue(g_config.parser,
                                                        uint32_t(g_opt.suppressions));
    // This check has a lasting effect: read_suppressions loads the file, so value_problem is
    // needed in a normal run too, not just in the launcher's check.
    if (suppressions && *suppressions && !read_suppressions(suppressions, text, size)) return text;
    return nullptr;
}

// The launcher's check of the options: a mistake is one plain line on standard error and status
// 2. The library writes the reason to the log alone, so the parse is repeated into a private
// temporary log and the reason read back from it.
[[noreturn]] void check_failed(const char *text, uint32_t argc, bool parsed) {
    char reason[512];
    int depth = __KzGetIntegerOptionValue(g_config.parser, uint32_t(g_opt.depth));
    // The reason for the case where the parse succeeded: the caller has then found -depth outside
    // its range. The branches below replace it when the parse itself failed.
    snprintf(reason, sizeof reason, "Out of range value: %d for command line option: -depth "
             "(1 to %d)", depth, kMaxDepth);
    char path[4096];
    const char *tmp = getenv("TMPDIR");
    snprintf(path, sizeof path, "%s/heap_tracker.check.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    // After a successful parse there is nothing to read back, so no file is made and -1 skips both
    // branches. Otherwise mkstemp replaces the X's in path with the name it created.
    int fd = parsed ? -1 : mkstemp(path);
    if (fd >= 0) {
        close(fd);
        __KzCreateLogger("heap_tracker", path, 0);
        g_words.split(text);
        __KzParseOptions(g_config.parser, argc, g_words.argv);
        // The log is closed before it is read, so that the reason has reached the file.
        __KzCloseLogger();
        if (!kz_tools::first_error_text(path, reason, sizeof reason))
            snprintf(reason, sizeof reason, "bad options: %s", text);
        unlink(path);
    } else if (!parsed) {
        snprintf(reason, sizeof reason, "bad options: %s", text);
    }
    fprintf(stderr, "heap_tracker: %s (-help lists the options)\n", reason);
    _exit(kz_tools::kBadCommandLine);
}

}  // namespace

// Parses HEAP_TRACKER_OPTIONS. A first pass logs nowhere, so that a mistake is reported in the
// log the options name; the launcher's check (HEAP_TRACKER_CHECK, "version" for the version)
// reports it on standard error and stops before the program runs.
void parse_options() {
    declare_options();
    const char *text = getenv("HEAP_TRACKER_OPTIONS");
    const char *check = getenv("HEAP_TRACKER_CHECK");
    if (check && !strcmp(check, "version")) {
        kz_tools::print_version("heap_tracker");
        // _exit does not flush stdio, so without this the version could be lost when standard
        // output is a pipe or a file.
        fflush(stdout);
        _exit(0);
    }
    uint32_t argc = g_words.split(text);
    __KzCreateLogger("heap_tracker", "/dev/null", 0);
    register_messages();
    bool ok = __KzParseOptions(g_config.parser, argc, g_words.argv) != 0;
    // Looked at before the parse result, so that a help request the parser has taken is answered
    // even if another option was wrong.
    if (__KzGetBooleanOptionValue(g_config.parser, uint32_t(g_opt.help))) {
        __KzPrintHelp(g_config.parser, 0);
        _exit(0);
    }
    char problem_text[512];
    const char *problem = ok ? value_problem(problem_text, sizeof problem_text) : nullptr;
    if (check && problem) {
        ssize_t written = write(2, problem, strlen(problem));
        (void)written;
        _exit(2);
    }
    if (check) {
        int depth = __KzGetIntegerOptionValue(g_config.parser, uint32_t(g_opt.depth));
        // The parser accepts a depth of 0 or 65, as the option was registered without a range
        // check; such a value goes on to check_failed with ok still true, which selects the range
        // message.
        if (ok && depth >= 1 && depth <= kMaxDepth) _exit(0);
        check_failed(text ? text : "", argc, ok);
    }
    read_options();
    open_log();
    if (!ok) {
        // The same words are parsed once more now that the real log is open, only to get the
        // errors written there; g_config was filled from the first pass and is not read again.
        g_words.split(text);
        __KzParseOptions(g_config.parser, argc, g_words.argv);
    }
}

namespace {

// --- fork -------------------------------------------------------------------------------------

void fork_prepare() {
    // Before kReady the handlers do nothing. From then on the forking thread holds the tool's
    // locks across the fork, so the child never inherits one held by a thread that does not exist
    // there, nor figures caught in mid-change.
    if (g_state.load() < kReady) return;
    lock_all_shards();
    lock(g_report_lock);
    lock(g_module_lock);
    lock(g_foreign_lock);
}

void fork_parent() {
    if (g_state.load() < kReady) return;
    // Released in the reverse of the order in which fork_prepare took them.
    unlock(g_foreign_lock);
    unlock(g_module_lock);
    unlock(g_report_lock);
    unlock_all_shards();
}

// The child inherits the parent's blocks and figures and writes a log of its own.
void fork_child() {
    if (g_state.load() < kReady) return;
    t_tid = 0;
    g_process.pid = getpid();
    // Only the forking thread lives on in the child, so the heartbeat thread is gone; clearing the
    // flag lets heartbeat_wanted ask for a new one.
    g_heartbeat_started = false;
    g_channel_open = false;  // the channel and its worker stay the parent's
    // With no directory left, maybe_start_heartbeat takes the plain thread path in the child, and
    // only if an interval is set.
    g_config.channel_dir[0] = 0;
    unlock(g_foreign_lock);
    unlock(g_module_lock);
    unlock(g_report_lock);
    unlock_all_shards();
    // A child forked after the parent's log was finished (kFinished) opens none.
    if (g_state.load() == kReady) {
        InTool guard;
        // The locks were just released and two are taken again, shard before report, because
        // open_log works under them; the guard keeps whatever it allocates out of the program's
        // figures.
        lock(first_shard_lock());
        lock(g_report_lock);
        open_log();
        unlock(g_report_lock);
        unlock(first_shard_lock());
    }
}

// --- periodic summaries -----------------------------------------------------------------------

void *heartbeat(void *) {
    ++t_depth;  // this thread is the tool's
    for (;;) {
        struct timespec ts = {g_config.interval, 0};
        // nanosleep stores the time left in ts when a signal interrupts it, so the loop sleeps
        // only the rest: interrupted after 4 of 10 seconds, it goes on for 6.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        if (g_state.load() != kReady) break;
        lock(first_shard_lock());
        lock(g_report_lock);
        // Asked again under the locks, since the run may have finished while this thread waited
        // for them.
        if (g_state.load() == kReady) write_summary("interval");
        unlock(g_report_lock);
        unlock(first_shard_lock());
    }
    return nullptr;
}

// --- the command channel ----------------------------------------------------------------------
// The library's worker runs on a thread of the tool (started through these procedures), so what it
// allocates is the tool's. Command 1 writes a summary, command 2 the sites holding blocks now
// (argument 1: at most that many, 0 for -max-leak-sites); the heartbeat writes a summary.

constexpr uint32_t kCommandSummary = 1;
constexpr uint32_t kCommandLiveBlocks = 2;

// What a new thread is to run, handed over in a heap block because spawn_thread may return before
// the thread has read it.
struct Spawned {
    KzThreadProc proc;
    KzAddress argument;
};

void *run_spawned(void *p) {
    ++t_depth;
    // Copied out first, so the block can be freed before proc runs; proc may end the thread
    // through exit_thread and never come back here.
    Spawned s = *static_cast<Spawned *>(p);
    real_free(p);
    s.proc(s.argument);
    return nullptr;
}

int32_t KZ_CALL spawn_thread(KzThreadProc proc, KzAddress argument, uint32_t, uint64_t *uid) {
    InTool guard;
    auto *s = static_cast<Spawned *>(real_malloc(sizeof(Spawned)));
    if (!s) return 0;
    *s = {proc, argument};
    pthread_t thread;
    // On success the new thread owns the block and frees it; on failure it is still ours to free.
    if (pthread_create(&thread, nullptr, run_spawned, s) != 0) {
        real_free(s);
        return 0;
    }
    *uid = uint64_t(thread);
    return 1;
}

// The code travels as the thread's pointer result, and wait_for_thread turns it back into a
// number. A thread that simply returns from run_spawned gives null, hence code 0.
void KZ_CALL exit_thread(int32_t code) { pthread_exit(reinterpret_cast<void *>(intptr_t(code))); }

// Joins the thread if it ends in time and returns 1; otherwise returns 0, leaves *code alone and,
// after a timeout, the thread can still be joined by a later call.
int32_t KZ_CALL wait_for_thread(uint64_t *uid, uint32_t timeout_ms, int32_t *code) {
    InTool guard;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += long(timeout_ms % 1000) * 1000000;
    // pthread_timedjoin_np wants an absolute time with less than a full second of nanoseconds.
    // From 10.7 s, a wait of 1500 ms gives 11 s and 1200000000 ns, carried over to 12.2 s.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    void *result = nullptr;
    int r = pthread_timedjoin_np(pthread_t(*uid), &result, &deadline);
    if (r == 0 && code) *code = int32_t(intptr_t(result));
    return r == 0 ? 1 : 0;
}

// Room for one procedure; a second registration replaces the first. close_channel calls it.
KzThreadProc g_end_of_run = nullptr;
KzAddress g_end_of_run_value = 0;

int32_t KZ_CALL add_end_of_run(KzThreadProc proc, KzAddress value) {
    g_end_of_run = proc;
    g_end_of_run_value = value;
    return 1;
}

void KZ_CALL on_command(uint32_t command, uint32_t argument1, uint32_t, uint32_t, uint32_t,
                        const uint8_t *, KzAddress) {
    // Unknown commands are dropped before any lock is taken.
    if (command != KZ_COMMAND_HEARTBEAT && command != kCommandSummary &&
        command != kCommandLiveBlocks)
        return;
    lock(first_shard_lock());
    lock(g_report_lock);
    if (g_state.load() == kReady) {
        if (command == KZ_COMMAND_HEARTBEAT) {
            write_summary("interval");
        } else {
            write_summary("request");
            if (command == kCommandLiveBlocks) {
                // The registry is brought up to date before the stacks are written, so that frames
                // in recently loaded modules have their module in the log; true says that the
                // report lock is held.
                scan_modules(true);
                // The cap keeps the unsigned argument within int: 3000000000 becomes 1000000, 25
                // stays 25 and 0 selects -max-leak-sites.
                write_live_sites(argument1 ? int(argument1 > 1000000 ? 1000000 : argument1)
                                           : g_config.max_leak_sites);
            }
        }
    }
    unlock(g_report_lock);
    unlock(first_shard_lock());
}

}  // namespace

// The channel ends with the process's log; the child of a fork has no channel of its own.
void close_channel() {
    if (!g_channel_open || getpid() != g_process.pid) return;
    // Cleared first, so that a second call returns at once. The end-of-run procedure then runs
    // before the handler is shut down and unregistered.
    g_channel_open = false;
    if (g_end_of_run) g_end_of_run(g_end_of_run_value);
    __KzShutdownCommandHandler();
    __KzUnregisterCommandHandler(0);
}

// Starts the periodic work at most once per process. With a channel, the library's heartbeat
// command does the periodic summaries and no thread of our own is made; a registration that fails
// is not tried again.
void maybe_start_heartbeat() {
    if (g_config.channel_dir[0]) {
        if (g_heartbeat_started.exchange(true)) return;
        InTool guard;
        // Must come before the registration, which starts the worker through these procedures.
        __KzSetThreadProcs(spawn_thread, exit_thread, wait_for_thread, add_end_of_run);
        uint32_t beat = uint32_t(g_config.interval > 0 ? g_config.interval : 0);
        g_channel_open = __KzRegisterCommandHandlerWithHeartbeat(g_config.channel_dir, on_command,
                                                                 0, beat) != 0;
        return;
    }
    // The interval is tested first, so the flag stays clear when no summaries are wanted.
    if (g_config.interval <= 0 || g_heartbeat_started.exchange(true)) return;
    InTool guard;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the heartbeat thread, so it is detached and its resources go when it ends.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&thread, &attr, heartbeat, nullptr);
    pthread_attr_destroy(&attr);
}

bool heartbeat_wanted() {
    return (g_config.interval > 0 || g_config.channel_dir[0]) && !g_heartbeat_started;
}

// --- start-up ---------------------------------------------------------------------------------

void start() {
    int expected = kOff;
    // One caller wins the step from kOff and does the work; any other returns at once, without
    // waiting for it to finish.
    if (!g_state.compare_exchange_strong(expected, kStarting)) return;
    InTool guard;
    g_process.pid = getpid();
    if (!getcwd(g_process.cwd, sizeof g_process.cwd)) g_process.cwd[0] = 0;
    ssize_t n = readlink("/proc/self/exe", g_process.program, sizeof g_process.program - 1);
    // readlink adds no terminator, which is why one byte was held back above; a failure (-1)
    // leaves an empty path.
    g_process.program[n > 0 ? n : 0] = 0;
    const char *slash = strrchr(g_process.program, '/');
    g_process.program_name = slash ? slash + 1 : g_process.program;

    __KzSetGetNativeThreadIdProc(native_thread_id);
    __KzSetGetCurrentThreadIdProc(native_thread_id);
    __VeVoStartup(nullptr);
    __KzInitializeSubAllocator(host_allocate, host_release);
    __KzInitializeMemoryCollectorAndReserveMemory(1);
    __KzEnableMemoryStatisticsCollection();
    // Registered before start_sites, start_blocks and the parse, so that the category numbers are
    // in place for them.
    g_categories.sites = __KzRegisterMemoryCategory("allocation sites");
    g_categories.blocks = __KzRegisterMemoryCategory("live blocks");
    g_categories.misc = __KzRegisterMemoryCategory("tool blocks and reports");
    start_sites();
    start_blocks();
    parse_options();
    scan_modules(true);  // the only thread yet: the modules follow the log's header
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    install_signal_reports();
    // Stored last: a thread that reads kReady in tracking() also sees everything set up above.
    g_state.store(kReady);
}

namespace {
__attribute__((constructor)) void start_early() { start(); }
__attribute__((destructor)) void stop_late() { finish("exit"); }
}  // namespace

// Whether this call is the program's and should be recorded. The depth is tested first, so the
// tool's own work never starts or re-enters the tracker. While another thread is still in start()
// the answer is false, and after the finish it stays true, as kFinished is above kReady.
bool tracking() {
    if (t_depth > 0) return false;
    int state = g_state.load(std::memory_order_acquire);
    if (state == kOff) {
        start();
        state = g_state.load(std::memory_order_acquire);
    }
    return state >= kReady;
}

// Raises the same counter as InTool, so the two can nest in any mix; the thread counts as the
// program's again when the outermost one ends.
ToolScope::ToolScope() { ++t_depth; }
ToolScope::~ToolScope() { --t_depth; }

}  // namespace heap_tracker

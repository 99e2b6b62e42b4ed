// SPDX-License-Identifier: Apache-2.0
// The heap tracker's log: one file per process, its messages, the summaries, the leak and
// live-site reports and the bad frees, and how the log ends (exit, signal, exec).
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "internal.h"

namespace heap_tracker {

pthread_mutex_t g_report_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_log_descriptor{-1};

bool is_log_descriptor(int fd) { return fd >= 0 && fd == g_log_descriptor.load(); }
int log_descriptor() { return g_log_descriptor.load(); }

namespace {

// --- the log's descriptor ---------------------------------------------------------------------
// The log is opened above the program's descriptor limit (the soft limit is raised for the
// moment it takes), so that the program's own descriptors never meet it: a dup2 onto it fails
// as for any descriptor past the limit, and close, close_range and closefrom leave it alone
// (interpose.cpp), as for one the program never had. Where there is no room above the limit,
// it goes just under it.

int place_high(int fd) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fd;
    rlim_t soft = limit.rlim_cur;
    bool raised = false;
    int target;
    if (soft < rlim_t(1) << 20 && (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > soft)) {
        struct rlimit wider = limit;
        wider.rlim_cur = soft + 16;
        if (limit.rlim_max != RLIM_INFINITY && wider.rlim_cur > limit.rlim_max)
            wider.rlim_cur = limit.rlim_max;
        raised = setrlimit(RLIMIT_NOFILE, &wider) == 0;
        target = int(soft);
    } else {
        rlim_t top = soft < rlim_t(1) << 20 ? soft : rlim_t(1) << 20;
        target = top > 64 ? int(top - 64) : fd;
    }
    int high = target > fd ? fcntl(fd, F_DUPFD_CLOEXEC, target) : -1;
    if (raised) setrlimit(RLIMIT_NOFILE, &limit);
    if (high < 0) return fd;
    close(fd);
    return high;
}

}  // namespace

}  // namespace heap_tracker

// The library opens its log files with fopen; in the tracker that name is linked to this one
// (--wrap), which opens the file, moves its descriptor high and makes the stream of it.
extern "C" FILE *__real_fopen(const char *path, const char *mode);
extern "C" FILE *__wrap_fopen(const char *path, const char *mode) {
    if (!path || !mode || strncmp(path, "/dev/", 5) == 0) return __real_fopen(path, mode);
    int flags = 0;
    switch (mode[0]) {
        case 'r': flags = O_RDONLY; break;
        case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
        case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
        default: return __real_fopen(path, mode);
    }
    for (const char *m = mode + 1; *m; ++m) {
        if (*m == '+') flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
        if (*m == 'x') flags |= O_EXCL;
    }
    int fd = open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    fd = heap_tracker::place_high(fd);
    FILE *stream = fdopen(fd, mode);
    if (!stream) {
        close(fd);
        return nullptr;
    }
    heap_tracker::g_log_descriptor.store(fd);
    return stream;
}

namespace heap_tracker {

namespace {

struct Messages {
    int32_t start, leak, bad_free, summary, category, live, module;
};
Messages g_msg;
int32_t g_source = 0;
char g_log_path[4096];

// Leak report: the sites with the most bytes still allocated first, in a tree ordered by bytes.
struct LeakScan {
    KzRedBlackTree *tree;
    uint64_t blocks, bytes;
};

int32_t KZ_CALL collect_leak(KzAddress item, void *context) {
    auto *scan = static_cast<LeakScan *>(context);
    auto *site = reinterpret_cast<Site *>(item);
    int64_t blocks = site->live_blocks.load(), bytes = site->live_bytes.load();
    if (blocks <= 0 || uint64_t(bytes) < g_config.min_leak) return 0;
    scan->blocks += uint64_t(blocks);
    scan->bytes += uint64_t(bytes);
    uint32_t key = bytes > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(bytes);
    __KzInsertRedBlackEntry(scan->tree, key, item);
    return 0;
}

int32_t KZ_CALL larger_first(uint32_t a, uint32_t b) { return a > b ? -1 : a < b ? 1 : 0; }

// The sites that hold blocks now, largest first: as leaks at the end, or as LIVE_SITE messages
// for a snapshot the controller asks for.
void write_sites(int32_t message, int32_t severity, int max_sites) {
    LeakScan scan{__KzCreateRedBlackTree(g_categories.misc, larger_first, nullptr, nullptr), 0, 0};
    scan_sites(collect_leak, &scan);
    int written = 0;
    for (KzRedBlackNode *n = __KzGetRedBlackRangeStart(scan.tree, 0xFFFFFFFFu, 0);
         n && written < max_sites; n = __KzGetRedBlackRangeNext(n, 0), ++written) {
        KzAddress item = 0;
        __KzGetRedBlackItem(n, &item);
        auto *site = reinterpret_cast<Site *>(item);
        __KzLogInternal(severity, message, 0, KZ_LOG_ARG_INTEGER,
                        static_cast<int32_t>(site->id), KZ_LOG_ARG_STRING,
                        Number(site->live_blocks.load()).text, KZ_LOG_ARG_STRING,
                        Number(site->live_bytes.load()).text);
        log_stack("allocation", site->frames, site->count);
    }
    __KzDestroyRedBlackTree(scan.tree);
}

// The log path for this process: the template with %p (process id) and %n (program name); a
// name that is taken (an exec of the same program, a reused id) gets a number appended.
void choose_log_path() {
    char base[sizeof g_log_path - 16];
    size_t used = 0;
    const char *t = g_config.log_template;
    if (t[0] != '/' && g_process.cwd[0]) used = snprintf(base, sizeof base, "%s/", g_process.cwd);
    for (; *t && used + 32 < sizeof base; ++t) {
        if (t[0] == '%' && t[1] == 'p') {
            used += snprintf(base + used, sizeof base - used, "%d", int(getpid()));
            ++t;
        } else if (t[0] == '%' && t[1] == 'n') {
            used += snprintf(base + used, sizeof base - used, "%.200s", g_process.program_name);
            ++t;
        } else {
            base[used++] = *t;
        }
    }
    base[used] = 0;
    snprintf(g_log_path, sizeof g_log_path, "%s", base);
    for (int n = 1; access(g_log_path, F_OK) == 0 && n < 1000; ++n)
        snprintf(g_log_path, sizeof g_log_path, "%s.%d", base, n);
}

}  // namespace

// The summary: the program's figures, then one line per memory category of the tool.
void write_summary(const char *reason) {
    uint32_t sites = site_count();
    Figures f = figures();
    uint64_t allocations = f.allocations, frees = f.frees;
    __KzLogInternal(KZ_LOG_INFO, g_msg.summary, 0, KZ_LOG_ARG_STRING, reason, KZ_LOG_ARG_STRING,
                    Number(f.current_bytes).text, KZ_LOG_ARG_STRING,
                    Number(f.peak_bytes).text, KZ_LOG_ARG_STRING,
                    Number(allocations - frees).text, KZ_LOG_ARG_STRING,
                    Number(allocations).text, KZ_LOG_ARG_STRING, Number(frees).text,
                    KZ_LOG_ARG_STRING,
                    Number(f.bad_frees).text, KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(sites));
    uint32_t categories = __KzGetNumMemoryCategories();
    uint64_t total = 0;
    for (uint32_t i = 0; i < categories; ++i) {
        KzMemoryCategory c;
        if (!__KzGetMemoryInfoByCategory(i, &c)) continue;
        total += c.currentBytes;
        __KzLogInternal(KZ_LOG_INFO, g_msg.category, 0, KZ_LOG_ARG_STRING, c.name,
                        KZ_LOG_ARG_STRING, Number(uint64_t(c.currentBytes)).text,
                        KZ_LOG_ARG_STRING, Number(uint64_t(c.bytesAtPeak)).text);
    }
    __KzLogInternal(KZ_LOG_INFO, g_msg.category, 0, KZ_LOG_ARG_STRING, "total", KZ_LOG_ARG_STRING,
                    Number(total).text, KZ_LOG_ARG_STRING,
                    Number(uint64_t(__KzGetPeakTotalMemoryAllocated())).text);
}

struct Hex {
    char text[20];
    explicit Hex(KzAddress v) { snprintf(text, sizeof text, "%llX", (unsigned long long)v); }
};

void log_module(const char *path, KzAddress base, KzAddress size, const char *build_id,
                KzAddress link_base) {
    __KzLogInternal(KZ_LOG_INFO, g_msg.module, 0, KZ_LOG_ARG_STRING, path, KZ_LOG_ARG_STRING,
                    Hex(base).text, KZ_LOG_ARG_STRING, Number(uint64_t(size)).text,
                    KZ_LOG_ARG_STRING, build_id, KZ_LOG_ARG_STRING, Hex(link_base).text);
}

void write_live_sites(int max_sites) { write_sites(g_msg.live, KZ_LOG_INFO, max_sites); }

// A bad free (counted by the caller): its call stack and, when known, the block's.
void report_bad_free(const char *function, KzAddress a, const char *reason, Site *allocated,
                     void *frame) {
    if (g_state.load() != kReady) return;
    KzAddress frames[kMaxDepth];
    uint16_t count = capture(frame, frames);
    scan_modules();
    lock(g_report_lock);
    __KzLogInternal(KZ_LOG_ERROR, g_msg.bad_free, 0, KZ_LOG_ARG_STRING, function,
                    KZ_LOG_ARG_POINTER, reinterpret_cast<void *>(a), KZ_LOG_ARG_STRING, reason);
    log_stack("free", frames, count);
    if (allocated) log_stack("allocation", allocated->frames, allocated->count);
    unlock(g_report_lock);
}

void open_log() {
    choose_log_path();
    __KzCreateLogger("heap_tracker", g_log_path, 0);
    __KzLogInternal(KZ_LOG_INFO, g_msg.start, 0, KZ_LOG_ARG_STRING, g_process.program,
                    KZ_LOG_ARG_INTEGER, static_cast<int32_t>(getpid()), KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(getppid()));
    __KzLogToolOptionValues(g_config.parser);
    write_modules();
}

void register_messages() {
    g_source = __KzGetLoggerHandle("heap_tracker");
    static const char *start[] = {"program", "pid", "parent_pid", nullptr};
    static const char *leak[] = {"site", "blocks", "bytes", nullptr};
    static const char *bad[] = {"function", "address", "reason", nullptr};
    static const char *summary[] = {"reason",      "current_bytes", "peak_bytes",
                                    "current_blocks", "allocations", "frees",
                                    "bad_frees",   "sites",         nullptr};
    static const char *category[] = {"category", "current_bytes", "peak_bytes", nullptr};
    static const char *module[] = {"module", "base", "size", "build_id", "link_base", nullptr};
    KzLogMessageDesc d[] = {{"HEAP_TRACKER_START", start, 0, g_source},
                            {"LEAK", leak, 0, g_source},
                            {"BAD_FREE", bad, 0, g_source},
                            {"HEAP_SUMMARY", summary, 0, g_source},
                            {"MEMORY_CATEGORY", category, 0, g_source},
                            {"LIVE_SITE", leak, 0, g_source},
                            {"HEAP_MODULE", module, 0, g_source}};
    g_msg.start = __KzRegisterLogMessage(&d[0]);
    g_msg.leak = __KzRegisterLogMessage(&d[1]);
    g_msg.bad_free = __KzRegisterLogMessage(&d[2]);
    g_msg.summary = __KzRegisterLogMessage(&d[3]);
    g_msg.category = __KzRegisterLogMessage(&d[4]);
    g_msg.live = __KzRegisterLogMessage(&d[5]);
    g_msg.module = __KzRegisterLogMessage(&d[6]);
}

// --- the end of the process -------------------------------------------------------------------

void finish(const char *reason) {
    int expected = kReady;
    if (t_depth > 0) return;  // interrupted inside the tool: its tables are mid-change
    if (!g_state.compare_exchange_strong(expected, kFinished)) return;
    InTool guard;
    // At a signal the worker is left alone: stopping it could fault the dying process (and so
    // change how it ends); the controller tells a stale command file by its ended process.
    if (strcmp(reason, "signal") != 0) close_channel();
    lock_all_shards();
    lock(g_report_lock);
    __KzReopenLogger();  // its descriptor closed after all (a raw system call): by its path
    scan_modules(true);
    write_summary(reason);
    if (g_config.leaks) write_sites(g_msg.leak, KZ_LOG_WARNING, g_config.max_sites);
    __KzCloseLogger();
    unlock(g_report_lock);
    unlock_all_shards();
}

void finish_at_exit() {
    if (g_state.load() != kReady || getpid() != g_process.pid) return;  // a vfork child
    finish("exit");
}

// exec replaces the image: the log ends with a summary. Should exec fail, the process goes on
// with a new log.
void before_exec() {
    if (getpid() != g_process.pid) return;  // a vfork child shares the parent's memory and log
    if (t_depth > 0 || g_state.load() != kReady) return;
    InTool guard;
    int expected = kReady;
    if (!g_state.compare_exchange_strong(expected, kFinished)) return;
    close_channel();
    lock_all_shards();
    lock(g_report_lock);
    __KzReopenLogger();
    write_summary("exec");
    __KzCloseLogger();
    unlock(g_report_lock);
    unlock_all_shards();
}

void after_failed_exec() {
    if (getpid() != g_process.pid) return;
    int expected = kFinished;
    if (!g_state.compare_exchange_strong(expected, kReady)) return;
    InTool guard;
    lock(first_shard_lock());
    lock(g_report_lock);
    open_log();
    unlock(g_report_lock);
    unlock(first_shard_lock());
}

}  // namespace heap_tracker

// SPDX-License-Identifier: Apache-2.0
// The heap tracker's log: one file per process, its messages, the summaries, the leak and
// live-site reports and the bad frees, and how the log ends (exit, signal, exec).
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <link.h>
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

kz_tools::HeapMessages g_msg;
int32_t g_source = 0;
char g_log_path[4096];

// --- rankings of sites --------------------------------------------------------------------------
// Sites in the library's red-black tree, largest first by a figure (0: left out), visited in
// that order up to a count.

using SiteFigure = uint64_t (*)(const Site *);

struct Ranking {
    KzRedBlackTree *tree;
    SiteFigure figure;
};

int32_t KZ_CALL rank_site(KzAddress item, void *context) {
    auto *ranking = static_cast<Ranking *>(context);
    uint64_t value = ranking->figure(reinterpret_cast<Site *>(item));
    if (value == 0) return 0;
    __KzInsertRedBlackEntry(ranking->tree, value > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(value),
                            item);
    return 0;
}

int32_t KZ_CALL larger_first(uint32_t a, uint32_t b) { return a > b ? -1 : a < b ? 1 : 0; }

template <typename Visit>
void visit_ranked(SiteFigure figure, int most, Visit visit) {
    Ranking ranking{__KzCreateRedBlackTree(g_categories.misc, larger_first, nullptr, nullptr),
                    figure};
    scan_sites(rank_site, &ranking);
    int done = 0;
    for (KzRedBlackNode *n = __KzGetRedBlackRangeStart(ranking.tree, 0xFFFFFFFFu, 0);
         n && (most <= 0 || done < most); n = __KzGetRedBlackRangeNext(n, 0)) {
        KzAddress item = 0;
        __KzGetRedBlackItem(n, &item);
        if (visit(reinterpret_cast<Site *>(item))) ++done;
    }
    __KzDestroyRedBlackTree(ranking.tree);
}

uint64_t held_bytes(const Site *site) {
    int64_t blocks = site->live_blocks.load(), bytes = site->live_bytes.load();
    if (blocks <= 0 || uint64_t(bytes) < g_config.min_leak) return 0;
    return uint64_t(bytes) + 1;  // a site that holds only empty blocks is still listed
}

uint64_t allocations_of(const Site *site) { return site->allocations.load(); }

// What a site held at the peak: its figures then, or now when it has not changed since.
void at_peak(const Site *site, int64_t *blocks, int64_t *bytes) {
    if (site->peak_epoch.load() == peak_epoch()) {
        *blocks = site->at_peak_blocks;
        *bytes = site->at_peak_bytes;
    } else {
        *blocks = site->live_blocks.load();
        *bytes = site->live_bytes.load();
    }
}

uint64_t peak_bytes_of(const Site *site) {
    int64_t blocks = 0, bytes = 0;
    at_peak(site, &blocks, &bytes);
    return blocks > 0 ? uint64_t(bytes) + 1 : 0;
}

// The site's allocation stack, once per log for the messages that share it.
void write_stack_once(Site *site) {
    if (site->written == log_generation()) return;
    site->written = log_generation();
    log_stack("allocation", site->frames, site->count);
}

// The sites that hold blocks now, largest first: as LIVE_SITE messages for a snapshot the
// controller asks for.
// What a site holds now (LEAK, RUNTIME_HELD, LIVE_SITE), with its stack.
void write_held(int32_t message, int32_t severity, Site *site) {
    __KzLogInternal(severity, message, 0, KZ_LOG_ARG_INTEGER, static_cast<int32_t>(site->id),
                    KZ_LOG_ARG_STRING, Number(site->live_blocks.load()).text, KZ_LOG_ARG_STRING,
                    Number(site->live_bytes.load()).text);
    log_stack("allocation", site->frames, site->count);
    site->written = log_generation();
}

void write_sites(int32_t message, int32_t severity, int max_sites) {
    visit_ranked(held_bytes, max_sites, [&](Site *site) {
        write_held(message, severity, site);
        return true;
    });
}

// --- noise --------------------------------------------------------------------------------------
// Blocks the run times keep for the whole run (the C++ run time's emergency pool, stdio buffers,
// the loader's thread-local storage and link maps) are reported apart from the program's leaks:
// a site whose allocating code is the loader's or stdio's buffer allocation, or whose whole
// stack lies in the run times (their own start-up). The suppression file's module patterns
// leave out leaks allocated from matching objects; its function patterns are the report's.

bool runtime_object(const char *path) {
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    static const char *const kRunTimes[] = {"ld-linux", "libc.so", "libstdc++.so", "libgcc_s.so",
                                            "libm.so"};
    for (const char *r : kRunTimes)
        if (strncmp(name, r, strlen(r)) == 0) return true;
    return false;
}

const char *object_of(KzAddress address) {
    char *name = nullptr;
    lock(g_module_lock);
    KzAddress start = __KzGetModuleForVariable(address, &name);
    unlock(g_module_lock);
    return start && name ? name : nullptr;
}

// Whether the code at `address` lies inside the exported function `function` (by its size).
bool inside_function(KzAddress address, const char *function) {
    Dl_info info;
    void *entry = nullptr;
    if (!dladdr1(reinterpret_cast<void *>(address), &info, &entry, RTLD_DL_SYMENT) ||
        !info.dli_sname || !entry || strcmp(info.dli_sname, function) != 0)
        return false;
    auto *symbol = static_cast<const ElfW(Sym) *>(entry);
    KzAddress start = reinterpret_cast<KzAddress>(info.dli_saddr);
    return address >= start && address < start + symbol->st_size;
}

bool runtime_held(const Site *site) {
    if (site->count == 0) return false;
    KzAddress caller = site->frames[0] - 1;  // inside the call to the allocator
    const char *innermost = object_of(caller);
    if (!innermost) return false;
    const char *slash = strrchr(innermost, '/');
    if (strncmp(slash ? slash + 1 : innermost, "ld-linux", 8) == 0) return true;
    if (inside_function(caller, "_IO_file_doallocate")) return true;
    for (uint16_t i = 0; i < site->count; ++i) {
        const char *object = object_of(site->frames[i] - 1);
        if (!object || !runtime_object(object)) return false;
    }
    return true;
}

constexpr int kMaxPatterns = 64;
struct Suppressions {
    char modules[kMaxPatterns][256];
    int module_count;
};
Suppressions g_suppressions;

bool suppressed(const Site *site) {
    if (g_suppressions.module_count == 0 || site->count == 0) return false;
    const char *object = object_of(site->frames[0] - 1);
    if (!object) return false;
    const char *slash = strrchr(object, '/');
    for (int i = 0; i < g_suppressions.module_count; ++i) {
        const char *pattern = g_suppressions.modules[i];
        if (fnmatch(pattern, object, 0) == 0 || (slash && fnmatch(pattern, slash + 1, 0) == 0))
            return true;
    }
    return false;
}

}  // namespace

// One pattern a line: module:PATTERN (the object that made the allocation: its path or file
// name, a shell pattern) or function:PATTERN (applied by the report, which knows the names);
// blank lines and lines starting with # are skipped.
bool read_suppressions(const char *path, char *problem, size_t size) {
    FILE *file = fopen(path, "r");
    if (!file) {
        snprintf(problem, size, "heap_tracker: cannot read the suppression file %.300s\n", path);
        return false;
    }
    char line[512];
    int number = 0;
    bool ok = true;
    while (ok && fgets(line, sizeof line, file)) {
        ++number;
        size_t n = strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' '))
            line[--n] = 0;
        const char *text = line;
        while (*text == ' ' || *text == '\t') ++text;
        if (!*text || *text == '#' || strncmp(text, "function:", 9) == 0) continue;
        if (strncmp(text, "module:", 7) == 0 && text[7] &&
            g_suppressions.module_count < kMaxPatterns) {
            snprintf(g_suppressions.modules[g_suppressions.module_count++], 256, "%s", text + 7);
            continue;
        }
        snprintf(problem, size,
                 "heap_tracker: %.300s:%d: not module:PATTERN or function:PATTERN (or too many)\n",
                 path, number);
        ok = false;
    }
    fclose(file);
    return ok;
}

namespace {

// The leaks at the end: the program's (LEAK, largest first), then what the run times hold.
void write_leaks() {
    uint64_t suppressed_sites = 0, suppressed_bytes = 0;
    int runtime_count = 0;
    constexpr int kMaxRuntimeSites = 256;
    Site *runtime[kMaxRuntimeSites];
    int leaks = 0;
    visit_ranked(held_bytes, 0, [&](Site *site) {
        if (runtime_held(site)) {
            if (runtime_count < kMaxRuntimeSites) runtime[runtime_count++] = site;
            return false;
        }
        if (suppressed(site)) {
            ++suppressed_sites;
            suppressed_bytes += uint64_t(site->live_bytes.load());
            return false;
        }
        if (leaks >= g_config.max_leak_sites) return false;
        ++leaks;
        write_held(g_msg.leak, KZ_LOG_WARNING, site);
        return true;
    });
    for (int i = 0; i < runtime_count; ++i) write_held(g_msg.runtime_held, KZ_LOG_INFO, runtime[i]);
    if (suppressed_sites)
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0,
                        "%llu leak sites (%llu bytes) left out by the suppression file",
                        (unsigned long long)suppressed_sites, (unsigned long long)suppressed_bytes);
}

// --- per-site figures and the peak ---------------------------------------------------------------

void write_site_figures() {
    visit_ranked(allocations_of, g_config.max_sites, [&](Site *site) {
        int64_t blocks = site->live_blocks.load(), bytes = site->live_bytes.load();
        __KzLogInternal(KZ_LOG_INFO, g_msg.site, 0, KZ_LOG_ARG_INTEGER,
                        static_cast<int32_t>(site->id), KZ_LOG_ARG_STRING,
                        Number(site->allocations.load()).text, KZ_LOG_ARG_STRING,
                        Number(site->allocated_bytes.load()).text, KZ_LOG_ARG_STRING,
                        Number(site->temporary.load()).text, KZ_LOG_ARG_STRING,
                        Number(blocks > 0 ? blocks : 0).text, KZ_LOG_ARG_STRING,
                        Number(blocks > 0 ? bytes : 0).text, KZ_LOG_ARG_STRING,
                        Number(site->max_bytes.load()).text);
        write_stack_once(site);
        return true;
    });
}

void write_peak() {
    int64_t peak_blocks = 0;
    scan_sites(
        [](KzAddress item, void *context) -> int32_t {
            int64_t blocks = 0, bytes = 0;
            at_peak(reinterpret_cast<Site *>(item), &blocks, &bytes);
            if (blocks > 0) *static_cast<int64_t *>(context) += blocks;
            return 0;
        },
        &peak_blocks);
    __KzLogInternal(KZ_LOG_INFO, g_msg.peak, 0, KZ_LOG_ARG_STRING, Number(peak_time_ms()).text,
                    KZ_LOG_ARG_STRING, Number(figures().peak_bytes).text, KZ_LOG_ARG_STRING,
                    Number(peak_blocks).text);
    visit_ranked(peak_bytes_of, g_config.max_sites, [&](Site *site) {
        int64_t blocks = 0, bytes = 0;
        at_peak(site, &blocks, &bytes);
        __KzLogInternal(KZ_LOG_INFO, g_msg.peak_site, 0, KZ_LOG_ARG_INTEGER,
                        static_cast<int32_t>(site->id), KZ_LOG_ARG_STRING, Number(blocks).text,
                        KZ_LOG_ARG_STRING, Number(bytes).text);
        write_stack_once(site);
        return true;
    });
}

std::atomic<uint64_t> g_next_sample_ms{0};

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
    kz_tools::log_memory_categories(g_msg.category);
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

// The tool's own memory: the sub-allocator's chunks and the block tables of whole pages.
uint64_t tool_bytes() {
    uint64_t total = page_table_bytes();
    uint32_t categories = __KzGetNumMemoryCategories();
    for (uint32_t i = 0; i < categories; ++i) {
        KzMemoryCategory c;
        if (__KzGetMemoryInfoByCategory(i, &c)) total += c.currentBytes;
    }
    return total;
}

void write_sample() {
    Figures f = figures();
    __KzLogInternal(KZ_LOG_INFO, g_msg.sample, 0, KZ_LOG_ARG_STRING, Number(now_ms()).text,
                    KZ_LOG_ARG_STRING, Number(f.current_bytes).text, KZ_LOG_ARG_STRING,
                    Number(f.allocations - f.frees).text, KZ_LOG_ARG_STRING,
                    Number(tool_bytes()).text);
}

// Samples are taken by the program's own threads as they allocate or free: at most one per
// interval, by whichever thread sees the interval pass first, and never while another thread
// writes to the log. A program that does not allocate has nothing new to show.
void maybe_sample() {
    uint64_t now = now_ms(), next = g_next_sample_ms.load(std::memory_order_relaxed);
    if (now < next) return;
    if (!g_next_sample_ms.compare_exchange_strong(next, now + uint64_t(g_config.sample_interval)))
        return;
    if (pthread_mutex_trylock(&g_report_lock) != 0) return;
    if (g_state.load() == kReady) write_sample();
    unlock(g_report_lock);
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
    kz_tools::register_heap_messages(g_source, g_msg);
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
    if (g_config.sample_interval > 0) write_sample();
    write_summary(reason);
    if (g_config.leaks) write_leaks();
    write_site_figures();
    write_peak();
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
    if (g_config.sample_interval > 0) write_sample();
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

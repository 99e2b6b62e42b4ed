// SPDX-License-Identifier: Apache-2.0
// The heap tracker: records every live block of the traced program and the call stack that
// allocated it, and writes a leak report, summaries and bad frees to an XML log per process.
//
// Its own memory never comes from the program's allocator: the library's sub-allocator is fed
// with pages from mmap, and while the tool runs on a thread (t_depth > 0) whatever the C library
// allocates for it (stdio buffers, dlsym) is passed straight to the C library and noted as the
// tool's, never recorded as the program's.
//
// Lock order, which the fork handlers follow too: the shard locks in index order, then the
// report lock (every log write holds it), then the module lock, then the foreign-block lock.
// Every call into the library is made holding one of them, so that a fork never happens while
// another thread is inside the library; a thread holds at most one shard lock unless it takes
// them all, in order.
#include "tracker.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "tool_command_line.h"
#include "vevo_core_std_crt.h"

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace heap_tracker {

void *real_malloc(size_t n) { return __libc_malloc(n); }
void *real_calloc(size_t count, size_t size) { return __libc_calloc(count, size); }
void *real_realloc(void *p, size_t n) { return __libc_realloc(p, n); }
void *real_memalign(size_t alignment, size_t n) { return __libc_memalign(alignment, n); }
void real_free(void *p) { __libc_free(p); }

namespace {

#define TLS __thread __attribute__((tls_model("initial-exec")))

// --- per thread ------------------------------------------------------------------------------

TLS int t_depth;          // > 0 while the tool runs on this thread
TLS uint32_t t_tid;       // the system's thread id, asked once
TLS KzAddress t_stack_lo; // this thread's stack, asked once
TLS KzAddress t_stack_hi;

struct InTool {
    InTool() { ++t_depth; }
    ~InTool() { --t_depth; }
    InTool(const InTool &) = delete;
    InTool &operator=(const InTool &) = delete;
};

uint32_t KZ_CALL native_thread_id() {
    if (t_tid == 0) t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_tid;
}

// --- memory before the tool is ready ----------------------------------------------------------
// What the C library asks for while the tool starts up comes from here; it is never returned.

constexpr size_t kEarlyArenaSize = 1u << 20;
alignas(64) unsigned char g_early_arena[kEarlyArenaSize];
std::atomic<size_t> g_early_used{0};

void *early_allocate(size_t n, size_t alignment) {
    if (alignment < 16) alignment = 16;
    size_t need = (n + 15) & ~size_t(15);
    size_t old = g_early_used.load(std::memory_order_relaxed);
    for (;;) {
        size_t start = (old + 16 + alignment - 1) & ~(alignment - 1);  // room for the size word
        if (start + need > kEarlyArenaSize) return nullptr;
        if (g_early_used.compare_exchange_weak(old, start + need)) {
            reinterpret_cast<size_t *>(g_early_arena + start)[-1] = n;
            return g_early_arena + start;
        }
    }
}

bool is_early(const void *p) {
    auto *b = static_cast<const unsigned char *>(p);
    return b >= g_early_arena && b < g_early_arena + kEarlyArenaSize;
}

size_t early_size(const void *p) { return static_cast<const size_t *>(p)[-1]; }

// --- the sub-allocator's host: pages straight from the system ---------------------------------
// A 16-byte header holds the mapping's length; the library's chunks (2^k - 16 bytes) then fill
// whole pages exactly.

void *KZ_CALL host_allocate(uint32_t size) {
    size_t length = (size_t(size) + 16 + 4095) & ~size_t(4095);
    void *m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    *static_cast<size_t *>(m) = length;
    return static_cast<unsigned char *>(m) + 16;
}

void KZ_CALL host_release(void *memory) {
    if (!memory) return;
    unsigned char *m = static_cast<unsigned char *>(memory) - 16;
    munmap(m, *reinterpret_cast<size_t *>(m));
}

// --- state ------------------------------------------------------------------------------------

enum State : int { kOff = 0, kStarting = 1, kReady = 2, kFinished = 3 };
std::atomic<int> g_state{kOff};

struct Options {
    uint32_t parser;
    int32_t help, depth, leaks, min_leak, max_sites, interval, log, channel;
};
Options g_opt;
int g_depth = 16;
bool g_leaks = true;
uint64_t g_min_leak = 0;
int g_max_sites = 100;
int g_interval = 0;
char g_log_template[512] = "heap_tracker.%n.%p.log";
char g_channel_dir[1024];  // empty: no command channel
bool g_channel_open = false;
char g_log_path[4096];
char g_cwd[2048];
char g_program[4096];  // the executable's path
const char *g_program_name = "program";

struct Messages {
    int32_t start, leak, bad_free, summary, category, live;
};
Messages g_msg;
int32_t g_source = 0;

int32_t g_cat_sites = 0, g_cat_blocks = 0, g_cat_misc = 0;

// An allocation site: one call stack and what is still allocated from it.
struct Site {
    uint64_t key;
    std::atomic<int64_t> live_blocks;
    std::atomic<int64_t> live_bytes;
    std::atomic<uint64_t> allocations;
    uint32_t id;
    uint16_t count;
    KzAddress frames[KZ_CALLSTACK_MAX_FRAMES];
};
KzHashTable *g_sites;
std::atomic<uint32_t> g_next_site{1};

// Site records that lost a race to register the same stack, kept for the next new site; the
// memory collector gives them back when memory is short.
constexpr int kMaxSpares = 64;
std::atomic<Site *> g_spares[kMaxSpares];

Site *take_spare() {
    for (auto &slot : g_spares)
        if (Site *s = slot.exchange(nullptr, std::memory_order_acquire)) return s;
    return nullptr;
}

void keep_spare(Site *site) {
    for (auto &slot : g_spares) {
        Site *empty = nullptr;
        if (slot.compare_exchange_strong(empty, site, std::memory_order_release)) return;
    }
    __KzFree(site);
}

void KZ_CALL give_back_spares() {
    for (auto &slot : g_spares)
        if (Site *s = slot.exchange(nullptr, std::memory_order_acquire)) __KzFree(s);
}

// Live blocks, spread over shards by address so that threads seldom meet on one lock. Each
// shard also remembers the blocks it last saw freed, to tell a double free from a wild one.
constexpr int kShardBits = 4;
constexpr int kShards = 1 << kShardBits;
constexpr int kFreedPerShard = 1024;
// Blocks under 1 KiB (most of them) have a range table of their own, since a lookup probes every
// level of a table from the top: one of them is then found with at most five probes in place of
// up to twelve. (A third table for blocks under 64 bytes measured no faster: the other blocks'
// frees paid its probe.)
constexpr size_t kSmallBlock = 1024;
constexpr KzAddress kLargestRange = KzAddress(1) << 16;  // larger blocks are held in 64 KiB pieces

struct Freed {
    KzAddress address;
    Site *site;
};

struct alignas(64) Shard {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    KzRangeTable *tables[2] = {};  // blocks under kSmallBlock bytes, the others

    KzRangeTable *table_for(size_t n) { return tables[n < kSmallBlock ? 0 : 1]; }
    // The live block holding a, from any table: its value, or 0.
    KzAddress find(KzAddress a, KzAddress *start, KzAddress *end) {
        for (KzRangeTable *t : tables)
            if (KzAddress v = __KzLookupRangeTable(t, a, start, end)) return v;
        return 0;
    }
    Freed freed[kFreedPerShard];
    // Changed only under the lock, read at any time.
    std::atomic<uint64_t> allocations{0}, frees{0};

    static void count(std::atomic<uint64_t> &c) {
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
};
constinit Shard g_shards[kShards];

pthread_mutex_t g_report_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_foreign_lock = PTHREAD_MUTEX_INITIALIZER;
KzHashTable *g_foreign;  // blocks the C library allocated for the tool: address -> size + 1

// The program's figures.
// The program's figures: bytes process-wide (for the peak), counts per shard (summed when read).
std::atomic<int64_t> g_current_bytes{0}, g_peak_bytes{0};
std::atomic<uint64_t> g_bad_frees{0};

pid_t g_pid = 0;
std::atomic<bool> g_heartbeat_started{false};

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

Shard &shard_of(KzAddress a) { return g_shards[mix(a >> 4) & (kShards - 1)]; }
Freed &freed_slot(Shard &s, KzAddress a) { return s.freed[(mix(a) >> 20) & (kFreedPerShard - 1)]; }

// Range values: the site with the kind and an empty-block mark in the low bits (sites are
// 8-aligned).
KzAddress encode(Site *site, bool empty, Kind kind) {
    return reinterpret_cast<KzAddress>(site) | (empty ? 1 : 0) | (KzAddress(kind) << 1);
}
Site *site_of(KzAddress value) { return reinterpret_cast<Site *>(value & ~KzAddress(7)); }
size_t size_of(KzAddress value, KzAddress start, KzAddress end) {
    return (value & 1) ? 0 : size_t(end - start);
}

void lock(pthread_mutex_t &m) { pthread_mutex_lock(&m); }
void unlock(pthread_mutex_t &m) { pthread_mutex_unlock(&m); }

void lock_all_shards() {
    for (Shard &s : g_shards) lock(s.lock);
}
void unlock_all_shards() {
    for (int i = kShards - 1; i >= 0; --i) unlock(g_shards[i].lock);
}

// --- call stacks ------------------------------------------------------------------------------

void thread_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        t_stack_hi = 1;  // asked; unknown
        return;
    }
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    t_stack_lo = reinterpret_cast<KzAddress>(base);
    t_stack_hi = t_stack_lo + size;
}

// The program's call stack from the interposed function's frame outwards. Only the part of the
// stack above this frame is read, which is mapped whatever the frame pointers hold.
uint16_t capture(void *frame, KzAddress *frames) {
    if (t_stack_hi == 0) thread_stack();
    KzAddress here = reinterpret_cast<KzAddress>(__builtin_frame_address(0));
    if (t_stack_hi <= here) return 0;
    int32_t n = __KzCaptureStackBackTrace(t_stack_hi, here, reinterpret_cast<KzAddress>(frame), 0,
                                          0, frames);
    return static_cast<uint16_t>(n < g_depth ? n : g_depth);
}

uint64_t stack_key(const KzAddress *frames, uint16_t count) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ count;
    for (uint16_t i = 0; i < count; ++i) h = mix(h ^ frames[i]) + i;
    return h;
}

Site *find_or_add_site(uint64_t key, const KzAddress *frames, uint16_t count) {
    if (KzAddress found = __KzLookupHashTable(g_sites, key)) return reinterpret_cast<Site *>(found);
    Site *site = take_spare();
    if (!site) site = static_cast<Site *>(__KzMalloc(g_cat_sites, sizeof(Site), 0));
    site->key = key;
    site->live_blocks.store(0, std::memory_order_relaxed);
    site->live_bytes.store(0, std::memory_order_relaxed);
    site->allocations.store(0, std::memory_order_relaxed);
    site->count = count;
    memcpy(site->frames, frames, count * sizeof(KzAddress));
    KzAddress stored = __KzInsertHashTableEntry(g_sites, key, reinterpret_cast<KzAddress>(site));
    if (stored != reinterpret_cast<KzAddress>(site)) {
        keep_spare(site);  // another thread registered the same stack first
        return reinterpret_cast<Site *>(stored);
    }
    site->id = g_next_site.fetch_add(1, std::memory_order_relaxed);
    return site;
}

// Each thread remembers the sites it used last; sites live as long as the process, so a
// remembered one never dangles.
constexpr int kSiteCache = 256;
struct CachedSite {
    uint64_t key;
    Site *site;
};
TLS CachedSite t_site_cache[kSiteCache];

Site *site_for(const KzAddress *frames, uint16_t count) {
    uint64_t key = stack_key(frames, count);
    CachedSite &cached = t_site_cache[key & (kSiteCache - 1)];
    if (cached.site && cached.key == key) return cached.site;
    Site *site = find_or_add_site(key, frames, count);
    cached.key = key;
    cached.site = site;
    return site;
}

// --- modules ----------------------------------------------------------------------------------
// The registry holds every loaded object from its first loaded segment; an offset in the log plus
// that segment's link-time address (0 for shared objects and position-independent programs) is
// the address the object's own symbols use. It is brought up to date with what dlopen and
// dlclose changed before every report that names modules.

constexpr int kMaxModules = 4096;
KzAddress g_module_starts[kMaxModules];
int g_module_count = 0;

struct Seen {
    KzAddress starts[kMaxModules];
    int count;
};

int add_module(struct dl_phdr_info *info, size_t, void *context) {
    auto *seen = static_cast<Seen *>(context);
    KzAddress first = ~KzAddress(0), end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr + ph.p_memsz > end) end = ph.p_vaddr + ph.p_memsz;
        if ((ph.p_vaddr & ~KzAddress(4095)) < first) first = ph.p_vaddr & ~KzAddress(4095);
    }
    if (end == 0 || seen->count >= kMaxModules) return 0;
    KzAddress start = info->dlpi_addr + first;
    end += info->dlpi_addr;
    const char *name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : g_program;
    __KzLoadModule(name, start, end);
    seen->starts[seen->count++] = start;
    return 0;
}

Seen g_seen;

// Brings the registry up to date with the loaded objects: new ones in, closed ones out.
void scan_modules() {
    InTool guard;
    lock(g_module_lock);
    g_seen.count = 0;
    dl_iterate_phdr(add_module, &g_seen);
    for (int i = 0; i < g_module_count; ++i) {
        bool present = false;
        for (int j = 0; j < g_seen.count && !present; ++j) present = g_seen.starts[j] == g_module_starts[i];
        if (!present) __KzUnloadModule(g_module_starts[i]);
    }
    memcpy(g_module_starts, g_seen.starts, g_seen.count * sizeof(KzAddress));
    g_module_count = g_seen.count;
    unlock(g_module_lock);
}

void log_stack(const char *name, const KzAddress *frames, uint16_t count) {
    lock(g_module_lock);
    __KzLogCallstack(name, frames, count);
    unlock(g_module_lock);
}

// --- the tool's own blocks from the C library --------------------------------------------------

void note_foreign(void *p, size_t n) {
    if (!p || !g_foreign) return;
    lock(g_foreign_lock);
    __KzInsertHashTableEntry(g_foreign, reinterpret_cast<KzAddress>(p), KzAddress(n) + 1);
    unlock(g_foreign_lock);
}

// Takes p out of the tool's blocks; its size + 1, or 0 when it is not one.
KzAddress take_foreign(void *p) {
    if (!g_foreign) return 0;
    lock(g_foreign_lock);
    KzAddress size = __KzRemoveHashTableEntry(g_foreign, reinterpret_cast<KzAddress>(p));
    unlock(g_foreign_lock);
    return size;
}

// --- figures and log text ---------------------------------------------------------------------

struct Number {
    char text[24];
    explicit Number(uint64_t v) { snprintf(text, sizeof text, "%llu", (unsigned long long)v); }
    explicit Number(int64_t v) { snprintf(text, sizeof text, "%lld", (long long)v); }
};

void add_bytes(int64_t n) {
    int64_t now = g_current_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

// The summary: the program's figures, then one line per memory category of the tool.
void write_summary(const char *reason) {
    uint32_t sites = g_next_site.load() - 1;
    uint64_t allocations = 0, frees = 0;
    for (Shard &s : g_shards) {
        allocations += s.allocations.load(std::memory_order_relaxed);
        frees += s.frees.load(std::memory_order_relaxed);
    }
    __KzLogInternal(KZ_LOG_INFO, g_msg.summary, 0, KZ_LOG_ARG_STRING, reason, KZ_LOG_ARG_STRING,
                    Number(g_current_bytes.load()).text, KZ_LOG_ARG_STRING,
                    Number(g_peak_bytes.load()).text, KZ_LOG_ARG_STRING,
                    Number(allocations - frees).text, KZ_LOG_ARG_STRING,
                    Number(allocations).text, KZ_LOG_ARG_STRING, Number(frees).text,
                    KZ_LOG_ARG_STRING,
                    Number(g_bad_frees.load()).text, KZ_LOG_ARG_INTEGER,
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

// Leak report: the sites with the most bytes still allocated first, in a tree ordered by bytes.
struct LeakScan {
    KzRedBlackTree *tree;
    uint64_t blocks, bytes;
};

int32_t KZ_CALL collect_leak(KzAddress item, void *context) {
    auto *scan = static_cast<LeakScan *>(context);
    auto *site = reinterpret_cast<Site *>(item);
    int64_t blocks = site->live_blocks.load(), bytes = site->live_bytes.load();
    if (blocks <= 0 || uint64_t(bytes) < g_min_leak) return 0;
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
    LeakScan scan{__KzCreateRedBlackTree(g_cat_misc, larger_first, nullptr, nullptr), 0, 0};
    int32_t count = 0;
    __KzScanHashTable(g_sites, collect_leak, &scan, 0, nullptr, &count);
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

void report_bad_free(const char *function, KzAddress a, const char *reason, Site *allocated,
                     void *frame) {
    g_bad_frees.fetch_add(1, std::memory_order_relaxed);
    if (g_state.load() != kReady) return;
    KzAddress frames[KZ_CALLSTACK_MAX_FRAMES];
    uint16_t count = capture(frame, frames);
    scan_modules();
    lock(g_report_lock);
    __KzLogInternal(KZ_LOG_ERROR, g_msg.bad_free, 0, KZ_LOG_ARG_STRING, function,
                    KZ_LOG_ARG_POINTER, reinterpret_cast<void *>(a), KZ_LOG_ARG_STRING, reason);
    log_stack("free", frames, count);
    if (allocated) log_stack("allocation", allocated->frames, allocated->count);
    unlock(g_report_lock);
}

// Why p is not a block to free: freed before, on this thread's stack, inside a live block, or
// nothing the program was given. Takes one shard lock at a time.
const char *classify_bad(KzAddress a, Site **allocated) {
    Shard &own = shard_of(a);
    lock(own.lock);
    Freed f = freed_slot(own, a);
    unlock(own.lock);
    if (f.address == a) {
        *allocated = f.site;
        return "double free";
    }
    if (t_stack_hi == 0) thread_stack();
    if (a >= t_stack_lo && a < t_stack_hi) return "stack address";
    for (Shard &s : g_shards) {
        lock(s.lock);
        KzAddress start = 0, end = 0;
        KzAddress v = s.find(a, &start, &end);
        unlock(s.lock);
        if (v) {
            *allocated = site_of(v);
            return "inside a block";
        }
    }
    return "not allocated";
}

// --- log files --------------------------------------------------------------------------------

// The log path for this process: the template with %p (process id) and %n (program name); a
// name that is taken (an exec of the same program, a reused id) gets a number appended.
void choose_log_path() {
    char base[sizeof g_log_path - 16];
    size_t used = 0;
    const char *t = g_log_template;
    if (t[0] != '/' && g_cwd[0]) used = snprintf(base, sizeof base, "%s/", g_cwd);
    for (; *t && used + 32 < sizeof base; ++t) {
        if (t[0] == '%' && t[1] == 'p') {
            used += snprintf(base + used, sizeof base - used, "%d", int(getpid()));
            ++t;
        } else if (t[0] == '%' && t[1] == 'n') {
            used += snprintf(base + used, sizeof base - used, "%.200s", g_program_name);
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

void open_log() {
    choose_log_path();
    __KzCreateLogger("heap_tracker", g_log_path, 0);
    __KzLogInternal(KZ_LOG_INFO, g_msg.start, 0, KZ_LOG_ARG_STRING, g_program, KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(getpid()), KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(getppid()));
    __KzLogToolOptionValues(g_opt.parser);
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
    KzLogMessageDesc d[] = {{"HEAP_TRACKER_START", start, 0, g_source},
                            {"LEAK", leak, 0, g_source},
                            {"BAD_FREE", bad, 0, g_source},
                            {"HEAP_SUMMARY", summary, 0, g_source},
                            {"MEMORY_CATEGORY", category, 0, g_source},
                            {"LIVE_SITE", leak, 0, g_source}};
    g_msg.start = __KzRegisterLogMessage(&d[0]);
    g_msg.leak = __KzRegisterLogMessage(&d[1]);
    g_msg.bad_free = __KzRegisterLogMessage(&d[2]);
    g_msg.summary = __KzRegisterLogMessage(&d[3]);
    g_msg.category = __KzRegisterLogMessage(&d[4]);
    g_msg.live = __KzRegisterLogMessage(&d[5]);
}

// --- options ----------------------------------------------------------------------------------

constexpr int kMaxArgs = 64;
char g_option_text[4096];
const char *g_option_argv[kMaxArgs];

// Splits the option text at blanks; single or double quotes keep blanks inside a value.
uint32_t split_options(const char *text) {
    snprintf(g_option_text, sizeof g_option_text, "%s", text ? text : "");
    uint32_t argc = 0;
    char *r = g_option_text, *w = g_option_text;
    while (*r && argc < kMaxArgs) {
        while (*r == ' ' || *r == '\t' || *r == '\n') ++r;
        if (!*r) break;
        g_option_argv[argc++] = w;
        char quote = 0;
        for (; *r && (quote || (*r != ' ' && *r != '\t' && *r != '\n')); ++r) {
            if (!quote && (*r == '\'' || *r == '"')) quote = *r;
            else if (quote && *r == quote) quote = 0;
            else *w++ = *r;
        }
        if (*r) ++r;
        *w++ = 0;
    }
    return argc;
}

// The one limit of -depth: its help text and its check both read it.
constexpr int kMaxDepth = KZ_CALLSTACK_MAX_FRAMES;
char g_depth_help[80];

void declare_options() {
    Options &o = g_opt;
    o.parser = static_cast<uint32_t>(__KzGetOptionParser("heap_tracker"));
    o.help = __KzRegisterBooleanOption(o.parser, "-help", "Print this help and stop", 0, 0, 1);
    snprintf(g_depth_help, sizeof g_depth_help,
             "Call-stack frames kept per allocation site (1 to %d)", kMaxDepth);
    o.depth = __KzRegisterIntegerOption(o.parser, "-depth", g_depth_help, 16, 0, 1);
    o.leaks = __KzRegisterBooleanOption(o.parser, "-leaks",
                                        "Report the blocks left at exit by allocation site", 1, 0, 1);
    o.min_leak = __KzRegisterIntegerOption(o.parser, "-min-leak",
                                           "Leave out sites with fewer bytes left at exit", 0, 0, 1);
    o.max_sites = __KzRegisterIntegerOption(o.parser, "-max-leak-sites",
                                            "Report at most this many sites, largest first", 100,
                                            0, 1);
    o.interval = __KzRegisterIntegerOption(o.parser, "-summary-interval",
                                           "Seconds between periodic summaries (0: none)", 0, 0, 1);
    o.log = __KzRegisterStringOption(o.parser, "-log",
                                     "Log file; %p is the process id, %n the program's name",
                                     "heap_tracker.%n.%p.log", 0, 0, 1);
    o.channel = __KzRegisterStringOption(
        o.parser, "-channel",
        "Directory of a command channel (kz_channel_ctl DIR 1: summary, 2: live blocks)", nullptr,
        0, 0, 1);
}

void read_options() {
    uint32_t p = g_opt.parser;
    int depth = __KzGetIntegerOptionValue(p, uint32_t(g_opt.depth));
    g_depth = depth < 1 ? 1 : depth > kMaxDepth ? kMaxDepth : depth;
    g_leaks = __KzGetBooleanOptionValue(p, uint32_t(g_opt.leaks)) != 0;
    g_min_leak = uint32_t(__KzGetIntegerOptionValue(p, uint32_t(g_opt.min_leak)));
    g_max_sites = __KzGetIntegerOptionValue(p, uint32_t(g_opt.max_sites));
    g_interval = __KzGetIntegerOptionValue(p, uint32_t(g_opt.interval));
    const char *log = __KzGetStringOptionValue(p, uint32_t(g_opt.log));
    if (log && *log) snprintf(g_log_template, sizeof g_log_template, "%s", log);
    const char *channel = __KzGetStringOptionValue(p, uint32_t(g_opt.channel));
    if (channel && *channel) snprintf(g_channel_dir, sizeof g_channel_dir, "%s", channel);
}

// The launcher's check of the options: a mistake is one plain line on standard error and status
// 2. The library writes the reason to the log alone, so the parse is repeated into a private
// temporary log and the reason read back from it.
[[noreturn]] void check_failed(const char *text, uint32_t argc, bool parsed) {
    char reason[512];
    int depth = __KzGetIntegerOptionValue(g_opt.parser, uint32_t(g_opt.depth));
    snprintf(reason, sizeof reason, "Out of range value: %d for command line option: -depth "
             "(1 to %d)", depth, kMaxDepth);
    char path[4096];
    const char *tmp = getenv("TMPDIR");
    snprintf(path, sizeof path, "%s/heap_tracker.check.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    int fd = parsed ? -1 : mkstemp(path);
    if (fd >= 0) {
        close(fd);
        __KzCreateLogger("heap_tracker", path, 0);
        split_options(text);
        __KzParseOptions(g_opt.parser, argc, g_option_argv);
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

// Parses HEAP_TRACKER_OPTIONS. A first pass logs nowhere, so that a mistake is reported in the
// log the options name; the launcher's check (HEAP_TRACKER_CHECK, "version" for the version)
// reports it on standard error and stops before the program runs.
void parse_options() {
    declare_options();
    const char *text = getenv("HEAP_TRACKER_OPTIONS");
    const char *check = getenv("HEAP_TRACKER_CHECK");
    if (check && !strcmp(check, "version")) {
        kz_tools::print_version("heap_tracker");
        fflush(stdout);
        _exit(0);
    }
    uint32_t argc = split_options(text);
    __KzCreateLogger("heap_tracker", "/dev/null", 0);
    register_messages();
    bool ok = __KzParseOptions(g_opt.parser, argc, g_option_argv) != 0;
    if (__KzGetBooleanOptionValue(g_opt.parser, uint32_t(g_opt.help))) {
        __KzPrintHelp(g_opt.parser, 0);
        _exit(0);
    }
    if (check) {
        int depth = __KzGetIntegerOptionValue(g_opt.parser, uint32_t(g_opt.depth));
        if (ok && depth >= 1 && depth <= kMaxDepth) _exit(0);
        check_failed(text ? text : "", argc, ok);
    }
    read_options();
    open_log();
    if (!ok) {
        split_options(text);
        __KzParseOptions(g_opt.parser, argc, g_option_argv);
    }
}

// --- fork -------------------------------------------------------------------------------------

void fork_prepare() {
    if (g_state.load() < kReady) return;
    lock_all_shards();
    lock(g_report_lock);
    lock(g_module_lock);
    lock(g_foreign_lock);
}

void fork_parent() {
    if (g_state.load() < kReady) return;
    unlock(g_foreign_lock);
    unlock(g_module_lock);
    unlock(g_report_lock);
    unlock_all_shards();
}

// The child inherits the parent's blocks and figures and writes a log of its own.
void fork_child() {
    if (g_state.load() < kReady) return;
    t_tid = 0;
    g_pid = getpid();
    g_heartbeat_started = false;
    g_channel_open = false;  // the channel and its worker stay the parent's
    g_channel_dir[0] = 0;
    unlock(g_foreign_lock);
    unlock(g_module_lock);
    unlock(g_report_lock);
    unlock_all_shards();
    if (g_state.load() == kReady) {
        InTool guard;
        lock(g_shards[0].lock);
        lock(g_report_lock);
        open_log();
        unlock(g_report_lock);
        unlock(g_shards[0].lock);
    }
}

// --- periodic summaries -----------------------------------------------------------------------

void *heartbeat(void *) {
    ++t_depth;  // this thread is the tool's
    for (;;) {
        struct timespec ts = {g_interval, 0};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        if (g_state.load() != kReady) break;
        lock(g_shards[0].lock);
        lock(g_report_lock);
        if (g_state.load() == kReady) write_summary("interval");
        unlock(g_report_lock);
        unlock(g_shards[0].lock);
    }
    return nullptr;
}

// --- the command channel ----------------------------------------------------------------------
// The library's worker runs on a thread of the tool (started through these procedures), so what it
// allocates is the tool's. Command 1 writes a summary, command 2 the sites holding blocks now
// (argument 1: at most that many, 0 for -max-leak-sites); the heartbeat writes a summary.

constexpr uint32_t kCommandSummary = 1;
constexpr uint32_t kCommandLiveBlocks = 2;

struct Spawned {
    KzThreadProc proc;
    KzAddress argument;
};

void *run_spawned(void *p) {
    ++t_depth;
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
    if (pthread_create(&thread, nullptr, run_spawned, s) != 0) {
        real_free(s);
        return 0;
    }
    *uid = uint64_t(thread);
    return 1;
}

void KZ_CALL exit_thread(int32_t code) { pthread_exit(reinterpret_cast<void *>(intptr_t(code))); }

int32_t KZ_CALL wait_for_thread(uint64_t *uid, uint32_t timeout_ms, int32_t *code) {
    InTool guard;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += long(timeout_ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    void *result = nullptr;
    int r = pthread_timedjoin_np(pthread_t(*uid), &result, &deadline);
    if (r == 0 && code) *code = int32_t(intptr_t(result));
    return r == 0 ? 1 : 0;
}

KzThreadProc g_end_of_run = nullptr;
KzAddress g_end_of_run_value = 0;

int32_t KZ_CALL add_end_of_run(KzThreadProc proc, KzAddress value) {
    g_end_of_run = proc;
    g_end_of_run_value = value;
    return 1;
}

void KZ_CALL on_command(uint32_t command, uint32_t argument1, uint32_t, uint32_t, uint32_t,
                        const uint8_t *, KzAddress) {
    if (command != KZ_COMMAND_HEARTBEAT && command != kCommandSummary &&
        command != kCommandLiveBlocks)
        return;
    lock(g_shards[0].lock);
    lock(g_report_lock);
    if (g_state.load() == kReady) {
        if (command == KZ_COMMAND_HEARTBEAT) {
            write_summary("interval");
        } else {
            write_summary("request");
            if (command == kCommandLiveBlocks) {
                scan_modules();
                write_sites(g_msg.live, KZ_LOG_INFO,
                            argument1 ? int(argument1 > 1000000 ? 1000000 : argument1)
                                      : g_max_sites);
            }
        }
    }
    unlock(g_report_lock);
    unlock(g_shards[0].lock);
}

// The channel ends with the process's log; the child of a fork has no channel of its own.
void close_channel() {
    if (!g_channel_open || getpid() != g_pid) return;
    g_channel_open = false;
    if (g_end_of_run) g_end_of_run(g_end_of_run_value);
    __KzShutdownCommandHandler();
    __KzUnregisterCommandHandler(0);
}

void maybe_start_heartbeat() {
    if (g_channel_dir[0]) {
        if (g_heartbeat_started.exchange(true)) return;
        InTool guard;
        __KzSetThreadProcs(spawn_thread, exit_thread, wait_for_thread, add_end_of_run);
        g_channel_open = __KzRegisterCommandHandlerWithHeartbeat(
                             g_channel_dir, on_command, 0, uint32_t(g_interval > 0 ? g_interval : 0)) != 0;
        return;
    }
    if (g_interval <= 0 || g_heartbeat_started.exchange(true)) return;
    InTool guard;
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&thread, &attr, heartbeat, nullptr);
    pthread_attr_destroy(&attr);
}

// --- start-up ---------------------------------------------------------------------------------

void start() {
    int expected = kOff;
    if (!g_state.compare_exchange_strong(expected, kStarting)) return;
    InTool guard;
    g_pid = getpid();
    if (!getcwd(g_cwd, sizeof g_cwd)) g_cwd[0] = 0;
    ssize_t n = readlink("/proc/self/exe", g_program, sizeof g_program - 1);
    g_program[n > 0 ? n : 0] = 0;
    const char *slash = strrchr(g_program, '/');
    g_program_name = slash ? slash + 1 : g_program;

    __KzSetGetNativeThreadIdProc(native_thread_id);
    __KzSetGetCurrentThreadIdProc(native_thread_id);
    __VeVoStartup(nullptr);
    __KzInitializeSubAllocator(host_allocate, host_release);
    __KzInitializeMemoryCollectorAndReserveMemory(1);
    __KzEnableMemoryStatisticsCollection();
    g_cat_sites = __KzRegisterMemoryCategory("allocation sites");
    g_cat_blocks = __KzRegisterMemoryCategory("live blocks");
    g_cat_misc = __KzRegisterMemoryCategory("tool blocks and reports");
    g_sites = __KzCreateHashTable(KZ_HASH_SHIFT_10, nullptr, 2, nullptr, nullptr, g_cat_sites, 0);
    g_foreign = __KzCreateHashTable(KZ_HASH_NO_LOCKING, nullptr, 1, nullptr, nullptr, g_cat_misc, 0);
    for (Shard &s : g_shards) {
        s.tables[0] = __KzCreateRangeTable(kSmallBlock - 1, g_cat_blocks, 0, 0, nullptr);
        s.tables[1] = __KzCreateRangeTable(kLargestRange, g_cat_blocks, 0, 0, nullptr);
    }

    __KzRegisterMemoryCollector(give_back_spares);
    parse_options();
    pthread_atfork(fork_prepare, fork_parent, fork_child);
    install_signal_reports();
    g_state.store(kReady);
}

__attribute__((constructor)) void start_early() { start(); }
__attribute__((destructor)) void stop_late() { finish("exit"); }

}  // namespace

bool tracking() {
    if (t_depth > 0) return false;
    int state = g_state.load(std::memory_order_acquire);
    if (state == kOff) {
        start();
        state = g_state.load(std::memory_order_acquire);
    }
    return state >= kReady;
}

// --- the program's calls ----------------------------------------------------------------------

namespace {

void record(void *p, size_t n, Kind kind, void *frame) {
    KzAddress frames[KZ_CALLSTACK_MAX_FRAMES];
    uint16_t count = capture(frame, frames);
    KzAddress a = reinterpret_cast<KzAddress>(p);
    Shard &s = shard_of(a);
    lock(s.lock);  // also over the site table, so that a fork never finds the library mid-call
    Site *site = site_for(frames, count);
    Freed &f = freed_slot(s, a);
    if (f.address == a) f.address = 0;
    __KzInsertRangeTableEntry(s.table_for(n), a, a + (n ? n : 1), encode(site, n == 0, kind));
    s.count(s.allocations);
    unlock(s.lock);
    site->live_blocks.fetch_add(1, std::memory_order_relaxed);
    site->live_bytes.fetch_add(int64_t(n), std::memory_order_relaxed);
    site->allocations.fetch_add(1, std::memory_order_relaxed);
    add_bytes(int64_t(n));
    if ((g_interval > 0 || g_channel_dir[0]) && !g_heartbeat_started) maybe_start_heartbeat();
}

// Takes a live block out of the tables. Returns its old size through `size`, or false when p is
// not the start of a live block (the reason and the allocating site are then filled in).
bool forget(KzAddress a, size_t *size, const char **reason, Site **allocated) {
    Shard &s = shard_of(a);
    lock(s.lock);
    KzAddress start = 0, end = 0;
    KzAddress v = s.find(a, &start, &end);
    if (!v || start != a) {
        unlock(s.lock);
        *reason = classify_bad(a, allocated);
        return false;
    }
    __KzDestroyRangeTableEntry(s.table_for(end - start), start, end);
    s.count(s.frees);
    Site *site = site_of(v);
    Freed &f = freed_slot(s, a);
    f.address = a;
    f.site = site;
    unlock(s.lock);
    size_t n = size_of(v, start, end);
    site->live_blocks.fetch_sub(1, std::memory_order_relaxed);
    site->live_bytes.fetch_sub(int64_t(n), std::memory_order_relaxed);
    g_current_bytes.fetch_sub(int64_t(n), std::memory_order_relaxed);
    *size = n;
    return true;
}

void *obtain(size_t n, size_t alignment, bool zero) {
    if (alignment <= 16) return zero ? real_calloc(1, n) : real_malloc(n);
    void *p = real_memalign(alignment, n);
    if (p && zero) memset(p, 0, n);
    return p;
}

}  // namespace

void *allocate(size_t n, size_t alignment, bool zero, Kind kind, void *frame) {
    if (!tracking()) {
        if (g_state.load() < kReady) {
            void *p = early_allocate(n, alignment);
            if (p && zero) memset(p, 0, n);
            return p;
        }
        void *p = obtain(n, alignment, zero);
        note_foreign(p, n);
        return p;
    }
    void *p = obtain(n, alignment, zero);
    if (p) {
        InTool guard;
        record(p, n, kind, frame);
    }
    return p;
}

void release(void *p, const char *function, void *frame) {
    if (!p || is_early(p)) return;
    if (!tracking()) {
        take_foreign(p);
        real_free(p);
        return;
    }
    InTool guard;
    KzAddress a = reinterpret_cast<KzAddress>(p);
    size_t size = 0;
    const char *reason = nullptr;
    Site *allocated = nullptr;
    if (forget(a, &size, &reason, &allocated)) {
        real_free(p);
        return;
    }
    if (take_foreign(p)) {  // a block the C library made for the tool, given back by the program
        real_free(p);
        return;
    }
    // Not the program's block: reported and left alone, so that the C library's heap is never
    // handed a pointer it did not give out.
    report_bad_free(function, a, reason, allocated, frame);
}

void *reallocate(void *p, size_t n, void *frame) {
    if (!p) return allocate(n, 0, false, Kind::kMalloc, frame);
    if (is_early(p)) {
        size_t old = early_size(p);
        void *q = allocate(n, 0, false, Kind::kMalloc, frame);
        if (q) memcpy(q, p, old < n ? old : n);
        return q;
    }
    if (!tracking()) {
        KzAddress was = take_foreign(p);
        void *q = real_realloc(p, n);
        if (q) note_foreign(q, n);
        else if (was) note_foreign(p, was - 1);
        return q;
    }
    if (n == 0) {  // the C library frees the block and answers null
        release(p, "realloc", frame);
        return nullptr;
    }
    InTool guard;
    KzAddress a = reinterpret_cast<KzAddress>(p);
    size_t old = 0;
    const char *reason = nullptr;
    Site *allocated = nullptr;
    if (!forget(a, &old, &reason, &allocated)) {
        if (KzAddress was = take_foreign(p)) {
            void *q = real_realloc(p, n);
            note_foreign(q ? q : p, q ? n : was - 1);
            return q;
        }
        report_bad_free("realloc", a, reason, allocated, frame);
        errno = ENOMEM;  // the block is left as it is, as for a failed realloc
        return nullptr;
    }
    void *q = real_realloc(p, n);
    // On failure the old block stays the program's; it is recorded again at this call.
    if (q) record(q, n, Kind::kMalloc, frame);
    else record(p, old, Kind::kMalloc, frame);
    return q;
}

size_t usable_size(void *p) {
    static size_t (*real)(void *) = nullptr;
    if (!p) return 0;
    if (is_early(p)) return early_size(p);
    if (!real) {
        InTool guard;
        real = reinterpret_cast<size_t (*)(void *)>(dlsym(RTLD_NEXT, "malloc_usable_size"));
        if (!real) return 0;
    }
    if (!tracking()) return real(p);
    // A pointer that is no live block answers 0 rather than sending the C library into it.
    KzAddress a = reinterpret_cast<KzAddress>(p), start = 0, end = 0;
    InTool guard;
    Shard &s = shard_of(a);
    lock(s.lock);
    bool live = s.find(a, &start, &end) != 0 && start == a;
    unlock(s.lock);
    if (!live) {
        lock(g_foreign_lock);
        live = __KzLookupHashTable(g_foreign, a) != 0;
        unlock(g_foreign_lock);
    }
    return live ? real(p) : 0;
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
    scan_modules();
    write_summary(reason);
    if (g_leaks) write_sites(g_msg.leak, KZ_LOG_WARNING, g_max_sites);
    __KzCloseLogger();
    unlock(g_report_lock);
    unlock_all_shards();
}

// exec replaces the image: the log ends with a summary. Should exec fail, the process goes on
// with a new log.
void before_exec() {
    if (getpid() != g_pid) return;  // a vfork child shares the parent's memory and log
    if (t_depth > 0 || g_state.load() != kReady) return;
    InTool guard;
    int expected = kReady;
    if (!g_state.compare_exchange_strong(expected, kFinished)) return;
    close_channel();
    lock_all_shards();
    lock(g_report_lock);
    write_summary("exec");
    __KzCloseLogger();
    unlock(g_report_lock);
    unlock_all_shards();
}

void after_failed_exec() {
    if (getpid() != g_pid) return;
    int expected = kFinished;
    if (!g_state.compare_exchange_strong(expected, kReady)) return;
    InTool guard;
    lock(g_shards[0].lock);
    lock(g_report_lock);
    open_log();
    unlock(g_report_lock);
    unlock(g_shards[0].lock);
}

ToolScope::ToolScope() { ++t_depth; }
ToolScope::~ToolScope() { --t_depth; }

}  // namespace heap_tracker

// SPDX-License-Identifier: Apache-2.0
// The heap tracker's live blocks: the program's calls (allocate, release, reallocate), the table
// of its live blocks, the blocks the C library made for the tool, and the program's figures.
//
// Its own memory never comes from the program's allocator: the library's sub-allocator is fed
// with pages from mmap, and while the tool runs on a thread (t_depth > 0) whatever the C library
// allocates for it (stdio buffers, dlsym) is passed straight to the C library and noted as the
// tool's, never recorded as the program's.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include "internal.h"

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

pthread_mutex_t g_foreign_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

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

// Live blocks, spread over shards by the 64 KiB window of address space they start in, so that
// threads (whose C library arenas lie apart) seldom meet on one lock. Each shard also remembers
// the blocks it last saw freed, to tell a double free from a wild one.
//
// A block under 4 KiB (nearly all of them) is a 16-byte entry in its window's table: an open-
// addressing table of entries whose home is the block's place in the window modulo an odd
// capacity, so that the C library's runs of equal-sized blocks fill distinct slots in turn and
// seldom collide: it can be kept up to 15/16 full (freed slots included); it then grows by a
// quarter (or is only rebuilt, when freed slots are most of it), and shrinks by half below 3/16.
// A freed slot is marked (lookups go on past it) until the next rebuild. Tables over
// 32 KiB come from whole pages, so their size is what they hold. The windows are found through
// the library's hash table (one entry per 64 KiB of heap in use), the last one a shard used
// first. Larger blocks, or any that does not fit an entry, go to the library's range table,
// whose per-block cost is small beside them.
constexpr int kShardBits = 4;
constexpr int kShards = 1 << kShardBits;
constexpr int kFreedPerShard = 1024;
constexpr int kWindowBits = 16;
constexpr size_t kSmallBlock = 4096;
constexpr KzAddress kLargestRange = KzAddress(1) << 16;  // larger blocks are held in 64 KiB pieces

struct Freed {
    KzAddress address;
    Site *site;
};

struct Entry {
    KzAddress value;  // the encoded site (never 0 for a used entry)
    uint32_t size;
    uint16_t place;   // the block's offset in its window, in 16-byte units
    uint16_t unused;
};

constexpr KzAddress kGone = 1;  // a slot whose block was freed: lookups go on past it

struct Window {
    uint32_t capacity, count, gone;
    uint32_t pages;  // 0: from the sub-allocator; else whole pages from the host
    Entry entries[];

    // Capacities are odd: places a constant stride apart then fill distinct slots in turn.
    uint32_t home(uint16_t place) const { return place % capacity; }
    uint32_t next(uint32_t i) const { return i + 1 == capacity ? 0 : i + 1; }
    uint32_t previous(uint32_t i) const { return i == 0 ? capacity - 1 : i - 1; }

    // Frees slot i: marked, unless it ends its run, when it and the marks before it are emptied.
    void take(uint32_t i) {
        entries[i].value = kGone;
        --count;
        ++gone;
        if (entries[next(i)].value != 0) return;
        for (uint32_t j = i; entries[j].value == kGone; j = previous(j)) {
            entries[j].value = 0;
            --gone;
        }
    }
    bool crowded() const { return 16 * (count + gone + 1) > 15 * capacity; }
};

// A table of at least `capacity` entries. One over 8 KiB takes whole pages from the host (the
// sub-allocator's classes that size leave up to half a chunk unused) and as many entries as fill
// them; it is then not counted in the memory categories.
constexpr uint32_t kPage = 4096, kHostHeader = 16;
std::atomic<uint64_t> g_page_table_bytes{0};
Window *new_window(uint32_t capacity) {
    uint32_t size = uint32_t(sizeof(Window) + capacity * sizeof(Entry));
    Window *w;
    uint32_t pages = 0;
    if (size > 2 * kPage) {
        pages = (size + kHostHeader + kPage - 1) / kPage;
        uint32_t room = pages * kPage - kHostHeader - uint32_t(sizeof(Window));
        capacity = room / uint32_t(sizeof(Entry));
        if (capacity % 2 == 0) --capacity;
        size = uint32_t(sizeof(Window) + capacity * sizeof(Entry));
        w = static_cast<Window *>(host_allocate(pages * kPage - kHostHeader));
        if (w) g_page_table_bytes.fetch_add(pages * kPage, std::memory_order_relaxed);
        if (!w) {
            w = static_cast<Window *>(__KzMalloc(g_categories.blocks, size, 0));
            pages = 0;
        }
    } else {
        w = static_cast<Window *>(__KzMalloc(g_categories.blocks, size, 0));
    }
    memset(w, 0, size);
    w->capacity = capacity;
    w->pages = pages;
    return w;
}

void free_window(Window *w) {
    if (w->pages) {
        g_page_table_bytes.fetch_sub(w->pages * kPage, std::memory_order_relaxed);
        host_release(w);
    } else {
        __KzFree(w);
    }
}

// The slot holding `place`, or capacity when there is none.
uint32_t find_slot(const Window *w, uint16_t place) {
    for (uint32_t i = w->home(place), n = 0; n < w->capacity; i = w->next(i), ++n) {
        KzAddress v = w->entries[i].value;
        if (v == 0) break;
        if (v != kGone && w->entries[i].place == place) return i;
    }
    return w->capacity;
}

void put_entry(Window *w, const Entry &e) {
    uint32_t i = w->home(e.place);
    while (w->entries[i].value > kGone) i = w->next(i);
    if (w->entries[i].value == kGone) --w->gone;
    w->entries[i] = e;
    ++w->count;
}

Window *resized(Window *w, uint32_t capacity) {
    Window *other = new_window(capacity);
    for (uint32_t i = 0; i < w->capacity; ++i)
        if (w->entries[i].value > kGone) put_entry(other, w->entries[i]);
    free_window(w);
    return other;
}

struct alignas(64) Shard {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    KzHashTable *windows = nullptr;  // window number -> Window
    KzAddress cached_key = 0;
    Window *cached = nullptr;
    KzRangeTable *large = nullptr;  // the other blocks

    static KzAddress key_of(KzAddress a) { return (a >> kWindowBits) + 1; }
    static uint16_t place_of(KzAddress a) {
        return uint16_t((a & ((KzAddress(1) << kWindowBits) - 1)) >> 4);
    }
    static bool fits(KzAddress a, size_t n) { return n < kSmallBlock && (a & 15) == 0; }

    Window *window(KzAddress key) {
        if (key == cached_key) return cached;
        auto *w = reinterpret_cast<Window *>(__KzLookupHashTable(windows, key));
        if (w) {
            cached_key = key;
            cached = w;
        }
        return w;
    }
    void replace(KzAddress key, Window *w) {
        __KzRemoveHashTableEntry(windows, key);
        if (w) __KzInsertHashTableEntry(windows, key, reinterpret_cast<KzAddress>(w));
        cached_key = w ? key : 0;
        cached = w;
    }

    void insert(KzAddress a, size_t n, KzAddress value) {
        if (!fits(a, n)) {
            __KzInsertRangeTableEntry(large, a, a + (n ? n : 1), value);
            return;
        }
        KzAddress key = key_of(a);
        Window *w = window(key);
        if (!w) {
            w = new_window(7);
            replace(key, w);
        } else if (w->crowded()) {  // grows, or only sheds the freed slots
            uint32_t capacity = 2 * w->count > w->capacity ? (w->capacity + w->capacity / 4) | 1
                                                           : w->capacity;
            w = resized(w, capacity);
            replace(key, w);
        }
        put_entry(w, {value, uint32_t(n), place_of(a), 0});
    }

    // Takes the block starting at a out: its value and size, or 0 when there is none.
    KzAddress remove(KzAddress a, size_t *size) {
        KzAddress key = key_of(a);
        if ((a & 15) == 0) {
            if (Window *w = window(key)) {
                uint32_t i = find_slot(w, place_of(a));
                if (i < w->capacity) {
                    KzAddress v = w->entries[i].value;
                    *size = w->entries[i].size;
                    w->take(i);
                    if (w->count == 0) {
                        replace(key, nullptr);
                        free_window(w);
                    } else if (w->capacity > 16 && 8 * w->count < 3 * w->capacity / 2) {
                        replace(key, resized(w, (w->capacity / 2) | 1));
                    }
                    return v;
                }
            }
        }
        KzAddress start = 0, end = 0;
        KzAddress v = __KzLookupRangeTable(large, a, &start, &end);
        if (!v || start != a) return 0;
        __KzDestroyRangeTableEntry(large, start, end);
        *size = size_t(end - start);
        return v;
    }

    // The live block holding a: its value (start and end filled in), or 0.
    KzAddress find(KzAddress a, KzAddress *start, KzAddress *end) {
        if (KzAddress v = __KzLookupRangeTable(large, a, start, end)) return v;
        // A small block starts in a's window or the one before.
        for (KzAddress key = key_of(a); key + 1 >= key_of(a) && key > 0; --key) {
            Window *w = window(key);
            if (!w) continue;
            KzAddress base = (key - 1) << kWindowBits;
            for (uint32_t i = 0; i < w->capacity; ++i) {
                const Entry &e = w->entries[i];
                if (e.value <= kGone) continue;
                KzAddress s = base + (KzAddress(e.place) << 4);
                if (a >= s && a < s + (e.size ? e.size : 1)) {
                    *start = s;
                    *end = s + (e.size ? e.size : 1);
                    return e.value;
                }
            }
        }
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

KzHashTable *g_foreign;  // blocks the C library allocated for the tool: address -> size + 1

// The program's figures: bytes process-wide (for the peak), counts per shard (summed when read).
std::atomic<int64_t> g_current_bytes{0}, g_peak_bytes{0};
std::atomic<uint64_t> g_bad_frees{0};

Shard &shard_of(KzAddress a) { return g_shards[mix(a >> kWindowBits) & (kShards - 1)]; }
Freed &freed_slot(Shard &s, KzAddress a) { return s.freed[(mix(a) >> 20) & (kFreedPerShard - 1)]; }

// Range values: the site with the kind and an empty-block mark in the low bits (sites are
// 8-aligned).
KzAddress encode(Site *site, bool empty, Kind kind) {
    return reinterpret_cast<KzAddress>(site) | (empty ? 1 : 0) | (KzAddress(kind) << 1);
}
Site *site_of(KzAddress value) { return reinterpret_cast<Site *>(value & ~KzAddress(7)); }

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

// The peak: numbered, so that each site can tell whether it changed since (see Site).
std::atomic<uint32_t> g_peak_epoch{1};
std::atomic<uint64_t> g_peak_time_ms{0};
uint64_t g_start_ms = 0;

TLS KzAddress t_last_allocated;  // this thread's latest allocation, while it lives
TLS uint32_t t_operations;       // allocations and frees, for the sampling check

void add_bytes(int64_t n) {
    int64_t now = g_current_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (now > peak) {
        if (g_peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
            g_peak_epoch.fetch_add(1, std::memory_order_relaxed);
            g_peak_time_ms.store(now_ms(), std::memory_order_relaxed);
            break;
        }
    }
}

// A site's figures change: what it held before is what it held at the peak, if this is its
// first change since a new peak.
void change_site(Site *site, int64_t blocks, int64_t bytes) {
    int64_t was_blocks = site->live_blocks.fetch_add(blocks, std::memory_order_relaxed);
    int64_t was_bytes = site->live_bytes.fetch_add(bytes, std::memory_order_relaxed);
    uint32_t epoch = g_peak_epoch.load(std::memory_order_relaxed);
    if (site->peak_epoch.load(std::memory_order_relaxed) != epoch) {
        site->at_peak_blocks = was_blocks;
        site->at_peak_bytes = was_bytes;
        site->peak_epoch.store(epoch, std::memory_order_relaxed);
    }
    int64_t now = was_bytes + bytes, most = site->max_bytes.load(std::memory_order_relaxed);
    while (now > most &&
           !site->max_bytes.compare_exchange_weak(most, now, std::memory_order_relaxed)) {
    }
}

void count_operation() {
    if (g_config.sample_interval > 0 && (++t_operations & 15) == 0) maybe_sample();
}


}  // namespace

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


void lock_all_shards() {
    for (Shard &s : g_shards) lock(s.lock);
}
void unlock_all_shards() {
    for (int i = kShards - 1; i >= 0; --i) unlock(g_shards[i].lock);
}

pthread_mutex_t &first_shard_lock() { return g_shards[0].lock; }

uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
    return ms > g_start_ms ? ms - g_start_ms : 0;
}

uint32_t peak_epoch() { return g_peak_epoch.load(std::memory_order_relaxed); }
uint64_t peak_time_ms() { return g_peak_time_ms.load(std::memory_order_relaxed); }

void restart_clock() {
    g_start_ms = 0;
    g_start_ms = now_ms();
}

void start_blocks() {
    restart_clock();
    g_foreign = __KzCreateHashTable(KZ_HASH_NO_LOCKING, nullptr, 1, nullptr, nullptr,
                                    g_categories.misc, 0);
    for (Shard &s : g_shards) {
        s.windows = __KzCreateHashTable(KZ_HASH_NO_LOCKING, nullptr, 1, nullptr, nullptr,
                                        g_categories.blocks, 0);
        s.large = __KzCreateRangeTable(kLargestRange, g_categories.blocks, 0, 0, nullptr);
    }
}

uint64_t page_table_bytes() { return g_page_table_bytes.load(std::memory_order_relaxed); }

Figures figures() {
    Figures f{g_current_bytes.load(), g_peak_bytes.load(), 0, 0, g_bad_frees.load()};
    for (Shard &s : g_shards) {
        f.allocations += s.allocations.load(std::memory_order_relaxed);
        f.frees += s.frees.load(std::memory_order_relaxed);
    }
    return f;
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
// --- the program's calls ----------------------------------------------------------------------

namespace {

void record(void *p, size_t n, Kind kind, void *frame) {
    KzAddress frames[kMaxDepth];
    uint16_t count = capture(frame, frames);
    KzAddress a = reinterpret_cast<KzAddress>(p);
    Shard &s = shard_of(a);
    lock(s.lock);  // also over the site table, so that a fork never finds the library mid-call
    Site *site = site_for(frames, count);
    Freed &f = freed_slot(s, a);
    if (f.address == a) f.address = 0;
    s.insert(a, n, encode(site, n == 0, kind));
    s.count(s.allocations);
    unlock(s.lock);
    change_site(site, 1, int64_t(n));
    site->allocations.fetch_add(1, std::memory_order_relaxed);
    site->allocated_bytes.fetch_add(n, std::memory_order_relaxed);
    add_bytes(int64_t(n));
    t_last_allocated = a;
    count_operation();
    if (heartbeat_wanted()) maybe_start_heartbeat();
}

// Takes a live block out of the tables. Returns its old size through `size`, or false when p is
// not the start of a live block (the reason and the allocating site are then filled in).
bool forget(KzAddress a, size_t *size, const char **reason, Site **allocated) {
    Shard &s = shard_of(a);
    lock(s.lock);
    size_t n = 0;
    KzAddress v = s.remove(a, &n);
    if (!v) {
        unlock(s.lock);
        *reason = classify_bad(a, allocated);
        return false;
    }
    s.count(s.frees);
    Site *site = site_of(v);
    Freed &f = freed_slot(s, a);
    f.address = a;
    f.site = site;
    unlock(s.lock);
    if (v & 1) n = 0;  // an empty block, held as one byte
    change_site(site, -1, -int64_t(n));
    g_current_bytes.fetch_sub(int64_t(n), std::memory_order_relaxed);
    if (t_last_allocated == a) {  // freed before the thread allocated anything else
        site->temporary.fetch_add(1, std::memory_order_relaxed);
        t_last_allocated = 0;
    }
    count_operation();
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
    g_bad_frees.fetch_add(1, std::memory_order_relaxed);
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
        g_bad_frees.fetch_add(1, std::memory_order_relaxed);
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


}  // namespace heap_tracker

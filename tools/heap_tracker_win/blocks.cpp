// SPDX-License-Identifier: Apache-2.0
// Live blocks and allocation sites. Each allocator (a run time's malloc family, its aligned
// family, each Win32 heap) keeps its live blocks apart, so that HeapDestroy can let a heap's
// blocks go at once and a block freed through the wrong allocator is told apart. An allocator's
// blocks are spread over shards by address, each an open-addressing table behind one spin lock:
// key and value side by side in the slot, so a call costs one cache miss and no allocation (the
// library's chained hash table cost an entry allocation per block and two dependent misses per
// lookup, 20% of a traced Lua run). A small block's value packs its site and size; a larger
// one's points to a record.
//
// Sites are keyed by a hash of the call stack in another table of the library; each thread
// remembers the sites it used last, and every site is on a list that the end-of-process report
// walks without a lock. A site's figures are atomics. At the process's peak the report needs what
// every site held then: each new peak starts a new epoch, and a site's first change in a newer
// epoch first saves what it held (which is what it held at the peak), so the snapshot costs one
// load per call.
#include <windows.h>

#include <cstring>

#include "tracker_win.h"

namespace heap_tracker_win {

int g_depth = 16;

static_assert(sizeof(KzAddress) == 4, "entries pack a site and a size into 32 bits");

// An entry's value: packed (bit 0 set: the site's index above bit 11, the size in bits 1-11) for
// a block under kPackedSize bytes of one of the first kIndexedSites sites, else a record.
constexpr uint32_t kPackedSize = 1u << 11;
constexpr uint32_t kIndexedSites = 1u << 20;

struct Block {
    KzAddress address;
    uint32_t size;
    Site *site;
};

constexpr int kShards = 8;
constexpr int kFreedPerAllocator = 1024;  // recently freed blocks kept to tell a double free

// A shard's lock: one locked exchange to take it, a store to give it back. (Wine's slim locks
// wake waiters on every release, which cost more than the table's own work.)
struct SpinLock {
    std::atomic<uint32_t> held{0};
    void lock() {
        for (int spins = 0; held.exchange(1, std::memory_order_acquire) != 0; ++spins) {
            while (held.load(std::memory_order_relaxed) != 0) {
                if (++spins > kSpinsBeforeYield) SwitchToThread();
                else __builtin_ia32_pause();
            }
        }
    }
    void unlock() { held.store(0, std::memory_order_release); }
    static constexpr int kSpinsBeforeYield = 100;
};

// One shard's live blocks: linear probing, grown at half full; a removal shifts the rest of its
// run back, so there are no tombstones. Key 0 marks an empty slot (no block lies at address 0).
struct BlockTable {
    struct Slot {
        KzAddress key, value;
    };
    Slot *slots;
    uint32_t mask, count;

    static constexpr uint32_t kFirstCapacity = 256;
    static uint32_t home(KzAddress key);

    void init(uint32_t capacity);
    void release();
    // The value stored under key, or 0.
    KzAddress find(KzAddress key) const {
        for (uint32_t i = home(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].key == key) return slots[i].value;
            if (slots[i].key == 0) return 0;
        }
    }
    // Stores the pair unless the key is present; the value that was there, or 0.
    KzAddress insert(KzAddress key, KzAddress value) {
        if ((count + 1) * 2 > mask + 1) grow();
        for (uint32_t i = home(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].key == key) return slots[i].value;
            if (slots[i].key == 0) {
                slots[i] = {key, value};
                ++count;
                return 0;
            }
        }
    }
    // Takes the key out; its value, or 0.
    KzAddress remove(KzAddress key) {
        uint32_t i = home(key) & mask;
        for (;; i = (i + 1) & mask) {
            if (slots[i].key == 0) return 0;
            if (slots[i].key == key) break;
        }
        KzAddress value = slots[i].value;
        for (uint32_t j = (i + 1) & mask; slots[j].key != 0; j = (j + 1) & mask) {
            // An entry may fill the hole at i unless its home lies cyclically in (i, j].
            uint32_t h = home(slots[j].key) & mask;
            bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
            if (!stays) {
                slots[i] = slots[j];
                i = j;
            }
        }
        slots[i] = {0, 0};
        --count;
        return value;
    }
    void grow();
    template <typename Visit>
    void each(Visit visit) const {
        for (uint32_t i = 0; i <= mask; ++i)
            if (slots[i].key) visit(slots[i].key, slots[i].value);
    }
};

struct Shard {
    SpinLock lock;
    BlockTable table;
};

struct Blocks {
    Shard shards[kShards];
    HANDLE heap;  // null for a run time's family
    // Recently freed: address in the low word, its site in the high word.
    std::atomic<uint64_t> freed[kFreedPerAllocator];
};

namespace {

int32_t g_cat_sites = 0, g_cat_blocks = 0;
KzHashTable *g_sites;
SRWLOCK g_heaps_lock = SRWLOCK_INIT;
KzHashTable *g_heaps;  // heap handle -> Blocks
Blocks *g_crt[kFamilies], *g_aligned[kFamilies];
HANDLE g_process_heap;
Blocks *g_process_heap_blocks;
std::atomic<Site *> g_site_list{nullptr};
std::atomic<uint32_t> g_next_site{1};
Site *g_site_index[kIndexedSites];  // by id
DWORD g_start_tick = 0;

// Process-wide only what the peak needs; counts of blocks and calls are the sites' sums.
std::atomic<uint32_t> g_current_bytes{0}, g_peak_bytes{0}, g_peak_time{0}, g_epoch{0};
Count64 g_bad_frees;

inline uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// Block addresses are 8-aligned: a table's slots take a mixed address, the shard its top bits.
Shard &shard_of(Blocks *b, KzAddress a) { return b->shards[mix(a >> 3) >> 29]; }
static_assert(kShards == 8, "shard_of takes three bits");

std::atomic<uint64_t> &freed_slot(Blocks *b, KzAddress a) {
    return b->freed[mix(a) & (kFreedPerAllocator - 1)];
}

Blocks *new_blocks(HANDLE heap) {
    auto *b = static_cast<Blocks *>(__KzMalloc(g_cat_blocks, sizeof(Blocks), 0));
    for (Shard &s : b->shards) {
        s.lock.held.store(0, std::memory_order_relaxed);
        s.table.init(BlockTable::kFirstCapacity);
    }
    b->heap = heap;
    for (auto &slot : b->freed) slot.store(0, std::memory_order_relaxed);
    return b;
}

void free_blocks(Blocks *b) {
    for (Shard &s : b->shards) s.table.release();
    __KzFree(b);
}

struct Guard {
    SpinLock &lock;
    explicit Guard(SpinLock &l) : lock(l) { lock.lock(); }
    ~Guard() { lock.unlock(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
};

// --- entries ------------------------------------------------------------------------------------

KzAddress encode(KzAddress a, uint32_t n, Site *site) {
    if (n < kPackedSize && site->id < kIndexedSites) return (site->id << 12) | (n << 1) | 1;
    auto *block = static_cast<Block *>(__KzMalloc(g_cat_blocks, sizeof(Block), 0));
    *block = {a, n, site};
    return reinterpret_cast<KzAddress>(block);
}

Site *site_of(KzAddress v) {
    return (v & 1) ? g_site_index[v >> 12] : reinterpret_cast<Block *>(v)->site;
}
uint32_t size_of(KzAddress v) {
    return (v & 1) ? (v >> 1) & (kPackedSize - 1) : reinterpret_cast<Block *>(v)->size;
}
void release_entry(KzAddress v) {
    if (!(v & 1)) __KzFree(reinterpret_cast<Block *>(v));
}

// --- figures ------------------------------------------------------------------------------------

void site_change(Site *s, int32_t blocks, uint32_t bytes, bool grows) {
    uint32_t epoch = g_epoch.load(std::memory_order_relaxed);
    if (s->peak_epoch.load(std::memory_order_relaxed) != epoch) {
        s->peak_snap.store(s->live.load(std::memory_order_relaxed), std::memory_order_relaxed);
        s->peak_epoch.store(epoch, std::memory_order_relaxed);
    }
    if (!grows) {
        s->live.fetch_sub((uint64_t(uint32_t(-blocks)) << 32) + bytes, std::memory_order_relaxed);
        return;
    }
    uint64_t change = (uint64_t(uint32_t(blocks)) << 32) + bytes;
    uint32_t now = uint32_t(s->live.fetch_add(change, std::memory_order_relaxed)) + bytes;
    uint32_t peak = s->peak_bytes.load(std::memory_order_relaxed);
    while (now > peak &&
           !s->peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void flush_slot(ThreadState *state, int slot) {
    Site *site = state->sites[slot];
    uint32_t count = state->pending_allocations[slot].exchange(0, std::memory_order_relaxed);
    uint32_t bytes = state->pending_bytes[slot].exchange(0, std::memory_order_relaxed);
    if (site && count) site->allocations.add(count);
    if (site && bytes) site->allocated_bytes.add(bytes);
}

// The site's allocation counts: kept in the thread's cache slot (no locked operation) unless the
// thread shares its record.
void count_allocation(ThreadState *state, int slot, Site *site, uint32_t n) {
    if (state->shared || state->sites[slot] != site) {
        site->allocations.add(1);
        site->allocated_bytes.add(n);
        return;
    }
    auto &bytes = state->pending_bytes[slot];
    auto &count = state->pending_allocations[slot];
    uint32_t b = bytes.load(std::memory_order_relaxed);
    uint32_t c = count.load(std::memory_order_relaxed);
    if (b + n < b || c == 0xFFFFFFFFu) flush_slot(state, slot), b = 0, c = 0;
    bytes.store(b + n, std::memory_order_relaxed);
    count.store(c + 1, std::memory_order_relaxed);
}

void account_allocation(Site *site, uint32_t n) {
    site_change(site, 1, n, true);
    uint32_t now = g_current_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    uint32_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (now > peak) {
        if (g_peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
            g_peak_time.store(milliseconds(), std::memory_order_relaxed);
            g_epoch.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
}

void account_free(KzAddress v) {
    uint32_t n = size_of(v);
    site_change(site_of(v), -1, n, false);
    g_current_bytes.fetch_sub(n, std::memory_order_relaxed);
}

// --- sites --------------------------------------------------------------------------------------

// A shift and a subtraction per frame (a short dependency chain), one mix at the end.
uint32_t stack_key(const KzAddress *frames, uint16_t count) {
    uint32_t h = 0x9E3779B9u ^ count;
    for (uint16_t i = 0; i < count; ++i) h = (h << 5) - h + uint32_t(frames[i]);
    h = mix(h);
    return h ? h : 1;
}

// Word by word, inline: the run time's memcmp is a call through the import table on every hit
// of the thread's site cache.
bool same_stack(const Site *s, const KzAddress *frames, uint16_t count) {
    if (s->count != count) return false;
    for (uint16_t i = 0; i < count; ++i)
        if (s->frames[i] != frames[i]) return false;
    return true;
}

// The site of this stack; two stacks with the same hash take the next free key.
Site *find_or_add_site(uint32_t first_key, const KzAddress *frames, uint16_t count) {
    Site *fresh = nullptr;
    for (uint32_t key = first_key;; key = key + 1 ? key + 1 : 1) {
        auto *found = reinterpret_cast<Site *>(__KzLookupHashTable(g_sites, key));
        if (!found) {
            if (!fresh) {
                fresh = static_cast<Site *>(__KzMalloc(g_cat_sites, sizeof(Site), 0));
                memset(static_cast<void *>(fresh), 0, sizeof(Site));
                fresh->count = count;
                memcpy(fresh->frames, frames, count * sizeof(KzAddress));
            }
            fresh->key = key;
            fresh->peak_epoch.store(g_epoch.load(std::memory_order_relaxed));
            found = reinterpret_cast<Site *>(
                __KzInsertHashTableEntry(g_sites, key, reinterpret_cast<KzAddress>(fresh)));
            if (found == fresh) {
                fresh->id = g_next_site.fetch_add(1, std::memory_order_relaxed);
                if (fresh->id < kIndexedSites) g_site_index[fresh->id] = fresh;
                Site *head = g_site_list.load(std::memory_order_relaxed);
                do fresh->next = head;
                while (!g_site_list.compare_exchange_weak(head, fresh, std::memory_order_release));
                return fresh;
            }
        }
        if (same_stack(found, frames, count)) {
            if (fresh) __KzFree(fresh);
            return found;
        }
    }
}

Site *site_for(ThreadState *state, const KzAddress *frames, uint16_t count, int *slot) {
    uint32_t key = stack_key(frames, count);
    *slot = int(key & (kThreadSiteCache - 1));
    Site *&cached = state->sites[*slot];
    if (cached && same_stack(cached, frames, count)) return cached;
    Site *site = find_or_add_site(key, frames, count);
    if (!state->shared) flush_slot(state, *slot);  // the slot's counts go to its old site
    cached = site;
    return site;
}

struct Inside {
    KzAddress address;
    Site *site;
};

void find_holder(KzAddress item, Inside *inside) {
    if (item & 1) return;  // small blocks are probed by address
    auto *block = reinterpret_cast<Block *>(item);
    if (inside->address > block->address && inside->address < block->address + block->size)
        inside->site = block->site;
}

void let_go(KzAddress item) {
    account_free(item);
    release_entry(item);
}

}  // namespace

uint32_t BlockTable::home(KzAddress key) { return mix(key >> 3); }

void BlockTable::init(uint32_t capacity) {
    slots = static_cast<Slot *>(__KzMalloc(g_cat_blocks, capacity * sizeof(Slot), 0));
    memset(static_cast<void *>(slots), 0, capacity * sizeof(Slot));
    mask = capacity - 1;
    count = 0;
}

void BlockTable::release() { __KzFree(slots); }

void BlockTable::grow() {
    Slot *old = slots;
    uint32_t old_capacity = mask + 1;
    init(old_capacity * 2);
    for (uint32_t i = 0; i < old_capacity; ++i)
        if (old[i].key) insert(old[i].key, old[i].value);
    __KzFree(old);
}

namespace {

}  // namespace

uint32_t milliseconds() { return GetTickCount() - g_start_tick; }

void start_blocks(int32_t site_category, int32_t block_category) {
    g_start_tick = GetTickCount();
    g_cat_sites = site_category;
    g_cat_blocks = block_category;
    g_sites = __KzCreateHashTable(KZ_HASH_SHIFT_10, nullptr, 1, nullptr, nullptr, g_cat_sites, 0);
    g_heaps = __KzCreateHashTable(KZ_HASH_NO_LOCKING, nullptr, 1, nullptr, nullptr, g_cat_blocks,
                                  0);
    for (int f = 0; f < kFamilies; ++f) {
        g_crt[f] = new_blocks(nullptr);
        g_aligned[f] = new_blocks(nullptr);
    }
    g_process_heap_blocks = heap_blocks(GetProcessHeap());
    g_process_heap = GetProcessHeap();
}

Blocks *crt_blocks(int family) { return g_crt[family]; }
Blocks *aligned_blocks(int family) { return g_aligned[family]; }

Blocks *heap_blocks(HANDLE heap) {
    if (heap == g_process_heap) return g_process_heap_blocks;  // the most used, never destroyed
    InTool guard;
    KzAddress key = reinterpret_cast<KzAddress>(heap);
    AcquireSRWLockShared(&g_heaps_lock);
    KzAddress found = __KzLookupHashTable(g_heaps, key);
    ReleaseSRWLockShared(&g_heaps_lock);
    if (found) return reinterpret_cast<Blocks *>(found);
    Blocks *fresh = new_blocks(heap);
    AcquireSRWLockExclusive(&g_heaps_lock);
    auto *stored = reinterpret_cast<Blocks *>(
        __KzInsertHashTableEntry(g_heaps, key, reinterpret_cast<KzAddress>(fresh)));
    ReleaseSRWLockExclusive(&g_heaps_lock);
    if (stored != fresh) free_blocks(fresh);
    return stored;
}

void heap_destroyed(HANDLE heap) {
    AcquireSRWLockExclusive(&g_heaps_lock);
    auto *b = reinterpret_cast<Blocks *>(
        __KzRemoveHashTableEntry(g_heaps, reinterpret_cast<KzAddress>(heap)));
    ReleaseSRWLockExclusive(&g_heaps_lock);
    if (!b) return;
    for (Shard &s : b->shards) {
        Guard hold(s.lock);
        s.table.each([](KzAddress, KzAddress value) { let_go(value); });
    }
    free_blocks(b);
}

uint16_t capture(void *frame, KzAddress *frames) {
    auto *tib = reinterpret_cast<NT_TIB *>(current_teb());
    KzAddress top = reinterpret_cast<KzAddress>(tib->StackBase);
    KzAddress here = reinterpret_cast<KzAddress>(__builtin_frame_address(0));
    if (top <= here) return 0;
    int32_t n = __KzCaptureStackBackTrace(top, here, reinterpret_cast<KzAddress>(frame), 0, 0,
                                          frames);
    return static_cast<uint16_t>(n < g_depth ? n : g_depth);
}

void record(Blocks *blocks, void *p, size_t n, void *frame) {
    ThreadState *state = thread_state();
    state->enter();
    KzAddress frames[KZ_CALLSTACK_MAX_FRAMES];
    uint16_t count = capture(frame, frames);
    int slot = 0;
    Site *site = site_for(state, frames, count, &slot);
    KzAddress a = reinterpret_cast<KzAddress>(p);
    KzAddress value = encode(a, uint32_t(n), site);
    std::atomic<uint64_t> &freed = freed_slot(blocks, a);
    if (uint32_t(freed.load(std::memory_order_relaxed)) == a)
        freed.store(0, std::memory_order_relaxed);
    KzAddress stale = 0;
    {
        Shard &s = shard_of(blocks, a);
        Guard hold(s.lock);
        if ((stale = s.table.insert(a, value)) != 0) {
            // The block there was freed where no hook saw it (by code that calls the system
            // directly); it is gone now.
            s.table.remove(a);
            s.table.insert(a, value);
        }
    }
    if (stale) let_go(stale);
    count_allocation(state, slot, site, uint32_t(n));
    account_allocation(site, uint32_t(n));
    state->last_block = a;
    state->leave();
}

bool forget(Blocks *blocks, void *p, size_t *size, KzAddress *keep) {
    ThreadState *state = thread_state();
    state->enter();
    KzAddress a = reinterpret_cast<KzAddress>(p);
    KzAddress v;
    {
        Shard &s = shard_of(blocks, a);
        Guard hold(s.lock);
        v = s.table.remove(a);
    }
    if (keep) *keep = v;
    if (v) {
        *size = size_of(v);
        Site *site = site_of(v);
        if (state->last_block == a) {
            site->temporary.add(1);
            state->last_block = 0;
        }
        freed_slot(blocks, a).store(
            uint64_t(a) | (uint64_t(reinterpret_cast<KzAddress>(site)) << 32),
            std::memory_order_relaxed);
        account_free(v);
        if (!keep) release_entry(v);
    }
    state->leave();
    return v != 0;
}

void put_back(Blocks *blocks, void *p, KzAddress kept) {
    InTool guard;
    KzAddress a = reinterpret_cast<KzAddress>(p);
    std::atomic<uint64_t> &freed = freed_slot(blocks, a);
    if (uint32_t(freed.load()) == a) freed.store(0);
    uint32_t n = size_of(kept);
    Site *site = site_of(kept);
    site_change(site, 1, n, true);
    g_current_bytes.fetch_add(n, std::memory_order_relaxed);
    site->allocations.add(1);  // counted as a free and an allocation: the block came back
    Shard &s = shard_of(blocks, a);
    Guard hold(s.lock);
    s.table.insert(a, kept);
}

void drop(KzAddress kept) {
    if (!kept) return;
    InTool guard;
    release_entry(kept);
}

bool is_live(Blocks *blocks, void *p) {
    InTool guard;
    KzAddress a = reinterpret_cast<KzAddress>(p);
    Shard &s = shard_of(blocks, a);
    Guard hold(s.lock);
    return s.table.find(a) != 0;
}

const char *classify_bad(Blocks *blocks, void *p, Site **allocated) {
    InTool guard;
    KzAddress a = reinterpret_cast<KzAddress>(p);
    uint64_t freed = freed_slot(blocks, a).load();
    if (uint32_t(freed) == a && a != 0) {
        *allocated = reinterpret_cast<Site *>(KzAddress(freed >> 32));
        return "double free";
    }
    KzAddress base = 0;
    KzAddress here = reinterpret_cast<KzAddress>(&base);
    KzAddress size = __KzGetThreadStackBaseAndSize(here, &base);
    if (size && a < base && a >= base - size) return "stack address";
    // A small block holding it starts at most kPackedSize bytes below, 8-aligned; a larger one
    // is a record the scan finds.
    for (KzAddress start = (a - 1) & ~KzAddress(7); start && a - start < kPackedSize; start -= 8) {
        Shard &s = shard_of(blocks, start);
        Guard hold(s.lock);
        KzAddress v = s.table.find(start);
        if (v && a < start + size_of(v)) {
            *allocated = site_of(v);
            return "inside a block";
        }
    }
    Inside inside{a, nullptr};
    for (Shard &s : blocks->shards) {
        Guard hold(s.lock);
        s.table.each([&](KzAddress, KzAddress value) { find_holder(value, &inside); });
    }
    if (inside.site) {
        *allocated = inside.site;
        return "inside a block";
    }
    return "not allocated";
}

// The sums over the sites, read while other threads may change them.
Figures figures() {
    Figures f{};
    f.current_bytes = g_current_bytes.load();
    f.peak_bytes = g_peak_bytes.load();
    f.peak_epoch = g_epoch.load();
    for (int t = 0, n = thread_count(); t < n; ++t)
        for (auto &pending : thread_record(t)->pending_allocations)
            f.allocations += pending.load(std::memory_order_relaxed);
    for (Site *s = all_sites(); s; s = s->next) {
        int32_t live = s->live_blocks();
        f.current_blocks += live;
        f.allocations += s->allocations.load();
        bool saved = s->peak_epoch.load(std::memory_order_relaxed) == f.peak_epoch;
        f.peak_blocks += saved ? int32_t(s->peak_snap.load(std::memory_order_relaxed) >> 32)
                               : live;
    }
    f.frees = f.allocations - uint64_t(f.current_blocks);
    f.bad_frees = g_bad_frees.load();
    f.peak_time_ms = g_peak_time.load();
    f.sites = g_next_site.load() - 1;
    return f;
}

void count_bad_free() { g_bad_frees.add(1); }

void fold_pending() {
    for (int t = 0, n = thread_count(); t < n; ++t) {
        ThreadState *state = thread_record(t);
        for (int slot = 0; slot < kThreadSiteCache; ++slot) flush_slot(state, slot);
    }
}
Site *all_sites() { return g_site_list.load(std::memory_order_acquire); }

}  // namespace heap_tracker_win

// SPDX-License-Identifier: Apache-2.0
// Live blocks and allocation sites. Each allocator (a run time's malloc family, its aligned
// family, each Win32 heap) keeps its live blocks in a hash table of the library keyed by
// address, so that HeapDestroy can let a heap's blocks go at once and a block freed through the
// wrong allocator is told apart. Sites are keyed by a hash of the call stack in another hash
// table; every site is also on a list that the end-of-process report walks without a lock.
//
// A site's figures are atomics. At the process's peak the report needs what every site held
// then: each new peak starts a new epoch, and a site's first change in a newer epoch first saves
// what it held (which is what it held at the peak), so the snapshot costs one load per call.
#include <windows.h>

#include <cstring>

#include "tracker_win.h"

namespace heap_tracker_win {

int g_depth = 16;

struct Block {
    KzAddress address;
    uint32_t size;
    Site *site;
};

constexpr int kFreedPerAllocator = 1024;  // recently freed blocks kept to tell a double free

struct Blocks {
    KzHashTable *table;
    HANDLE heap;  // null for a run time's family
    // Recently freed: address in the low word, its site in the high word.
    std::atomic<uint64_t> freed[kFreedPerAllocator];
};

namespace {

int32_t g_cat_sites = 0, g_cat_blocks = 0;
KzHashTable *g_sites;
KzHashTable *g_heaps;  // heap handle -> Blocks
Blocks *g_crt[kFamilies], *g_aligned[kFamilies];
std::atomic<Site *> g_site_list{nullptr};
std::atomic<uint32_t> g_next_site{1};
DWORD g_start_tick = 0;

std::atomic<int64_t> g_current_bytes{0}, g_current_blocks{0}, g_peak_bytes{0}, g_peak_blocks{0};
std::atomic<uint64_t> g_allocations{0}, g_frees{0}, g_bad_frees{0}, g_peak_time{0};
std::atomic<uint32_t> g_epoch{0};

uint32_t mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

std::atomic<uint64_t> &freed_slot(Blocks *b, KzAddress a) {
    return b->freed[mix(a) & (kFreedPerAllocator - 1)];
}

Blocks *new_blocks(HANDLE heap) {
    auto *b = static_cast<Blocks *>(__KzMalloc(g_cat_blocks, sizeof(Blocks), 0));
    b->table = __KzCreateHashTable(KZ_HASH_SHIFT_10, nullptr, 1, nullptr, nullptr, g_cat_blocks, 0);
    b->heap = heap;
    for (auto &slot : b->freed) slot.store(0, std::memory_order_relaxed);
    return b;
}

void free_blocks(Blocks *b) {
    __KzDestroyHashTable(b->table, nullptr);
    __KzFree(b);
}

// --- figures ------------------------------------------------------------------------------------

void site_change(Site *s, int32_t blocks, int64_t bytes) {
    uint32_t epoch = g_epoch.load(std::memory_order_relaxed);
    if (s->peak_epoch.load(std::memory_order_relaxed) != epoch) {
        s->peak_snap_blocks.store(s->live_blocks.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
        s->peak_snap_bytes.store(s->live_bytes.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
        s->peak_epoch.store(epoch, std::memory_order_relaxed);
    }
    s->live_blocks.fetch_add(blocks, std::memory_order_relaxed);
    int64_t now = s->live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    int64_t peak = s->peak_bytes.load(std::memory_order_relaxed);
    while (now > peak &&
           !s->peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void account_allocation(Site *site, uint32_t n) {
    site->allocations.fetch_add(1, std::memory_order_relaxed);
    site->allocated_bytes.fetch_add(n, std::memory_order_relaxed);
    site_change(site, 1, n);
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    int64_t blocks = g_current_blocks.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t now = g_current_bytes.fetch_add(n, std::memory_order_relaxed) + n;
    int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (now > peak) {
        if (g_peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
            g_peak_blocks.store(blocks, std::memory_order_relaxed);
            g_peak_time.store(milliseconds(), std::memory_order_relaxed);
            g_epoch.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }
}

void account_free(Block *block) {
    site_change(block->site, -1, -int64_t(block->size));
    g_frees.fetch_add(1, std::memory_order_relaxed);
    g_current_blocks.fetch_sub(1, std::memory_order_relaxed);
    g_current_bytes.fetch_sub(block->size, std::memory_order_relaxed);
}

// --- sites --------------------------------------------------------------------------------------

uint32_t stack_key(const KzAddress *frames, uint16_t count) {
    uint32_t h = 0x9E3779B9u ^ count;
    for (uint16_t i = 0; i < count; ++i) h = mix(h ^ uint32_t(frames[i])) + i;
    return h ? h : 1;
}

bool same_stack(const Site *s, const KzAddress *frames, uint16_t count) {
    return s->count == count && memcmp(s->frames, frames, count * sizeof(KzAddress)) == 0;
}

// The site of this stack; two stacks with the same hash take the next free key.
Site *site_for(const KzAddress *frames, uint16_t count) {
    Site *fresh = nullptr;
    for (uint32_t key = stack_key(frames, count);; key = key + 1 ? key + 1 : 1) {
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

struct Inside {
    KzAddress address;
    Site *site;
};

int32_t KZ_CALL find_holder(KzAddress item, void *context) {
    auto *block = reinterpret_cast<Block *>(item);
    auto *inside = static_cast<Inside *>(context);
    if (inside->address > block->address && inside->address < block->address + block->size)
        inside->site = block->site;
    return 0;
}

int32_t KZ_CALL let_go(KzAddress item) {
    auto *block = reinterpret_cast<Block *>(item);
    account_free(block);
    __KzFree(block);
    return 1;
}

}  // namespace

uint32_t milliseconds() { return GetTickCount() - g_start_tick; }

void start_blocks(int32_t site_category, int32_t block_category) {
    g_start_tick = GetTickCount();
    g_cat_sites = site_category;
    g_cat_blocks = block_category;
    g_sites = __KzCreateHashTable(KZ_HASH_SHIFT_10, nullptr, 1, nullptr, nullptr, g_cat_sites, 0);
    g_heaps = __KzCreateHashTable(0, nullptr, 1, nullptr, nullptr, g_cat_blocks, 0);
    for (int f = 0; f < kFamilies; ++f) {
        g_crt[f] = new_blocks(nullptr);
        g_aligned[f] = new_blocks(nullptr);
    }
}

Blocks *crt_blocks(int family) { return g_crt[family]; }
Blocks *aligned_blocks(int family) { return g_aligned[family]; }

Blocks *heap_blocks(HANDLE heap) {
    KzAddress key = reinterpret_cast<KzAddress>(heap);
    if (KzAddress found = __KzLookupHashTable(g_heaps, key)) return reinterpret_cast<Blocks *>(found);
    Blocks *fresh = new_blocks(heap);
    auto *stored = reinterpret_cast<Blocks *>(
        __KzInsertHashTableEntry(g_heaps, key, reinterpret_cast<KzAddress>(fresh)));
    if (stored != fresh) free_blocks(fresh);
    return stored;
}

void heap_destroyed(HANDLE heap) {
    auto *b = reinterpret_cast<Blocks *>(
        __KzRemoveHashTableEntry(g_heaps, reinterpret_cast<KzAddress>(heap)));
    if (!b) return;
    int32_t count = 0;
    __KzScanAndEmptyHashTable(b->table, let_go, &count);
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
    InTool guard;
    KzAddress frames[KZ_CALLSTACK_MAX_FRAMES];
    uint16_t count = capture(frame, frames);
    Site *site = site_for(frames, count);
    KzAddress a = reinterpret_cast<KzAddress>(p);
    auto *block = static_cast<Block *>(__KzMalloc(g_cat_blocks, sizeof(Block), 0));
    *block = {a, uint32_t(n), site};
    std::atomic<uint64_t> &freed = freed_slot(blocks, a);
    if (uint32_t(freed.load(std::memory_order_relaxed)) == a) freed.store(0);
    for (;;) {
        KzAddress stored =
            __KzInsertHashTableEntry(blocks->table, a, reinterpret_cast<KzAddress>(block));
        if (stored == reinterpret_cast<KzAddress>(block)) break;
        // The block there was freed where no hook saw it (by code that calls the system
        // directly); it is gone now.
        if (KzAddress old = __KzRemoveHashTableEntry(blocks->table, a)) let_go(old);
    }
    account_allocation(site, uint32_t(n));
    thread_state()->last_block = a;
}

bool forget(Blocks *blocks, void *p, size_t *size, Block **keep) {
    InTool guard;
    KzAddress a = reinterpret_cast<KzAddress>(p);
    auto *block = reinterpret_cast<Block *>(__KzRemoveHashTableEntry(blocks->table, a));
    if (keep) *keep = block;
    if (!block) return false;
    *size = block->size;
    ThreadState *state = thread_state();
    if (state->last_block == a) {
        block->site->temporary.fetch_add(1, std::memory_order_relaxed);
        state->last_block = 0;
    }
    freed_slot(blocks, a).store(uint64_t(a) | (uint64_t(reinterpret_cast<KzAddress>(block->site))
                                               << 32));
    account_free(block);
    if (!keep) __KzFree(block);
    return true;
}

void put_back(Blocks *blocks, Block *block) {
    InTool guard;
    std::atomic<uint64_t> &freed = freed_slot(blocks, block->address);
    if (uint32_t(freed.load()) == block->address) freed.store(0);
    site_change(block->site, 1, block->size);
    g_current_blocks.fetch_add(1, std::memory_order_relaxed);
    g_current_bytes.fetch_add(block->size, std::memory_order_relaxed);
    g_frees.fetch_sub(1, std::memory_order_relaxed);
    __KzInsertHashTableEntry(blocks->table, block->address, reinterpret_cast<KzAddress>(block));
}

void drop(Block *block) {
    if (!block) return;
    InTool guard;
    __KzFree(block);
}

bool is_live(Blocks *blocks, void *p) {
    InTool guard;
    return __KzLookupHashTable(blocks->table, reinterpret_cast<KzAddress>(p)) != 0;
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
    Inside inside{a, nullptr};
    int32_t count = 0;
    __KzScanHashTable(blocks->table, find_holder, &inside, 0, nullptr, &count);
    if (inside.site) {
        *allocated = inside.site;
        return "inside a block";
    }
    return "not allocated";
}

Figures figures() {
    Figures f;
    f.current_bytes = g_current_bytes.load();
    f.peak_bytes = g_peak_bytes.load();
    f.current_blocks = g_current_blocks.load();
    f.peak_blocks = g_peak_blocks.load();
    f.allocations = g_allocations.load();
    f.frees = g_frees.load();
    f.bad_frees = g_bad_frees.load();
    f.peak_time_ms = g_peak_time.load();
    f.sites = g_next_site.load() - 1;
    f.peak_epoch = g_epoch.load();
    return f;
}

void count_bad_free() { g_bad_frees.fetch_add(1, std::memory_order_relaxed); }
Site *all_sites() { return g_site_list.load(std::memory_order_acquire); }

}  // namespace heap_tracker_win

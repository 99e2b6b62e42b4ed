// SPDX-License-Identifier: Apache-2.0
// The address range table: one hash table per power-of-two block size, a range cut into aligned
// blocks, each registered under its base at its level.
//
// Invariants:
// - A block above the finest level lies wholly inside its range, so finding it answers a lookup.
// - Finest blocks (32 bytes) may stick out of their range; without the one-range-per-granule
//   flag each holds a list with one node per range that touches it.
// - An entry's registrations count its blocks that are registered; it is freed with the last.
// - Registration and deregistration act only on blocks that belong to the very range concerned,
//   so a caller's overlapping ranges or wrong bounds can never free another range's entry.
#include <bit>
#include <climits>

#include "containers/hash_table_internal.h"
#include "containers/range_table_internal.h"

namespace kz::range {
namespace {

constexpr int32_t kLowest = 4;
constexpr int32_t kHighestPossible = 26;
constexpr KzAddress kFinestGranule = KzAddress{1} << (kLowest + 1);
// Tells an entry from a list node, whose first field is a pointer and never all ones.
constexpr KzAddress kEntryMarker = ~KzAddress{0};

struct Entry {
    KzAddress marker;
    KzAddress start;
    KzAddress end;
    KzRangeTable *table;
    KzAddress value;
    int32_t registrations;
};

struct ListNode {
    ListNode *next;
    Entry *entry;
};

inline KzAddress granule(int32_t level) { return KzAddress{1} << (level + 1); }
inline KzAddress round_down(KzAddress a, int32_t level) { return a & ~(granule(level) - 1); }
// Bit number of the highest set bit; 0 for 0 (callers clamp the level anyway).
inline int32_t top_bit(KzAddress z) { return z ? std::bit_width(z) - 1 : 0; }
inline int32_t level_for(const KzRangeTable *t, KzAddress size) {
    int32_t m = top_bit(size);
    if (m > t->highest + 1) m = t->highest + 1;
    return (m < kLowest + 1 ? kLowest + 1 : m) - 1;
}
inline bool one_per_granule(const KzRangeTable *t) { return (t->flags & KZ_RANGE_ONE_PER_GRANULE) != 0; }
// At the finest level of a table without the flag, items are lists.
inline bool holds_lists(const KzRangeTable *t, int32_t level) {
    return level == kLowest && !one_per_granule(t);
}
inline bool is_entry(KzAddress item) { return *reinterpret_cast<const KzAddress *>(item) == kEntryMarker; }
inline Entry *as_entry(KzAddress item) { return reinterpret_cast<Entry *>(item); }
inline ListNode *as_list(KzAddress item) { return reinterpret_cast<ListNode *>(item); }
inline KzAddress as_item(const void *p) { return reinterpret_cast<KzAddress>(p); }
inline bool is_range(const Entry *e, KzAddress start, KzAddress end) {
    return e->start == start && e->end == end;
}

// The level hash: drop the bits that are zero in every block base of the level, then fold the
// high bits into the low ones.
inline KzAddress level_hash_of(KzAddress key, int32_t level) {
    KzAddress t = static_cast<KzAddress>(static_cast<intptr_t>(key) >> (level + 1));
    return t ^ (t >> (level + 1));
}
template <int32_t Level>
KzAddress KZ_CALL level_hash(KzHashTable *, KzAddress key) {
    return level_hash_of(key, Level);
}
constexpr KzHashLevelProc kLevelHash[] = {
    level_hash<4>,  level_hash<5>,  level_hash<6>,  level_hash<7>,  level_hash<8>,  level_hash<9>,
    level_hash<10>, level_hash<11>, level_hash<12>, level_hash<13>, level_hash<14>, level_hash<15>,
    level_hash<16>, level_hash<17>, level_hash<18>, level_hash<19>, level_hash<20>, level_hash<21>,
    level_hash<22>, level_hash<23>, level_hash<24>, level_hash<25>, level_hash<26>};
static_assert(sizeof kLevelHash / sizeof kLevelHash[0] == kHighestPossible - kLowest + 1);

inline void *allocate(const KzRangeTable *t, size_t bytes, int32_t exponent) {
    return __KzMalloc(hash::category_of(t->flags), static_cast<uint32_t>(bytes), exponent);
}
inline int32_t exponent(const KzRangeTable *t) { return hash::exponent_of(t->flags); }

inline KzHashTable *level_table(const KzRangeTable *t, int32_t level) {
    return t->levels[level - kLowest];
}
KzHashTable *level_table_creating(KzRangeTable *t, int32_t level) {
    KzHashTable *&table = t->levels[level - kLowest];
    if (!table) {
        KzHashLevelProc proc = kLevelHash[level - kLowest];
        table = hash::create(hash::pack_flags(KZ_HASH_NO_LOCKING, hash::category_of(t->flags),
                                              exponent(t)),
                             &proc, 1, nullptr, nullptr);
    }
    return table;
}

// Calls block(level, base) for every block of [start, end), always the same blocks in the same
// order for the same range, while block returns true. False when block stopped the cut.
template <class Block>
bool cut(const KzRangeTable *t, KzAddress start, KzAddress end, int32_t level, Block &&block) {
    if (start >= end) return true;
    for (;;) {
        KzAddress g = granule(level);
        KzAddress a = start & ~(g - 1);
        if (a != start) {
            if (level == kLowest) {
                if (!block(level, a)) return false;
                a += g;
                if (a == 0) return true;  // the block reached the top of the address space
            } else {
                KzAddress h = a + g < end && a + g != 0 ? a + g : end;
                if (!cut(t, start, h, level_for(t, h - start), block)) return false;
                a = h;
            }
        }
        while (a + g != 0 && a + g <= end) {
            if (!block(level, a)) return false;
            a += g;
        }
        if (a >= end) return true;
        if (level == kLowest) return block(level, a);
        start = a;
        level = level_for(t, end - a);
    }
}
template <class Block>
void cut(const KzRangeTable *t, KzAddress start, KzAddress end, Block &&block) {
    if (start < end) cut(t, start, end, level_for(t, end - start), block);
}

void drop_registration(Entry *e, bool release) {
    if (--e->registrations > 0) return;
    if (release && e->table->release) e->table->release(e->value);
    __KzFree(e);
}

// One hash operation per block: insert answers with the list a finest block already holds.
void register_block(KzRangeTable *t, int32_t level, KzAddress base, Entry *e) {
    KzHashTable *table = level_table_creating(t, level);
    if (holds_lists(t, level)) {
        auto *node = static_cast<ListNode *>(allocate(t, sizeof(ListNode), exponent(t)));
        node->entry = e;
        node->next = nullptr;
        KzAddress held = hash::insert(table, base, as_item(node));
        if (held != as_item(node)) {
            ListNode *first = as_list(held);
            node->next = first->next;
            first->next = node;
        }
        ++e->registrations;
    } else if (hash::insert(table, base, as_item(e)) == as_item(e)) {
        ++e->registrations;  // a block another range holds stays that range's
    }
}

void deregister_block(KzRangeTable *t, int32_t level, KzAddress base, KzAddress start,
                      KzAddress end, bool release) {
    KzHashTable *table = level_table(t, level);
    if (!table) return;
    if (!holds_lists(t, level)) {
        // Taken out at once, since the block almost always is the range's; one that turns out
        // to be another range's is put back.
        KzAddress item = hash::remove(table, base);
        if (!item) return;
        if (!is_range(as_entry(item), start, end)) {
            hash::insert(table, base, item);
            return;
        }
        drop_registration(as_entry(item), release);
        return;
    }
    KzAddress item = hash::lookup(table, base);
    if (!item) return;
    ListNode *prev = nullptr, *node = as_list(item);
    while (node && !is_range(node->entry, start, end)) {
        prev = node;
        node = node->next;
    }
    if (!node) return;
    Entry *e = node->entry;
    // The nodes keep their addresses (a span scan holds the successor while it takes a range
    // out), so a first node that goes hands the block to the next one.
    if (prev) {
        prev->next = node->next;
    } else {
        hash::remove(table, base);
        if (node->next) hash::insert(table, base, as_item(node->next));
    }
    __KzFree(node);
    drop_registration(e, release);
}

// Whether [start, end) is registered. Of the range's blocks only its first holds start, so the
// first block's level is the one level where the range can be found under start's granule.
bool registered(const KzRangeTable *t, KzAddress start, KzAddress end) {
    bool found = false;
    cut(t, start, end, [&](int32_t level, KzAddress base) {
        KzHashTable *table = level_table(t, level);
        KzAddress item = table ? hash::lookup(table, base) : 0;
        if (item && !holds_lists(t, level)) {
            found = is_range(as_entry(item), start, end);
        } else if (item) {
            for (ListNode *n = as_list(item); n && !found; n = n->next)
                found = is_range(n->entry, start, end);
        }
        return false;  // the first block answers
    });
    return found;
}

// Deregisters every block of the range [start, end); the entry goes with its last block.
void take_out(KzRangeTable *t, KzAddress start, KzAddress end, bool release) {
    cut(t, start, end, [&](int32_t level, KzAddress base) {
        deregister_block(t, level, base, start, end, release);
        return true;
    });
}

struct Probe {
    KzAddress item = 0;
    int32_t level = 0;
};
// GCC drops a loop whose only effect is __builtin_prefetch, so the hint is given in assembly.
inline void prefetch(const void *p) { asm volatile("prefetcht0 (%0)" : : "r"(p)); }

// Each probe is two dependent cache misses, the bucket and then the first entry of its chain, and
// the probes of one address do not depend on each other. Reading every level's bucket first and
// fetching the entry it leads to lets the misses of all levels overlap; the probes then find their
// data in the cache. Only a hint: what the probes return does not depend on it. A level table
// of fewer buckets than kPrefetchFrom (2 MiB of them) is left out: its buckets are
// likely cached already, and the pass would only add its instructions (about 20 a level).
constexpr int32_t kPrefetchFrom = int32_t{1} << 16;
inline void prefetch_probes(const KzRangeTable *t, KzAddress a, int32_t from) {
    for (int32_t level = from; level >= kLowest; --level) {
        const KzHashTable *table = level_table(t, level);
        if (!table || table->bucketCount < kPrefetchFrom) continue;
        KzAddress h = level_hash_of(round_down(a, level), level);
        if (const void *first = table->buckets[h & KzAddress(table->bucketCount - 1)].head)
            prefetch(first);
    }
}

// The first item found probing `from` down to the finest level at address a.
inline Probe probe(const KzRangeTable *t, KzAddress a, int32_t from) {
    prefetch_probes(t, a, from);
    for (int32_t level = from; level >= kLowest; --level) {
        KzHashTable *table = level_table(t, level);
        if (!table) continue;
        if (KzAddress item = hash::lookup(table, round_down(a, level))) return {item, level};
    }
    return {};
}

// The entry of the range holding address, or null.
Entry *find(const KzRangeTable *t, KzAddress address) {
    Probe p = probe(t, address, t->highest);
    if (!p.item) return nullptr;
    if (!holds_lists(t, p.level)) return as_entry(p.item);
    for (ListNode *n = as_list(p.item); n; n = n->next)
        if (n->entry->start <= address && address < n->entry->end) return n->entry;
    return nullptr;
}

// Steps through [lo, hi) from lo's granule, by whole ranges where it finds one and by 32 bytes
// otherwise. on_entry(entry) and on_list(first node) return true to stop the walk.
template <class OnEntry, class OnList>
void walk(KzRangeTable *t, KzAddress lo, KzAddress hi, OnEntry &&on_entry, OnList &&on_list) {
    KzAddress cur = lo & ~(kFinestGranule - 1);
    while (cur < hi) {
        Probe p = probe(t, cur, level_for(t, hi - cur));
        KzAddress next = cur + kFinestGranule;
        if (p.item && !holds_lists(t, p.level)) {
            Entry *e = as_entry(p.item);
            KzAddress end = e->end;
            if (on_entry(e)) return;
            if (end > cur) next = end;
        } else if (p.item) {
            if (on_list(as_list(p.item))) return;
            next = round_down(cur, kLowest) + kFinestGranule;
        }
        if (next <= cur) return;  // wrapped past the top of the address space
        cur = next;
    }
}

inline bool within(const Entry *e, KzAddress lo, KzAddress hi) {
    return e->start >= lo && e->end <= hi;
}

int32_t KZ_CALL empty_block(KzAddress item) {
    if (is_entry(item)) {
        drop_registration(as_entry(item), true);
        return 1;
    }
    for (ListNode *n = as_list(item), *next; n; n = next) {
        next = n->next;
        drop_registration(n->entry, true);
        __KzFree(n);
    }
    return 1;
}

}  // namespace
}  // namespace kz::range

extern "C" {

KZ_EXPORT KzRangeTable *KZ_CALL __KzCreateRangeTable(KzAddress largestRangeSize, int32_t category,
                                                     int32_t chunkExponent, int32_t flags,
                                                     KzRangeValueProc release) {
    using namespace kz::range;
    kz::hash::check_creation("__KzCreateRangeTable", category, chunkExponent);
    auto *t = static_cast<KzRangeTable *>(__KzMalloc(category, sizeof(KzRangeTable), 0));
    int32_t m = top_bit(largestRangeSize);
    m = m > kHighestPossible + 1 ? kHighestPossible + 1 : m;
    t->highest = (m < kLowest + 1 ? kLowest + 1 : m) - 1;
    t->flags = kz::hash::pack_flags(flags, category, chunkExponent);
    t->lowest = kLowest;
    t->release = release;
    size_t n = static_cast<size_t>(t->highest - kLowest + 1);
    t->levels = static_cast<KzHashTable **>(__KzMalloc(category, sizeof(KzHashTable *) * n, 0));
    for (size_t i = 0; i < n; ++i) t->levels[i] = nullptr;
    return t;
}

KZ_EXPORT void KZ_CALL __KzDestroyRangeTable(KzRangeTable *table) {
    if (!table) return;
    if (table->levels) {
        for (int32_t level = table->lowest; level <= table->highest; ++level)
            kz::hash::destroy(table->levels[level - table->lowest], nullptr);
        __KzFree(table->levels);
    }
    __KzFree(table);
}

KZ_EXPORT void KZ_CALL __KzInsertRangeTableEntry(KzRangeTable *table, KzAddress start,
                                                 KzAddress end, KzAddress value) {
    using namespace kz::range;
    if (!table || !table->levels || end <= start || value == 0) return;
    auto *e = static_cast<Entry *>(allocate(table, sizeof(Entry), exponent(table)));
    *e = Entry{kEntryMarker, start, end, table, value, 0};
    // Held while registering, so that a refused block cannot free the entry half-way.
    e->registrations = 1;
    cut(table, start, end, [&](int32_t level, KzAddress base) {
        register_block(table, level, base, e);
        return true;
    });
    drop_registration(e, false);  // frees it when no block could be registered
}

KZ_EXPORT KzAddress KZ_CALL __KzLookupRangeTable(KzRangeTable *table, KzAddress address,
                                                 KzAddress *outStart, KzAddress *outEnd) {
    const kz::range::Entry *e = table && table->levels ? kz::range::find(table, address) : nullptr;
    if (outStart) *outStart = e ? e->start : 0;
    if (outEnd) *outEnd = e ? e->end : 0;
    return e ? e->value : 0;
}

KZ_EXPORT void KZ_CALL __KzDestroyRangeTableEntry(KzRangeTable *table, KzAddress start,
                                                  KzAddress end) {
    if (table && table->levels && kz::range::registered(table, start, end))
        kz::range::take_out(table, start, end, true);
}

KZ_EXPORT void KZ_CALL __KzDestroyRangeTableSpan(KzRangeTable *table, KzAddress address,
                                                 KzAddress size, KzAddress *outStart,
                                                 KzAddress *outEnd) {
    using namespace kz::range;
    KzAddress lo = address;
    // A span running past the top of the address space ends there: no range reaches further.
    KzAddress hi = address + size < address ? ~KzAddress{0} : address + size;
    KzAddress top = hi;
    KzAddress ignored_start, ignored_end;
    if (!outStart) outStart = &ignored_start;
    if (!outEnd) outEnd = &ignored_end;
    *outStart = lo;
    *outEnd = hi;
    if (!table || !table->levels) return;

    if (Entry *e = find(table, address)) {
        KzAddress s1 = e->start, e1 = e->end;
        take_out(table, s1, e1, true);
        lo = e1;
        if (s1 < address) *outStart = s1;
        if (e1 > top) {
            *outEnd = e1;
            return;
        }
    }
    if (lo >= hi) return;
    if (Entry *e = find(table, hi - 1)) {
        KzAddress s2 = e->start, e2 = e->end;
        take_out(table, s2, e2, true);
        hi = s2;
        if (e2 > top) *outEnd = e2;
    }
    if (lo >= hi) return;
    walk(
        table, lo, hi,
        [&](Entry *e) {
            take_out(table, e->start, e->end, true);
            return false;
        },
        [&](ListNode *first) {
            for (ListNode *n = first, *next; n; n = next) {
                next = n->next;
                if (within(n->entry, lo, hi)) take_out(table, n->entry->start, n->entry->end, true);
            }
            return false;
        });
}

KZ_EXPORT KzAddress KZ_CALL __KzRemoveFirstRangeTableEntry(KzRangeTable *table, KzAddress lo,
                                                           KzAddress hi) {
    using namespace kz::range;
    if (!table || !table->levels) return 0;
    KzAddress value = 0;
    auto take = [&](Entry *e) {
        value = e->value;
        take_out(table, e->start, e->end, false);
        return true;
    };
    walk(table, lo, hi, take, [&](ListNode *first) {
        for (ListNode *n = first; n; n = n->next)
            if (within(n->entry, lo, hi)) return take(n->entry);
        return false;
    });
    return value;
}

KZ_EXPORT void KZ_CALL __KzScanAndEmptyRangeTable(KzRangeTable *table) {
    if (!table || !table->levels) return;
    for (int32_t level = table->lowest; level <= table->highest; ++level)
        kz::hash::scan_and_empty(table->levels[level - table->lowest], kz::range::empty_block,
                                 nullptr);
}

}  // extern "C"

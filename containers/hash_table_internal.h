// SPDX-License-Identifier: Apache-2.0
// What the hash table offers the other containers: the operations without the exported-call
// overhead, for tables the library creates itself (the range table's level tables); its entry
// record and its invariant checker.
#pragma once

#include "vevo_core_std_crt.h"

namespace kz::hash {

// The flags word: caller bits 0-7 and 20-31, category in bits 8-15, exponent in bits 16-19.
constexpr uint32_t kCategoryShift = 8;
constexpr uint32_t kExponentShift = 16;
constexpr uint32_t kPackedMask = 0x000FFF00u;

constexpr uint32_t pack_flags(int32_t flags, int32_t category, int32_t exponent) {
    return (static_cast<uint32_t>(flags) & ~kPackedMask) |
           (static_cast<uint32_t>(category) << kCategoryShift) |
           (static_cast<uint32_t>(exponent) << kExponentShift);
}
constexpr int32_t category_of(uint32_t word) {
    return static_cast<int32_t>((word >> kCategoryShift) & 0xFFu);
}
constexpr int32_t exponent_of(uint32_t word) {
    return static_cast<int32_t>((word >> kExponentShift) & 0xFu);
}
constexpr bool valid_category(int32_t category) { return category >= 0 && category <= 63; }
constexpr bool valid_exponent(int32_t exponent) { return exponent >= 0 && exponent <= 15; }

// A table created with a category or exponent out of range cannot be charged or allocated: a fatal
// tool defect naming the call `who`, as every other container's creation is for a bad category.
void check_creation(const char *who, int32_t category, int32_t exponent);

// One entry of a level-0 table's chain (the block ends before the lock when the table does not
// lock: see new_entry).
struct Entry {
    Entry *next;
    KzAddress key;
    KzAddress item;
    // Taken only by the scans. Lock order (docs/locking.md): "hash entry lock".
    KzSharedExclusiveLock lock;
};

// An upper slot being given its sub-table: empty (null) -> kClaimed -> the sub-table.
// Lock order (docs/locking.md): "hash slot claim".
constexpr uintptr_t kClaimed = 1;

// Null for a level count other than 1 to 3 (the exported create refuses those first).
KzHashTable *create(uint32_t flags_word, const KzHashLevelProc *procs, int32_t levels,
                    KzHashKeyCompareProc compare, KzHashValueProc release);
void destroy(KzHashTable *table, KzHashValueProc item_proc);
KzAddress insert(KzHashTable *table, KzAddress key, KzAddress item);
KzAddress lookup(KzHashTable *table, KzAddress key);
KzAddress remove(KzHashTable *table, KzAddress key);
int32_t scan_and_empty(KzHashTable *table, KzHashReleaseProc release, int32_t *count);

// Invariant checker (built with KZ_CHECK_INVARIANTS, see docs/architecture.md): the first rule
// that `table` and its sub-tables break, as a sentence, or null when they keep every rule:
// - size: every table has 1 << shift buckets;
// - level: a sub-table's level is one below its parent's, and no upper slot is left claimed;
// - chain: an entry is in the chain of its key's bucket, and a key is in one entry only;
// - count: a level-0 table's count is the number of entries in its chains.
// `entries`, when not null, receives the entries of the whole tree. No other thread may change
// the table meanwhile; the checker takes no lock and allocates nothing.
const char *check_table(const KzHashTable *table, int32_t *entries = nullptr);

}  // namespace kz::hash

// SPDX-License-Identifier: Apache-2.0
// What the hash table offers the other containers: the operations without the exported-call
// overhead, for tables the library creates itself (the range table's level tables).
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

// Null for a level count other than 1 to 3 (the exported create refuses those first).
KzHashTable *create(uint32_t flags_word, const KzHashLevelProc *procs, int32_t levels,
                    KzHashKeyCompareProc compare, KzHashValueProc release);
void destroy(KzHashTable *table, KzHashValueProc item_proc);
KzAddress insert(KzHashTable *table, KzAddress key, KzAddress item);
KzAddress lookup(KzHashTable *table, KzAddress key);
KzAddress remove(KzHashTable *table, KzAddress key);
int32_t scan_and_empty(KzHashTable *table, KzHashReleaseProc release, int32_t *count);

}  // namespace kz::hash

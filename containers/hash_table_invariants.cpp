// SPDX-License-Identifier: Apache-2.0
// The hash table's invariant checker, built into the internal archive with KZ_CHECK_INVARIANTS.
// It recomputes every bucket from the table's own level procedure instead of reusing the
// table's inlined look-up, so that a fault there is not repeated here.
#include "containers/hash_table_internal.h"

namespace kz::hash {
namespace {

bool same_key(const KzHashTable *t, KzAddress stored, KzAddress key) {
    if ((t->flags & KZ_HASH_CALLBACK_KEYS) != 0 && t->keyCompare != nullptr)
        return t->keyCompare(stored, key) != 0;
    return stored == key;
}

KzAddress bucket_of(const KzHashTable *t, KzAddress key) {
    KzHashLevelProc proc = t->levelProcs[t->level];
    return proc(const_cast<KzHashTable *>(t), key) & static_cast<KzAddress>(t->bucketCount - 1);
}

const char *check_leaf(const KzHashTable *t, int32_t &entries) {
    if (t->count < 0) return "count rule: a level-0 table's count is negative";
    int64_t found = 0;
    for (int32_t i = 0; i < t->bucketCount; ++i) {
        const auto *head = static_cast<const Entry *>(t->buckets[i].head);
        // Counting first, bounded by the count, also ends a chain that loops back on itself.
        for (const Entry *e = head; e; e = e->next) {
            if (++found > t->count) return "count rule: the chains hold more entries than count";
            if (bucket_of(t, e->key) != static_cast<KzAddress>(i))
                return "chain rule: an entry is in another bucket's chain than its key's";
        }
        for (const Entry *e = head; e; e = e->next)
            for (const Entry *later = e->next; later; later = later->next)
                if (same_key(t, later->key, e->key))
                    return "chain rule: a key is stored in two entries";
    }
    if (found != t->count) return "count rule: the chains hold fewer entries than count";
    entries += t->count;
    return nullptr;
}

const char *check(const KzHashTable *t, int32_t &entries) {
    if (t->shift < 0 || t->shift > 30 || t->bucketCount != (int32_t{1} << t->shift))
        return "size rule: a table's bucket count is not 1 << shift";
    if (t->level == 0) return check_leaf(t, entries);
    for (int32_t i = 0; i < t->bucketCount; ++i) {
        void *head = t->buckets[i].head;
        if (head == nullptr) continue;
        if (reinterpret_cast<uintptr_t>(head) == kClaimed)
            return "level rule: an upper slot is left claimed without a sub-table";
        const auto *sub = static_cast<const KzHashTable *>(head);
        if (sub->level != t->level - 1)
            return "level rule: a sub-table's level is not one below its parent's";
        if (const char *broken = check(sub, entries)) return broken;
    }
    return nullptr;
}

}  // namespace

const char *check_table(const KzHashTable *table, int32_t *entries) {
    int32_t total = 0;
    const char *broken = table ? check(table, total) : nullptr;
    if (entries) *entries = total;
    return broken;
}

}  // namespace kz::hash

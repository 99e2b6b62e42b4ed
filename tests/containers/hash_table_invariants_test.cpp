// SPDX-License-Identifier: Apache-2.0
// The hash table's invariant checker names the rule a table breaks: tables built through the
// table's own operations, then broken by hand one rule at a time, then mended again.
#include <functional>
#include <string>

#include "hash_test_support.h"

#if KZ_INVARIANTS
#  include "containers/hash_table_internal.h"

namespace {

using kz::hash::Entry;

Entry *&chain(KzHashTable *t, KzAddress bucket) {
    return reinterpret_cast<Entry *&>(t->buckets[bucket].head);
}

// A table of `levels` levels (no locking, keys by value, 256 buckets a table) holding keys 1..n,
// all in the upper tables' slot 0 and each in the leaf's bucket of its own number, and, with one
// level, the colliding keys 1 + 256 and 1 + 512 in bucket 1 with key 1.
KzHashTable *filled(int32_t levels, KzAddress n) {
    KzHashTable *t = kz::hash::create(KZ_HASH_NO_LOCKING, nullptr, levels, nullptr, nullptr);
    for (KzAddress key = 1; key <= n; ++key) kz::hash::insert(t, key, key);
    if (levels == 1)
        for (KzAddress key : {KzAddress{257}, KzAddress{513}}) kz::hash::insert(t, key, key);
    return t;
}

struct Fault {
    const char *name;
    int32_t levels;
    const char *rule;                          // the start of the description the checker gives
    std::function<std::function<void()>(KzHashTable *)> apply;  // breaks; returns the mending
};

class HashInvariants : public kz_hash_test::Fixture {};

TEST_F(HashInvariants, EachBrokenRuleIsNamedAndASoundTablePasses) {
    const Fault faults[] = {
        {"count one above the chains", 1, "count rule: the chains hold fewer",
         [](KzHashTable *t) {
             t->count += 1;
             return [t] { t->count -= 1; };
         }},
        {"count one below the chains", 1, "count rule: the chains hold more",
         [](KzHashTable *t) {
             t->count -= 1;
             return [t] { t->count += 1; };
         }},
        {"a chain that loops back to its head", 1, "count rule: the chains hold more",
         [](KzHashTable *t) {
             Entry *last = chain(t, 1);
             while (last->next) last = last->next;
             last->next = chain(t, 1);
             return [last] { last->next = nullptr; };
         }},
        {"an entry moved to the next bucket's chain", 1, "chain rule: an entry is in another",
         [](KzHashTable *t) {
             Entry *moved = chain(t, 5);
             chain(t, 5) = moved->next;
             moved->next = chain(t, 6);
             chain(t, 6) = moved;
             return [t, moved] {
                 chain(t, 6) = moved->next;
                 moved->next = chain(t, 5);
                 chain(t, 5) = moved;
             };
         }},
        {"a key stored in two entries of one chain", 1, "chain rule: a key is stored in two",
         [](KzHashTable *t) {
             Entry *second = chain(t, 1)->next;
             KzAddress key = second->key;
             second->key = chain(t, 1)->key;
             return [second, key] { second->key = key; };
         }},
        {"a shift that disagrees with the bucket count", 1, "size rule:",
         [](KzHashTable *t) {
             t->shift += 1;
             return [t] { t->shift -= 1; };
         }},
        {"an upper slot left claimed", 2, "level rule: an upper slot is left claimed",
         [](KzHashTable *t) {
             t->buckets[9].head = reinterpret_cast<void *>(kz::hash::kClaimed);
             return [t] { t->buckets[9].head = nullptr; };
         }},
        {"a sub-table at the wrong level", 3, "level rule: a sub-table's level",
         [](KzHashTable *t) {
             auto *sub = static_cast<KzHashTable *>(t->buckets[0].head);
             sub->level = 0;
             return [sub] { sub->level = 1; };
         }},
        {"a broken chain inside a sub-table", 2, "chain rule: an entry is in another",
         [](KzHashTable *t) {
             auto *leaf = static_cast<KzHashTable *>(t->buckets[0].head);
             Entry *entry = chain(leaf, 3);
             KzAddress key = entry->key;
             entry->key = key + 1;
             return [entry, key] { entry->key = key; };
         }},
    };
    for (const Fault &fault : faults) {
        SCOPED_TRACE(fault.name);
        KzHashTable *t = filled(fault.levels, 40);
        const int32_t expected = 40 + (fault.levels == 1 ? 2 : 0);
        int32_t entries = -1;
        KZ_EXPECT_INVARIANTS(kz::hash::check_table(t, &entries));
        EXPECT_EQ(entries, expected);

        std::function<void()> mend = fault.apply(t);
        const char *broken = kz::hash::check_table(t);
        ASSERT_NE(broken, nullptr);
        EXPECT_EQ(std::string(broken).rfind(fault.rule, 0), 0u) << broken;

        mend();
        KZ_EXPECT_INVARIANTS(kz::hash::check_table(t, &entries));
        EXPECT_EQ(entries, expected);
        kz::hash::destroy(t, nullptr);
    }
}

}  // namespace

#endif  // KZ_INVARIANTS

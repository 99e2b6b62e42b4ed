// SPDX-License-Identifier: Apache-2.0
// The red-black tree: the listed edge cases, then a model-based run against std::multimap with
// removals during range walks, handle checks and a validation after every step.
#include <algorithm>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "containers_fixture.h"

namespace {

using kz_test::ContainerTest;
using kz_test::Random;

class RedBlackTree : public ContainerTest {};

// What the destroy calls handed to the item and key procedures, in order.
std::vector<std::pair<char, uint64_t>> g_handed;
void KZ_CALL record_item(KzAddress item) { g_handed.push_back({'i', item}); }
void KZ_CALL record_key(uint32_t key) { g_handed.push_back({'k', key}); }

uint32_t key_of(KzRedBlackNode *node) {
    uint32_t key = 0xDEADBEEF;
    EXPECT_EQ(__KzGetRedBlackKey(node, &key), 1);
    return key;
}
KzAddress item_of(KzRedBlackNode *node) {
    KzAddress item = 0;
    EXPECT_EQ(__KzGetRedBlackItem(node, &item), 1);
    return item;
}

// A tree holding the keys 1, 5, 7, 10, 12 with item = 100 + key.
KzRedBlackTree *five_keys(KzRedBlackItemProc item = nullptr, KzRedBlackKeyProc key = nullptr) {
    KzRedBlackTree *t = __KzCreateRedBlackTree(0, nullptr, item, key);
    for (uint32_t k : {10u, 1u, 12u, 5u, 7u}) __KzInsertRedBlackEntry(t, k, 100 + k);
    return t;
}

TEST_F(RedBlackTree, EqualKeysKeepInsertionOrder) {
    KzRedBlackTree *t = __KzCreateRedBlackTree(0, nullptr, nullptr, nullptr);
    __KzInsertRedBlackEntry(t, 4, 1);
    __KzInsertRedBlackEntry(t, 4, 2);
    KzRedBlackNode *first = __KzGetRedBlackRangeStart(t, 4, 4);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(item_of(first), 1u);
    KzRedBlackNode *second = __KzGetRedBlackRangeNext(first, 4);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(item_of(second), 2u);
    EXPECT_EQ(__KzGetRedBlackRangeNext(second, 4), nullptr);
    EXPECT_EQ(__KzValidateRedBlack(t), 1);
    __KzDestroyRedBlackTree(t);
}

TEST_F(RedBlackTree, RangeStartAndEnd) {
    KzRedBlackTree *t = five_keys();
    struct Case {
        uint32_t lo, hi;
        int expect;  // key of the node, -1 for null
    } starts[] = {{3, 10, 5}, {7, 10, 7}, {8, 10, 10}, {13, 20, -1}, {2, 4, -1},
                  {0, 0xFFFFFFFF, 1}, {12, 12, 12},
                  {10, 8, -1}, {11, 3, -1}};  // inverted ranges are empty, even on a hit
    for (const Case &c : starts) {
        KzRedBlackNode *n = __KzGetRedBlackRangeStart(t, c.lo, c.hi);
        EXPECT_EQ(n ? static_cast<int>(key_of(n)) : -1, c.expect) << c.lo << ".." << c.hi;
    }
    struct End {
        uint32_t key;
        int expect;
    } ends[] = {{8, 7}, {10, 10}, {0, -1}, {1, 1}, {0xFFFFFFFF, 12}, {6, 5}};
    for (const End &c : ends) {
        KzRedBlackNode *n = __KzGetRedBlackRangeEnd(t, c.key);
        EXPECT_EQ(n ? static_cast<int>(key_of(n)) : -1, c.expect) << c.key;
    }
    __KzInsertRedBlackEntry(t, 10, 999);
    EXPECT_EQ(item_of(__KzGetRedBlackRangeEnd(t, 10)), 999u);
    EXPECT_EQ(__KzGetRedBlackRangeStart(nullptr, 0, 10), nullptr);
    EXPECT_EQ(__KzGetRedBlackRangeEnd(nullptr, 10), nullptr);
    __KzDestroyRedBlackTree(t);
}

TEST_F(RedBlackTree, RangePrevAndNextBounds) {
    KzRedBlackTree *t = five_keys();
    KzRedBlackNode *seven = __KzGetRedBlackRangeStart(t, 7, 7);
    ASSERT_NE(seven, nullptr);
    KzRedBlackNode *five = __KzGetRedBlackRangePrev(seven, 5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(key_of(five), 5u);
    EXPECT_EQ(__KzGetRedBlackRangePrev(seven, 6), nullptr);
    EXPECT_EQ(key_of(__KzGetRedBlackRangeNext(seven, 10)), 10u);
    EXPECT_EQ(__KzGetRedBlackRangeNext(seven, 9), nullptr);
    // Past either end, and for null or the sentinel.
    EXPECT_EQ(__KzGetRedBlackRangePrev(__KzGetRedBlackRangeStart(t, 1, 1), 0), nullptr);
    EXPECT_EQ(__KzGetRedBlackRangeNext(__KzGetRedBlackRangeStart(t, 12, 12), 0xFFFFFFFF), nullptr);
    EXPECT_EQ(__KzGetRedBlackRangeNext(nullptr, 5), nullptr);
    EXPECT_EQ(__KzGetRedBlackRangePrev(t->sentinel, 0), nullptr);
    EXPECT_EQ(__KzGetRedBlackRangeNext(t->sentinel, 0xFFFFFFFF), nullptr);
    __KzDestroyRedBlackTree(t);
}

TEST_F(RedBlackTree, DestroyRangeHandsItemThenKeyInOrder) {
    g_handed.clear();
    KzRedBlackTree *t = five_keys(record_item, record_key);
    __KzDestroyRedBlackRange(t, 3, 10);
    std::vector<std::pair<char, uint64_t>> expect = {{'i', 105}, {'k', 5},  {'i', 107},
                                                     {'k', 7},   {'i', 110}, {'k', 10}};
    EXPECT_EQ(g_handed, expect);
    EXPECT_EQ(t->count, 2);
    EXPECT_EQ(__KzValidateRedBlack(t), 1);
    EXPECT_EQ(key_of(__KzGetRedBlackRangeStart(t, 0, 100)), 1u);
    EXPECT_EQ(key_of(__KzGetRedBlackRangeNext(__KzGetRedBlackRangeStart(t, 0, 100), 100)), 12u);
    // Remove hands nothing to the procedures; destroy hands the rest.
    g_handed.clear();
    __KzRemoveRedBlackEntry(__KzGetRedBlackRangeStart(t, 1, 1));
    EXPECT_TRUE(g_handed.empty());
    __KzDestroyRedBlackRange(t, 20, 10);  // inverted: nothing
    __KzDestroyRedBlackRange(nullptr, 0, 10);
    EXPECT_TRUE(g_handed.empty());
    __KzDestroyRedBlackTree(t);
    expect = {{'i', 112}, {'k', 12}};
    EXPECT_EQ(g_handed, expect);
    __KzDestroyRedBlackTree(nullptr);
}

// A tool that keeps node handles: while its procedures run for a node, that node is still
// allocated, so a block they allocate is never the node's own memory.
std::vector<KzRedBlackNode *> g_node_of_key;
int g_reused = 0;
void allocate_beside(KzRedBlackNode *node) {
    void *block = __KzMalloc(0, sizeof(KzRedBlackNode), 0);
    g_reused += block == node;
    __KzFree(block);
}
void KZ_CALL allocating_item(KzAddress item) { allocate_beside(g_node_of_key[item - 100]); }
void KZ_CALL allocating_key(uint32_t key) { allocate_beside(g_node_of_key[key]); }

TEST_F(RedBlackTree, DestroyRunsTheProceduresBeforeFreeingEachNode) {
    KzRedBlackTree *t = five_keys(allocating_item, allocating_key);
    g_node_of_key.assign(13, nullptr);
    for (KzRedBlackNode *n = __KzGetRedBlackRangeStart(t, 0, 100); n;
         n = __KzGetRedBlackRangeNext(n, 100))
        g_node_of_key[key_of(n)] = n;
    __KzDestroyRedBlackTree(t);
    EXPECT_EQ(g_reused, 0);
}

TEST_F(RedBlackTree, GettersRefuseSentinelNullAndNullOut) {
    KzRedBlackTree *t = five_keys();
    KzAddress item = 77;
    uint32_t key = 88;
    EXPECT_EQ(__KzGetRedBlackItem(t->sentinel, &item), 0);
    EXPECT_EQ(__KzGetRedBlackItem(nullptr, &item), 0);
    EXPECT_EQ(__KzGetRedBlackKey(t->sentinel, &key), 0);
    EXPECT_EQ(__KzGetRedBlackKey(nullptr, &key), 0);
    EXPECT_EQ(item, 77u);
    EXPECT_EQ(key, 88u);
    KzRedBlackNode *n = __KzGetRedBlackRangeStart(t, 1, 1);
    EXPECT_EQ(__KzGetRedBlackItem(n, nullptr), 0);
    EXPECT_EQ(__KzGetRedBlackKey(n, nullptr), 0);
    // Removing null or the sentinel does nothing.
    __KzRemoveRedBlackEntry(nullptr);
    __KzRemoveRedBlackEntry(t->sentinel);
    EXPECT_EQ(t->count, 5);
    EXPECT_EQ(__KzValidateRedBlack(t), 1);
    __KzDestroyRedBlackTree(t);
}

TEST_F(RedBlackTree, RemovingATwoChildNodeKeepsTheSuccessorHandle) {
    KzRedBlackTree *t = __KzCreateRedBlackTree(0, nullptr, nullptr, nullptr);
    for (uint32_t k = 1; k <= 15; ++k) __KzInsertRedBlackEntry(t, k, k * 10);
    KzRedBlackNode *root = t->root;
    ASSERT_NE(root->left, t->sentinel);
    ASSERT_NE(root->right, t->sentinel);
    uint32_t root_key = key_of(root);
    KzRedBlackNode *successor = __KzGetRedBlackRangeNext(root, 0xFFFFFFFF);
    KzRedBlackNode *predecessor = __KzGetRedBlackRangePrev(root, 0);
    __KzRemoveRedBlackEntry(root);
    EXPECT_EQ(__KzValidateRedBlack(t), 1);
    EXPECT_EQ(key_of(successor), root_key + 1);
    EXPECT_EQ(item_of(successor), (root_key + 1) * 10);
    EXPECT_EQ(__KzGetRedBlackRangeNext(predecessor, 100), successor);
    EXPECT_EQ(__KzGetRedBlackRangePrev(successor, 0), predecessor);
    uint32_t expect = 1;
    for (KzRedBlackNode *n = __KzGetRedBlackRangeStart(t, 0, 100); n;
         n = __KzGetRedBlackRangeNext(n, 100), ++expect) {
        if (expect == root_key) ++expect;
        EXPECT_EQ(key_of(n), expect);
    }
    EXPECT_EQ(expect, 16u);
    __KzDestroyRedBlackTree(t);
}

TEST_F(RedBlackTree, ValidateFindsBrokenTrees) {
    KzRedBlackTree *t = __KzCreateRedBlackTree(0, nullptr, nullptr, nullptr);
    EXPECT_EQ(__KzValidateRedBlack(t), 1);
    t->count = 1;  // empty but counted
    EXPECT_EQ(__KzValidateRedBlack(t), 0);
    t->count = 0;
    for (uint32_t k = 0; k < 20; ++k) __KzInsertRedBlackEntry(t, k, k);
    ASSERT_EQ(__KzValidateRedBlack(t), 1);
    struct Breakage {
        const char *what;
        std::function<void()> apply, undo;
    };
    KzRedBlackNode *leaf = __KzGetRedBlackRangeStart(t, 19, 19);
    KzRedBlackNode *some = __KzGetRedBlackRangeStart(t, 3, 3);
    int32_t colour = leaf->parent->colour;
    uint32_t key = some->key;
    Breakage cases[] = {
        {"count", [&] { ++t->count; }, [&] { --t->count; }},
        {"keys out of order", [&] { some->key = 100; }, [&] { some->key = key; }},
        {"black heights", [&] { t->root->left->colour ^= 1; }, [&] { t->root->left->colour ^= 1; }},
        {"red parent of a red leaf", [&] { leaf->colour = 1; leaf->parent->colour = 1; },
         [&] { leaf->parent->colour = colour; }},
    };
    for (const Breakage &b : cases) {
        b.apply();
        EXPECT_EQ(__KzValidateRedBlack(t), 0) << b.what;
        b.undo();
    }
    EXPECT_EQ(__KzValidateRedBlack(nullptr), 0);
    __KzDestroyRedBlackTree(t);
}

// --- model-based run ------------------------------------------------------------------------

int32_t KZ_CALL descending(uint32_t a, uint32_t b) { return a > b ? -1 : (a < b ? 1 : 0); }

struct Entry {
    KzRedBlackNode *node;
    KzAddress item;
};

template <class Order>
void model_run(KzRedBlackCompareProc compare, uint32_t seed) {
    Random rng(seed);
    Order before;  // the tree's order on keys
    std::multimap<uint32_t, Entry, Order> model;
    g_handed.clear();
    KzRedBlackTree *t = __KzCreateRedBlackTree(0, compare, record_item, record_key);
    KzAddress next_item = 1;
    size_t max_size = 0;

    auto random_key = [&] {
        switch (rng.below(4)) {
        case 0: return rng.any();
        case 1: return 0xFFFFFFF0u + rng.below(16);
        default: return rng.below(300);  // plenty of equal keys
        }
    };
    // A range [lo, hi] in the tree's order; now and then an inverted one.
    auto random_range = [&] {
        uint32_t a = random_key(), b = random_key();
        if (before(b, a) && !rng.chance(5)) std::swap(a, b);
        return std::pair<uint32_t, uint32_t>(a, b);
    };
    auto pick = [&]() -> typename decltype(model)::iterator {
        auto it = model.begin();
        std::advance(it, rng.below(static_cast<uint32_t>(model.size())));
        return it;
    };
    auto in_range = [&](uint32_t k, uint32_t lo, uint32_t hi) { return !before(k, lo) && !before(hi, k); };
    // Removes a node from the tree and the model.
    auto forget = [&](KzRedBlackNode *n) {
        for (auto it = model.begin(); it != model.end(); ++it)
            if (it->second.node == n) {
                model.erase(it);
                break;
            }
        __KzRemoveRedBlackEntry(n);
    };
    // Every handle still gives its key and item.
    auto check_handles = [&] {
        for (auto &[k, e] : model) {
            ASSERT_EQ(key_of(e.node), k);
            ASSERT_EQ(item_of(e.node), e.item);
        }
    };

    for (int step = 0; step < 4000; ++step) {
        // The first steps only insert and walk, so that the tree grows some depth; then all mix.
        bool growing = step < 1500;
        uint32_t op = rng.below(100);
        bool removes = op < 60 || (op >= 85 && op < 90);
        if (op < 50 || (growing && removes) || model.size() < 4) {
            uint32_t k = random_key();
            __KzInsertRedBlackEntry(t, k, next_item);
            // The new node is the last with its key: range end finds it.
            KzRedBlackNode *n = nullptr;
            for (KzRedBlackNode *m = __KzGetRedBlackRangeStart(t, k, k); m;
                 m = __KzGetRedBlackRangeNext(m, k))
                n = m;
            ASSERT_NE(n, nullptr);
            ASSERT_EQ(item_of(n), next_item);
            model.insert({k, Entry{n, next_item++}});
        } else if (op < 60) {
            auto it = pick();
            __KzRemoveRedBlackEntry(it->second.node);
            model.erase(it);
        } else if (op < 75) {
            // Forward walk, removing about a third of the nodes as it goes.
            auto [lo, hi] = random_range();
            std::vector<KzAddress> seen, expect;
            for (auto &[k, e] : model)
                if (in_range(k, lo, hi)) expect.push_back(e.item);
            if (before(hi, lo)) expect.clear();
            for (KzRedBlackNode *n = __KzGetRedBlackRangeStart(t, lo, hi); n;) {
                KzAddress item = item_of(n);
                seen.push_back(item);
                KzRedBlackNode *next = __KzGetRedBlackRangeNext(n, hi);
                if (!growing && rng.chance(8)) forget(n);
                n = next;
            }
            ASSERT_EQ(seen, expect) << "forward walk, step " << step;
        } else if (op < 85) {
            // Backward walk from range end (hi) down to lo, removing as it goes.
            auto [lo, hi] = random_range();
            std::vector<KzAddress> seen, expect;
            for (auto it = model.rbegin(); it != model.rend(); ++it)
                if (!before(hi, it->first) && !before(it->first, lo)) expect.push_back(it->second.item);
            KzRedBlackNode *n = __KzGetRedBlackRangeEnd(t, hi);
            if (n && before(key_of(n), lo)) n = nullptr;
            for (; n;) {
                seen.push_back(item_of(n));
                KzRedBlackNode *prev = __KzGetRedBlackRangePrev(n, lo);
                if (!growing && rng.chance(8)) forget(n);
                n = prev;
            }
            ASSERT_EQ(seen, expect) << "backward walk, step " << step;
        } else if (op < 90) {
            // A narrow range, so that the tree keeps growing.
            auto [lo, hi] = random_range();
            if (!before(hi, lo) && rng.chance(80)) {
                uint32_t d = rng.below(8), h = compare ? lo - d : lo + d;
                hi = before(h, lo) ? lo : h;
            }
            std::vector<std::pair<char, uint64_t>> expect;
            if (!before(hi, lo)) {
                for (auto it = model.begin(); it != model.end();) {
                    if (in_range(it->first, lo, hi)) {
                        expect.push_back({'i', it->second.item});
                        expect.push_back({'k', it->first});
                        it = model.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            g_handed.clear();
            __KzDestroyRedBlackRange(t, lo, hi);
            ASSERT_EQ(g_handed, expect) << "destroy range, step " << step;
        } else {
            // Range end against the model: the last entry whose key does not order after k.
            uint32_t k = random_key();
            auto it = model.upper_bound(k);
            KzRedBlackNode *n = __KzGetRedBlackRangeEnd(t, k);
            if (it == model.begin()) {
                ASSERT_EQ(n, nullptr);
            } else {
                ASSERT_EQ(n, std::prev(it)->second.node);
            }
        }
        ASSERT_EQ(__KzValidateRedBlack(t), 1) << "step " << step;
        ASSERT_EQ(t->count, static_cast<int32_t>(model.size()));
        if (step % 200 == 0) check_handles();
        max_size = std::max(max_size, model.size());
    }
    check_handles();
    EXPECT_GT(max_size, 300u) << "the run should grow a tree of some depth";
    g_handed.clear();
    std::vector<std::pair<char, uint64_t>> expect;
    for (auto &[k, e] : model) {
        expect.push_back({'i', e.item});
        expect.push_back({'k', k});
    }
    __KzDestroyRedBlackTree(t);
    EXPECT_EQ(g_handed, expect);
}

TEST_F(RedBlackTree, MatchesMultimapWithDefaultOrder) {
    for (uint32_t seed : {1u, 2u, 3u}) model_run<std::less<uint32_t>>(nullptr, seed);
}

TEST_F(RedBlackTree, MatchesMultimapWithCallersOrder) {
    for (uint32_t seed : {4u, 5u}) model_run<std::greater<uint32_t>>(descending, seed);
}

}  // namespace

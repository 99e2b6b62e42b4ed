// SPDX-License-Identifier: Apache-2.0
// Sets and multisets: the listed edge cases, the count and multiplicity limits, and model-based
// runs against std::set and std::map<uint32_t, uint32_t> for every operation, operands drawn
// from a small pool so that same-record cases come up all the time.
#include <algorithm>
#include <bit>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "containers_fixture.h"

namespace {

using kz_test::ContainerTest;
using kz_test::Random;

class Sets : public ContainerTest {};

using SetModel = std::set<uint32_t>;
using MultiModel = std::map<uint32_t, uint32_t>;
constexpr uint32_t kMaxCount = KZ_SET_MAX_COUNT;
// Multiplicities stop at the top.
uint32_t saturating_add(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// The record's invariants: ascending distinct indices, no empty block, presence bits exactly
// where multiplicities are non-zero, count = number of set bits (saturated).
template <class Record>
void expect_invariants(const Record &r) {
    uint64_t bits = 0;
    bool first = true;
    uint32_t last = 0;
    for (auto *b = r.blocks; b; b = b->next) {
        ASSERT_TRUE(first || b->index > last) << "block order";
        ASSERT_NE(b->bits[0] | b->bits[1], 0u) << "empty block " << b->index;
        bits += static_cast<uint64_t>(std::popcount(b->bits[0]) + std::popcount(b->bits[1]));
        if constexpr (std::is_same_v<Record, KzMultiSet>) {
            for (uint32_t j = 0; j < 64; ++j)
                ASSERT_EQ((b->bits[j / 32] >> (j % 32)) & 1, b->multiplicities[j] != 0 ? 1u : 0u);
        }
        first = false;
        last = b->index;
    }
    ASSERT_EQ(r.count, bits > kMaxCount ? kMaxCount : bits);
}

SetModel contents(const KzSet &s) {
    SetModel out;
    for (auto *b = s.blocks; b; b = b->next)
        for (uint32_t j = 0; j < 64; ++j)
            if ((b->bits[j / 32] >> (j % 32)) & 1) out.insert(64 * b->index + j);
    return out;
}

MultiModel contents(const KzMultiSet &s) {
    MultiModel out;
    for (auto *b = s.blocks; b; b = b->next)
        for (uint32_t j = 0; j < 64; ++j)
            if (b->multiplicities[j]) out[64 * b->index + j] = b->multiplicities[j];
    return out;
}

std::vector<uint32_t> g_scanned;
int32_t KZ_CALL record_element(uint32_t e, KzAddress user) {
    EXPECT_EQ(user, 0x1234u);
    g_scanned.push_back(e);
    return 0;
}

std::vector<uint32_t> scan(KzSet *s) {
    g_scanned.clear();
    __KzScanSet(s, record_element, 0x1234);
    return g_scanned;
}

KzSet make_set(std::initializer_list<uint32_t> elements, uint32_t category = 0) {
    KzSet s = KZ_SET_INIT(category);
    for (uint32_t e : elements) __KzAddAnElementToSet(&s, e);
    return s;
}

TEST_F(Sets, AddingTwiceAndDeletingFreesTheBlock) {
    KzSet s = KZ_SET_INIT(0);
    __KzAddAnElementToSet(&s, 5);
    __KzAddAnElementToSet(&s, 5);
    EXPECT_EQ(s.count, 1u);
    EXPECT_NE(__KzIsAnElementOfSet(&s, 5), 0u);
    EXPECT_EQ(__KzIsAnElementOfSet(&s, 5), 1u << 5);
    EXPECT_EQ(__KzIsAnElementOfSet(&s, 4), 0u);
    __KzDeleteAnElementFromSet(&s, 5);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.blocks, nullptr);
    __KzDeleteAnElementFromSet(&s, 5);  // absent: nothing
    EXPECT_EQ(s.count, 0u);
}

TEST_F(Sets, ExtremeElementsAndBlockOrder) {
    KzSet s = KZ_SET_INIT(0);
    __KzAddAnElementToSet(&s, 0xFFFFFFFF);
    __KzAddAnElementToSet(&s, 0);
    ASSERT_NE(s.blocks, nullptr);
    EXPECT_EQ(s.blocks->index, 0u);
    EXPECT_EQ(s.blocks->next->index, 0x3FFFFFFu);
    EXPECT_EQ(__KzIsAnElementOfSet(&s, 0xFFFFFFFF), 0x80000000u);
    EXPECT_EQ(scan(&s), (std::vector<uint32_t>{0, 0xFFFFFFFF}));
    __KzDestroySet(&s);
    KzSet t = make_set({64, 3});
    EXPECT_EQ(t.blocks->index, 0u);
    EXPECT_EQ(t.blocks->next->index, 1u);
    EXPECT_EQ(t.count, 2u);
    __KzDestroySet(&t);
}

TEST_F(Sets, MultisetCountsInstances) {
    KzMultiSet m = KZ_SET_INIT(0);
    for (int i = 0; i < 3; ++i) __KzAddAnElementToMultiSet(&m, 7);
    __KzDeleteAnElementFromMultiSet(&m, 7);
    EXPECT_EQ(__KzGetElementMultiplicity(&m, 7), 2u);
    EXPECT_EQ(m.count, 1u);
    EXPECT_EQ(__KzIsMultiSetEmpty(&m), 0);
    __KzDeleteAllInstancesOfAnElementFromMultiSet(&m, 7);
    EXPECT_EQ(__KzGetElementMultiplicity(&m, 7), 0u);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(m.blocks, nullptr);
    EXPECT_EQ(__KzIsMultiSetEmpty(&m), 1);
    __KzDeleteAnElementFromMultiSet(&m, 7);
    __KzDeleteAllInstancesOfAnElementFromMultiSet(&m, 7);
    EXPECT_EQ(m.count, 0u);
}

TEST_F(Sets, UnionOfAMultisetWithItselfDoubles) {
    KzMultiSet m = KZ_SET_INIT(0);
    for (uint32_t e : {1u, 1u, 1u, 100u, 5000u}) __KzAddAnElementToMultiSet(&m, e);
    __KzUnionMultiSet(&m, &m);
    EXPECT_EQ(contents(m), (MultiModel{{1, 6}, {100, 2}, {5000, 2}}));
    EXPECT_EQ(m.count, 3u);
    __KzDestroyMultiSet(&m);
}

TEST_F(Sets, DifferenceFreesEmptiedBlocksAndCountsTheRest) {
    KzSet a = make_set({1, 100, 200});
    KzSet b = make_set({100});
    __KzDifferenceSet(&a, &b);
    EXPECT_EQ(contents(a), (SetModel{1, 200}));
    EXPECT_EQ(a.count, 2u);
    expect_invariants(a);
    int blocks = 0;
    for (auto *p = a.blocks; p; p = p->next) ++blocks;
    EXPECT_EQ(blocks, 2);
    __KzDifferenceSet(&a, &a);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.blocks, nullptr);
    __KzDestroySet(&b);
}

TEST_F(Sets, IntersectionIntoTheFirstOperand) {
    KzSet a = make_set({0, 32});
    KzSet b = make_set({0});
    __KzIntersectSet(&a, &a, &b);
    EXPECT_EQ(contents(a), (SetModel{0}));
    EXPECT_EQ(a.count, 1u);
    __KzDestroySet(&a);
    __KzDestroySet(&b);
}

TEST_F(Sets, CompareDisjointSubset) {
    KzSet s12 = make_set({1, 2}), s3 = make_set({3}), s1 = make_set({1}), s2 = make_set({2});
    KzSet empty = KZ_SET_INIT(0);
    EXPECT_EQ(__KzCompareSets(&s12, &s3), 1);
    EXPECT_EQ(__KzCompareSets(&s3, &s12), -1);
    EXPECT_EQ(__KzCompareSets(&s1, &s2), 1);
    EXPECT_EQ(__KzCompareSets(&s2, &s1), 1);
    EXPECT_EQ(__KzCompareSets(&s1, &s1), 0);
    EXPECT_EQ(__KzAreSetsDisjoint(&empty, &empty), 0);
    EXPECT_EQ(__KzAreSetsDisjoint(&s1, &s2), 1);
    EXPECT_EQ(__KzAreSetsDisjoint(&s1, &s12), 0);
    EXPECT_EQ(__KzIsASubsetOfSet(&empty, &s3), 1);
    EXPECT_EQ(__KzIsASubsetOfSet(&empty, &empty), 1);
    EXPECT_EQ(__KzIsASubsetOfSet(&s1, &s12), 1);
    EXPECT_EQ(__KzIsASubsetOfSet(&s12, &s1), 0);
    for (KzSet *s : {&s12, &s3, &s1, &s2}) __KzDestroySet(s);
}

TEST_F(Sets, MoveLeavesTheSourceEmptyWithItsCategory) {
    int32_t c1 = __KzRegisterMemoryCategory("set one");
    int32_t c2 = __KzRegisterMemoryCategory("set two");
    KzSet src = make_set({4, 400}, static_cast<uint32_t>(c1));
    KzSet dst = make_set({9}, static_cast<uint32_t>(c2));
    KzSetBlock *chain = src.blocks;
    __KzConstructSetAndDestroy(&dst, &src);
    EXPECT_EQ(src.count, 0u);
    EXPECT_EQ(src.blocks, nullptr);
    EXPECT_EQ(src.category, static_cast<uint32_t>(c1));
    EXPECT_EQ(dst.category, static_cast<uint32_t>(c2));
    EXPECT_EQ(dst.blocks, chain);  // taken over, not copied
    EXPECT_EQ(contents(dst), (SetModel{4, 400}));
    __KzConstructSetAndDestroy(&dst, &dst);
    EXPECT_EQ(dst.count, 2u);
    __KzDestroySet(&dst);
}

TEST_F(Sets, ScanReportsInIncreasingOrder) {
    KzSet s = make_set({65, 1, 40});
    EXPECT_EQ(scan(&s), (std::vector<uint32_t>{1, 40, 65}));
    KzSet empty = KZ_SET_INIT(0);
    EXPECT_TRUE(scan(&empty).empty());
    __KzPrintOutSet(&s);
    __KzPrintOutMultiSet(nullptr);
    __KzDestroySet(&s);
}

TEST_F(Sets, CopyReusesTheDestinationsBlocks) {
    KzSet src = make_set({1, 1000, 100000});
    KzSet dst = make_set({5, 6000, 7000, 8000, 9000});
    KzSetBlock *first = dst.blocks;
    __KzConstructSet(&dst, &src);
    EXPECT_EQ(dst.blocks, first);
    EXPECT_EQ(contents(dst), contents(src));
    expect_invariants(dst);
    KzSet empty = KZ_SET_INIT(0);
    __KzConstructSet(&dst, &empty);
    EXPECT_EQ(dst.blocks, nullptr);
    EXPECT_EQ(dst.count, 0u);
    __KzDestroySet(&src);
}

// The whole-set walks step along long chains guessing where the next block lies from the last
// distance, so their results must not depend on where the allocator put the blocks: chains laid
// out ascending, descending, interleaved with the other operand, in random order, and with
// freed and re-used blocks in between, for copy, union, difference and intersection into one
// result record that keeps its blocks (and its own layout) from one operation to the next.
TEST_F(Sets, WholeSetOperationsDoNotDependOnTheBlockLayout) {
    constexpr uint32_t kBlocks = 1200;
    Random rng(7);
    SetModel ma, mb;
    for (uint32_t e = 0; e < 64 * kBlocks; ++e) {
        // Some blocks in one operand only, so that unequal indexes come up too.
        if ((e / 64) % 7 != 3 && rng.chance(50)) ma.insert(e);
        if ((e / 64) % 5 != 1 && rng.chance(50)) mb.insert(e);
    }
    // Adds or deletes the model's elements of one block.
    auto each_of_block = [](void(KZ_CALL * op)(KzSet *, uint32_t), KzSet *s, const SetModel &m, uint32_t block) {
        for (auto it = m.lower_bound(64 * block); it != m.end() && *it < 64 * block + 64; ++it) op(s, *it);
    };
    auto add_block = [&](KzSet *s, const SetModel &m, uint32_t block) {
        each_of_block(__KzAddAnElementToSet, s, m, block);
    };
    std::vector<uint32_t> ascending(kBlocks), shuffled(kBlocks);
    for (uint32_t i = 0; i < kBlocks; ++i) ascending[i] = shuffled[i] = i;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(8));
    enum Layout { kAscending, kDescending, kInterleaved, kShuffled, kReused };
    KzSet r = KZ_SET_INIT(0);
    for (Layout layout : {kAscending, kDescending, kInterleaved, kShuffled, kReused}) {
        SCOPED_TRACE(::testing::Message() << "layout " << layout);
        KzSet a = KZ_SET_INIT(0), b = KZ_SET_INIT(0);
        for (uint32_t i = 0; i < kBlocks; ++i) {
            uint32_t block = layout == kDescending ? kBlocks - 1 - i
                             : layout == kShuffled ? shuffled[i]
                                                   : ascending[i];
            add_block(&a, ma, block);
            if (layout == kInterleaved) add_block(&b, mb, block);
        }
        if (layout != kInterleaved) {
            for (uint32_t block : layout == kShuffled ? ascending : shuffled) add_block(&b, mb, block);
        }
        if (layout == kReused) {
            // Take every third block out of a and put it back: those come from freed slots.
            for (uint32_t block = 0; block < kBlocks; block += 3)
                each_of_block(__KzDeleteAnElementFromSet, &a, ma, block);
            for (uint32_t block = kBlocks; block-- > 0;)
                if (block % 3 == 0) add_block(&a, ma, block);
        }
        ASSERT_EQ(contents(a), ma);
        ASSERT_EQ(contents(b), mb);

        SetModel both, only_a, common;
        std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(both, both.end()));
        std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(only_a, only_a.end()));
        std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::inserter(common, common.end()));
        const struct {
            const char *name;
            void (*run)(KzSet *r, KzSet *a, KzSet *b);
            const SetModel &expect;
        } cases[] = {
            {"union", [](KzSet *r, KzSet *a, KzSet *b) { __KzConstructSet(r, a), __KzUnionSet(r, b); }, both},
            {"difference", [](KzSet *r, KzSet *a, KzSet *b) { __KzConstructSet(r, a), __KzDifferenceSet(r, b); }, only_a},
            {"intersection", [](KzSet *r, KzSet *a, KzSet *b) { __KzIntersectSet(r, a, b); }, common},
        };
        for (const auto &c : cases) {
            c.run(&r, &a, &b);
            expect_invariants(r);
            EXPECT_EQ(contents(r), c.expect) << c.name;
        }
        __KzConstructSet(&r, &b);
        EXPECT_EQ(__KzAreSetsEqual(&r, &b), 1);
        __KzDestroySet(&a);
        __KzDestroySet(&b);
    }
    __KzDestroySet(&r);
}

// The limits left to us: the count saturates (never touching the category bits) and becomes
// exact again on removal; multiplicities saturate.
TEST_F(Sets, CountSaturatesAtTwentyFourBits) {
    int32_t category = __KzRegisterMemoryCategory("big set");
    KzSet s = KZ_SET_INIT(category);
    // Descending, so every addition finds its block at the front of the chain.
    for (uint32_t e = kMaxCount + 1; e-- > 0;) __KzAddAnElementToSet(&s, e);
    EXPECT_EQ(s.count, kMaxCount);  // 2^24 elements held, count saturated
    EXPECT_EQ(s.category, static_cast<uint32_t>(category));
    EXPECT_NE(__KzIsAnElementOfSet(&s, kMaxCount), 0u);
    __KzAddAnElementToSet(&s, 0xFFFFFFFF);
    EXPECT_EQ(s.count, kMaxCount);
    __KzDeleteAnElementFromSet(&s, 0xFFFFFFFF);  // recount: 2^24 still, saturated
    EXPECT_EQ(s.count, kMaxCount);
    __KzDeleteAnElementFromSet(&s, 0);  // exactly 2^24 - 1
    EXPECT_EQ(s.count, kMaxCount);
    __KzDeleteAnElementFromSet(&s, 1);
    EXPECT_EQ(s.count, kMaxCount - 1);
    __KzAddAnElementToSet(&s, 1);
    __KzAddAnElementToSet(&s, 0);
    // Binary operations saturate their recount too.
    KzSet other = make_set({0xF0000000u, 0xF0000001u});
    __KzUnionSet(&s, &other);
    EXPECT_EQ(s.count, kMaxCount);
    __KzDifferenceSet(&s, &other);
    EXPECT_EQ(s.count, kMaxCount);
    KzSet copy = KZ_SET_INIT(0);
    __KzIntersectSet(&copy, &s, &s);
    EXPECT_EQ(copy.count, kMaxCount);
    EXPECT_EQ(__KzAreSetsEqual(&copy, &s), 1);
    __KzDeleteAnElementFromSet(&copy, 77);
    EXPECT_EQ(__KzAreSetsEqual(&copy, &s), 0);
    EXPECT_EQ(__KzCompareSets(&copy, &s), 1);  // equal (saturated) counts, different sets
    KzSet small = make_set({1});
    EXPECT_EQ(__KzCompareSets(&small, &s), 1 - static_cast<int32_t>(kMaxCount));
    for (KzSet *x : {&s, &other, &copy, &small}) {
        EXPECT_EQ(x->count == 0, x->blocks == nullptr);
        __KzDestroySet(x);
    }
    EXPECT_EQ(s.category, static_cast<uint32_t>(category));
}

TEST_F(Sets, MultiplicitiesSaturate) {
    KzMultiSet m = KZ_SET_INIT(0);
    __KzAddAnElementToMultiSet(&m, 9);
    for (int i = 0; i < 40; ++i) __KzUnionMultiSet(&m, &m);  // 2^40 would wrap
    EXPECT_EQ(__KzGetElementMultiplicity(&m, 9), 0xFFFFFFFFu);
    __KzAddAnElementToMultiSet(&m, 9);
    EXPECT_EQ(__KzGetElementMultiplicity(&m, 9), 0xFFFFFFFFu);
    KzMultiSet other = KZ_SET_INIT(0);
    __KzAddAnElementToMultiSet(&other, 9);
    __KzUnionMultiSet(&m, &other);
    EXPECT_EQ(__KzGetElementMultiplicity(&m, 9), 0xFFFFFFFFu);
    KzSet nine = make_set({9});
    __KzUnionMultiSetSet(&m, &nine);
    EXPECT_EQ(__KzGetElementMultiplicity(&m, 9), 0xFFFFFFFFu);
    EXPECT_EQ(m.count, 1u);
    __KzDeleteAnElementFromMultiSet(&m, 9);
    EXPECT_EQ(__KzGetElementMultiplicity(&m, 9), 0xFFFFFFFEu);
    expect_invariants(m);
    __KzDestroyMultiSet(&m);
    __KzDestroyMultiSet(&other);
    __KzDestroySet(&nine);
}

// --- model-based runs -----------------------------------------------------------------------

constexpr int kPool = 4;

uint32_t random_element(Random &rng) {
    switch (rng.below(6)) {
    case 0: return rng.any();                          // sparse
    case 1: return 0xFFFFFFFF - rng.below(200);        // the top blocks
    case 2: return 64 * rng.below(40) + 63 * rng.below(2);  // block edges
    default: return rng.below(700);                    // dense
    }
}

TEST_F(Sets, SetsMatchStdSet) {
    for (uint32_t seed : {31u, 32u, 33u}) {
        Random rng(seed);
        KzSet s[kPool];
        SetModel m[kPool];
        for (auto &x : s) x = KZ_SET_INIT(0);
        for (int step = 0; step < 6000; ++step) {
            int a = static_cast<int>(rng.below(kPool)), b = static_cast<int>(rng.below(kPool)),
                c = static_cast<int>(rng.below(kPool));
            if (rng.chance(15)) b = a;  // same-record cases, even more often
            uint32_t e = random_element(rng);
            uint32_t op = rng.below(100);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step << " op " << op
                                              << " records " << a << b << c);
            if (op < 30) {
                __KzAddAnElementToSet(&s[a], e);
                m[a].insert(e);
            } else if (op < 45) {
                // Mostly elements that are there.
                if (!m[a].empty() && rng.chance(70)) {
                    auto it = m[a].begin();
                    std::advance(it, rng.below(static_cast<uint32_t>(m[a].size())));
                    e = *it;
                }
                __KzDeleteAnElementFromSet(&s[a], e);
                m[a].erase(e);
            } else if (op < 52) {
                ASSERT_EQ(__KzIsAnElementOfSet(&s[a], e) != 0, m[a].count(e) == 1);
            } else if (op < 58) {
                __KzUnionSet(&s[a], &s[b]);
                m[a].insert(m[b].begin(), m[b].end());
            } else if (op < 64) {
                SetModel r;
                for (uint32_t x : m[b])
                    if (m[c].count(x)) r.insert(x);
                __KzIntersectSet(&s[a], &s[b], &s[c]);
                m[a] = r;
            } else if (op < 70) {
                SetModel r;
                for (uint32_t x : m[a])
                    if (!m[b].count(x) || a == b) {
                        if (a != b) r.insert(x);
                    }
                __KzDifferenceSet(&s[a], &s[b]);
                m[a] = r;
            } else if (op < 74) {
                __KzConstructSet(&s[a], &s[b]);
                m[a] = m[b];
            } else if (op < 77) {
                __KzConstructSetAndDestroy(&s[a], &s[b]);
                if (a != b) {
                    m[a] = m[b];
                    m[b].clear();
                }
            } else if (op < 80) {
                __KzEmptySet(&s[a]);
                m[a].clear();
            } else if (op < 85) {
                ASSERT_EQ(__KzAreSetsEqual(&s[a], &s[b]), m[a] == m[b] ? 1 : 0);
            } else if (op < 90) {
                bool disjoint = a != b;
                for (uint32_t x : m[a])
                    if (m[b].count(x)) disjoint = false;
                ASSERT_EQ(__KzAreSetsDisjoint(&s[a], &s[b]), disjoint ? 1 : 0);
            } else if (op < 95) {
                bool subset = true;
                for (uint32_t x : m[a])
                    if (!m[b].count(x)) subset = false;
                ASSERT_EQ(__KzIsASubsetOfSet(&s[a], &s[b]), subset ? 1 : 0);
            } else {
                int32_t expect = a == b ? 0
                                 : m[a].size() != m[b].size()
                                     ? static_cast<int32_t>(m[a].size()) - static_cast<int32_t>(m[b].size())
                                     : (m[a] == m[b] ? 0 : 1);
                ASSERT_EQ(__KzCompareSets(&s[a], &s[b]), expect);
            }
            for (int k = 0; k < kPool; ++k) {
                expect_invariants(s[k]);
                ASSERT_EQ(contents(s[k]), m[k]) << "record " << k;
                ASSERT_EQ(s[k].category, 0u);
            }
            if (step % 500 == 0) {
                ASSERT_EQ(scan(&s[a]), std::vector<uint32_t>(m[a].begin(), m[a].end()));
            }
        }
        for (auto &x : s) __KzDestroySet(&x);
    }
}

TEST_F(Sets, MultisetsMatchStdMap) {
    for (uint32_t seed : {41u, 42u, 43u}) {
        Random rng(seed);
        KzMultiSet s[kPool];
        MultiModel m[kPool];
        KzSet plain = KZ_SET_INIT(0);  // the set operand of multiset-with-set unions
        SetModel plain_model;
        for (auto &x : s) x = KZ_SET_INIT(0);
        for (int step = 0; step < 5000; ++step) {
            int a = static_cast<int>(rng.below(kPool)), b = static_cast<int>(rng.below(kPool)),
                c = static_cast<int>(rng.below(kPool));
            if (rng.chance(15)) b = a;
            uint32_t e = random_element(rng);
            if (!m[a].empty() && rng.chance(40)) {
                auto it = m[a].begin();
                std::advance(it, rng.below(static_cast<uint32_t>(m[a].size())));
                e = it->first;
            }
            uint32_t op = rng.below(100);
            SCOPED_TRACE(::testing::Message() << "seed " << seed << " step " << step << " op " << op
                                              << " records " << a << b << c);
            if (op < 30) {
                __KzAddAnElementToMultiSet(&s[a], e);
                ++m[a][e];
            } else if (op < 42) {
                __KzDeleteAnElementFromMultiSet(&s[a], e);
                auto it = m[a].find(e);
                if (it != m[a].end() && --it->second == 0) m[a].erase(it);
            } else if (op < 47) {
                __KzDeleteAllInstancesOfAnElementFromMultiSet(&s[a], e);
                m[a].erase(e);
            } else if (op < 52) {
                auto it = m[a].find(e);
                ASSERT_EQ(__KzGetElementMultiplicity(&s[a], e), it == m[a].end() ? 0u : it->second);
            } else if (op < 58) {
                MultiModel r = m[a];
                for (auto [x, n] : m[b]) r[x] = saturating_add(r[x], n);
                __KzUnionMultiSet(&s[a], &s[b]);
                m[a] = r;
            } else if (op < 62) {
                if (rng.chance(50)) {
                    __KzAddAnElementToSet(&plain, e);
                    plain_model.insert(e);
                } else {
                    __KzDeleteAnElementFromSet(&plain, e);
                    plain_model.erase(e);
                }
                __KzUnionMultiSetSet(&s[a], &plain);
                for (uint32_t x : plain_model) m[a][x] = saturating_add(m[a][x], 1);
            } else if (op < 68) {
                MultiModel r;
                for (auto [x, n] : m[b]) {
                    auto it = m[c].find(x);
                    if (it != m[c].end()) r[x] = std::min(n, it->second);
                }
                __KzIntersectMultiSet(&s[a], &s[b], &s[c]);
                m[a] = r;
            } else if (op < 74) {
                MultiModel r;
                if (a != b)
                    for (auto [x, n] : m[a]) {
                        auto it = m[b].find(x);
                        uint32_t sub = it == m[b].end() ? 0 : it->second;
                        if (n > sub) r[x] = n - sub;
                    }
                __KzDifferenceMultiSet(&s[a], &s[b]);
                m[a] = r;
            } else if (op < 78) {
                __KzConstructMultiSet(&s[a], &s[b]);
                m[a] = m[b];
            } else if (op < 81) {
                __KzConstructMultiSetAndDestroy(&s[a], &s[b]);
                if (a != b) {
                    m[a] = m[b];
                    m[b].clear();
                }
            } else if (op < 84) {
                __KzEmptyMultiSet(&s[a]);
                m[a].clear();
            } else if (op < 92) {
                ASSERT_EQ(__KzAreMultiSetsEqual(&s[a], &s[b]), m[a] == m[b] ? 1 : 0);
            } else {
                ASSERT_EQ(__KzIsMultiSetEmpty(&s[a]), m[a].empty() ? 1 : 0);
            }
            for (int k = 0; k < kPool; ++k) {
                expect_invariants(s[k]);
                ASSERT_EQ(contents(s[k]), m[k]) << "record " << k;
            }
        }
        for (auto &x : s) __KzDestroyMultiSet(&x);
        __KzDestroySet(&plain);
    }
}

}  // namespace

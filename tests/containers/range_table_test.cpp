// SPDX-License-Identifier: Apache-2.0
// The range table's documented behaviour, case by case, with a look at how blocks are laid out.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "containers/range_table_internal.h"
#include "hash_test_support.h"

namespace {

class RangeTable : public kz_hash_test::Fixture {
protected:
    void TearDown() override {
        for (KzRangeTable *t : tables_) {
            __KzScanAndEmptyRangeTable(t);
            __KzDestroyRangeTable(t);
        }
    }
    KzRangeTable *make(KzAddress largest, int32_t flags = 0) {
        KzRangeTable *t = __KzCreateRangeTable(largest, 0, 0, flags, record_release);
        tables_.push_back(t);
        return t;
    }
    static void KZ_CALL record_release(KzAddress value) { released().push_back(value); }
    static std::vector<KzAddress> &released() {
        static std::vector<KzAddress> values;
        return values;
    }
    // Scans release in block order, which the tests do not fix.
    static std::vector<KzAddress> released_sorted() {
        std::vector<KzAddress> got = released();
        std::sort(got.begin(), got.end());
        return got;
    }
    // Entries the level table holds (0 when it was never created).
    static int32_t blocks_at(KzRangeTable *t, int32_t level) {
        KzHashTable *h = t->levels[level - t->lowest];
        return h ? h->count : 0;
    }
    struct Found {
        KzAddress value, start, end;
        bool operator==(const Found &) const = default;
    };
    static Found find(KzRangeTable *t, KzAddress a) {
        Found f{0, 99, 99};
        f.value = __KzLookupRangeTable(t, a, &f.start, &f.end);
        return f;
    }

private:
    std::vector<KzRangeTable *> tables_;
};

TEST_F(RangeTable, LargestSizeChoosesTheHighestLevel) {
    struct Case { KzAddress largest; int32_t highest; };
    for (Case c : {Case{0x10000, 15}, Case{1, 4}, Case{0, 4}, Case{0xFFFFFFFF, 26}, Case{63, 4},
                   Case{64, 5}, Case{0x1FFFF, 15}, Case{0x8000000, 26}, Case{0x4000000, 25}}) {
        KzRangeTable *t = make(c.largest);
        EXPECT_EQ(t->lowest, 4);
        EXPECT_EQ(t->highest, c.highest) << c.largest;
        for (int32_t level = 4; level <= t->highest; ++level) EXPECT_EQ(blocks_at(t, level), 0);
    }
#if UINTPTR_MAX > 0xFFFFFFFFu
    EXPECT_EQ(make(KzAddress{1} << 40)->highest, 26);
#endif
}

TEST_F(RangeTable, FlagsWordPacksCategoryAndExponent) {
    __KzEnableMemoryStatisticsCollection();
    int32_t category = __KzRegisterMemoryCategory("range test");
    ASSERT_EQ(category, 1);
    KzRangeTable *t =
        __KzCreateRangeTable(0x1000, category, 2, static_cast<int32_t>(0xA00FFF01u), nullptr);
    EXPECT_EQ(t->flags, 0xA0020101u);
    __KzInsertRangeTableEntry(t, 0x1000, 0x1040, 1);
    KzMemoryCategory info;
    ASSERT_EQ(__KzGetMemoryInfoByCategory(static_cast<uint32_t>(category), &info), 1);
    EXPECT_GT(info.currentBytes, 0u);  // the table's memory is charged to its category
    __KzScanAndEmptyRangeTable(t);
    __KzDestroyRangeTable(t);
}

TEST(RangeTableDeathTest, CreationWithBadCategoryOrExponentIsFatal) {
    kz_hash_test::expect_fatal_creation(
        [] { __KzCreateRangeTable(0x1000, 64, 0, 0, nullptr); },
        "__KzCreateRangeTable called with memory category 64; it must be 0 to 63");
    kz_hash_test::expect_fatal_creation(
        [] { __KzCreateRangeTable(0x1000, 0, 16, 0, nullptr); },
        "__KzCreateRangeTable called with chunk-size exponent 16; it must be 0 to 15");
}

TEST_F(RangeTable, AlignedRangeIsHeldAsWholeBlocks) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x1000, 0x3000, 7);
    for (int32_t level = 4; level <= 15; ++level)
        EXPECT_EQ(blocks_at(t, level), level == 11 ? 2 : 0) << level;
    EXPECT_NE(__KzLookupHashTable(t->levels[11 - 4], 0x1000), 0u);
    EXPECT_NE(__KzLookupHashTable(t->levels[11 - 4], 0x2000), 0u);
    EXPECT_EQ(find(t, 0x2FFF), (Found{7, 0x1000, 0x3000}));
    EXPECT_EQ(find(t, 0x1000), (Found{7, 0x1000, 0x3000}));
    EXPECT_EQ(find(t, 0x3000), (Found{0, 0, 0}));
    EXPECT_EQ(find(t, 0xFFF), (Found{0, 0, 0}));
    KzAddress only_value = __KzLookupRangeTable(t, 0x1800, nullptr, nullptr);
    EXPECT_EQ(only_value, 7u);
}

TEST_F(RangeTable, UnalignedRangeIsCutIntoFinerBlocksAtItsEdges) {
    KzRangeTable *t = make(0x10000);
    // 0x1010-0x1040 at level 4, 0x1040-0x1080 at 5, 0x1080-0x1100 at 6, ..., then the tail.
    __KzInsertRangeTableEntry(t, 0x1010, 0x2F08, 3);
    EXPECT_EQ(blocks_at(t, 4), 3);   // 0x1000 (sticks out), 0x1020 and the partial 0x2F00
    EXPECT_EQ(blocks_at(t, 11), 0);  // 0x2000-0x2F00 is not a whole 4 KiB block
    for (KzAddress a : {KzAddress{0x1010}, KzAddress{0x1800}, KzAddress{0x2EFF}, KzAddress{0x2F07}})
        EXPECT_EQ(find(t, a), (Found{3, 0x1010, 0x2F08})) << a;
    for (KzAddress a : {KzAddress{0x100F}, KzAddress{0x1000}, KzAddress{0x2F08}, KzAddress{0x2F1F}})
        EXPECT_EQ(find(t, a), (Found{0, 0, 0})) << a;
    __KzDestroyRangeTableEntry(t, 0x1010, 0x2F08);
    EXPECT_EQ(released(), std::vector<KzAddress>{3});
    for (int32_t level = 4; level <= 15; ++level) EXPECT_EQ(blocks_at(t, level), 0) << level;
}

TEST_F(RangeTable, RangesSharingAFinestBlockAreToldApart) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x1000, 0x1010, 1);
    __KzInsertRangeTableEntry(t, 0x1010, 0x1020, 2);
    EXPECT_EQ(blocks_at(t, 4), 1);  // one block, a list of two
    EXPECT_EQ(find(t, 0x1008), (Found{1, 0x1000, 0x1010}));
    EXPECT_EQ(find(t, 0x1018), (Found{2, 0x1010, 0x1020}));
    EXPECT_EQ(find(t, 0x1020), (Found{0, 0, 0}));
    __KzDestroyRangeTableEntry(t, 0x1000, 0x1010);
    EXPECT_EQ(released(), std::vector<KzAddress>{1});
    EXPECT_EQ(find(t, 0x1008), (Found{0, 0, 0}));
    EXPECT_EQ(find(t, 0x1018), (Found{2, 0x1010, 0x1020}));
    // Taking out the list's first node hands the block to the next one, and back.
    __KzInsertRangeTableEntry(t, 0x1000, 0x1010, 3);
    __KzDestroyRangeTableEntry(t, 0x1010, 0x1020);
    EXPECT_EQ(find(t, 0x1008), (Found{3, 0x1000, 0x1010}));
    EXPECT_EQ(find(t, 0x1018), (Found{0, 0, 0}));
    __KzDestroyRangeTableEntry(t, 0x1000, 0x1010);
    EXPECT_EQ(blocks_at(t, 4), 0);
    EXPECT_EQ(released(), (std::vector<KzAddress>{1, 2, 3}));
}

TEST_F(RangeTable, OneRangePerGranuleAnswersAtGranulePrecision) {
    KzRangeTable *t = make(0x10000, KZ_RANGE_ONE_PER_GRANULE);
    __KzInsertRangeTableEntry(t, 0x1000, 0x1010, 1);
    EXPECT_EQ(find(t, 0x1018), (Found{1, 0x1000, 0x1010}));
    EXPECT_EQ(find(t, 0x1000), (Found{1, 0x1000, 0x1010}));
    EXPECT_EQ(find(t, 0x1020), (Found{0, 0, 0}));
    // A second range in the same granule breaks the caller's promise: the granule stays the
    // first range's and nothing else is disturbed.
    __KzInsertRangeTableEntry(t, 0x1010, 0x1018, 2);
    EXPECT_EQ(find(t, 0x1014), (Found{1, 0x1000, 0x1010}));
    __KzDestroyRangeTableEntry(t, 0x1010, 0x1018);
    EXPECT_EQ(find(t, 0x1014), (Found{1, 0x1000, 0x1010}));
    __KzDestroyRangeTableEntry(t, 0x1000, 0x1010);
    EXPECT_EQ(find(t, 0x1014), (Found{0, 0, 0}));
    EXPECT_EQ(released(), std::vector<KzAddress>{1});
}

TEST_F(RangeTable, SpanDestructionReportsTheWholeRange) {
    struct Case { KzAddress address, size; };
    for (Case c : {Case{0x1800, 0x100}, Case{0x1000, 0x100}, Case{0x2F00, 0x100},
                   Case{0x0800, 0x1000}, Case{0x0800, 0x4000}}) {
        KzRangeTable *t = make(0x10000);
        released().clear();
        __KzInsertRangeTableEntry(t, 0x1000, 0x3000, 9);
        KzAddress start = 1, end = 1;
        __KzDestroyRangeTableSpan(t, c.address, c.size, &start, &end);
        EXPECT_EQ(start, std::min<KzAddress>(0x1000, c.address)) << c.address;
        EXPECT_EQ(end, std::max<KzAddress>(0x3000, c.address + c.size)) << c.address;
        EXPECT_EQ(released(), std::vector<KzAddress>{9});
        EXPECT_EQ(find(t, 0x2000), (Found{0, 0, 0}));
    }
}

TEST_F(RangeTable, SpanDestructionTakesEveryOverlappingRange) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x0E00, 0x0F00, 1);  // before the span: stays
    __KzInsertRangeTableEntry(t, 0x0F00, 0x1100, 2);
    __KzInsertRangeTableEntry(t, 0x2000, 0x2400, 3);
    __KzInsertRangeTableEntry(t, 0x5008, 0x5010, 4);
    __KzInsertRangeTableEntry(t, 0x8F00, 0x9100, 5);
    __KzInsertRangeTableEntry(t, 0x9100, 0x9200, 6);  // after the span: stays
    KzAddress start = 0, end = 0;
    __KzDestroyRangeTableSpan(t, 0x1000, 0x8000, &start, &end);
    EXPECT_EQ(start, 0x0F00u);
    EXPECT_EQ(end, 0x9100u);
    EXPECT_EQ(released_sorted(), (std::vector<KzAddress>{2, 3, 4, 5}));
    EXPECT_EQ(find(t, 0x0E80).value, 1u);
    EXPECT_EQ(find(t, 0x9180).value, 6u);
    for (KzAddress a : {0x0F80, 0x2000, 0x500C, 0x9000}) EXPECT_EQ(find(t, a).value, 0u) << a;
}

// Four ranges in one finest block: the scan meets a list whose first two nodes both go.
TEST_F(RangeTable, SpanDestructionEmptiesASharedFinestBlock) {
    KzRangeTable *t = make(0x10000);
    for (KzAddress i = 0; i < 4; ++i) __KzInsertRangeTableEntry(t, 0x1000 + 8 * i, 0x1008 + 8 * i, i + 1);
    KzAddress start = 0, end = 0;
    __KzDestroyRangeTableSpan(t, 0x1000, 0x20, &start, &end);
    EXPECT_EQ(start, 0x1000u);
    EXPECT_EQ(end, 0x1020u);
    EXPECT_EQ(released_sorted(), (std::vector<KzAddress>{1, 2, 3, 4}));
    EXPECT_EQ(blocks_at(t, 4), 0);
}

// Enough blocks at one level for its table to pass 65,536 buckets, where lookups fetch every
// level's bucket ahead of the probes.
TEST_F(RangeTable, LookupsInALargeTableFindEveryRange) {
    KzRangeTable *t = make(0x10000);
    constexpr KzAddress kRanges = 70000, kBase = 0x100000;
    for (KzAddress i = 0; i < kRanges; ++i)
        __KzInsertRangeTableEntry(t, kBase + 128 * i, kBase + 128 * i + 64, i + 1);
    ASSERT_GE(t->levels[5 - t->lowest]->bucketCount, 65536);
    for (KzAddress i = 0; i < kRanges; i += 7) {
        KzAddress s = kBase + 128 * i;
        EXPECT_EQ(find(t, s), (Found{i + 1, s, s + 64})) << i;
        EXPECT_EQ(find(t, s + 63).value, i + 1) << i;
        EXPECT_EQ(find(t, s + 64).value, 0u) << i;
    }
}

TEST_F(RangeTable, SpanDestructionOfAnEmptySpanReportsTheSpan) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x1000, 0x2000, 1);
    KzAddress start = 0, end = 0;
    __KzDestroyRangeTableSpan(t, 0x4000, 0x100, &start, &end);
    EXPECT_EQ(start, 0x4000u);
    EXPECT_EQ(end, 0x4100u);
    EXPECT_TRUE(released().empty());
    EXPECT_EQ(find(t, 0x1000).value, 1u);
}

TEST_F(RangeTable, RemoveFirstDrainsASpanWithoutReleasing) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x3000, 0x3100, 30);
    __KzInsertRangeTableEntry(t, 0x1010, 0x1020, 10);
    __KzInsertRangeTableEntry(t, 0x1000, 0x1010, 11);
    __KzInsertRangeTableEntry(t, 0x2000, 0x4000 - 0x1000 - 0x100, 20);
    __KzInsertRangeTableEntry(t, 0x5000, 0x5100, 50);  // outside [lo, hi)
    std::vector<KzAddress> got;
    for (int i = 0; i < 4; ++i) got.push_back(__KzRemoveFirstRangeTableEntry(t, 0x1000, 0x4000));
    // The two small ranges share a block; which of them comes first is the list's order.
    std::sort(got.begin(), got.begin() + 2);
    EXPECT_EQ(got, (std::vector<KzAddress>{10, 11, 20, 30}));
    EXPECT_EQ(__KzRemoveFirstRangeTableEntry(t, 0x1000, 0x4000), 0u);
    EXPECT_TRUE(released().empty());
    EXPECT_EQ(find(t, 0x5000).value, 50u);
    EXPECT_EQ(find(t, 0x3000).value, 0u);
}

TEST_F(RangeTable, RemoveFirstTakesAListedRangeOnlyWhenItLiesInside) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x1000, 0x1010, 1);
    __KzInsertRangeTableEntry(t, 0x1010, 0x1020, 2);
    EXPECT_EQ(__KzRemoveFirstRangeTableEntry(t, 0x1004, 0x1020), 2u);
    EXPECT_EQ(__KzRemoveFirstRangeTableEntry(t, 0x1004, 0x1020), 0u);
    EXPECT_EQ(find(t, 0x1000).value, 1u);
}

TEST_F(RangeTable, ScanAndEmptyReleasesEachRangeOnce) {
    for (int32_t flags : {0, KZ_RANGE_ONE_PER_GRANULE}) {
        KzRangeTable *t = make(0x100000, flags);
        released().clear();
        __KzInsertRangeTableEntry(t, 0x1010, 0x2F08, 1);    // blocks at six levels
        __KzInsertRangeTableEntry(t, 0x10000, 0x30000, 2);  // two big blocks
        __KzInsertRangeTableEntry(t, 0x40, 0x48, 3);
        if (!flags) __KzInsertRangeTableEntry(t, 0x48, 0x50, 4);  // shares 3's block
        __KzScanAndEmptyRangeTable(t);
        std::vector<KzAddress> want = {1, 2, 3};
        if (!flags) want.push_back(4);
        EXPECT_EQ(released_sorted(), want);
        for (KzAddress a : {0x1010, 0x2000, 0x20000, 0x40, 0x48}) EXPECT_EQ(find(t, a).value, 0u);
        // The level tables stay, empty, and the table takes ranges again.
        EXPECT_NE(t->levels[0], nullptr);
        for (int32_t level = 4; level <= t->highest; ++level) EXPECT_EQ(blocks_at(t, level), 0);
        __KzInsertRangeTableEntry(t, 0x1000, 0x2000, 5);
        EXPECT_EQ(find(t, 0x1FFF).value, 5u);
    }
}

TEST_F(RangeTable, EmptyOrValuelessRangesAreNotStored) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x2000, 0x2000, 1);
    __KzInsertRangeTableEntry(t, 0x2000, 0x1000, 2);
    __KzInsertRangeTableEntry(t, 0x2000, 0x3000, 0);
    __KzInsertRangeTableEntry(nullptr, 0x2000, 0x3000, 3);
    for (int32_t level = 4; level <= 15; ++level) EXPECT_EQ(t->levels[level - 4], nullptr);
    EXPECT_EQ(find(t, 0x2000).value, 0u);
    EXPECT_EQ(__KzLookupRangeTable(nullptr, 0x2000, nullptr, nullptr), 0u);
    KzAddress start = 1, end = 1;
    __KzDestroyRangeTableSpan(nullptr, 0x10, 0x10, &start, &end);
    EXPECT_EQ(start, 0x10u);
    EXPECT_EQ(end, 0x20u);
    __KzDestroyRangeTableEntry(nullptr, 1, 2);
    EXPECT_EQ(__KzRemoveFirstRangeTableEntry(nullptr, 1, 2), 0u);
    __KzScanAndEmptyRangeTable(nullptr);
    __KzDestroyRangeTable(nullptr);
}

TEST_F(RangeTable, DestroyEntryWithOtherBoundsLeavesTheRange) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x1000, 0x3000, 1);
    __KzDestroyRangeTableEntry(t, 0x1000, 0x2000);
    __KzDestroyRangeTableEntry(t, 0x1000, 0x5000);
    __KzDestroyRangeTableEntry(t, 0x2000, 0x3000);
    EXPECT_TRUE(released().empty());
    EXPECT_EQ(find(t, 0x1000), (Found{1, 0x1000, 0x3000}));
    EXPECT_EQ(find(t, 0x2FFF), (Found{1, 0x1000, 0x3000}));
    __KzDestroyRangeTableEntry(t, 0x1000, 0x3000);
    EXPECT_EQ(released(), std::vector<KzAddress>{1});
}

// Bounds that match no range cost no more than the ranges that are there, however far they reach.
TEST_F(RangeTable, DestroyEntryWithAFarWrongEndReturnsAtOnce) {
    KzRangeTable *t = __KzCreateRangeTable(32, 0, 0, 0, record_release);
    __KzInsertRangeTableEntry(t, 0, 1, 7);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        __KzDestroyRangeTableEntry(t, 0, ~KzAddress{0});
        __KzDestroyRangeTableEntry(t, 0x20, ~KzAddress{0} - 0x40);
        done = true;
    });
    if (!kz_test::eventually([&] { return done.load(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "__KzDestroyRangeTableEntry did not return\n");
        std::fflush(stderr);
        std::_Exit(1);  // the worker cannot be joined
    }
    worker.join();
    EXPECT_TRUE(released().empty());
    EXPECT_EQ(find(t, 0), (Found{7, 0, 1}));
    __KzDestroyRangeTableEntry(t, 0, 1);
    EXPECT_EQ(released(), std::vector<KzAddress>{7});
    __KzDestroyRangeTable(t);
}

TEST_F(RangeTable, OverlappingRangeCannotFreeAnotherRange) {
    KzRangeTable *t = make(0x10000);
    __KzInsertRangeTableEntry(t, 0x1000, 0x3000, 1);
    __KzInsertRangeTableEntry(t, 0x2000, 0x4000, 2);  // outside the contract
    EXPECT_EQ(find(t, 0x2800).value, 2u);  // its block is coarser, so it is found first
    EXPECT_EQ(find(t, 0x3800).value, 2u);
    __KzDestroyRangeTableEntry(t, 0x2000, 0x4000);
    EXPECT_EQ(released(), std::vector<KzAddress>{2});
    EXPECT_EQ(find(t, 0x2800), (Found{1, 0x1000, 0x3000}));
    EXPECT_EQ(find(t, 0x1000), (Found{1, 0x1000, 0x3000}));
    // A range none of whose blocks could be registered is not kept at all.
    __KzInsertRangeTableEntry(t, 0x1000, 0x3000, 3);
    __KzDestroyRangeTableEntry(t, 0x1000, 0x3000);
    EXPECT_EQ(released(), (std::vector<KzAddress>{2, 1}));
    // One that was refused the blocks it shares with a range there gives back only its own.
    __KzInsertRangeTableEntry(t, 0x1000, 0x3000, 4);
    __KzInsertRangeTableEntry(t, 0x0800, 0x3000, 5);  // keeps only its 2 KiB block at 0x800
    EXPECT_EQ(find(t, 0x0900).value, 5u);
    __KzDestroyRangeTableEntry(t, 0x0800, 0x3000);
    EXPECT_EQ(released(), (std::vector<KzAddress>{2, 1, 5}));
    EXPECT_EQ(find(t, 0x1000), (Found{4, 0x1000, 0x3000}));
    EXPECT_EQ(find(t, 0x2FFF), (Found{4, 0x1000, 0x3000}));
    EXPECT_EQ(blocks_at(t, 11), 2);
}

TEST_F(RangeTable, RangesAtTheTopOfTheAddressSpace) {
    const KzAddress top = ~KzAddress{0};
    KzRangeTable *t = make(0xFFFFFFFF);
    __KzInsertRangeTableEntry(t, top - 0x10000 + 1, top, 1);  // ends one short of the top
    EXPECT_EQ(find(t, top - 1), (Found{1, top - 0x10000 + 1, top}));
    EXPECT_EQ(find(t, top - 0x10000), (Found{0, 0, 0}));
    // A range held in a finest list is taken only when it lies inside the span.
    EXPECT_EQ(__KzRemoveFirstRangeTableEntry(t, top - 0x20, top), 0u);
    EXPECT_EQ(__KzRemoveFirstRangeTableEntry(t, top - 0x10000, top), 1u);
    __KzInsertRangeTableEntry(t, top - 0x100, top, 2);
    KzAddress start = 0, end = 0;
    // The span would run past the top; it ends there.
    __KzDestroyRangeTableSpan(t, top - 0x200, 0x1000, &start, &end);
    EXPECT_EQ(start, top - 0x200);
    EXPECT_EQ(end, top);
    EXPECT_EQ(released(), std::vector<KzAddress>{2});
}

}  // namespace

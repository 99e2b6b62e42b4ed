// SPDX-License-Identifier: Apache-2.0
// The hash table's documented behaviour, case by case.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "hash_test_support.h"

namespace {

using kz_hash_test::leaf_for;

class HashTable : public kz_hash_test::Fixture {};

// Records of what the caller procedures saw.
std::vector<std::string> g_calls;
std::vector<KzAddress> g_released_keys;
int g_acquire_calls = 0;
KzHashTable *g_table = nullptr;

void KZ_CALL record_item(KzAddress item) { g_calls.push_back("item " + std::to_string(item)); }
void KZ_CALL record_key(KzAddress key) {
    g_calls.push_back("key " + std::to_string(key));
    g_released_keys.push_back(key);
}
int32_t KZ_CALL equal_keys(KzAddress stored, KzAddress searched) { return stored == searched; }

TEST_F(HashTable, SecondInsertOfAKeyKeepsTheFirstItem) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 1, nullptr, nullptr, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(__KzInsertHashTableEntry(t, 42, 100), 100u);
    EXPECT_EQ(__KzInsertHashTableEntry(t, 42, 200), 100u);
    EXPECT_EQ(t->count, 1);
    EXPECT_EQ(__KzLookupHashTable(t, 42), 100u);
    // 0 stands for absence, so it is never stored.
    EXPECT_EQ(__KzInsertHashTableEntry(t, 43, 0), 0u);
    EXPECT_EQ(__KzInsertHashTableEntry(t, 42, 0), 100u);
    EXPECT_EQ(t->count, 1);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, DefaultTableDoublesOnThe258thKey) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 1, nullptr, nullptr, 0, 0);
    for (KzAddress k = 1; k <= 257; ++k) __KzInsertHashTableEntry(t, k * 7919, k);
    EXPECT_EQ(t->bucketCount, 256);
    EXPECT_EQ(t->shift, 8);
    __KzInsertHashTableEntry(t, 258 * 7919, 258);
    EXPECT_EQ(t->bucketCount, 512);
    EXPECT_EQ(t->shift, 9);
    EXPECT_EQ(t->count, 258);
    for (KzAddress k = 1; k <= 258; ++k) EXPECT_EQ(__KzLookupHashTable(t, k * 7919), k);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, InitialBucketsFollowTheShiftFlags) {
    struct Case { int32_t flags; int32_t buckets; int32_t shift; };
    for (Case c : {Case{0, 256, 8}, Case{KZ_HASH_SHIFT_9, 512, 9}, Case{KZ_HASH_SHIFT_10, 1024, 10},
                   Case{KZ_HASH_SHIFT_9 | KZ_HASH_SHIFT_10, 512, 9},
                   Case{KZ_HASH_NO_LOCKING | KZ_HASH_SHIFT_10, 1024, 10}}) {
        KzHashTable *t = __KzCreateHashTable(c.flags, nullptr, 1, nullptr, nullptr, 0, 0);
        EXPECT_EQ(t->bucketCount, c.buckets) << c.flags;
        EXPECT_EQ(t->shift, c.shift) << c.flags;
        __KzDestroyHashTable(t, nullptr);
    }
}

TEST_F(HashTable, FlagsWordPacksCategoryAndExponent) {
    __KzEnableMemoryStatisticsCollection();
    int32_t category = __KzRegisterMemoryCategory("hash test");
    ASSERT_EQ(category, 1);
    KzHashTable *t = __KzCreateHashTable(static_cast<int32_t>(0xF00FFF83u), nullptr, 2, nullptr,
                                         nullptr, category, 3);
    EXPECT_EQ(t->flags, 0xF0030183u);
    EXPECT_EQ(t->level, 1);
    // Sub-tables inherit the flags word.
    __KzInsertHashTableEntry(t, 0x12345, 1);
    EXPECT_EQ(leaf_for(t, 0x12345)->flags, 0xF0030183u);
    EXPECT_EQ(leaf_for(t, 0x12345)->level, 0);
    KzMemoryCategory info;
    ASSERT_EQ(__KzGetMemoryInfoByCategory(static_cast<uint32_t>(category), &info), 1);
    EXPECT_GT(info.currentBytes, 0u);
    __KzDestroyHashTable(t, nullptr);
}

// Misuse at creation ends the process, as for every container, instead of a silent null.
TEST(HashTableDeathTest, CreationWithBadLevelsCategoryOrExponentIsFatal) {
    struct Case {
        int32_t levels, category, exponent;
        const char *text;
    } cases[] = {
        {0, 0, 0, "__KzCreateHashTable called with 0 levels; it must be 1 to 3"},
        {4, 0, 0, "__KzCreateHashTable called with 4 levels; it must be 1 to 3"},
        {1, 64, 0, "__KzCreateHashTable called with memory category 64; it must be 0 to 63"},
        {1, -1, 0, "__KzCreateHashTable called with memory category -1; it must be 0 to 63"},
        {1, 0, 16, "__KzCreateHashTable called with chunk-size exponent 16; it must be 0 to 15"},
        {1, 5, 0, "__KzMalloc called with memory category 5, which is not registered"},
    };
    for (const Case &c : cases)
        kz_hash_test::expect_fatal_creation(
            [&] { __KzCreateHashTable(0, nullptr, c.levels, nullptr, nullptr, c.category, c.exponent); },
            c.text);
}

TEST_F(HashTable, NullTableIsAnEmptyOne) {
    KzAddress out = 5;
    int32_t count = 5;
    EXPECT_EQ(__KzInsertHashTableEntry(nullptr, 1, 1), 0u);
    EXPECT_EQ(__KzLookupHashTable(nullptr, 1), 0u);
    EXPECT_EQ(__KzLookupAndAcquireHashTableDataItem(nullptr, 1, nullptr, &out), 1);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(__KzRemoveHashTableEntry(nullptr, 1), 0u);
    EXPECT_EQ(__KzScanAndEmptyHashTable(nullptr, nullptr, &count), 0);
    EXPECT_EQ(count, 0);
    __KzDestroyHashTable(nullptr, nullptr);
}

TEST_F(HashTable, ThreeLevelLookupThroughAnEmptyTopSlotFindsNothing) {
    for (int32_t flags : {0, KZ_HASH_NO_LOCKING}) {
        KzHashTable *t = __KzCreateHashTable(flags, nullptr, 3, nullptr, nullptr, 0, 0);
        EXPECT_EQ(t->level, 2);
        __KzInsertHashTableEntry(t, 0x01000000, 1);  // top slot 1 (bits 24-31)
        EXPECT_EQ(t->buckets[2].head, nullptr);
        EXPECT_EQ(__KzLookupHashTable(t, 0x02000000), 0u);
        EXPECT_EQ(__KzRemoveHashTableEntry(t, 0x02000000), 0u);
        // The middle level selects bits 8-15, so 0x01000100 needs a second leaf.
        EXPECT_EQ(__KzLookupHashTable(t, 0x01000100), 0u);
        EXPECT_EQ(__KzLookupHashTable(t, 0x01000000), 1u);
        EXPECT_NE(t->buckets[1].head, nullptr);
        // Level 2 shifts by three times the shift: bits 16-23 select nothing above level 0.
        __KzInsertHashTableEntry(t, 0x01FF0000, 2);
        EXPECT_EQ(leaf_for(t, 0x01FF0000), leaf_for(t, 0x01000000));
        __KzDestroyHashTable(t, nullptr);
    }
}

int32_t KZ_CALL acquire_seven(KzAddress item) {
    ++g_acquire_calls;
    // The item cannot leave: the table and its bucket are held shared while this runs.
    EXPECT_EQ(g_table->lock.state, 1u);
    EXPECT_EQ(item, 77u);
    return 7;
}
uint32_t g_seen_tid = 0;
int32_t KZ_CALL acquire_tid(KzAddress item, uint32_t tid) {
    ++g_acquire_calls;
    g_seen_tid = tid;
    return static_cast<int32_t>(item);
}

TEST_F(HashTable, LookupAndAcquireCallsTheProcedureOnlyForPresentKeys) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 1, nullptr, nullptr, 0, 0);
    g_table = t;
    KzAddress out = 99;
    g_acquire_calls = 0;
    EXPECT_EQ(__KzLookupAndAcquireHashTableDataItem(t, 5, acquire_seven, &out), 1);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(g_acquire_calls, 0);
    __KzInsertHashTableEntry(t, 5, 77);
    EXPECT_EQ(__KzLookupAndAcquireHashTableDataItem(t, 5, acquire_seven, &out), 7);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(g_acquire_calls, 1);
    EXPECT_EQ(t->lock.state, 0u);

    out = 99;
    EXPECT_EQ(__KzLookupAndAcquireHashTableDataItemTid(t, 6, acquire_tid, &out, 1234), 1);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(g_acquire_calls, 1);
    EXPECT_EQ(__KzLookupAndAcquireHashTableDataItemTid(t, 5, acquire_tid, &out, 1234), 77);
    EXPECT_EQ(g_seen_tid, 1234u);
    EXPECT_EQ(out, 77u);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, LookupAndAcquireOfAKeyAbsentAtAnUpperLevel) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 3, nullptr, nullptr, 0, 0);
    KzAddress out = 99;
    g_acquire_calls = 0;
    EXPECT_EQ(__KzLookupAndAcquireHashTableDataItemTid(t, 0x05000000, acquire_tid, &out, 1), 1);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(g_acquire_calls, 0);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, RemoveReleasesACallbackKeyOnce) {
    KzHashTable *t = __KzCreateHashTable(KZ_HASH_CALLBACK_KEYS, nullptr, 1, equal_keys, record_key,
                                         0, 0);
    g_released_keys.clear();
    EXPECT_EQ(__KzRemoveHashTableEntry(t, 9), 0u);
    __KzInsertHashTableEntry(t, 9, 90);
    __KzInsertHashTableEntry(t, 10, 100);
    EXPECT_EQ(__KzRemoveHashTableEntry(t, 9), 90u);
    EXPECT_EQ(g_released_keys, std::vector<KzAddress>{9});
    EXPECT_EQ(__KzRemoveHashTableEntry(t, 9), 0u);
    EXPECT_EQ(g_released_keys.size(), 1u);
    EXPECT_EQ(t->count, 1);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, KeysAreReleasedOnlyWithTheCallbackFlag) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 1, equal_keys, record_key, 0, 0);
    g_released_keys.clear();
    __KzInsertHashTableEntry(t, 9, 90);
    __KzInsertHashTableEntry(t, 10, 91);
    EXPECT_EQ(__KzRemoveHashTableEntry(t, 9), 90u);
    __KzDestroyHashTable(t, nullptr);
    EXPECT_TRUE(g_released_keys.empty());
}

struct VisitLog {
    std::vector<KzAddress> items;
};
int32_t KZ_CALL visit_all(KzAddress item, void *context) {
    static_cast<VisitLog *>(context)->items.push_back(item);
    return 1;
}
int32_t KZ_CALL keep_odd(KzAddress item) { return item % 2 == 0; }

TEST_F(HashTable, ScanWithoutRemoveVisitsEveryEntryOnce) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 2, nullptr, nullptr, 0, 0);
    for (KzAddress k = 1; k <= 600; ++k) __KzInsertHashTableEntry(t, k * 0x101, k);
    VisitLog log;
    int32_t count = 0;
    EXPECT_EQ(__KzScanHashTable(t, visit_all, &log, 0, nullptr, &count), 0);
    EXPECT_EQ(count, 600);
    std::sort(log.items.begin(), log.items.end());
    ASSERT_EQ(log.items.size(), 600u);
    for (KzAddress k = 1; k <= 600; ++k) EXPECT_EQ(log.items[k - 1], k);
    EXPECT_EQ(__KzLookupHashTable(t, 0x101), 1u);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, ScanKeepsEntriesItsReleaseProcedureRefuses) {
    for (int32_t flags : {KZ_HASH_CALLBACK_KEYS, KZ_HASH_CALLBACK_KEYS | KZ_HASH_NO_LOCKING}) {
        KzHashTable *t = __KzCreateHashTable(flags, nullptr, 1, equal_keys, record_key, 0, 0);
        for (KzAddress k = 1; k <= 10; ++k) __KzInsertHashTableEntry(t, k + 1000, k);
        g_released_keys.clear();
        VisitLog log;
        int32_t count = 0;
        EXPECT_EQ(__KzScanHashTable(t, visit_all, &log, 1, keep_odd, &count), 5);
        EXPECT_EQ(count, 10);
        EXPECT_EQ(t->count, 5);
        std::sort(g_released_keys.begin(), g_released_keys.end());
        EXPECT_EQ(g_released_keys, (std::vector<KzAddress>{1002, 1004, 1006, 1008, 1010}));
        for (KzAddress k = 1; k <= 10; ++k)
            EXPECT_EQ(__KzLookupHashTable(t, k + 1000), k % 2 ? k : 0);
        // Emptying takes the rest, still through the release procedure.
        EXPECT_EQ(__KzScanAndEmptyHashTable(t, nullptr, &count), 5);
        EXPECT_EQ(count, 5);
        EXPECT_EQ(t->count, 0);
        EXPECT_EQ(g_released_keys.size(), 10u);
        __KzDestroyHashTable(t, nullptr);
    }
}

TEST_F(HashTable, ScanAndEmptyHonoursItsReleaseProcedure) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 3, nullptr, nullptr, 0, 0);
    for (KzAddress k = 1; k <= 8; ++k) __KzInsertHashTableEntry(t, k << 24 | k, k);
    int32_t count = 0;
    EXPECT_EQ(__KzScanAndEmptyHashTable(t, keep_odd, &count), 4);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(__KzScanAndEmptyHashTable(t, nullptr, &count), 4);
    EXPECT_EQ(count, 4);
    for (KzAddress k = 1; k <= 8; ++k) EXPECT_EQ(__KzLookupHashTable(t, k << 24 | k), 0u);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, ScanRefusesATableItsCallerHoldsExclusively) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 1, nullptr, nullptr, 0, 0);
    for (KzAddress k = 1; k <= 3; ++k) __KzInsertHashTableEntry(t, k, k);
    __KzAcquireExclusiveLock(&t->lock);
    VisitLog log;
    int32_t count = 0;
    EXPECT_EQ(__KzScanHashTable(t, visit_all, &log, 1, nullptr, &count), 0);
    EXPECT_EQ(__KzScanAndEmptyHashTable(t, nullptr, &count), 0);
    EXPECT_TRUE(log.items.empty());
    EXPECT_EQ(count, 3);
    // The holder can still read its table.
    EXPECT_EQ(__KzLookupHashTable(t, 2), 2u);
    __KzReleaseExclusiveLock(&t->lock);
    EXPECT_EQ(__KzScanAndEmptyHashTable(t, nullptr, &count), 3);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, ScanPassesOverATableAnotherThreadReads) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 1, nullptr, nullptr, 0, 0);
    __KzInsertHashTableEntry(t, 1, 1);
    __KzInsertHashTableEntry(t, 2, 2);
    std::atomic<int> stage{0};
    std::thread reader([&] {
        __KzAcquireSharedLock(&t->lock);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        __KzReleaseSharedLock(&t->lock);
    });
    while (stage.load() != 1) std::this_thread::yield();
    VisitLog log;
    int32_t count = 0;
    EXPECT_EQ(__KzScanHashTable(t, visit_all, &log, 1, nullptr, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(log.items.empty());
    stage = 2;
    reader.join();
    EXPECT_EQ(__KzScanHashTable(t, visit_all, &log, 1, nullptr, &count), 2);
    __KzDestroyHashTable(t, nullptr);
}

TEST_F(HashTable, DestroyHandsOverItemThenKeyForEachEntry) {
    KzHashTable *t = __KzCreateHashTable(KZ_HASH_CALLBACK_KEYS, nullptr, 2, equal_keys, record_key,
                                         0, 0);
    __KzInsertHashTableEntry(t, 1, 11);
    __KzInsertHashTableEntry(t, 0x10000, 12);
    g_calls.clear();
    __KzDestroyHashTable(t, record_item);
    ASSERT_EQ(g_calls.size(), 4u);
    // Level 1 selects by bits 8-15: key 1 is in slot 0, key 0x10000 in slot 0 as well, and the
    // leaf orders them by its own buckets (key 0x10000 in bucket 0, key 1 in bucket 1).
    EXPECT_EQ(g_calls, (std::vector<std::string>{"item 12", "key 65536", "item 11", "key 1"}));
}

// A level procedure is given the table, so it can read the shift as the table grows.
std::vector<int32_t> g_shifts_seen;
KzAddress KZ_CALL everything_in_bucket_zero(KzHashTable *t, KzAddress) {
    g_shifts_seen.push_back(t->shift);
    return 0;
}

TEST_F(HashTable, CallerLevelProceduresSelectTheBuckets) {
    KzHashLevelProc procs[1] = {everything_in_bucket_zero};
    KzHashTable *t = __KzCreateHashTable(0, procs, 1, nullptr, nullptr, 0, 0);
    for (KzAddress k = 1; k <= 300; ++k) __KzInsertHashTableEntry(t, k, k);
    EXPECT_EQ(t->bucketCount, 512);
    EXPECT_EQ(g_shifts_seen.back(), 9);
    for (KzAddress k = 1; k <= 300; ++k) EXPECT_EQ(__KzLookupHashTable(t, k), k);
    int32_t in_zero = 0;
    for (auto *e = t->buckets[0].head; e; e = *static_cast<void **>(e)) ++in_zero;
    EXPECT_EQ(in_zero, 300);
    __KzDestroyHashTable(t, nullptr);
}

// Lookups may guess the bucket early to fetch it, but a caller's procedure is called once per
// lookup, under the table lock, whether the table locks or not.
TEST_F(HashTable, LookupCallsACallerLevelProcedureOnce) {
    KzHashLevelProc procs[1] = {everything_in_bucket_zero};
    for (int32_t flags : {0, KZ_HASH_NO_LOCKING}) {
        KzHashTable *t = __KzCreateHashTable(flags, procs, 1, nullptr, nullptr, 0, 0);
        __KzInsertHashTableEntry(t, 5, 50);
        for (KzAddress key : {KzAddress{5}, KzAddress{6}}) {
            g_shifts_seen.clear();
            EXPECT_EQ(__KzLookupHashTable(t, key), key == 5 ? 50u : 0u) << flags;
            EXPECT_EQ(g_shifts_seen.size(), 1u) << flags << " key " << key;
        }
        __KzDestroyHashTable(t, nullptr);
    }
}

}  // namespace

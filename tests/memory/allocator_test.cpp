// SPDX-License-Identifier: Apache-2.0
// The sub-allocator through the exported interface: size classes, chunks, large blocks, the
// kept free chunk, categories, statistics, refusals and the fatal out-of-memory path.
#include <cstring>
#include <string>

#include "memory_fixture.h"

namespace {

using kz_test::TestHost;

class Allocator : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        kz_test::start_allocator();
    }
    TestHost &host = TestHost::get();
};

TEST_F(Allocator, InitialisationTakesTheBucketTableInOneRequestOnce) {
    ASSERT_EQ(host.request_count(), 1u);
    EXPECT_EQ(host.requests()[0].size, kz_test::kBucketTableRequest);
    __KzInitializeSubAllocator(TestHost::allocate, TestHost::release);
    EXPECT_EQ(host.request_count(), 1u);
}

TEST_F(Allocator, ZeroBytesGiveAUsableClassOneBlock) {
    auto *a = static_cast<char *>(__KzMalloc(0, 0, 0));
    auto *b = static_cast<char *>(__KzMalloc(0, 0, 0));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0xA5, 8);
    std::memset(b, 0x5A, 8);
    EXPECT_EQ(b - a, 16);  // class 1: consecutive 16-byte blocks in ascending order
    EXPECT_EQ(host.count(kz_test::kChunkRequest0), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    __KzFree(a);
    __KzFree(b);
}

// Two fresh allocations of one size come from adjacent blocks of one new chunk: their distance
// is the class's block size, k x 16 with k the smallest for which k x 16 >= n + 8.
TEST_F(Allocator, SizeClassBoundaries) {
    struct Case {
        uint32_t n, block;
    } cases[] = {{1, 16},    {8, 16},     {9, 32},       {24, 32},      {25, 48},
                 {1000, 1008}, {4088, 4096}, {4089, 4112}, {32712, 32720}, {32728, 32736}};
    int category = 0;
    for (const Case &c : cases) {
        category = __KzRegisterMemoryCategory("sizes");  // fresh buckets for every case
        ASSERT_GT(category, 0);
        size_t chunks = host.count(kz_test::kChunkRequest0);
        auto *a = static_cast<char *>(__KzMalloc(category, c.n, 0));
        auto *b = static_cast<char *>(__KzMalloc(category, c.n, 0));
        EXPECT_EQ(size_t(b - a), c.block) << "n = " << c.n;
        EXPECT_EQ(host.count(kz_test::kChunkRequest0), chunks + 1) << "n = " << c.n;
        std::memset(a, 1, c.n);
        std::memset(b, 2, c.n);
        EXPECT_EQ(kz_test::header_word(a) & 1, 0u);  // in use: the (even) chunk address
        __KzFree(a);
        __KzFree(b);
    }
}

TEST_F(Allocator, FirstLargeRequestGoesStraightToTheHost) {
    size_t before = host.request_count();
    auto *p = static_cast<char *>(__KzMalloc(0, 32729, 0));
    ASSERT_EQ(host.request_count(), before + 1);
    TestHost::Request r = host.requests().back();
    EXPECT_EQ(r.size, 32737u);
    EXPECT_EQ(p, static_cast<char *>(r.result) + 8);
    EXPECT_EQ(kz_test::header_word(p), 0xBEEFu);
    std::memset(p, 7, 32729);
    __KzFree(p);
    ASSERT_EQ(host.release_count(), 1u);
    EXPECT_EQ(host.releases()[0], r.result);
}

TEST_F(Allocator, LargestClassHoldsTwoBlocksPerChunk) {
    ASSERT_EQ(kz_test::blocks_per_chunk(2046), 2u);
    void *a = __KzMalloc(0, 32728, 0);
    void *b = __KzMalloc(0, 32728, 0);
    EXPECT_EQ(host.count(kz_test::kChunkRequest0), 1u);
    void *c = __KzMalloc(0, 32728, 0);
    EXPECT_EQ(host.count(kz_test::kChunkRequest0), 2u);
    // Chunk A (a, b) is full; B holds c. Freeing a lists A again; freeing b leaves A entirely
    // free beside B, so A goes back to the host. B, the bucket's only chunk, is kept.
    void *chunk_a = reinterpret_cast<void *>(kz_test::header_word(a));
    __KzFree(a);
    EXPECT_EQ(host.release_count(), 0u);
    __KzFree(b);
    ASSERT_EQ(host.release_count(), 1u);
    EXPECT_EQ(host.releases()[0], chunk_a);
    __KzFree(c);
    EXPECT_EQ(host.release_count(), 1u);
    void *d = __KzMalloc(0, 32728, 0);  // from the kept chunk: no host call
    EXPECT_EQ(host.count(kz_test::kChunkRequest0), 2u);
    EXPECT_EQ(d, c);  // the most recently freed block is reused first
    __KzFree(d);
}

TEST_F(Allocator, ExponentSetsTheChunkSize) {
    for (uint32_t e : {1u, 4u, 8u}) {
        int category = __KzRegisterMemoryCategory("exponent");
        void *p = __KzMalloc(category, 100, e);
        EXPECT_EQ(host.requests().back().size, (1u << (16 + e)) - 16u);
        __KzFree(p);
    }
}

TEST_F(Allocator, DoubleFreeLeavesTheFreeListIntact) {
    void *a = __KzMalloc(0, 40, 0);
    void *b = __KzMalloc(0, 40, 0);
    __KzFree(a);
    __KzFree(a);
    void *c = __KzMalloc(0, 40, 0);
    void *d = __KzMalloc(0, 40, 0);
    EXPECT_EQ(c, a);
    EXPECT_NE(d, a);
    EXPECT_NE(d, b);
    __KzFree(nullptr);
    __KzFree(b);
    __KzFree(c);
    __KzFree(d);
}

TEST_F(Allocator, StrdupCopiesIntoTheDefaultCategory) {
    EXPECT_EQ(__KzStrdup(nullptr), nullptr);
    char *empty = __KzStrdup("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    const std::string text(300, 'x');
    char *copy = __KzStrdup(text.c_str());
    EXPECT_EQ(text, copy);
    EXPECT_NE(copy, text.c_str());
    __KzFree(copy);
    __KzFree(empty);
}

TEST_F(Allocator, CategoriesAreNumberedUntilTheTableIsFull) {
    EXPECT_EQ(__KzGetNumMemoryCategories(), 1u);
    EXPECT_EQ(__KzRegisterMemoryCategory(nullptr), -1);
    EXPECT_EQ(__KzGetNumMemoryCategories(), 1u);
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    EXPECT_EQ(__KzRegisterMemoryCategory(forty.c_str()), 1);
    for (int id = 2; id < 64; ++id) EXPECT_EQ(__KzRegisterMemoryCategory("same"), id);
    EXPECT_EQ(__KzRegisterMemoryCategory("one too many"), -1);
    EXPECT_EQ(__KzGetNumMemoryCategories(), 64u);

    KzMemoryCategory info;
    ASSERT_EQ(__KzGetMemoryInfoByCategory(1, &info), 1);
    EXPECT_EQ(std::string(info.name), forty.substr(0, 31));
    ASSERT_EQ(__KzGetMemoryInfoByCategory(0, &info), 1);
    EXPECT_STREQ(info.name, "KZ_MISC");
    ASSERT_EQ(__KzGetMemoryInfoByCategory(63, &info), 1);
    EXPECT_STREQ(info.name, "same");
    EXPECT_EQ(__KzGetMemoryInfoByCategory(64, &info), 0);
    EXPECT_EQ(__KzGetMemoryInfoByCategory(0, nullptr), 0);
    void *p = __KzMalloc(63, 10, 0);  // the last category works
    __KzFree(p);
}

TEST_F(Allocator, InfoRefusesIndicesNotYetRegistered) {
    KzMemoryCategory info;
    EXPECT_EQ(__KzGetMemoryInfoByCategory(1, &info), 0);
    EXPECT_EQ(__KzRegisterMemoryCategory("first"), 1);
    EXPECT_EQ(__KzGetMemoryInfoByCategory(1, &info), 1);
    EXPECT_EQ(__KzGetMemoryInfoByCategory(2, &info), 0);
    EXPECT_EQ(__KzGetMemoryInfoByCategory(0xFFFFFFFFu, &info), 0);
}

TEST_F(Allocator, StatisticsCountWholeChunksOnly) {
    __KzEnableMemoryStatisticsCollection();
    __KzEnableMemoryStatisticsCollection();  // harmless
    int cat = __KzRegisterMemoryCategory("stats");
    KzMemoryCategory info;
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), 0u);

    void *large = __KzMalloc(cat, 100000, 0);  // large blocks change nothing
    ASSERT_EQ(__KzGetMemoryInfoByCategory(cat, &info), 1);
    EXPECT_EQ(info.currentBytes, 0u);
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), 0u);
    __KzFree(large);

    void *a = __KzMalloc(cat, 32728, 0);
    void *b = __KzMalloc(cat, 32728, 0);
    void *c = __KzMalloc(cat, 32728, 0);       // second chunk
    void *d = __KzMalloc(cat, 16, 2);          // a chunk of 2^18 bytes
    __KzGetMemoryInfoByCategory(cat, &info);
    EXPECT_EQ(info.currentBytes, 2u * 65536u + 262144u);
    EXPECT_EQ(info.bytesAtPeak, info.currentBytes);
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), info.currentBytes);

    __KzFree(a);
    __KzFree(b);  // the first chunk goes back to the host: credited
    __KzGetMemoryInfoByCategory(cat, &info);
    EXPECT_EQ(info.currentBytes, 65536u + 262144u);
    EXPECT_EQ(info.bytesAtPeak, 2u * 65536u + 262144u);
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), 2u * 65536u + 262144u);
    __KzFree(c);  // kept
    __KzFree(d);  // kept
    __KzGetMemoryInfoByCategory(cat, &info);
    EXPECT_EQ(info.currentBytes, 65536u + 262144u);
    EXPECT_EQ(__KzGetTotalTimesMemoryCollected(), 0u);
}

// --- refusals and the fatal paths -------------------------------------------------------------

TEST(AllocatorMisuse, CallsBeforeInitialisationAreRefused) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    kz_test::start_library();
    EXPECT_EXIT(__KzMalloc(0, 16, 0), kz_test::fatal_exit(), "");
}

TEST_F(Allocator, BadCategoriesAndExponentsAreRefused) {
    int registered = __KzRegisterMemoryCategory("known");
    void *fine = __KzMalloc(registered, 16, 15 - 15);
    __KzFree(fine);
    struct Case {
        int32_t category;
        uint32_t exponent;
        uint32_t n;
    } cases[] = {{registered + 1, 0, 16}, {64, 0, 16},  {-1, 0, 16},   {1000, 0, 16},
                 {0, 16, 16},             {0, 255, 16}, {0, 0xFFFFFFFFu, 16}, {70, 0, 100000}};
    for (const Case &c : cases)
        EXPECT_EXIT(__KzMalloc(c.category, c.n, c.exponent), kz_test::fatal_exit(), "")
            << "category " << c.category << " exponent " << c.exponent;
}

TEST_F(Allocator, HostExhaustionIsFatal) {
    host.fail_from(host.request_count());
    EXPECT_EXIT(__KzMalloc(0, 16, 0), kz_test::fatal_exit(), "");
    EXPECT_EXIT(__KzMalloc(0, 100000, 0), kz_test::fatal_exit(), "");
}

// Sizes for which n + 8 or n + 23 wraps around must never yield a small block.
TEST_F(Allocator, WrappingSizesAreOutOfMemory) {
    host.fail_when([](size_t, uint32_t size) { return size > (1u << 30); });
    for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFF8u, 0xFFFFFFF0u, 0xFFFFFFE9u, 0x80000000u})
        EXPECT_EXIT(__KzMalloc(0, n, 0), kz_test::fatal_exit(), "") << n;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The sub-allocator's insides: chunk layout and free lists, bucket lists, the locks held around
// the host calls, the reserve fallback and the messages it logs.
#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <vector>
#include <thread>

#include "memory_fixture.h"
#include "message_tap.h"
#include "os/os.h"

namespace {

using kz_test::TestHost;
using namespace kz::memory;

Chunk *chunk_of(void *memory) { return reinterpret_cast<Chunk *>(kz_test::header_word(memory)); }

class AllocatorInternal : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        kz_test::start_allocator();
        kz_test::start_recording_messages();
    }
    TestHost &host = TestHost::get();
};

TEST_F(AllocatorInternal, ChunkHeaderAndFreeListLayout) {
    struct Case {
        uint32_t n, k, e;
    } cases[] = {{0, 1, 0}, {8, 1, 0}, {24, 2, 0}, {100, 7, 0}, {1000, 63, 1}, {32728, 2046, 0},
                 {32728, 2046, 3}};
    for (const Case &c : cases) {
        int category = __KzRegisterMemoryCategory("layout");
        void *p = __KzMalloc(category, c.n, c.e);
        Chunk *chunk = chunk_of(p);
        const uint32_t count = kz_test::blocks_per_chunk(c.k, c.e);
        EXPECT_EQ(host.requests().back().result, chunk);
        EXPECT_EQ(chunk->marker, 0xBEEF);
        EXPECT_EQ(chunk->category, category);
        EXPECT_EQ(chunk->exponent, c.e);
        EXPECT_EQ(chunk->sizeClass, c.k);
        EXPECT_EQ(chunk->blockCount, count);
        EXPECT_EQ(chunk->freeCount, count - 1);
        // Block i starts header units x 16 + i x k x 16 bytes in; the first went to p.
        char *first = reinterpret_cast<char *>(chunk) + kHeaderUnits * 16;
        EXPECT_EQ(static_cast<char *>(p), first + 8);
        // The rest of the free list runs in ascending order, bit 0 set, ending in 1.
        uintptr_t *block = chunk->firstFree;
        for (uint32_t i = 1; i < count; ++i) {
            ASSERT_EQ(reinterpret_cast<char *>(block), first + size_t(i) * c.k * 16) << i;
            uintptr_t word = *block;
            ASSERT_EQ(word & 1, 1u);
            block = reinterpret_cast<uintptr_t *>(word & ~uintptr_t{1});
            if (i == count - 1) {
                EXPECT_EQ(word, 1u);
            }
        }
        // The last block ends inside the host's allocation.
        EXPECT_LE(kHeaderUnits * 16 + size_t(count) * c.k * 16, (size_t{1} << (16 + c.e)) - 16);
        __KzFree(p);
    }
}

TEST_F(AllocatorInternal, BlockCountsOfTheTarget) {
    if (sizeof(void *) == 4) {
        EXPECT_EQ(kHeaderUnits, 2u);
        EXPECT_EQ(blocks_per_chunk(1, 0), 4093u);
        EXPECT_EQ(blocks_per_chunk(2046, 0), 2u);
        EXPECT_EQ(blocks_per_chunk(3, 0), 1364u);
    } else {
        EXPECT_EQ(kHeaderUnits, 3u);
        EXPECT_EQ(blocks_per_chunk(1, 0), 4092u);
    }
    // Every block of a class-1 chunk is handed out before a second chunk is asked for.
    int category = __KzRegisterMemoryCategory("count");
    const uint32_t count = blocks_per_chunk(1, 0);
    std::vector<void *> blocks;
    for (uint32_t i = 0; i < count; ++i) blocks.push_back(__KzMalloc(category, 8, 0));
    EXPECT_EQ(host.count(kz_test::kChunkRequest0), 1u);
    EXPECT_EQ(bucket(category, 1).head, nullptr);  // full: in no list
    blocks.push_back(__KzMalloc(category, 8, 0));
    EXPECT_EQ(host.count(kz_test::kChunkRequest0), 2u);
    for (void *p : blocks) __KzFree(p);
}

TEST_F(AllocatorInternal, FullChunksLeaveTheListAndComeBackAtItsHead) {
    int category = __KzRegisterMemoryCategory("lists");
    Bucket &b = bucket(category, 2046);
    void *a1 = __KzMalloc(category, 32728, 0);
    Chunk *a = chunk_of(a1);
    EXPECT_EQ(b.head, a);
    void *a2 = __KzMalloc(category, 32728, 0);
    EXPECT_EQ(b.head, nullptr);
    void *b1 = __KzMalloc(category, 32728, 0);
    Chunk *second = chunk_of(b1);
    EXPECT_EQ(b.head, second);
    EXPECT_EQ(second->previous, nullptr);
    __KzFree(a2);  // a was full: listed again, at the head
    EXPECT_EQ(b.head, a);
    EXPECT_EQ(a->next, second);
    EXPECT_EQ(second->previous, a);
    EXPECT_EQ(a->firstFree, reinterpret_cast<uintptr_t *>(static_cast<char *>(a2) - 8));
    __KzFree(a1);  // entirely free with a second chunk listed: back to the host
    EXPECT_EQ(b.head, second);
    EXPECT_EQ(second->previous, nullptr);
    ASSERT_EQ(host.release_count(), 1u);
    EXPECT_EQ(host.releases()[0], a);
    __KzFree(b1);  // the only chunk: kept, entirely free
    drain_parked_blocks();  // as for anyone who looks: a parked free counts as done
    EXPECT_EQ(b.head, second);
    EXPECT_EQ(second->freeCount, second->blockCount);
    EXPECT_EQ(host.release_count(), 1u);
}

TEST_F(AllocatorInternal, DoubleFreeIsLoggedOnceAndChangesNothing) {
    void *a = __KzMalloc(0, 40, 0);
    void *b = __KzMalloc(0, 40, 0);
    Chunk *chunk = chunk_of(a);
    __KzFree(a);
    drain_parked_blocks();  // as for anyone who looks: a parked free counts as done
    const uint32_t free_count = chunk->freeCount;
    uintptr_t *first_free = chunk->firstFree;
    __KzFree(a);
    EXPECT_EQ(chunk->freeCount, free_count);
    EXPECT_EQ(chunk->firstFree, first_free);
    const char *text = "Tried to free a memory chunk that has already been freed";
    auto messages = kz_test::logged();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, text);
    EXPECT_EQ(messages[0].severity, KZ_LOG_INFO);
    EXPECT_EQ(messages[0].id, KZ_LOG_MSG_COMMENT);
    EXPECT_EQ(__KzMalloc(0, 40, 0), a);
    void *d = __KzMalloc(0, 40, 0);
    EXPECT_NE(d, a);
    EXPECT_NE(d, b);
}

// A block that a thread's last free left in its cache (where the system gives the allocator one)
// goes back to its chunk when the thread ends: counted free, first in the chunk's free list.
TEST_F(AllocatorInternal, AThreadsLastFreedBlockGoesBackToItsChunkWhenTheThreadEnds) {
    const int c = __KzRegisterMemoryCategory("thread end");
    void *kept = nullptr, *freed = nullptr;
    uint32_t free_in_thread = 0;
    std::thread([&] {
        kept = __KzMalloc(c, 64, 0);
        freed = __KzMalloc(c, 64, 0);
        __KzFree(freed);
        free_in_thread = chunk_of(kept)->freeCount;
    }).join();
    Chunk *chunk = chunk_of(kept);
    const bool cached = kz::os::allocator_thread_words() != nullptr;
    EXPECT_EQ(free_in_thread, chunk->blockCount - (cached ? 2 : 1));
    EXPECT_EQ(chunk->freeCount, chunk->blockCount - 1);
    EXPECT_EQ(chunk->firstFree, reinterpret_cast<uintptr_t *>(static_cast<char *>(freed) - 8));
    EXPECT_EQ(kz_test::header_word(freed) & 1, 1u);
    std::thread([kept] { __KzFree(kept); }).join();  // whichever way this thread keeps it
    EXPECT_EQ(chunk->freeCount, chunk->blockCount);  // its bucket's only chunk: kept
    EXPECT_EQ(kz_test::logged_count("Tried to free a memory chunk that has already been freed"), 0u);
}

// Two threads freeing one block at the same moment (parking it, where the system gives them
// words for that): one frees it, the other is told it was already freed, and the chunk's free
// list holds the block once.
TEST_F(AllocatorInternal, ABlockFreedByTwoThreadsAtOnceIsFreedOnce) {
    const int c = __KzRegisterMemoryCategory("twice at once");
    void *keep = __KzMalloc(c, 64, 0);  // the chunk never empties
    constexpr size_t kRounds = 200;
    for (size_t round = 0; round < kRounds; ++round) {
        void *p = __KzMalloc(c, 64, 0);
        kz_test::run_threads(2, [p](int) { __KzFree(p); });
    }
    EXPECT_EQ(kz_test::logged_count("Tried to free a memory chunk that has already been freed"),
              kRounds);
    Chunk *chunk = chunk_of(keep);
    std::set<uintptr_t *> listed;
    for (uintptr_t *block = chunk->firstFree; block;
         block = reinterpret_cast<uintptr_t *>(*block & ~uintptr_t{1})) {
        ASSERT_TRUE(listed.insert(block).second) << "a block listed twice";
        ASSERT_LE(listed.size(), chunk->blockCount);
    }
    EXPECT_EQ(listed.size(), chunk->freeCount);
    EXPECT_EQ(chunk->freeCount, chunk->blockCount - 1);
    __KzFree(keep);
}

// Runs body on a thread of its own, which has ended when this returns.
void on_other_thread(const std::function<void()> &body) { std::thread(body).join(); }

// Blocks that another thread frees reach their chunk as its frees one by one leave it: the last
// freed first in its free list, a full chunk listed again, an emptied one kept while it is its
// list's only chunk and given back otherwise; a double free among them is caught.
TEST_F(AllocatorInternal, FreesFromAnotherThreadLeaveTheChunksAsSingleFreesWould) {
    const int c = __KzRegisterMemoryCategory("other thread");
    const uint32_t n = 1016;  // class 64: few blocks per chunk
    const uint32_t per_chunk = kz_test::blocks_per_chunk(64);
    std::vector<void *> a, b;
    for (uint32_t i = 0; i < per_chunk; ++i) a.push_back(__KzMalloc(c, n, 0));
    for (uint32_t i = 0; i < per_chunk; ++i) b.push_back(__KzMalloc(c, n, 0));
    Chunk *first = chunk_of(a[0]), *second = chunk_of(b[0]);
    ASSERT_NE(first, second);
    Bucket &list = bucket(c, 64);
    EXPECT_EQ(list.head, nullptr);  // both full
    const size_t released = host.release_count();

    on_other_thread([&] { __KzFree(a[3]); __KzFree(a[1]); });
    EXPECT_EQ(list.head, first);  // listed again
    EXPECT_EQ(first->freeCount, 2u);
    EXPECT_EQ(first->firstFree, reinterpret_cast<uintptr_t *>(static_cast<char *>(a[1]) - 8));
    __KzMalloc(c, n, 0);  // the last freed block is the first one handed out again
    EXPECT_EQ(kz_test::header_word(a[1]), reinterpret_cast<uintptr_t>(first));

    on_other_thread([&] {
        for (void *p : a) __KzFree(p);  // a[3] again: a double free
        for (void *p : b) __KzFree(p);
    });
    EXPECT_EQ(kz_test::logged_count("Tried to free a memory chunk that has already been freed"), 1u);
    EXPECT_EQ(list.head, first);  // the only chunk: kept, entirely free
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->freeCount, first->blockCount);
    ASSERT_EQ(host.release_count(), released + 1);  // the second emptied: back to the host
    EXPECT_EQ(host.releases().back(), second);
}

// A collector that the host runs inside its allocation may free blocks of the very bucket that
// asked for the chunk, from this thread or another: the bucket lock is not held then, the
// allocation lock is.
TEST_F(AllocatorInternal, HostCallRunsWithoutTheBucketLock) {
    int category = __KzRegisterMemoryCategory("collector");
    Bucket &b = bucket(category, 2046);
    void *a1 = __KzMalloc(category, 32728, 0);
    void *a2 = __KzMalloc(category, 32728, 0);  // chunk full: the next one needs the host
    std::atomic<int> calls{0};
    bool bucket_lock_free = false, allocation_lock_mine = false, flag_reset = false;
    g_collection_reported_flag.store(1);
    host.on_request([&](uint32_t size) {
        if (size != kz_test::kChunkRequest0 || calls++ != 0) return;
        bucket_lock_free = !__KzIsSpinLockInAcquiredState(&b.lock);
        allocation_lock_mine = __KzIsSpinLockAcquiredByCallingThread(&g_allocation_lock) != 0;
        flag_reset = g_collection_reported_flag.load() == 0;
        std::thread other([&] { __KzFree(a1); });  // would wait forever on a held bucket lock
        other.join();
        __KzFree(a2);  // same thread: frees the chunk's last block
    });
    void *c = __KzMalloc(category, 32728, 0);
    host.on_request(nullptr);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(bucket_lock_free);
    EXPECT_TRUE(allocation_lock_mine);
    EXPECT_TRUE(flag_reset);
    EXPECT_FALSE(__KzIsSpinLockInAcquiredState(&g_allocation_lock));
    EXPECT_FALSE(__KzIsSpinLockInAcquiredState(&b.lock));
    // The old chunk, entirely free and alone in the list during the host call, was kept; the new
    // one is listed in front of it.
    EXPECT_EQ(b.head, chunk_of(c));
    ASSERT_NE(b.head->next, nullptr);
    EXPECT_EQ(b.head->next->freeCount, 2u);
    EXPECT_EQ(host.release_count(), 0u);
    __KzFree(c);  // now two entirely free chunks would be listed: this one goes
    EXPECT_EQ(host.release_count(), 1u);
}

// Large blocks take the allocation lock for their host call too.
TEST_F(AllocatorInternal, LargeBlocksAreAllocatedUnderTheAllocationLock) {
    bool locked = false;
    host.on_request([&](uint32_t) {
        locked = __KzIsSpinLockAcquiredByCallingThread(&g_allocation_lock) != 0;
    });
    void *p = __KzMalloc(0, 50000, 0);
    host.on_request(nullptr);
    EXPECT_TRUE(locked);
    EXPECT_EQ(host.requests().back().size, 50008u);
    __KzFree(p);
}

// Fake reserve blocks for the fallback: small host blocks linked through their first word, as
// the collector initialisation links its 32 MiB ones.
std::vector<void *> push_reserves(int n) {
    std::vector<void *> blocks;
    for (int i = 0; i < n; ++i) {
        void *block = std::malloc(64);
        *static_cast<void **>(block) = g_reserve_list;
        g_reserve_list = block;
        blocks.insert(blocks.begin(), block);
    }
    return blocks;  // front of the list first
}

TEST_F(AllocatorInternal, HostFailureGivesBackReservesOneAtATime) {
    kz_test::create_log_up_front();
    std::vector<void *> reserves = push_reserves(3);
    const size_t first = host.request_count();
    host.fail_when([first](size_t i, uint32_t) { return i >= first && i < first + 2; });
    std::vector<uint32_t> release_flag_seen;
    host.on_request([&](uint32_t) { release_flag_seen.push_back(g_reserve_release_flag.load()); });
    void *p = __KzMalloc(0, 64, 0);
    host.on_request(nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(release_flag_seen, (std::vector<uint32_t>{0, 1, 1}));
    EXPECT_EQ(g_reserve_release_flag.load(), 0u);
    EXPECT_EQ(host.releases(), (std::vector<void *>{reserves[0], reserves[1]}));
    EXPECT_EQ(g_reserve_list, reserves[2]);
    auto messages = kz_test::logged();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto &m : messages) {
        EXPECT_EQ(m.text, "FREEING_RESERVES 33554416");
        EXPECT_EQ(m.severity, KZ_LOG_WARNING);
        EXPECT_EQ(m.id, kz::core::builtin_id(kz::core::Builtin::kFreeingReserves));
    }
    __KzFree(p);
}

TEST_F(AllocatorInternal, OutOfMemoryAfterTheLastReserve) {
    __KzEnableMemoryStatisticsCollection();
    int category = __KzRegisterMemoryCategory("tool");
    void *held = __KzMalloc(category, 10, 0);
    push_reserves(2);
    host.fail_from(host.request_count());
    char lines[400];
    std::snprintf(lines, sizeof lines,
                  "transcript: FREEING_RESERVES 33554416 \\| FREEING_RESERVES 33554416 \\| "
                  "Allocation status for %-25s:%15d \\| OUT_OF_MEMORY \\| $",
                  "tool", 65536);
    EXPECT_EXIT(
        {
            kz_test::echo_messages();
            __KzMalloc(0, 10, 0);
        },
        kz_test::fatal_exit(), lines);
    __KzFree(held);
}

TEST_F(AllocatorInternal, WrappingSizesNeverReachTheHost) {
    for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFF8u}) {
        EXPECT_EXIT(
            {
                kz_test::echo_messages();
                size_t before = host.request_count();
                __KzMalloc(0, n, 0);
                std::fprintf(stderr, "returned after %zu host calls", host.request_count() - before);
            },
            kz_test::fatal_exit(), "transcript: OUT_OF_MEMORY \\| $");
    }
}

TEST_F(AllocatorInternal, RefusalsNameTheFault) {
    struct Case {
        int32_t category;
        uint32_t exponent;
        const char *text;
    } cases[] = {
        {5, 0, "__KzMalloc called with memory category 5, which is not registered"},
        {64, 0, "__KzMalloc called with memory category 64, which is not registered"},
        {-2, 0, "__KzMalloc called with memory category -2, which is not registered"},
        {0, 16, "__KzMalloc called with chunk-size exponent 16; it must be 0 to 15"},
    };
    for (const Case &c : cases)
        EXPECT_EXIT(
            {
                kz_test::echo_messages();
                __KzMalloc(c.category, 16, c.exponent);
            },
            kz_test::fatal_exit(), std::string("transcript: ") + c.text + " \\| $");
}

TEST(AllocatorInternalStart, NullHostProceduresAreAToolDefect) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    kz_test::start_library();
    EXPECT_EXIT(
        {
            kz_test::echo_messages();
            __KzInitializeSubAllocator(TestHost::allocate, nullptr);
        },
        kz_test::fatal_exit(), "transcript: __KzInitializeSubAllocator needs both a host allocation and a host release "
        "procedure \\| $");
}

TEST(AllocatorInternalStart, NoBucketTableIsOutOfMemory) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    kz_test::start_library();
    TestHost::get().fail_from(0);
    EXPECT_EXIT(
        {
            kz_test::echo_messages();
            __KzInitializeSubAllocator(TestHost::allocate, TestHost::release);
        },
        kz_test::fatal_exit(), "transcript: OUT_OF_MEMORY \\| $");
}

TEST(AllocatorInternalStart, CategoriesRegisteredBeforeInitialisationAreAccepted) {
    kz_test::start_library();
    EXPECT_EQ(g_accepted_categories.load(), 0u);
    EXPECT_EQ(__KzRegisterMemoryCategory("early"), 1);
    EXPECT_EQ(g_accepted_categories.load(), 0u);  // nothing is served before initialisation
    __KzInitializeSubAllocator(TestHost::allocate, TestHost::release);
    EXPECT_EQ(g_accepted_categories.load(), 2u);
    EXPECT_EQ(__KzRegisterMemoryCategory("late"), 2);
    EXPECT_EQ(g_accepted_categories.load(), 3u);
    __KzFree(__KzMalloc(1, 8, 0));
    __KzFree(__KzMalloc(2, 8, 0));
}

}  // namespace

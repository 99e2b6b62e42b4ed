// SPDX-License-Identifier: Apache-2.0
// What a caller can observe of the allocator with several threads: a block freed by a thread
// that then stays idle counts as freed for every figure, collection, allocation check and fork;
// threads sharing one category cost no more chunks than one list per (category, class) holds;
// and the invariant checker catches a broken bucket.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "memory_fixture.h"
#include "message_tap.h"

namespace {

using kz_test::TestHost;
using namespace kz::memory;

constexpr uint32_t kChunk = 65536;

KzMemoryCategory info(int category) {
    KzMemoryCategory record{};
    EXPECT_EQ(__KzGetMemoryInfoByCategory(uint32_t(category), &record), 1);
    return record;
}

// A thread that frees the blocks it is given and then waits, idle, until it is let go: whatever
// it parked stays parked unless someone else hands it back.
class IdleThread {
public:
    explicit IdleThread(std::vector<void *> blocks)
        : thread_([this, blocks] {
              for (void *p : blocks) __KzFree(p);
              std::unique_lock<std::mutex> hold(mutex_);
              freed_ = true;
              changed_.notify_all();
              changed_.wait(hold, [this] { return go_; });
          }) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return freed_; });
    }
    ~IdleThread() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            go_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool freed_ = false, go_ = false;
    std::thread thread_;
};

// The state every test below starts from: a full chunk of 64-byte blocks and a second chunk of
// the same category and class in use (so that the first, once entirely free, goes back to the
// host); an idle thread has freed two blocks of the first chunk, the second of which a thread
// with words of its own keeps parked. `rest` holds the first chunk's other blocks.
struct OneChunkAlmostFree {
    int category = __KzRegisterMemoryCategory("parked");
    std::vector<void *> rest;
    void *other = nullptr;
    std::unique_ptr<IdleThread> idle;

    OneChunkAlmostFree() {
        const uint32_t per_chunk = kz_test::blocks_per_chunk(size_class(64));
        for (uint32_t i = 0; i < per_chunk; ++i) rest.push_back(__KzMalloc(category, 64, 0));
        other = __KzMalloc(category, 64, 0);
        idle = std::make_unique<IdleThread>(std::vector<void *>{rest[0], rest[1]});
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    void free_rest() {
        for (void *p : rest) __KzFree(p);
        rest.clear();
    }
};

class ParkedFrees : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        kz_test::start_allocator();
        __KzEnableMemoryStatisticsCollection();
        __KzInitializeMemoryCollector();
        kz_test::create_log_up_front();
        kz_test::start_recording_messages();
    }
};

// The figures: the chunk whose last blocks another thread freed is given back and no longer
// counted, while the thread that freed its first blocks sits idle.
TEST_F(ParkedFrees, AChunkEmptiedWhileAnotherThreadIdlesIsNotCounted) {
    OneChunkAlmostFree state;
    const uint32_t total = g_total_memory_allocated.load();  // the log's chunks too
    const uint32_t peak = __KzGetPeakTotalMemoryAllocated();
    state.free_rest();
    EXPECT_EQ(info(state.category).currentBytes, kChunk);
    EXPECT_EQ(g_total_memory_allocated.load(), total - kChunk);
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), peak);
    EXPECT_EQ(info(state.category).bytesAtPeak, 2 * kChunk);
    __KzFree(state.other);
}

// Memory pressure: a collector frees the chunk's other blocks while the host is asked for a chunk
// it can only give once that chunk is back. The host's request succeeds (nothing is logged as
// out of memory); through the allocation check, the probe succeeds (no MEMORY_IS_TIGHT).
std::vector<void *> *g_to_collect;
void KZ_CALL collect_rest() {
    for (void *p : *g_to_collect) __KzFree(p);
    g_to_collect->clear();
}

struct PressureCase {
    const char *name;
    bool through_check;
};

class ParkedFreesUnderPressure : public ParkedFrees,
                                 public ::testing::WithParamInterface<PressureCase> {};

TEST_P(ParkedFreesUnderPressure, ACollectionFreesTheChunkAndTheRetrySucceeds) {
    const bool through_check = GetParam().through_check;
    EXPECT_EXIT(
        {
            OneChunkAlmostFree state;
            const int elsewhere = __KzRegisterMemoryCategory("elsewhere");
            g_to_collect = &state.rest;
            __KzRegisterMemoryCollector(collect_rest);
            TestHost::get().on_request([](uint32_t size) {
                if (size == kz_test::kChunkRequest0) __KzAsynchronousCollectMemory(size);
            });
            TestHost::get().budget(1);  // nothing more than the host holds now
            if (through_check)
                __KzPreVirtualAllocCheck(1);  // probes 65520 bytes, a chunk's worth
            else
                __KzMalloc(elsewhere, 64, 0);  // needs a chunk of its own
            TestHost::get().on_request(nullptr);
            const bool ok = kz_test::logged_count("MEMORY_IS_TIGHT") == 0 &&
                            kz_test::logged_count("OUT_OF_MEMORY") == 0 &&
                            kz_test::logged_count("We freed 65536 bytes") == 1;
            std::fflush(nullptr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, ParkedFreesUnderPressure,
                         ::testing::Values(PressureCase{"HostRequest", false},
                                           PressureCase{"AllocationCheck", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// One thread's frees of one bucket, from a full chunk A and a listed chunk B in turn, then as
// many mallocs: they come back as one list hands them out (A, which its first free put at the
// list's head, last freed first until it is full again, then B last freed first), whether the
// thread parks none of them, some, or more than a slot holds; and another thread's figures see
// every one of them freed meanwhile.
TEST_F(ParkedFrees, FreesOfOneBucketComeBackAsOneListHandsThemOut) {
    const uint32_t per_chunk = kz_test::blocks_per_chunk(size_class(48));
    const uint32_t depth = kz::tuning::kAllocatorParkingDepth;
    for (uint32_t each : {1u, 2u, depth - 1, depth, depth + 1, 2 * depth + 3}) {
        SCOPED_TRACE(each);
        const int c = __KzRegisterMemoryCategory("one bucket");
        std::vector<void *> a, b;
        for (uint32_t i = 0; i < per_chunk; ++i) a.push_back(__KzMalloc(c, 48, 0));
        for (uint32_t i = 0; i < 4 * each + 2; ++i) b.push_back(__KzMalloc(c, 48, 0));
        std::vector<void *> expected, got;
        std::atomic<int> step{0};
        std::thread worker([&] {
            for (uint32_t i = 0; i < each; ++i) {
                __KzFree(a[2 * i]);
                __KzFree(b[2 * i]);
            }
            step = 1;
            while (step.load() != 2) std::this_thread::yield();
            for (uint32_t i = 0; i < 2 * each; ++i) got.push_back(__KzMalloc(c, 48, 0));
        });
        while (step.load() != 1) std::this_thread::yield();
        EXPECT_EQ(info(c).currentBytes, 2 * kChunk);
#if KZ_INVARIANTS
        EXPECT_EQ(check_all_buckets(), nullptr);
#endif
        step = 2;
        worker.join();
        for (uint32_t i = each; i-- > 0;) expected.push_back(a[2 * i]);
        for (uint32_t i = each; i-- > 0;) expected.push_back(b[2 * i]);
        EXPECT_EQ(got, expected);
        for (void *p : got) __KzFree(p);
        for (uint32_t i = 0; i < per_chunk; ++i)
            if (i % 2 || i >= 2 * each) __KzFree(a[i]);
        for (uint32_t i = 0; i < b.size(); ++i)
            if (i % 2 || i >= 2 * each) __KzFree(b[i]);
        EXPECT_EQ(info(c).currentBytes, kChunk);  // the one entirely free chunk the list keeps
#if KZ_INVARIANTS
        EXPECT_EQ(check_all_buckets(), nullptr);
#endif
    }
}

#ifndef _WIN32
// fork: a child of a process whose idle thread parked a block sees that block freed (its chunk
// given back once the child frees the rest), and can allocate and free.
TEST_F(ParkedFrees, AForkedChildGetsTheBlocksParkedByThreadsItDoesNotHave) {
    OneChunkAlmostFree state;
    const pid_t child = fork();  // the library's fork handlers run the allocator's around it
    if (child == 0) {
        state.free_rest();
        int code = info(state.category).currentBytes == kChunk ? 0 : 1;
        __KzFree(__KzMalloc(state.category, 64, 0));
#if KZ_INVARIANTS
        if (check_all_buckets()) code = 2;
#endif
        std::_Exit(code);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent goes on as before: its own figures see the parked block freed as well.
    state.free_rest();
    EXPECT_EQ(info(state.category).currentBytes, kChunk);
}
#endif

// Threads one after another, each taking one block (two that find a list empty at the same
// moment may both acquire a chunk, as the lists always allowed).
void one_block_per_thread(std::vector<void *> &blocks, int c, uint32_t exponent) {
    for (void *&block : blocks) std::thread([&] { block = __KzMalloc(c, 16, exponent); }).join();
}

// Threads that share one category share its lists: one block each is one chunk in all.
TEST_F(ParkedFrees, ThreadsTakingOneBlockEachShareOneChunk) {
    for (int threads : {2, 8}) {
        const int c = __KzRegisterMemoryCategory("one block each");
        std::vector<void *> blocks(threads);
        one_block_per_thread(blocks, c, 0);
        EXPECT_EQ(info(c).currentBytes, kChunk) << threads << " threads";
        for (void *p : blocks) __KzFree(p);
    }
}

// 8 threads taking one block each from 16 MiB chunks (exponent 8) fit a 48 MiB host budget:
// one chunk serves them all.
TEST_F(ParkedFrees, EightThreadsWithLargeChunksFitWhatOneChunkNeeds) {
    EXPECT_EXIT(
        {
            const int c = __KzRegisterMemoryCategory("large chunks");
            TestHost::get().budget(48u << 20);
            std::vector<void *> blocks(8);
            one_block_per_thread(blocks, c, 8);
            const bool ok = info(c).currentBytes == (16u << 20);
            for (void *p : blocks) __KzFree(p);
            std::fflush(nullptr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

#if KZ_INVARIANTS
// The checker of the written invariants passes on a bucket in use and names what a deliberately
// broken one breaks.
TEST_F(ParkedFrees, TheInvariantCheckerCatchesABrokenBucket) {
    const int c = __KzRegisterMemoryCategory("checked");
    const uint32_t k = size_class(64);
    std::vector<void *> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(__KzMalloc(c, 64, 0));
    __KzFree(blocks[3]);
    __KzFree(blocks[7]);  // one of them parked where the system allows
    EXPECT_STREQ(check_bucket(c, k), nullptr);
    EXPECT_STREQ(check_all_buckets(), nullptr);

    Chunk *chunk = bucket(c, k).head;
    ASSERT_NE(chunk, nullptr);
    struct Break {
        const char *what;
        void (*apply)(Chunk *, int);
        const char *expected;
    } breaks[] = {
        {"free count one too high", [](Chunk *x, int d) { x->freeCount += d; },
         "a chunk's free list holds fewer blocks than its free count"},
        {"free count one too low", [](Chunk *x, int d) { x->freeCount -= d; },
         "a chunk's free list holds more blocks than its free count"},
        {"wrong class", [](Chunk *x, int d) { x->sizeClass += d; },
         "a listed chunk does not carry its bucket's marker, category and class"},
    };
    for (const Break &b : breaks) {
        b.apply(chunk, 1);
        const char *found = check_bucket(c, k);
        b.apply(chunk, -1);
        ASSERT_NE(found, nullptr) << b.what;
        EXPECT_STREQ(found, b.expected) << b.what;
    }
    EXPECT_STREQ(check_bucket(c, k), nullptr);
    for (void *p : blocks)
        if (p != blocks[3] && p != blocks[7]) __KzFree(p);
}
#endif

}  // namespace

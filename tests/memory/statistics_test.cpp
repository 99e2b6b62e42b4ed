// SPDX-License-Identifier: Apache-2.0
// The figures: charges and credits, the peak snapshot and the periodic status dump.
#include <cstdio>
#include <thread>
#include <vector>

#include "memory_fixture.h"
#include "message_tap.h"

namespace {

using namespace kz::memory;

class Statistics : public ::testing::Test {
protected:
    void SetUp() override {
        kz_test::start_allocator();
        kz_test::start_recording_messages();
        __KzEnableMemoryStatisticsCollection();
    }
    static KzMemoryCategory info(int category) {
        KzMemoryCategory record{};
        EXPECT_EQ(__KzGetMemoryInfoByCategory(uint32_t(category), &record), 1);
        return record;
    }
};

std::string status_line(const char *name, uint32_t bytes) {
    char line[128];
    std::snprintf(line, sizeof line, "Allocation status for %-25s:%15u", name, bytes);
    return line;
}

// The dump is made after the statistics lock is released: it logs, and the log is outside it.
bool g_statistics_lock_held_while_logging = false;
void check_statistics_lock(const kz_test::LoggedMessage &) {
    if (__KzIsSpinLockInAcquiredState(&g_statistics_lock)) g_statistics_lock_held_while_logging = true;
}

// The dump is the test's first message; the log file it would create has a chunk of its own,
// which would count as one of the hundred. The log exists before the statistics start.
class StatisticsDump : public Statistics {
protected:
    void SetUp() override {
        kz_test::start_allocator();
        kz_test::create_log_up_front();
        kz_test::start_recording_messages();
        __KzEnableMemoryStatisticsCollection();
    }
};

TEST_F(StatisticsDump, EveryHundredthChunkDumpsTheCategories) {
    int tool = __KzRegisterMemoryCategory("tool");
    int other = __KzRegisterMemoryCategory("other");
    kz_test::g_on_logged = check_statistics_lock;
    std::vector<void *> blocks;
    // Two class-2046 blocks per chunk: 198 blocks take 99 chunks.
    for (int i = 0; i < 198; ++i) blocks.push_back(__KzMalloc(tool, 32728, 0));
    EXPECT_EQ(g_chunk_counter.load(), 99u);
    EXPECT_TRUE(kz_test::logged().empty());
    blocks.push_back(__KzMalloc(tool, 32728, 0));  // chunk 100
    // One line per registered category: the default category KZ_MISC is not one.
    auto messages = kz_test::logged();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "Periodic allocation status dump");
    EXPECT_EQ(messages[1].text, status_line("tool", 100 * 65536L));
    EXPECT_EQ(messages[2].text, status_line("other", 0));
    for (const auto &m : messages) {
        EXPECT_EQ(m.severity, KZ_LOG_INFO);
        EXPECT_EQ(m.id, KZ_LOG_MSG_COMMENT);
    }
    EXPECT_FALSE(g_statistics_lock_held_while_logging);
    // Only the next hundred chunks give the next dump; releases do not count.
    for (int i = 0; i < 50; ++i) {
        __KzFree(blocks.back());
        blocks.pop_back();
    }
    for (int i = 0; i < 198; ++i) blocks.push_back(__KzMalloc(other, 32728, 0));
    EXPECT_EQ(kz_test::logged().size(), 3u);
    blocks.push_back(__KzMalloc(other, 32728, 0));  // chunk 200
    EXPECT_EQ(kz_test::logged().size(), 6u);
    EXPECT_EQ(kz_test::logged_count("Periodic allocation status dump"), 2u);
    for (void *p : blocks) __KzFree(p);
    kz_test::g_on_logged = nullptr;
}

TEST_F(Statistics, PeakSnapshotTakesEveryCategoryAtTheNewHigh) {
    int a = __KzRegisterMemoryCategory("a");
    int b = __KzRegisterMemoryCategory("b");
    const uint32_t chunk = 65536;
    void *a1 = __KzMalloc(a, 32728, 0), *a2 = __KzMalloc(a, 32728, 0);
    void *a3 = __KzMalloc(a, 32728, 0);  // a holds two chunks
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), 2 * chunk);
    EXPECT_EQ(info(a).bytesAtPeak, 2 * chunk);
    __KzFree(a1);
    __KzFree(a2);  // one chunk released: a = 1 chunk, total 1 chunk
    EXPECT_EQ(g_total_memory_allocated.load(), chunk);
    void *b1 = __KzMalloc(b, 8, 0);  // total back at 2 chunks: not a new peak
    EXPECT_EQ(info(b).currentBytes, chunk);
    EXPECT_EQ(info(b).bytesAtPeak, 0u);
    EXPECT_EQ(info(a).bytesAtPeak, 2 * chunk);
    void *b2 = __KzMalloc(b, 100, 1);  // 2^17 more: a new peak, all entries copied
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), 4 * chunk);
    EXPECT_EQ(info(a).bytesAtPeak, chunk);
    EXPECT_EQ(info(b).bytesAtPeak, 3 * chunk);
    EXPECT_EQ(info(0).bytesAtPeak, 0u);
    // Without a recorded peak the current total is reported.
    g_peak_total.store(0);
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), g_total_memory_allocated.load());
    __KzFree(a3);
    __KzFree(b1);
    __KzFree(b2);
}

TEST_F(Statistics, LibraryAllocationsAreChargedToTheDefaultCategory) {
    char *copy = __KzStrdup("text");
    EXPECT_EQ(info(0).currentBytes, 65536u);
    EXPECT_EQ(g_total_memory_allocated.load(), 65536u);
    __KzFree(copy);
    EXPECT_EQ(info(0).currentBytes, 65536u);  // the kept chunk stays charged
}

// One thread's calls in a small class read as they always have: the figures of each
// step, the kept chunk, the double-free comment; a block that another thread frees goes back to
// its own chunk and is the next one handed out here.
TEST_F(Statistics, OneThreadSeesOneListPerClass) {
    const int c = __KzRegisterMemoryCategory("one thread");
    const uint32_t chunk = 65536, per_chunk = kz_test::blocks_per_chunk(size_class(64));
    std::vector<void *> blocks;
    for (uint32_t i = 0; i < 2 * per_chunk + 1; ++i) blocks.push_back(__KzMalloc(c, 64, 0));
    EXPECT_EQ(info(c).currentBytes, 3 * chunk);
    EXPECT_EQ(__KzGetPeakTotalMemoryAllocated(), 3 * chunk);
    EXPECT_EQ(g_chunk_counter.load(), 3u);

    void *kept = blocks.back();
    blocks.pop_back();
    for (void *p : blocks) __KzFree(p);  // the two full chunks empty out and go back to the host
    EXPECT_EQ(info(c).currentBytes, chunk);
    EXPECT_EQ(g_total_memory_allocated.load(), chunk);
    EXPECT_EQ(info(c).bytesAtPeak, 3 * chunk);

    void *twice = __KzMalloc(c, 64, 0);
    __KzFree(twice);
    __KzFree(twice);
    ASSERT_EQ(kz_test::logged_count("Tried to free a memory chunk that has already been freed"), 1u);
    for (const kz_test::LoggedMessage &m : kz_test::logged())
        if (m.text == "Tried to free a memory chunk that has already been freed") {
            EXPECT_EQ(m.severity, KZ_LOG_INFO);
            EXPECT_EQ(m.id, uint32_t{KZ_LOG_MSG_COMMENT});
        }
    void *first = __KzMalloc(c, 64, 0), *second = __KzMalloc(c, 64, 0);
    EXPECT_EQ(first, twice);
    EXPECT_NE(second, twice);
    EXPECT_EQ(info(c).currentBytes, chunk);

    std::thread([first] { __KzFree(first); }).join();
    EXPECT_EQ(__KzMalloc(c, 64, 0), first);
    EXPECT_EQ(info(c).currentBytes, chunk);
    for (void *p : {first, second, kept}) __KzFree(p);
    EXPECT_EQ(info(c).currentBytes, chunk);
}

}  // namespace

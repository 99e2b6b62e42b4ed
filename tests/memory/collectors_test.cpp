// SPDX-License-Identifier: Apache-2.0
// Collectors, reserve blocks and the allocation checks, observed through the memory subsystem's
// message tap and the recording test host.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "memory/memory_internal.h"
#include "memory_fixture.h"

namespace {

using kz_test::TestHost;

std::mutex g_messages_mutex;
std::vector<std::string> g_messages;
void KZ_CALL record(int32_t, uint32_t, const char *text) {
    std::lock_guard<std::mutex> hold(g_messages_mutex);
    g_messages.emplace_back(text);
}
size_t count_messages(const std::string &prefix) {
    std::lock_guard<std::mutex> hold(g_messages_mutex);
    size_t n = 0;
    for (const std::string &m : g_messages) n += m.rfind(prefix, 0) == 0;
    return n;
}

size_t reserve_count() {
    size_t n = 0;
    for (void *b = kz::memory::g_reserve_list; b; b = *static_cast<void **>(b)) ++n;
    return n;
}

int g_collector_calls = 0;
void KZ_CALL counting_collector() { ++g_collector_calls; }

class Pressure : public ::testing::Test {
protected:
    void SetUp() override {
        kz::memory::g_message_tap.store(record);
        kz_test::start_allocator();
    }
};

TEST_F(Pressure, TwoOfThreeReservesAndASecondInitialisationChangesNothing) {
    size_t taken = 0;
    TestHost::get().fail_when([&](size_t, uint32_t size) {
        return size == KZ_RESERVE_BLOCK_SIZE && ++taken > 2;
    });
    __KzInitializeMemoryCollectorAndReserveMemory(3);
    EXPECT_EQ(reserve_count(), 2u);
    EXPECT_EQ(TestHost::get().count(KZ_RESERVE_BLOCK_SIZE), 3u);  // stopped at the refusal
    TestHost::get().fail_none();
    __KzInitializeMemoryCollectorAndReserveMemory(5);
    __KzInitializeMemoryCollector();
    EXPECT_EQ(reserve_count(), 2u);
    EXPECT_EQ(TestHost::get().count(KZ_RESERVE_BLOCK_SIZE), 3u);
}

TEST_F(Pressure, CollectorRegistrationLimits) {
    EXPECT_EQ(__KzRegisterMemoryCollector(nullptr), -1);
    EXPECT_EQ(count_messages("A valid memory collector hook must be specified"), 1u);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(__KzRegisterMemoryCollector(counting_collector), 0);
    EXPECT_EQ(__KzRegisterMemoryCollector(counting_collector), -1);
    EXPECT_EQ(count_messages("A valid memory collector hook must be specified"), 1u);  // silent
}

TEST_F(Pressure, CollectionBeforeInitialisationDoesNothing) {
    __KzRegisterMemoryCollector(counting_collector);
    __KzAsynchronousCollectMemory(100);
    EXPECT_EQ(g_collector_calls, 0);
    EXPECT_EQ(TestHost::get().count(65520), 0u);
}

// Inside a host allocation of the library: every collector runs, COLLECT_MEMORY once per host
// allocation however often the host asks.
void collect_inside_a_host_allocation(bool statistics) {
    if (statistics) __KzEnableMemoryStatisticsCollection();
    __KzInitializeMemoryCollector();
    kz_test::create_log_up_front();  // its first message must not create the log mid-request
    __KzRegisterMemoryCollector(counting_collector);
    __KzRegisterMemoryCollector(counting_collector);
    TestHost::get().on_request([](uint32_t size) {
        if (size == kz_test::kChunkRequest0) {
            __KzAsynchronousCollectMemory(100);
            __KzAsynchronousCollectMemory(200);
        }
    });
    void *p = __KzMalloc(0, 1000, 0);  // the first chunk of its bucket (no log allocation
                                      // uses this size)
    TestHost::get().on_request(nullptr);
    EXPECT_EQ(g_collector_calls, 4);
    EXPECT_EQ(count_messages("COLLECT_MEMORY"), 1u);
    EXPECT_EQ(count_messages("Jig requested at least 100 bytes"), statistics ? 1u : 0u);
    EXPECT_EQ(count_messages("Jig requested at least 200 bytes"), statistics ? 1u : 0u);
    EXPECT_EQ(count_messages("We freed 0 bytes"), statistics ? 2u : 0u);
    EXPECT_EQ(count_messages("Start collecting memory"), statistics ? 2u : 0u);
    EXPECT_EQ(count_messages("Stop collecting memory"), statistics ? 2u : 0u);
    EXPECT_EQ(__KzGetTotalTimesMemoryCollected(), statistics ? 2u : 0u);
    __KzFree(p);
}

TEST_F(Pressure, CollectionInsideAHostAllocationWithStatistics) {
    collect_inside_a_host_allocation(true);
}
TEST_F(Pressure, CollectionInsideAHostAllocationWithoutStatistics) {
    collect_inside_a_host_allocation(false);
}

// What a collector frees counts in its collection, also blocks that another thread allocated
// (the last of them parked in the collecting thread's words until the collectors end).
std::vector<void *> g_collected;
void KZ_CALL free_collected() {
    for (void *p : g_collected) __KzFree(p);
    g_collected.clear();
}

TEST_F(Pressure, BlocksOfAnotherThreadThatACollectorFreesAreFreedInItsCollection) {
    __KzEnableMemoryStatisticsCollection();
    __KzInitializeMemoryCollector();
    kz_test::create_log_up_front();
    const int c = __KzRegisterMemoryCategory("collected");
    const uint32_t per_chunk = kz_test::blocks_per_chunk(kz::memory::size_class(64));
    void *last = nullptr;
    std::thread([&] {
        for (uint32_t i = 0; i < per_chunk; ++i) g_collected.push_back(__KzMalloc(c, 64, 0));
        last = __KzMalloc(c, 64, 0);  // a second chunk, so that the first goes back
    }).join();
    __KzRegisterMemoryCollector(free_collected);
    TestHost::get().on_request([](uint32_t size) {
        if (size == kz_test::kChunkRequest0) __KzAsynchronousCollectMemory(100);
    });
    void *p = __KzMalloc(0, 1000, 0);
    TestHost::get().on_request(nullptr);
    EXPECT_EQ(count_messages("We freed 65536 bytes"), 1u);
    __KzFree(p);
    __KzFree(last);
    __KzSetGetNativeThreadIdProc(nullptr);
}

TEST_F(Pressure, ProbeSizes) {
    __KzInitializeMemoryCollector();
    struct Case {
        uint32_t size, probe;
    } cases[] = {{0, 65520},       {1, 65520},       {65520, 65520},
                   {65521, 131056},  {131056, 131056}, {131057, 196592}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        size_t before = TestHost::get().count(c.probe);
        __KzPreVirtualAllocCheck(c.size);
        EXPECT_EQ(TestHost::get().count(c.probe), before + 1);
    }
    // Outside a host allocation the collection request is a check.
    __KzAsynchronousCollectMemory(1);
    EXPECT_EQ(TestHost::get().count(65520), 4u);
    EXPECT_EQ(count_messages("Memory collection"), 0u);
}

TEST_F(Pressure, ElevenFailuresSkipTheChecksAndOneSuccessReenablesThem) {
    __KzInitializeMemoryCollector();
    for (int i = 0; i < 10; ++i) __KzPostVirtualAllocCheck(0);
    __KzPreVirtualAllocCheck(1);  // ten failures: still checked
    EXPECT_EQ(TestHost::get().count(65520), 1u);
    __KzPostVirtualAllocCheck(0);
    __KzPreVirtualAllocCheck(1);
    EXPECT_EQ(TestHost::get().count(65520), 1u);
    __KzPostVirtualAllocCheck(1);
    __KzPreVirtualAllocCheck(1);
    EXPECT_EQ(TestHost::get().count(65520), 2u);
}

TEST_F(Pressure, FailedChecksRetryOnceThenReservesThenTightOncePerProcess) {
    TestHost::get().fail_none();
    __KzInitializeMemoryCollectorAndReserveMemory(2);
    kz_test::create_log_up_front();  // its first message must not create the log mid-check
    const size_t chunks_before = TestHost::get().count(65520);  // the log's own
    ASSERT_EQ(reserve_count(), 2u);
    TestHost::get().fail_when([](size_t, uint32_t size) { return size == 65520; });
    __KzPreVirtualAllocCheck(1);
    EXPECT_EQ(count_messages("Memory collection 1 failed.  Retrying after a few seconds..."), 1u);
    EXPECT_EQ(count_messages("FREEING_RESERVES 33554416"), 2u);
    EXPECT_EQ(reserve_count(), 0u);
    // Two attempts, one probe per reserve.
    EXPECT_EQ(TestHost::get().count(65520), chunks_before + 4u);
    EXPECT_EQ(count_messages("MEMORY_IS_TIGHT"), 1u);
    __KzWaitForPreVirtualAllocThread();  // nothing is waiting any more
    __KzPreVirtualAllocCheck(1);
    EXPECT_EQ(count_messages("Memory collection 1 failed.  Retrying after a few seconds..."), 2u);
    EXPECT_EQ(count_messages("MEMORY_IS_TIGHT"), 1u);
    // A size whose probe would wrap past 4 GiB is a failed probe, not a tiny one.
    size_t requests = TestHost::get().request_count();
    __KzPreVirtualAllocCheck(0xFFFFFFF8u);  // size + 15 passes 2^32
    for (size_t i = requests; i < TestHost::get().request_count(); ++i)
        ADD_FAILURE() << "request of " << TestHost::get().requests()[i].size;
    EXPECT_EQ(count_messages("Memory collection 1 failed."), 3u);
}

TEST_F(Pressure, AReserveHelpsTheSecondAttemptOfAProbe) {
    __KzInitializeMemoryCollectorAndReserveMemory(1);
    size_t failures = 0;
    TestHost::get().fail_when([&](size_t, uint32_t size) { return size == 65520 && ++failures <= 2; });
    __KzPreVirtualAllocCheck(1);
    EXPECT_EQ(count_messages("FREEING_RESERVES"), 1u);
    EXPECT_EQ(count_messages("MEMORY_IS_TIGHT"), 0u);
}

// Out of memory, for each k: the host fails its k-th request (once, or from then on), with and
// without reserves. The process either goes on, every reserve it gave up logged, or ends with
// OUT_OF_MEMORY and status -1; it never crashes, hangs, or hands null to the caller.
size_t g_freeing = 0;
// The process ends through _exit or _Exit, which flush no stream, and the Windows run-time library
// buffers standard error when it is a file or a pipe: the marker is flushed as it is written.
void mark_end() {
    std::fputs("END_REPORTED\n", stderr);
    std::fflush(stderr);
}
void KZ_CALL report_end(int32_t, uint32_t, const char *text) {
    std::string t(text);
    if (t.rfind("FREEING_RESERVES 33554416", 0) == 0) ++g_freeing;
    if (t.rfind("OUT_OF_MEMORY", 0) == 0) mark_end();
}

void allocation_workload(size_t k, bool from_k_on, uint32_t reserves) {
    kz::memory::g_message_tap.store(report_end);
    TestHost::get().fail_when([=](size_t i, uint32_t) { return from_k_on ? i >= k : i == k; });
    kz_test::start_allocator();
    __KzInitializeMemoryCollectorAndReserveMemory(reserves);
    size_t reserved = reserve_count();
    std::vector<void *> blocks;
    for (uint32_t i = 0; i < 40; ++i) {
        void *p = __KzMalloc(0, (i % 3 == 0) ? 40000 : 16 + 500 * i, 0);
        if (!p) std::abort();
        std::memset(p, 0xA5, 16);
        blocks.push_back(p);
    }
    for (void *p : blocks) __KzFree(p);
    // Went on: every reserve given up was logged.
    if (g_freeing == reserved - reserve_count()) mark_end();
    std::_Exit(0);
}

bool went_on_or_fatal(int status) {
#ifdef _WIN32
    return status == 0 || status == -1;
#else
    return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 255);
#endif
}

// Before the sub-allocator is initialised there is no host to probe: the checks do nothing, and
// they work as usual once it is.
TEST(PressureBeforeInitialisation, ChecksDoNothingThenWorkOnceInitialised) {
    kz_test::start_library();
    __KzInitializeMemoryCollector();
    __KzPreVirtualAllocCheck(1);
    __KzAsynchronousCollectMemory(100);  // outside a host allocation: a check
    __KzPostVirtualAllocCheck(0);
    __KzPostVirtualAllocCheck(1);
    __KzWaitForPreVirtualAllocThread();
    kz_test::start_allocator();
    __KzPreVirtualAllocCheck(1);
    EXPECT_EQ(TestHost::get().count(65520), 1u);
}

TEST(PressureDeathTest, FailTheKthHostRequestForEachK) {
    for (size_t k = 0; k < 12; ++k)
        for (bool from_k_on : {false, true})
            for (uint32_t reserves : {0u, 2u}) {
                SCOPED_TRACE(testing::Message() << "k=" << k << " from_k_on=" << from_k_on
                                                << " reserves=" << reserves);
                EXPECT_EXIT(allocation_workload(k, from_k_on, reserves), went_on_or_fatal,
                            "END_REPORTED");
            }
}

}  // namespace

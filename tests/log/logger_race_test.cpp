// SPDX-License-Identifier: Apache-2.0
// Races of the log's creation, each run in many fresh processes (the first message of a process
// is the one that creates the log), each process with a watchdog that turns a hang into a
// failure.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "log_fixture.h"
#include "test_host_allocator.h"

namespace {

using namespace kz_xml_test;
using kz_test::TestHost;

// Fewer rounds under Wine, where a process takes far longer to start; each round is built so
// that the faulty order happens every time, the rounds only make sure of it.
// The first thread's nap at each lock and the others' spacing: Windows sleeps in milliseconds.
#ifdef _WIN32
constexpr int kDeadlockRounds = 12, kHeaderRounds = 40;
constexpr std::chrono::microseconds kNap{5000}, kSpacing{3000};
#else
constexpr int kDeadlockRounds = 150, kHeaderRounds = 100;
constexpr std::chrono::microseconds kNap{500}, kSpacing{300};
#endif
constexpr int kHung = 3, kMalformed = 4;

// In the child: a round of its own directory, and a watchdog that ends a hung round.
void begin_round(int round) {
    std::string dir = "round" + std::to_string(round);
    std::filesystem::create_directory(dir);
    std::filesystem::current_path(dir);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::_Exit(kHung);
    }).detach();
}

// Thread B is inside a host allocation of the library (it holds the allocation lock) and logs a
// memory message there, while thread A's first message is creating the log file, which needs
// memory too. Neither may wait for the other for ever.
void allocation_report_during_creation(int round) {
    begin_round(round);
    kz_test::start_library();
    __KzInitializeSubAllocator(TestHost::allocate, TestHost::release);
    __KzInitializeMemoryCollector();
    constexpr uint32_t kLarge = 40000;  // a large block: straight to the host
    std::atomic<int> stage{0};
    TestHost::get().on_request([&](uint32_t size) {
        int inside = 0;
        if (size != kLarge + 8 || !stage.compare_exchange_strong(inside, 1)) return;
        while (stage.load() != 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // A is creating by now
        __KzAsynchronousCollectMemory(1);                           // logs COLLECT_MEMORY
    });
    std::thread b([] { __KzFree(__KzMalloc(0, kLarge, 0)); });
    std::thread a([&] {
        while (stage.load() != 1) std::this_thread::yield();
        stage.store(2);
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "first message");
    });
    a.join();
    b.join();
    std::string bytes = read_file("kzlog.log");
    bool both = bytes.find("first message") != std::string::npos &&
                bytes.find("<type>COLLECT_MEMORY</type>") != std::string::npos;
    std::_Exit(both ? 0 : kMalformed);
}

TEST(LoggerRace, AllocationReportWhileTheFirstMessageCreatesTheLog) {
    enter_test_directory();
    for (int round = 0; round < kDeadlockRounds; ++round)
        ASSERT_EXIT(allocation_report_during_creation(round), ::testing::ExitedWithCode(0), "")
            << "round " << round;
}

// A thread identity that makes the first thread of the race nap each time a lock asks for it, so
// that each step of the creation it makes takes long enough for the others to come by.
thread_local bool t_napping = false;
uint32_t KZ_CALL napping_thread_id() {
    static std::atomic<uint32_t> next{1};
    thread_local uint32_t id = next.fetch_add(1);
    if (t_napping) std::this_thread::sleep_for(kNap);
    return id;
}

// Concurrent first messages, the threads arriving one after the other while the first one creates
// the log: no message may reach the file before its header and root tag.
void first_messages_together(int round) {
    begin_round(round);
    KzNativeHostStartLibrary();
    __KzSetGetNativeThreadIdProc(napping_thread_id);
    kz_test::run_threads(16, [](int t) {
        t_napping = t == 0;
        std::this_thread::sleep_for(kSpacing * t);
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "thread %d", t);
    });
    __KzCloseLogger();
    std::string bytes = read_file("kzlog.log");
    std::string start = on_disk(kHeader + "\n<log version='2.0' source='vevo'>\n\t<!-- thread ");
    std::_Exit(bytes.rfind(start, 0) == 0 ? 0 : kMalformed);
}

TEST(LoggerRace, ConcurrentFirstMessagesComeAfterTheRootTag) {
    enter_test_directory();
    for (int round = 0; round < kHeaderRounds; ++round)
        ASSERT_EXIT(first_messages_together(round), ::testing::ExitedWithCode(0), "")
            << "round " << round;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The logger under load: many threads on one log, and a process killed right after logging.
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <csignal>
#  include <unistd.h>
#endif

namespace {

using namespace kz_xml_test;

std::vector<std::string> lines_of(const std::string &bytes) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(bytes);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Reads the number after `key` in line, or -1.
long number_after(const std::string &line, const std::string &key) {
    size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size()));
}

// 16 threads log typed, free-form and comment messages at once. The file parses, every message
// element is whole, ids run 1..N without a gap, and each thread's messages are in its order.
TEST(LoggerStress, SixteenThreadsOnOneLog) {
    enter_test_directory();
    start_with_memory();
    ASSERT_EQ(__KzCreateLogger("stress", "stress.log", 0), 1);
    constexpr int kThreads = 16, kEach = 1000;
    const char *names[] = {"thread", "i", nullptr};
    KzLogMessageDesc typed = {"TYPED", names, 0, 0};
    KzLogMessageDesc free_form = {"FREE", nullptr, KZ_LOG_FLAG_FREE_FORM, 0};
    int32_t typed_id = __KzRegisterLogMessage(&typed), free_id = __KzRegisterLogMessage(&free_form);
    ASSERT_GE(typed_id, 0);
    ASSERT_GE(free_id, 0);
    kz_test::run_threads(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            __KzLogInternal(KZ_LOG_INFO, typed_id, 0, KZ_LOG_ARG_INTEGER, t, KZ_LOG_ARG_INTEGER, i);
            __KzLogInternal(KZ_LOG_WARNING, free_id, 0, "free thread=%d i=%d", t, i);
            __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "comment thread=%d i=%d", t, i);
        }
    });
    __KzCloseLogger();
    expect_valid_log("stress.log");

    std::vector<std::string> lines = lines_of(read_file("stress.log"));
    long next_id = 1;
    std::map<std::pair<int, int>, int> next;  // (kind, thread) -> next i
    auto in_order = [&](int kind, long t, long i) {
        ASSERT_TRUE(t >= 0 && t < kThreads) << t;
        int expected = next[std::make_pair(kind, int(t))]++;
        EXPECT_EQ(i, expected) << "kind " << kind << " thread " << t;
    };
    for (size_t n = 4; n < lines.size(); ++n) {
        const std::string &line = lines[n];
        if (line.rfind("\t<!-- comment ", 0) == 0) {
            in_order(2, number_after(line, "thread="), number_after(line, "i="));
        } else if (line.rfind("\t<msg id='", 0) == 0) {
            EXPECT_EQ(number_after(line, "id='"), next_id++);
            ASSERT_LT(n + 6, lines.size());
            bool is_typed = lines[n + 1] == "\t\t<type>TYPED</type>";
            EXPECT_TRUE(is_typed || lines[n + 1] == "\t\t<type>FREE</type>") << lines[n + 1];
            EXPECT_EQ(lines[n + 2], is_typed ? "\t\t<severity>INFO</severity>"
                                             : "\t\t<severity>WARNING</severity>");
            EXPECT_EQ(lines[n + 3].rfind("\t\t<timestamp>", 0), 0u) << lines[n + 3];
            if (is_typed) {
                in_order(0, number_after(lines[n + 4], "<arg name='thread'>"),
                         number_after(lines[n + 5], "<arg name='i'>"));
                EXPECT_EQ(lines[n + 6], "\t</msg>");
                n += 6;
            } else {
                in_order(1, number_after(lines[n + 4], "<!-- free thread="),
                         number_after(lines[n + 4], " i="));
                EXPECT_EQ(lines[n + 5], "\t</msg>");
                n += 5;
            }
        } else {
            EXPECT_EQ(line, "</log>") << "line " << n;
        }
    }
    EXPECT_EQ(next_id - 1, long(2 * kThreads * kEach));
    for (int kind = 0; kind < 3; ++kind)
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[std::make_pair(kind, t)], kEach);
}

// Concurrent first messages create kzlog.log once.
TEST(LoggerStress, ConcurrentFirstMessagesCreateOneLog) {
    enter_test_directory();
    start_with_memory();
    kz_test::run_threads(16, [](int t) {
        for (int i = 0; i < 50; ++i)
            __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "thread %d message %d", t, i);
    });
    __KzCloseLogger();
    std::string bytes = read_file("kzlog.log");
    EXPECT_EQ(bytes.rfind("<?xml", 0), 0u);
    EXPECT_EQ(bytes.find("<?xml", 1), std::string::npos);
    EXPECT_NE(bytes.find("<msg id='800' source='vevo'>"), std::string::npos);
    EXPECT_EQ(bytes.find("<msg id='801'"), std::string::npos);
    expect_valid_log("kzlog.log");
}

[[noreturn]] void kill_this_process() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 9);
#else
    kill(getpid(), SIGKILL);
#endif
    for (;;) {
    }
}

#ifdef _WIN32
::testing::ExitedWithCode killed() { return ::testing::ExitedWithCode(9); }
#else
::testing::KilledBySignal killed() { return ::testing::KilledBySignal(SIGKILL); }
#endif

// A process killed right after logging leaves every message on disk: each message is flushed
// when it is written, nothing waits in the process for an exit that never comes.
TEST(LoggerDurability, KilledProcessLeavesEveryMessage) {
    enter_test_directory();
    constexpr int kMessages = 300;
    EXPECT_EXIT(
        {
            start_with_memory();
            __KzCreateLogger("durable", "durable.log", 0);
            for (int i = 0; i < kMessages; ++i) {
                if (i % 2)
                    __KzLogInternal(KZ_LOG_ERROR, 7 /* BAD_OPTION */, 0, KZ_LOG_ARG_STRING, "-x");
                else
                    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_INTERNAL, 0, "message %d", i);
            }
            kill_this_process();
        },
        killed(), "");
    std::string bytes = read_file("durable.log");
    size_t count = 0;
    for (size_t at = bytes.find("<msg id='"); at != std::string::npos;
         at = bytes.find("<msg id='", at + 1))
        ++count;
    EXPECT_EQ(count, size_t(kMessages));
    EXPECT_NE(bytes.find("<msg id='300' source='vevo'>"), std::string::npos);
    write_file("durable_closed.log", bytes + on_disk("\n</log>"));
    expect_valid_log("durable_closed.log");
}

[[noreturn]] void log_from_eight_threads_until_killed(const std::string &path, int milliseconds) {
    start_with_memory();
    __KzCreateLogger("killed", path.c_str(), 0);
    const char *names[] = {"thread", "seq", nullptr};
    KzLogMessageDesc desc = {"STEP", names, 0, 0};
    int32_t id = __KzRegisterLogMessage(&desc);
    static std::atomic<int> finished{0};  // messages whose call has returned
    for (int t = 0; t < 8; ++t)
        std::thread([id, t] {
            for (int seq = 0;; ++seq) {
                __KzLogInternal(KZ_LOG_INFO, id, 0, KZ_LOG_ARG_INTEGER, t, KZ_LOG_ARG_INTEGER, seq);
                finished.fetch_add(1);
            }
        }).detach();
    // The kill comes while every thread is busy logging, however loaded the machine is.
    while (finished.load() < 64) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    kill_this_process();
}

// Killed at an arbitrary moment while eight threads log: every message that a thread had finished
// (and so flushed) before the kill is on disk, whole, in order, and the ids run without a gap; at
// most the messages being written at that moment are cut, and only at the end of the file. Ten
// runs, killed after different delays.
TEST(LoggerDurability, KilledWhileEightThreadsLogKeepsEveryFinishedMessage) {
    enter_test_directory();
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string path = "killed" + std::to_string(run) + ".log";
        EXPECT_EXIT(log_from_eight_threads_until_killed(path, 5 + 17 * run), killed(), "");
        std::string bytes = read_file(path);
        // Complete messages, in file order; anything after the last one is a message cut short.
        size_t end = bytes.rfind("</msg>");
        ASSERT_NE(end, std::string::npos) << "nothing logged before the kill";
        end += 6;
        EXPECT_EQ(bytes.find("</msg>", end), std::string::npos);
        std::string whole = bytes.substr(0, end);
        std::vector<int> next(8, 0);
        long expected_id = 1;
        int current = 0;  // the thread of the message being read
        for (const std::string &line : lines_of(whole)) {
            long id = number_after(line, "<msg id='");
            if (id >= 0) {
                EXPECT_EQ(id, expected_id++);
            }
            long t = number_after(line, "<arg name='thread'>");
            if (t >= 0 && t < 8) current = static_cast<int>(t);
            long seq = number_after(line, "<arg name='seq'>");
            if (seq >= 0) {
                EXPECT_EQ(seq, next[current]++) << "thread " << current;
            }
        }
        EXPECT_GT(expected_id, 64);  // at least the messages finished before the delay
        write_file(path + ".closed", whole + on_disk("\n</log>"));
        expect_valid_log(path + ".closed");
    }
}

}  // namespace

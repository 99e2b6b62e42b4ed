// SPDX-License-Identifier: Apache-2.0
// fork while other threads allocate and log (Linux): every child allocates, logs and exits
// without waiting for a lock held by a thread it does not have, writes its messages to a log of
// its own, and has its own thread identifier; the parent's log stays whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_fixture.h"

namespace {

using namespace kz_xml_test;
using Clock = std::chrono::steady_clock;

// Forks in one run; scripts/fork-stress.sh runs 1,000 (KZ_FORK_ROUNDS).
int fork_rounds() {
    if (const char *set = std::getenv("KZ_FORK_ROUNDS")) return std::atoi(set);
    return 200;
}

constexpr int kWorkers = 8;
constexpr auto kChildLimit = std::chrono::seconds(20);  // a child still running then has hung

// What a child reports through its exit status: 0, or the sum of what went wrong.
enum ChildFault : int {
    kParentsThreadId = 1,
    kWrongFigures = 2,
    kNotLogged = 4,
};

struct Message {
    long id;
    std::string type;
    std::string body;
};

// The msg elements of a log, in file order.
std::vector<Message> messages_of(const std::string &bytes) {
    std::vector<Message> out;
    const std::string open = "<msg id='";
    for (size_t at = bytes.find(open); at != std::string::npos; at = bytes.find(open, at + 1)) {
        size_t end = bytes.find("</msg>", at);
        if (end == std::string::npos) break;
        Message m;
        m.id = std::strtol(bytes.c_str() + at + open.size(), nullptr, 10);
        m.body = bytes.substr(at, end - at);
        size_t type = m.body.find("<type>");
        if (type != std::string::npos)
            m.type = m.body.substr(type + 6, m.body.find("</type>") - type - 6);
        out.push_back(std::move(m));
    }
    return out;
}

// The text of <arg name='name'>...</arg> in a message body, or "".
std::string argument(const std::string &body, const std::string &name) {
    const std::string open = "<arg name='" + name + "'>";
    size_t at = body.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    return body.substr(at, body.find("</arg>", at) - at);
}

// A long free-form message goes out in more than one write (it is larger than the writer's
// stage): whole or not at all, it must never be cut by another message.
const std::string kLongText(6000, 'x');

// The child's part: its thread identifier is its own (its only thread is its main thread, whose
// identifier is the process id), a category of its own counts one chunk for its blocks, and it
// logs, which makes its own log beside the parent's.
int child_work(uint32_t parent_tid, int32_t child_message) {
    int faults = 0;
    const uint32_t tid = __KzGetNativeThreadId();
    if (tid == parent_tid || tid != static_cast<uint32_t>(getpid())) faults |= kParentsThreadId;
    const int32_t category = __KzRegisterMemoryCategory("child");
    std::vector<void *> blocks;
    for (int i = 0; i < 100; ++i) blocks.push_back(__KzMalloc(category, 100, 0));
    KzMemoryCategory info{};
    if (__KzGetMemoryInfoByCategory(category, &info) != 1 || info.currentBytes != 65536)
        faults |= kWrongFigures;
    for (void *block : blocks) __KzFree(block);
    for (int i = 0; i < 200; ++i) __KzFree(__KzMalloc(0, 16 + 97 * i, 0));
    if (__KzLogInternal(KZ_LOG_INFO, child_message, 0, KZ_LOG_ARG_INTEGER, int32_t(getpid())) != 1)
        faults |= kNotLogged;
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_INTERNAL, 0, "%s", kLongText.c_str());
    __KzCloseLogger();
    return faults;
}

// 8 threads allocate (a live set of mixed sizes, large blocks among them, so that chunks come and
// go and the periodic status dump is logged from inside __KzMalloc) and log typed, long and
// comment messages; the main thread forks meanwhile. No child hangs, every child ends well, the
// parent's log holds each of its messages once, whole and in its own numbering, and each child's
// log holds only the child's own messages, numbered on from the parent's without a repeat.
TEST(ForkStress, ChildrenOfABusyProcessAllocateLogAndExit) {
    enter_test_directory();
    start_with_memory();
    __KzEnableMemoryStatisticsCollection();
    const int32_t category = __KzRegisterMemoryCategory("work");
    ASSERT_GE(category, 0);
    ASSERT_EQ(__KzCreateLogger("forktool", "fork.log", 0), 1);
    const char *work_args[] = {"thread", "i", nullptr};
    const char *child_args[] = {"pid", nullptr};
    KzLogMessageDesc work_desc = {"WORK", work_args, 0, 0};
    KzLogMessageDesc child_desc = {"CHILD", child_args, 0, 0};
    const int32_t work = __KzRegisterLogMessage(&work_desc);
    const int32_t child_message = __KzRegisterLogMessage(&child_desc);
    ASSERT_GE(work, 0);
    ASSERT_GE(child_message, 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t)
        workers.emplace_back([&, t] {
            std::mt19937 random(t);
            std::vector<void *> live(64, nullptr);
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                // A bounded pace, so that the log stays a few megabytes over the run.
                if (i % 256 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
                void *&slot = live[random() % live.size()];
                __KzFree(slot);
                const uint32_t size = random() % 500 == 0 ? 40000 : 16 + random() % 4000;
                slot = __KzMalloc(category, size, 0);
                if (i % 32 == 0)
                    __KzLogInternal(KZ_LOG_INFO, work, 0, KZ_LOG_ARG_INTEGER, t, KZ_LOG_ARG_INTEGER,
                                    i);
                if (i % 2048 == 0)
                    __KzLogInternal(KZ_LOG_WARNING, KZ_LOG_MSG_INTERNAL, 0, "%s",
                                    kLongText.c_str());
            }
            for (void *block : live) __KzFree(block);
        });

    const uint32_t parent_tid = __KzGetNativeThreadId();
    const int rounds = fork_rounds();
    std::vector<pid_t> children;
    int hung = 0;
    std::map<int, int> results;  // exit status or 100 + signal -> children
    for (int r = 0; r < rounds; ++r) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(child_work(parent_tid, child_message));
        children.push_back(pid);
        int status = 0;
        const auto deadline = Clock::now() + kChildLimit;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                // Where it waits, for the report (elfutils' eu-stack, when it is there).
                std::string stack = "eu-stack -p " + std::to_string(pid) + " 1>&2";
                if (std::system(stack.c_str()) != 0) std::fprintf(stderr, "no stack of %d\n", pid);
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ++hung;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (WIFEXITED(status)) ++results[WEXITSTATUS(status)];
        else if (WIFSIGNALED(status)) ++results[100 + WTERMSIG(status)];
    }
    stop.store(true);
    for (auto &worker : workers) worker.join();
    __KzCloseLogger();

    EXPECT_EQ(hung, 0) << "children that did not end within " << kChildLimit.count() << " s";
    EXPECT_EQ(results[0], rounds);
    for (auto [result, count] : results)
        EXPECT_EQ(result, 0) << count << " children ended with " << result
                             << " (1 the parent's thread id, 2 wrong figures, 4 not logged, "
                                "100 + n signal n)";

    // The parent's log: whole, each id once, each (thread, i) of WORK once, no child's message.
    expect_valid_log("fork.log");
    const std::vector<Message> parent = messages_of(read_file("fork.log"));
    std::set<long> ids;
    std::set<std::pair<std::string, std::string>> work_items;
    long repeated_ids = 0, repeated_work = 0, child_messages = 0, long_messages = 0;
    for (const Message &m : parent) {
        repeated_ids += !ids.insert(m.id).second;
        child_messages += m.type == "CHILD";
        if (m.type == "WORK")
            repeated_work +=
                !work_items.emplace(argument(m.body, "thread"), argument(m.body, "i")).second;
        if (m.type == "INTERNAL") long_messages += m.body.find(kLongText) != std::string::npos;
    }
    EXPECT_EQ(repeated_ids, 0) << "ids that the parent's log holds more than once";
    EXPECT_EQ(repeated_work, 0) << "messages that the parent's log holds more than once";
    EXPECT_EQ(child_messages, 0) << "children's messages in the parent's log";
    EXPECT_GT(work_items.size(), 0u);
    EXPECT_GT(long_messages, 0);

    // Each child's log, checked with one run of the parser for all of them.
    std::string paths;
    int missing = 0;
    for (pid_t pid : children) {
        const std::string path = "fork." + std::to_string(pid) + ".log";
        if (!file_exists(path)) {
            ++missing;
            continue;
        }
        paths += " " + path;
        const std::vector<Message> own = messages_of(read_file(path));
        std::set<long> child_ids;
        int own_messages = 0;
        for (const Message &m : own) {
            EXPECT_TRUE(child_ids.insert(m.id).second) << "id " << m.id << " twice in " << path;
            EXPECT_NE(m.type, "WORK") << "a parent's message in " << path;
            if (m.type == "CHILD") {
                ++own_messages;
                EXPECT_EQ(argument(m.body, "pid"), std::to_string(pid));
            }
        }
        EXPECT_EQ(own_messages, 1) << path;
    }
    EXPECT_EQ(missing, 0) << "children without a log of their own";
    std::string messages;
    if (!paths.empty()) {
        EXPECT_EQ(xmllint("--noout --huge --schema " KZ_LOG_SCHEMA + paths, &messages), 0)
            << messages.substr(0, 2000);
    }
}

}  // namespace

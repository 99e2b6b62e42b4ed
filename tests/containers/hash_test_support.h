// SPDX-License-Identifier: Apache-2.0
// Fixture and helpers shared by the hash and range table tests.
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "test_support.h"

namespace kz_hash_test {

// The library started and its allocator running over the system's memory, as a tool does it.
inline void start() {
    KzNativeHostStartLibrary();
}

class Fixture : public ::testing::Test {
protected:
    void SetUp() override { start(); }
};

// The level-0 table that holds key (the table itself for one level), or null.
inline KzHashTable *leaf_for(KzHashTable *t, KzAddress key) {
    while (t && t->level > 0) {
        KzAddress h = t->levelProcs[t->level](t, key) & static_cast<KzAddress>(t->bucketCount - 1);
        void *head = t->buckets[h].head;
        t = reinterpret_cast<uintptr_t>(head) > 1 ? static_cast<KzHashTable *>(head) : nullptr;
    }
    return t;
}

// Runs create in a child process that logs to a file of its own; the child must end as a fatal
// tool defect does (status -1), with `text` in its log. A child re-running the test to reach its
// death test counts the files the same way, so parent and child agree on the name.
inline void expect_fatal_creation(const std::function<void()> &create, const std::string &text) {
    static int number = 0;
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string path = std::string("hash_") + test->name() + "_" + std::to_string(++number) + ".log";
    std::remove(path.c_str());
    EXPECT_EXIT(
        {
            start();
            __KzCreateLogger("hash_test", path.c_str(), 0);
            create();
        },
        [](int status) {
            return testing::ExitedWithCode(255)(status) || testing::ExitedWithCode(-1)(status);
        },
        "");
    std::ifstream in(path, std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find(text), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("ABNORMAL_TERMINATE"), std::string::npos) << log.str();
}

}  // namespace kz_hash_test

// SPDX-License-Identifier: Apache-2.0
// Lock files: their content rules, locks that exclude every other handle, the fatal failures, and
// two processes counting under one lock file; the host's process number.
#include <atomic>
#include <cstring>
#include <thread>

#include "process_test_support.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <unistd.h>
#endif

namespace {

using namespace kz_proc_test;

uint32_t read_counter(KzLockFileHandle file) {
    unsigned char record[4] = {};
    return __KzReadLockFile(file, record) >= 2 ? uint32_t(record[0] | record[1] << 8) : 0;
}

void increment(KzLockFileHandle file) {
    __KzLockFile(file, 2);
    uint32_t next = read_counter(file) + 1;
    __KzYield();  // widen the window a lost update would need
    unsigned char record[2] = {static_cast<unsigned char>(next), static_cast<unsigned char>(next >> 8)};
    __KzWriteLockFile(file, record);
    EXPECT_NE(__KzUnlockFile(file, 2), 0);
}

TEST(LockFile, CreateFlagTruncatesAndClearFlagKeepsContent) {
    start();
    kz_xml_test::write_file("kept.lock", "abcdef");
    kz_xml_test::write_file("emptied.lock", "abcdef");
    KzLockFileHandle kept = __KzCreateLockFile(wide("kept.lock").c_str(), 0);
    KzLockFileHandle emptied = __KzCreateLockFile(wide("emptied.lock").c_str(), 1);
    char record[4] = {};
    EXPECT_EQ(__KzReadLockFile(kept, record), 4);
    EXPECT_EQ(std::string(record, 4), "abcd");
    EXPECT_EQ(__KzReadLockFile(emptied, record), 0);
    // Writing then reading a file that held nothing: the 2 bytes written, at offset 0, each time.
    EXPECT_NE(__KzWriteLockFile(emptied, "xy"), 0);
    EXPECT_NE(__KzWriteLockFile(emptied, "zw"), 0);
    EXPECT_EQ(__KzReadLockFile(emptied, record), 2);
    EXPECT_EQ(std::string(record, 2), "zw");
    // The clear flag also creates a missing file.
    KzLockFileHandle created = __KzCreateLockFile(wide("created.lock").c_str(), 0);
    EXPECT_EQ(__KzReadLockFile(created, record), 0);
    for (KzLockFileHandle file : {kept, emptied, created}) EXPECT_NE(__KzCloseLockFile(file), 0);
    EXPECT_EQ(kz_xml_test::read_file("kept.lock"), "abcdef");
    EXPECT_EQ(kz_xml_test::read_file("emptied.lock"), "zw");
#ifdef _WIN32
    EXPECT_TRUE(GetFileAttributesW(L"created.lock") & FILE_ATTRIBUTE_HIDDEN);
#endif
}

TEST(LockFile, LocksBelongToTheHandle) {
    start();
    KzLockFileHandle first = __KzCreateLockFile(wide("shared.lock").c_str(), 1);
    KzLockFileHandle second = __KzCreateLockFile(wide("shared.lock").c_str(), 0);
    EXPECT_EQ(__KzUnlockFile(first, 2), 0) << "nothing is locked yet";
    EXPECT_NE(__KzLockFile(first, 2), 0);
    EXPECT_EQ(__KzUnlockFile(first, 1), 0) << "an unlock names the range that was locked";
    EXPECT_EQ(__KzUnlockFile(second, 2), 0) << "another handle cannot release it";
    // The other handle waits, in this very process, until the first lets go.
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        __KzLockFile(second, 1);
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(taken.load());
    EXPECT_NE(__KzUnlockFile(first, 2), 0);
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_NE(__KzUnlockFile(second, 1), 0);
    EXPECT_EQ(__KzUnlockFile(second, 1), 0) << "released once only";
    __KzCloseLockFile(first);
    __KzCloseLockFile(second);
}

// Threads of one process count under the lock, each through a handle of its own and all through
// one shared handle: no update is lost either way.
TEST(LockFileStress, ThreadsCountExactly) {
    start();
    constexpr int kThreads = 4, kRounds = 300;
    KzLockFileHandle shared = __KzCreateLockFile(wide("count.lock").c_str(), 1);
    kz_test::run_threads(kThreads, [&](int) {
        KzLockFileHandle own = __KzCreateLockFile(wide("count.lock").c_str(), 0);
        for (int i = 0; i < kRounds; ++i) {
            increment(own);
            increment(shared);
        }
        __KzCloseLockFile(own);
    });
    EXPECT_EQ(read_counter(shared), uint32_t(2 * kThreads * kRounds));
    __KzCloseLockFile(shared);
}

// A thread that reads the record through the same handle while another counts under the lock
// never moves the other's write: every transfer is at offset 0, whatever the handle's position.
TEST(LockFileStress, ReaderBesideAWriterOnOneHandleMovesNoWrite) {
    start();
    constexpr uint32_t kRounds = 10000;
    KzLockFileHandle shared = __KzCreateLockFile(wide("shared.lock").c_str(), 1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        unsigned char record[4];
        while (!done.load()) __KzReadLockFile(shared, record);
    });
    for (uint32_t i = 0; i < kRounds; ++i) increment(shared);
    done.store(true);
    reader.join();
    EXPECT_EQ(read_counter(shared), kRounds);
    unsigned char record[4];
    EXPECT_EQ(__KzReadLockFile(shared, record), 2);  // the record is still 2 bytes long
    __KzCloseLockFile(shared);
}

// Two processes started through the library count under one lock file at the same time.
TEST(LockFileStress, TwoProcessesCountExactly) {
    start();
    constexpr int kRounds = 1500;
    KzLockFileHandle file = __KzCreateLockFile(wide("count.lock").c_str(), 1);
    const std::string contender = system_path(KZ_LOCK_CONTENDER);
    const std::string dir = here();
    const std::string rounds = std::to_string(kRounds);
    for (const char *id : {"1", "2"}) {
        const char *argv[] = {contender.c_str(), dir.c_str(), id, rounds.c_str(), nullptr};
        ASSERT_NE(__KzCreateProcess(argv), 0) << logged();
    }
    ASSERT_TRUE(kz_test::eventually([] {
        return kz_xml_test::file_exists("ready.1") && kz_xml_test::file_exists("ready.2");
    })) << "the contenders did not start";
    kz_xml_test::write_file("go", "");
    ASSERT_TRUE(kz_test::eventually(
        [] { return kz_xml_test::file_exists("done.1") && kz_xml_test::file_exists("done.2"); },
        std::chrono::milliseconds(120000)));
    EXPECT_EQ(read_counter(file), uint32_t(2 * kRounds));
    __KzCloseLockFile(file);
}

// The failures that end the tool, with their texts in the log.
TEST(LockFileDeathTest, OpenFailureIsFatal) {
    const std::string missing = "n\xC3\xB6_such_dir/x.lock";
    kz_xml_test::enter_test_directory();
    EXPECT_EXIT(
        {
            start();
            __KzCreateLockFile(wide(missing).c_str(), 0);
        },
        ::testing::ExitedWithCode(kFatalStatus), "");
    EXPECT_EQ(count_logged("Could not open lock file " + missing + " (error 3)"), 1) << logged();
    expect_valid_log();
}

TEST(LockFileDeathTest, ReadAndWriteFailuresAreFatal) {
#ifdef _WIN32
    // A handle that was closed no longer reads or writes.
    auto closed = [] {
        KzLockFileHandle file = __KzCreateLockFile(L"closed.lock", 0);
        __KzCloseLockFile(file);
        return file;
    };
    auto unreadable = closed;
    auto unwritable = closed;
#else
    // On Linux locks are advisory; failing devices stand in.
    auto unreadable = [] { return __KzCreateLockFile(u"/proc/self/mem", 0); };  // offset 0: EIO
    auto unwritable = [] { return __KzCreateLockFile(u"/dev/full", 0); };       // ENOSPC
#endif
    char record[4] = {};
    kz_xml_test::enter_test_directory();
    EXPECT_EXIT(
        {
            start();
            __KzReadLockFile(unreadable(), record);
        },
        ::testing::ExitedWithCode(kFatalStatus), "");
    EXPECT_EQ(count_logged("<!-- failed to read from lock file -->"), 1) << logged();
    EXPECT_EXIT(
        {
            start();
            __KzWriteLockFile(unwritable(), "ab");
        },
        ::testing::ExitedWithCode(kFatalStatus), "");
    EXPECT_EQ(count_logged("<!-- Failed to write to lock file -->"), 1) << logged();
}

int KZ_CALL forty_two() { return 42; }

TEST(ProcessNumber, ForwardsTheInstalledProcedure) {
    EXPECT_EQ(__KzGetPid(), -1) << "nothing installed";
    EXPECT_EQ(__KzSetGetPidProc(forty_two),
              static_cast<int>(reinterpret_cast<intptr_t>(&forty_two)));
    EXPECT_EQ(__KzGetPid(), 42);
    EXPECT_EQ(__KzSetGetPidProc(nullptr), 0);
    EXPECT_EQ(__KzGetPid(), -1);
    KzNativeHostInstall();
#ifdef _WIN32
    EXPECT_EQ(__KzGetPid(), static_cast<int>(GetCurrentProcessId()));
#else
    EXPECT_EQ(__KzGetPid(), static_cast<int>(getpid()));
#endif
}

}  // namespace

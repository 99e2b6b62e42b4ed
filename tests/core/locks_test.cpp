// SPDX-License-Identifier: Apache-2.0
// The lock rules, shown with explicit thread identifiers where one thread can play several.
#include "test_support.h"

namespace {

// The lock's words as another thread sees them, read atomically while the library changes them.
uint32_t seen(volatile uint32_t &field) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).load();
}

class Locks : public ::testing::Test {
protected:
    void SetUp() override { kz_test::start_library(); }
};

TEST_F(Locks, SpinLockRecursionAndRelease) {
    KzSpinLock l;
    __KzInitializeSpinLockAndSpinCount(&l, 7);
    EXPECT_EQ(l.spinCount, 7u);
    __KzAcquireSpinLockTid(&l, 10);
    __KzAcquireSpinLockTid(&l, 10);
    EXPECT_EQ(l.owner, 10u);
    EXPECT_EQ(l.recursionCount, 2u);
    __KzReleaseSpinLock(&l);
    EXPECT_EQ(l.lockWord, 1u);
    EXPECT_EQ(l.owner, 10u);
    __KzReleaseSpinLock(&l);
    EXPECT_EQ(l.lockWord, 0u);
    EXPECT_EQ(l.owner, 0u);
    EXPECT_EQ(l.recursionCount, 0u);
    // Releasing a free lock changes nothing.
    __KzReleaseSpinLock(&l);
    EXPECT_EQ(l.lockWord, 0u);
    EXPECT_EQ(l.recursionCount, 0u);
    EXPECT_EQ(l.spinCount, 7u);
}

TEST_F(Locks, SpinLockTryVariants) {
    KzSpinLock l;
    __KzInitializeSpinLock(&l);
    EXPECT_EQ(__KzTryToAcquireSpinLockTid(&l, 0, 20), 1);  // free
    EXPECT_EQ(__KzTryToAcquireSpinLockTid(&l, 0, 21), 0);  // held by another
    EXPECT_EQ(__KzTryToAcquireSpinLockTid(&l, 1000, 21), 0);
    EXPECT_EQ(__KzTryToAcquireSpinLockTid(&l, 0, 20), 1);  // the holder: recursion
    EXPECT_EQ(l.recursionCount, 2u);
    __KzReleaseSpinLock(&l);
    __KzReleaseSpinLock(&l);
    EXPECT_EQ(__KzTryToAcquireSpinLock(&l, 5), 1);
    EXPECT_EQ(l.owner, __KzGetNativeThreadId());
    __KzReleaseSpinLock(&l);
}

TEST_F(Locks, SpinLockQueriesFromAnotherThread) {
    KzSpinLock l;
    __KzInitializeSpinLock(&l);
    EXPECT_EQ(__KzIsSpinLockInAcquiredState(&l), 0);
    __KzAcquireSpinLock(&l);
    EXPECT_EQ(__KzIsSpinLockInAcquiredState(&l), 1);
    EXPECT_EQ(__KzIsSpinLockAcquiredByCallingThread(&l), 1);
    int other_state = -1, other_mine = -1;
    std::thread([&] {
        other_state = __KzIsSpinLockInAcquiredState(&l);
        other_mine = __KzIsSpinLockAcquiredByCallingThread(&l);
    }).join();
    EXPECT_EQ(other_state, 1);
    EXPECT_EQ(other_mine, 0);
    __KzReleaseSpinLock(&l);
}

TEST_F(Locks, TwoSharedHoldersThenFree) {
    KzSharedExclusiveLock l;
    __KzInitializeSharedExclusiveLock(&l);
    __KzAcquireSharedLockTid(&l, 31);
    __KzAcquireSharedLockTid(&l, 32);
    EXPECT_EQ(l.state, 1u);
    EXPECT_EQ(l.readerCount, 2u);
    __KzReleaseSharedLockTid(&l, 31);
    EXPECT_EQ(l.state, 1u);
    EXPECT_EQ(l.readerCount, 1u);
    __KzReleaseSharedLockTid(&l, 32);
    EXPECT_EQ(l.state, 0u);
    EXPECT_EQ(l.readerCount, 0u);
    EXPECT_EQ(__KzTryToAcquireExclusiveLock(&l, 0), 1);
    __KzReleaseExclusiveLock(&l);
}

TEST_F(Locks, ExclusiveHolderReadsWithoutChange) {
    KzSharedExclusiveLock l;
    __KzInitializeSharedExclusiveLock(&l);
    __KzAcquireExclusiveLock(&l);
    __KzAcquireExclusiveLock(&l);
    EXPECT_EQ(l.exclusiveRecursionCount, 2u);
    EXPECT_EQ(__KzIsExclusiveLockAcquiredByCallingThread(&l), 1);
    __KzAcquireSharedLock(&l);
    EXPECT_EQ(l.state, 2u);
    EXPECT_EQ(l.readerCount, 0u);
    __KzReleaseSharedLock(&l);
    EXPECT_EQ(l.state, 2u);
    EXPECT_EQ(l.readerCount, 0u);
    __KzReleaseExclusiveLock(&l);
    EXPECT_EQ(l.state, 2u);
    __KzReleaseExclusiveLock(&l);
    EXPECT_EQ(l.state, 0u);
    EXPECT_EQ(l.exclusiveOwner, 0u);
    EXPECT_EQ(__KzIsExclusiveLockAcquiredByCallingThread(&l), 0);
}

TEST_F(Locks, ExclusiveReleaseOfSharedOrFreeLockChangesNothing) {
    KzSharedExclusiveLock l;
    __KzInitializeSharedExclusiveLockAndSpinCount(&l, 3);
    __KzReleaseExclusiveLock(&l);
    EXPECT_EQ(l.state, 0u);
    __KzAcquireSharedLockTid(&l, 40);
    __KzReleaseExclusiveLock(&l);
    EXPECT_EQ(l.state, 1u);
    EXPECT_EQ(l.readerCount, 1u);
    EXPECT_EQ(__KzTryToAcquireExclusiveLock(&l, 0), 0);
    EXPECT_EQ(__KzTryToAcquireExclusiveLock(&l, 100), 0);
    EXPECT_EQ(l.writerWaiting, 0u) << "try never announces a waiting writer";
    __KzReleaseSharedLockTid(&l, 40);
    EXPECT_EQ(l.state, 0u);
    EXPECT_EQ(l.spinCount, 3u);
}

// A writer waiting behind two readers gets in before a reader that arrives after it.
TEST_F(Locks, WaitingWriterGoesBeforeNewReader) {
    KzSharedExclusiveLock l;
    __KzInitializeSharedExclusiveLock(&l);
    __KzAcquireSharedLockTid(&l, 51);
    __KzAcquireSharedLockTid(&l, 52);
    std::atomic<int> order{0}, writer_at{0}, reader_at{0};
    std::thread writer([&] {
        __KzAcquireExclusiveLock(&l);
        writer_at = ++order;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        __KzReleaseExclusiveLock(&l);
    });
    ASSERT_TRUE(kz_test::eventually([&] { return seen(l.writerWaiting) == 1; }));
    std::thread reader([&] {
        __KzAcquireSharedLock(&l);
        reader_at = ++order;
        __KzReleaseSharedLock(&l);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(order.load(), 0) << "nobody gets in while the first readers hold it";
    __KzReleaseSharedLockTid(&l, 51);
    __KzReleaseSharedLockTid(&l, 52);
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at.load(), 1);
    EXPECT_EQ(reader_at.load(), 2);
    EXPECT_EQ(l.state, 0u);
    EXPECT_EQ(l.readerCount, 0u);
}

// A reader that arrives while a writer holds the lock (and no other writer waits) counts itself
// in and waits; once the writer leaves it holds the lock shared, and its release frees it.
TEST_F(Locks, ReaderCountedInWaitsForTheWriter) {
    KzSharedExclusiveLock l;
    __KzInitializeSharedExclusiveLock(&l);
    __KzAcquireExclusiveLockTid(&l, 61);
    std::atomic<int> phase{0};
    std::atomic<uint32_t> state_inside{0};
    std::thread reader([&] {
        __KzAcquireSharedLockTid(&l, 62);
        state_inside = seen(l.state);
        phase = 1;
        ASSERT_TRUE(kz_test::eventually([&] { return phase.load() == 2; }));
        __KzReleaseSharedLockTid(&l, 62);
    });
    ASSERT_TRUE(kz_test::eventually([&] { return seen(l.readerCount) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(phase.load(), 0) << "the reader waits while the writer holds the lock";
    EXPECT_EQ(seen(l.state), 2u);
    EXPECT_EQ(seen(l.writerWaiting), 0u);
    __KzReleaseExclusiveLock(&l);
    ASSERT_TRUE(kz_test::eventually([&] { return phase.load() == 1; }));
    EXPECT_EQ(state_inside.load(), 1u);
    EXPECT_EQ(seen(l.readerCount), 1u);
    EXPECT_EQ(__KzTryToAcquireExclusiveLock(&l, 0), 0);
    phase = 2;
    reader.join();
    EXPECT_EQ(l.state, 0u);
    EXPECT_EQ(l.readerCount, 0u);
}

}  // namespace

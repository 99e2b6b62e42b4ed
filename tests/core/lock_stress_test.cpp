// SPDX-License-Identifier: Apache-2.0
// Many threads, every lock kind and every acquire variant, a plain counter as the witness.
#include "test_support.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

enum class Variant { kPlain, kTid, kTry, kRecursive };
const char *name(Variant v) {
    switch (v) {
        case Variant::kPlain: return "plain";
        case Variant::kTid: return "tid";
        case Variant::kTry: return "try";
        default: return "recursive";
    }
}

class LockStress : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override { kz_test::start_library(); }
};

TEST_P(LockStress, SpinLockCounter) {
    KzSpinLock lock;
    __KzInitializeSpinLock(&lock);
    long counter = 0;
    std::atomic<int> inside{0}, overlap{0};
    kz_test::run_threads(kThreads, [&](int) {
        uint32_t tid = __KzGetNativeThreadId();
        for (int i = 0; i < kRounds; ++i) {
            switch (GetParam()) {
                case Variant::kPlain: __KzAcquireSpinLock(&lock); break;
                case Variant::kTid: __KzAcquireSpinLockTid(&lock, tid); break;
                case Variant::kTry:
                    while (!__KzTryToAcquireSpinLock(&lock, 50)) __KzYield();
                    break;
                case Variant::kRecursive:
                    __KzAcquireSpinLock(&lock);
                    __KzAcquireSpinLockTid(&lock, tid);
                    EXPECT_EQ(__KzTryToAcquireSpinLock(&lock, 0), 1);
                    break;
            }
            if (inside.fetch_add(1) != 0) ++overlap;
            ++counter;
            inside.fetch_sub(1);
            __KzReleaseSpinLock(&lock);
            if (GetParam() == Variant::kRecursive) {
                EXPECT_EQ(__KzIsSpinLockAcquiredByCallingThread(&lock), 1);
                __KzReleaseSpinLock(&lock);
                __KzReleaseSpinLock(&lock);
            }
        }
    });
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(lock.lockWord, 0u);
    EXPECT_EQ(lock.recursionCount, 0u);
}

// Half the threads write, half read: readers may overlap each other, never a writer.
TEST_P(LockStress, SharedExclusiveReadersAndWriters) {
    KzSharedExclusiveLock lock;
    __KzInitializeSharedExclusiveLock(&lock);
    long counter = 0;
    std::atomic<int> readers{0}, writers{0}, bad{0};
    std::atomic<long> reads{0};
    kz_test::run_threads(kThreads, [&](int t) {
        uint32_t tid = __KzGetNativeThreadId();
        bool writer = t % 2 == 0;
        for (int i = 0; i < kRounds / 2; ++i) {
            if (writer) {
                switch (GetParam()) {
                    case Variant::kPlain: __KzAcquireExclusiveLock(&lock); break;
                    case Variant::kTid: __KzAcquireExclusiveLockTid(&lock, tid); break;
                    case Variant::kTry:
                        while (!__KzTryToAcquireExclusiveLock(&lock, 50)) __KzYield();
                        break;
                    case Variant::kRecursive:
                        __KzAcquireExclusiveLock(&lock);
                        __KzAcquireExclusiveLockTid(&lock, tid);
                        __KzAcquireSharedLock(&lock);  // the writer reads freely
                        break;
                }
                if (writers.fetch_add(1) != 0 || readers.load() != 0) ++bad;
                ++counter;
                writers.fetch_sub(1);
                if (GetParam() == Variant::kRecursive) {
                    __KzReleaseSharedLock(&lock);
                    __KzReleaseExclusiveLock(&lock);
                }
                __KzReleaseExclusiveLock(&lock);
            } else {
                if (GetParam() == Variant::kTid) __KzAcquireSharedLockTid(&lock, tid);
                else __KzAcquireSharedLock(&lock);
                readers.fetch_add(1);
                if (writers.load() != 0) ++bad;
                reads += counter >= 0;
                readers.fetch_sub(1);
                if (GetParam() == Variant::kTid) __KzReleaseSharedLockTid(&lock, tid);
                else __KzReleaseSharedLock(&lock);
            }
        }
    });
    EXPECT_EQ(counter, long{kThreads / 2} * (kRounds / 2));
    EXPECT_EQ(reads.load(), long{kThreads / 2} * (kRounds / 2));
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(lock.state, 0u);
    EXPECT_EQ(lock.readerCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, LockStress,
                         ::testing::Values(Variant::kPlain, Variant::kTid, Variant::kTry,
                                           Variant::kRecursive),
                         [](const auto &info) { return std::string(name(info.param)); });

// Shared holders truly overlap: every reader waits, holding the lock, until all are inside.
TEST(LockOverlap, SharedHoldersAreInsideTogether) {
    kz_test::start_library();
    KzSharedExclusiveLock lock;
    __KzInitializeSharedExclusiveLock(&lock);
    std::atomic<int> inside{0};
    std::atomic<bool> all_met{true};
    kz_test::run_threads(4, [&](int) {
        __KzAcquireSharedLock(&lock);
        ++inside;
        if (!kz_test::eventually([&] { return inside.load() == 4; })) all_met = false;
        __KzReleaseSharedLock(&lock);
    });
    EXPECT_TRUE(all_met.load());
    EXPECT_EQ(lock.state, 0u);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Many threads, every lock kind and every acquire variant, a plain counter as the witness.
#include <cstdlib>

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

// --- release is a full barrier ------------------------------------------------------------------

namespace {

//
// Store buffering: one thread releases a lock it holds and then reads a flag; the other sets the
// flag (with a full barrier of its own) and then reads the lock. If the release is a full barrier,
// at least one of the two sees the other's write: the releasing thread reading the flag unset
// while the other still finds the lock held is forbidden. A release store alone allows exactly
// that outcome (the store waits in the store buffer while the later read is made).

// A lock word or count read as the other thread sees it, without any ordering of its own.
uint32_t peek(volatile uint32_t &field) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).load(std::memory_order_relaxed);
}

struct Barriers {
    KzSpinLock spin;
    KzSharedExclusiveLock se;
};

struct BarrierCase {
    const char *name;
    void (*hold)(Barriers &);      // on the releasing thread, before the race
    void (*release)(Barriers &);   // the releasing thread's first move
    bool (*held)(Barriers &);      // the other thread's read of the lock
    void (*setup)(Barriers &);     // once, before the rounds (a hold the releases do not end)
};

const BarrierCase kBarrierCases[] = {
    {"SpinLock", [](Barriers &b) { __KzAcquireSpinLock(&b.spin); },
     [](Barriers &b) { __KzReleaseSpinLock(&b.spin); },
     [](Barriers &b) { return peek(b.spin.lockWord) != 0; }, [](Barriers &) {}},
    {"SpinLockRecursive",
     [](Barriers &b) {
         __KzAcquireSpinLock(&b.spin);
         __KzAcquireSpinLock(&b.spin);
         __KzReleaseSpinLock(&b.spin);
     },
     [](Barriers &b) { __KzReleaseSpinLock(&b.spin); },
     [](Barriers &b) { return peek(b.spin.lockWord) != 0; }, [](Barriers &) {}},
    {"ExclusiveLock", [](Barriers &b) { __KzAcquireExclusiveLock(&b.se); },
     [](Barriers &b) { __KzReleaseExclusiveLock(&b.se); },
     [](Barriers &b) { return peek(b.se.state) != 0; }, [](Barriers &) {}},
    // A lone reader gives state and count back together.
    {"SharedLockLoneReader", [](Barriers &b) { __KzAcquireSharedLock(&b.se); },
     [](Barriers &b) { __KzReleaseSharedLock(&b.se); },
     [](Barriers &b) { return peek(b.se.state) != 0 || peek(b.se.readerCount) != 0; },
     [](Barriers &) {}},
    // A reader leaving others: its count goes, the state stays 1 (held by the setup's reader).
    {"SharedLockJoiningReader", [](Barriers &b) { __KzAcquireSharedLock(&b.se); },
     [](Barriers &b) { __KzReleaseSharedLock(&b.se); },
     [](Barriers &b) { return peek(b.se.readerCount) > 1; },
     [](Barriers &b) { __KzAcquireSharedLockTid(&b.se, 0x7FFFFFF0u); }},
};

// Rounds per case: enough for the forbidden outcome to show many times with a release store
// (hundreds to thousands of times in 200,000 rounds on Linux); a quarter of them under
// ThreadSanitizer, which makes each round about a hundred times slower. KZ_BARRIER_ROUNDS sets
// the number.
int barrier_rounds() {
    if (const char *set = std::getenv("KZ_BARRIER_ROUNDS")) return std::atoi(set);
#if defined(__SANITIZE_THREAD__)
    return 50000;
#else
    return 200000;
#endif
}

constexpr int kSkew = 64;  // delay steps swept on each side

void PrintTo(const BarrierCase &c, std::ostream *out) { *out << c.name; }

class ReleaseBarrierStress : public ::testing::TestWithParam<BarrierCase> {
protected:
    void SetUp() override { kz_test::start_library(); }
};

TEST_P(ReleaseBarrierStress, ReleaseThenReadSeesFlagOrLockSeenFree) {
    const BarrierCase &c = GetParam();
    Barriers b;
    __KzInitializeSpinLock(&b.spin);
    __KzInitializeSharedExclusiveLock(&b.se);
    c.setup(b);
    const int rounds = barrier_rounds();
    std::atomic<uint32_t> flag{0};
    // Round r starts when both have announced r on `start` and ends when both have on `end`.
    std::atomic<int> start[2] = {0, 0}, end[2] = {0, 0};
    auto meet = [](std::atomic<int> (&at)[2], int me, int round) {
        at[me].store(round);
        while (at[1 - me].load() < round) {
        }
    };
    // The two leave a meeting up to a few hundred nanoseconds apart; a delay that varies from
    // round to round on either side makes their moves overlap in some rounds whatever the skew.
    auto delay = [](int steps) {
        for (int i = 0; i < steps; ++i) __asm__ __volatile__("" ::: "memory");
    };
    std::atomic<bool> held_seen{false};
    long forbidden = 0;
    std::thread other([&] {
        for (int r = 1; r <= rounds; ++r) {
            meet(start, 1, r);
            delay(r % kSkew);
            flag.store(1, std::memory_order_seq_cst);
            held_seen.store(c.held(b), std::memory_order_relaxed);
            meet(end, 1, r);
        }
    });
    for (int r = 1; r <= rounds; ++r) {
        c.hold(b);
        flag.store(0, std::memory_order_relaxed);
        meet(start, 0, r);
        delay((r / kSkew) % kSkew);
        c.release(b);
        const uint32_t seen = flag.load(std::memory_order_relaxed);
        meet(end, 0, r);
        if (seen == 0 && held_seen.load(std::memory_order_relaxed)) ++forbidden;
    }
    other.join();
    EXPECT_EQ(forbidden, 0) << "of " << rounds << " rounds";
}

INSTANTIATE_TEST_SUITE_P(Locks, ReleaseBarrierStress, ::testing::ValuesIn(kBarrierCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

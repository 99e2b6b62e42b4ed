// Spin locks and shared-exclusive locks. Every change of a lock word or state is a locked
// compare-exchange; owner and recursion counts are plain fields written only by the holder, set
// after the winning exchange and cleared before the releasing one.
#include "core/core_internal.h"
#include "platform/os/os.h"

static_assert(sizeof(KzSpinLock) == 16, "KzSpinLock is four 32-bit words");
static_assert(sizeof(KzSharedExclusiveLock) == 24, "KzSharedExclusiveLock is six 32-bit words");
static_assert(offsetof(KzSpinLock, owner) == 0 && offsetof(KzSpinLock, lockWord) == 4 &&
              offsetof(KzSpinLock, recursionCount) == 8 && offsetof(KzSpinLock, spinCount) == 12);
static_assert(offsetof(KzSharedExclusiveLock, state) == 0 &&
              offsetof(KzSharedExclusiveLock, readerCount) == 4 &&
              offsetof(KzSharedExclusiveLock, exclusiveOwner) == 8 &&
              offsetof(KzSharedExclusiveLock, writerWaiting) == 12 &&
              offsetof(KzSharedExclusiveLock, exclusiveRecursionCount) == 16 &&
              offsetof(KzSharedExclusiveLock, spinCount) == 20);

namespace {

using kz::core::g_processor_count;
using kz::core::native_tid;

// Atomic views of the record's words. The "plain" fields are read and written relaxed: the same
// single moves a plain access compiles to, without being a data race in the language's terms.
inline std::atomic_ref<uint32_t> word(volatile uint32_t &field) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field));
}
inline uint32_t load(volatile uint32_t &field) {
    return word(field).load(std::memory_order_relaxed);
}
inline void store(volatile uint32_t &field, uint32_t value) {
    word(field).store(value, std::memory_order_relaxed);
}
inline bool exchange(volatile uint32_t &field, uint32_t from, uint32_t to) {
    return word(field).compare_exchange_strong(from, to);
}
// Value found by a compare-exchange, whether or not it succeeded.
inline uint32_t exchange_found(volatile uint32_t &field, uint32_t from, uint32_t to) {
    word(field).compare_exchange_strong(from, to);
    return from;
}
inline void cpu_relax() { __builtin_ia32_pause(); }

// The busy-wait step: on one processor always yield; otherwise re-check up to the spin count
// (0 acts as 1), then yield and start counting again. Returns true when it yielded.
class BusyWait {
public:
    explicit BusyWait(uint32_t spin_count) : spin_count_(spin_count) {}
    bool step() {
        if (g_processor_count.load(std::memory_order_relaxed) == 1) {
            kz::os::yield();
            return true;
        }
        if (++i_ < spin_count_) {
            cpu_relax();
            return false;
        }
        i_ = 0;
        kz::os::yield();
        return true;
    }
    void reset() { i_ = 0; }

private:
    uint32_t i_ = 0;
    uint32_t spin_count_;
};

// Attempts at a 0 -> `held` exchange without waiting, shared by both try-variants.
inline bool try_take(volatile uint32_t &field, uint32_t held, uint32_t attempts) {
    if (attempts == 0 || g_processor_count.load(std::memory_order_relaxed) == 1)
        return exchange(field, 0, held);
    for (uint32_t pass = 0; pass < attempts; ++pass)
        if (load(field) == 0 && exchange(field, 0, held)) return true;
    return false;
}

// The last reader frees the lock with one exchange over state and reader count together, which
// ThreadSanitizer sees only as an access to the state word; a reader that left earlier published
// its reads through the reader count alone. The acquiring writer reads the count, so that the
// tool sees the order the processor guarantees. No effect on the code outside that build.
inline void order_after_readers([[maybe_unused]] KzSharedExclusiveLock *lock) {
#if defined(__SANITIZE_THREAD__)
    word(lock->readerCount).load(std::memory_order_acquire);
#endif
}

// State and reader count as one 64-bit word, state in the low half.
using Pair = uint64_t __attribute__((may_alias));
inline Pair *pair_of(KzSharedExclusiveLock *lock) {
    return reinterpret_cast<Pair *>(const_cast<uint32_t *>(&lock->state));
}
constexpr uint64_t pair(uint32_t state, uint32_t readers) {
    return state | (uint64_t{readers} << 32);
}
inline bool exchange_pair(KzSharedExclusiveLock *lock, uint64_t from, uint64_t to) {
    return __atomic_compare_exchange_n(pair_of(lock), &from, to, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// As exchange_pair; on failure `seen` becomes the pair found.
inline bool exchange_pair_found(KzSharedExclusiveLock *lock, uint64_t &seen, uint64_t to) {
    return __atomic_compare_exchange_n(pair_of(lock), &seen, to, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// State and reader count tested and reset together.
inline void reset_if_last_reader(KzSharedExclusiveLock *lock) { exchange_pair(lock, pair(1, 0), 0); }

// A shared hold with one locked operation on each side when nobody else is in the way: the
// reader count's increment and the state's exchange 0 -> 1 (or its finding 1) done as one 64-bit
// exchange over both, and on release the decrement and the last reader's reset as one. Each is
// the two steps with nothing between them. An exchange that finds the fields changed under it
// (another reader came or went) tries again with what it found; a writer holding or waiting sends
// the reader the usual way, one step at a time. The two halves are first read separately: a torn
// read only makes the first exchange fail.
void acquire_shared_body(KzSharedExclusiveLock *lock) {
    uint64_t seen = pair(load(lock->state), load(lock->readerCount));
    while (load(lock->writerWaiting) != 1 && uint32_t(seen) != 2) {
        const uint32_t readers = uint32_t(seen >> 32);
        if (exchange_pair_found(lock, seen, pair(1, readers + 1))) return;
    }
    BusyWait wait(lock->spinCount);
    while (load(lock->writerWaiting) == 1) wait.step();  // waiting writers go first
    word(lock->readerCount).fetch_add(1);
    wait.reset();
    for (;;) {
        while (load(lock->state) == 2) wait.step();
        if (exchange_found(lock->state, 0, 1) != 2) return;  // 0 or 1: we hold it shared
    }
}

void release_shared_body(KzSharedExclusiveLock *lock) {
    uint64_t seen = pair(load(lock->state), load(lock->readerCount));
    while (uint32_t(seen) == 1 && (seen >> 32) != 0) {
        const uint32_t readers = uint32_t(seen >> 32);
        if (exchange_pair_found(lock, seen, readers == 1 ? 0 : pair(1, readers - 1))) return;
    }
    word(lock->readerCount).fetch_sub(1);
    reset_if_last_reader(lock);
}

// The exclusive holder already reads, so its shared calls change nothing. Thread identifiers are
// nonzero, so with no exclusive owner the caller's identifier is not needed at all.
inline bool owns_exclusively(KzSharedExclusiveLock *lock) {
    const uint32_t owner = load(lock->exclusiveOwner);
    return owner != 0 && owner == native_tid();
}

}  // namespace

extern "C" {

// --- spin lock --------------------------------------------------------------------------------

KZ_EXPORT void KZ_CALL __KzInitializeSpinLock(KzSpinLock *lock) {
    __KzInitializeSpinLockAndSpinCount(lock, 0);
}

KZ_EXPORT void KZ_CALL __KzInitializeSpinLockAndSpinCount(KzSpinLock *lock, uint32_t spinCount) {
    store(lock->owner, 0);
    store(lock->lockWord, 0);
    store(lock->recursionCount, 0);
    lock->spinCount = spinCount;
}

KZ_EXPORT void KZ_CALL __KzAcquireSpinLockTid(KzSpinLock *lock, uint32_t tid) {
    if (load(lock->owner) == tid) {
        store(lock->recursionCount, load(lock->recursionCount) + 1);
        return;
    }
    BusyWait wait(lock->spinCount);
    for (;;) {
        while (load(lock->lockWord) != 0)
            if (wait.step()) break;  // after a yield, go straight to the exchange
        if (exchange(lock->lockWord, 0, 1)) break;
    }
    store(lock->owner, tid);
    store(lock->recursionCount, load(lock->recursionCount) + 1);
}

KZ_EXPORT void KZ_CALL __KzAcquireSpinLock(KzSpinLock *lock) {
    __KzAcquireSpinLockTid(lock, native_tid());
}

KZ_EXPORT int32_t KZ_CALL __KzTryToAcquireSpinLockTid(KzSpinLock *lock, uint32_t attempts,
                                                      uint32_t tid) {
    if (load(lock->owner) == tid) {
        store(lock->recursionCount, load(lock->recursionCount) + 1);
        return 1;
    }
    if (!try_take(lock->lockWord, 1, attempts)) return 0;
    store(lock->recursionCount, load(lock->recursionCount) + 1);
    store(lock->owner, tid);
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzTryToAcquireSpinLock(KzSpinLock *lock, uint32_t attempts) {
    return __KzTryToAcquireSpinLockTid(lock, attempts, native_tid());
}

KZ_EXPORT void KZ_CALL __KzReleaseSpinLock(KzSpinLock *lock) {
    if (load(lock->lockWord) != 1) return;
    uint32_t count = load(lock->recursionCount);
    if (count > 1) {
        store(lock->recursionCount, count - 1);
        return;
    }
    store(lock->recursionCount, 0);
    store(lock->owner, 0);
    exchange(lock->lockWord, 1, 0);
}

KZ_EXPORT int32_t KZ_CALL __KzIsSpinLockInAcquiredState(KzSpinLock *lock) {
    return load(lock->lockWord) == 1;
}

KZ_EXPORT int32_t KZ_CALL __KzIsSpinLockAcquiredByCallingThread(KzSpinLock *lock) {
    return load(lock->lockWord) == 1 && load(lock->owner) == native_tid();
}

// --- shared-exclusive lock --------------------------------------------------------------------

KZ_EXPORT void KZ_CALL __KzInitializeSharedExclusiveLock(KzSharedExclusiveLock *lock) {
    __KzInitializeSharedExclusiveLockAndSpinCount(lock, 0);
}

KZ_EXPORT void KZ_CALL __KzInitializeSharedExclusiveLockAndSpinCount(KzSharedExclusiveLock *lock,
                                                                     uint32_t spinCount) {
    store(lock->state, 0);
    store(lock->readerCount, 0);
    store(lock->exclusiveOwner, 0);
    store(lock->writerWaiting, 0);
    store(lock->exclusiveRecursionCount, 0);
    lock->spinCount = spinCount;
}

KZ_EXPORT void KZ_CALL __KzAcquireSharedLockTid(KzSharedExclusiveLock *lock, uint32_t tid) {
    if (load(lock->exclusiveOwner) == tid) return;  // the writer already reads
    acquire_shared_body(lock);
}

KZ_EXPORT void KZ_CALL __KzAcquireSharedLock(KzSharedExclusiveLock *lock) {
    if (owns_exclusively(lock)) return;
    acquire_shared_body(lock);
}

KZ_EXPORT void KZ_CALL __KzReleaseSharedLockTid(KzSharedExclusiveLock *lock, uint32_t tid) {
    if (load(lock->exclusiveOwner) == tid) return;
    release_shared_body(lock);
}

KZ_EXPORT void KZ_CALL __KzReleaseSharedLock(KzSharedExclusiveLock *lock) {
    if (owns_exclusively(lock)) return;
    release_shared_body(lock);
}

KZ_EXPORT void KZ_CALL __KzAcquireExclusiveLockTid(KzSharedExclusiveLock *lock, uint32_t tid) {
    if (load(lock->exclusiveOwner) == tid) {
        store(lock->exclusiveRecursionCount, load(lock->exclusiveRecursionCount) + 1);
        return;
    }
    BusyWait wait(lock->spinCount);
    for (;;) {
        while (load(lock->state) != 0) {
            if (load(lock->writerWaiting) == 0) store(lock->writerWaiting, 1);
            if (wait.step()) break;
        }
        if (exchange(lock->state, 0, 2)) break;
    }
    order_after_readers(lock);
    // Clearing the flag also clears it for other waiting writers; they set it again when they
    // next find the lock busy.
    store(lock->writerWaiting, 0);
    store(lock->exclusiveOwner, tid);
    store(lock->exclusiveRecursionCount, load(lock->exclusiveRecursionCount) + 1);
}

KZ_EXPORT void KZ_CALL __KzAcquireExclusiveLock(KzSharedExclusiveLock *lock) {
    __KzAcquireExclusiveLockTid(lock, native_tid());
}

KZ_EXPORT void KZ_CALL __KzReleaseExclusiveLock(KzSharedExclusiveLock *lock) {
    if (load(lock->state) != 2) return;
    uint32_t count = load(lock->exclusiveRecursionCount);
    if (count > 1) {
        store(lock->exclusiveRecursionCount, count - 1);
        return;
    }
    store(lock->exclusiveRecursionCount, 0);
    store(lock->exclusiveOwner, 0);
    exchange(lock->state, 2, 0);
}

KZ_EXPORT int32_t KZ_CALL __KzTryToAcquireExclusiveLock(KzSharedExclusiveLock *lock,
                                                        uint32_t attempts) {
    uint32_t tid = native_tid();
    if (load(lock->exclusiveOwner) == tid) {
        store(lock->exclusiveRecursionCount, load(lock->exclusiveRecursionCount) + 1);
        return 1;
    }
    if (!try_take(lock->state, 2, attempts)) return 0;
    order_after_readers(lock);
    store(lock->writerWaiting, 0);
    store(lock->exclusiveOwner, tid);
    store(lock->exclusiveRecursionCount, load(lock->exclusiveRecursionCount) + 1);
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzIsExclusiveLockAcquiredByCallingThread(KzSharedExclusiveLock *lock) {
    return load(lock->state) == 2 && load(lock->exclusiveOwner) == native_tid();
}

}  // extern "C"

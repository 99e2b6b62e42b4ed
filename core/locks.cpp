// SPDX-License-Identifier: Apache-2.0
// Spin locks and shared-exclusive locks. A lock word or state is taken and handed back by a
// locked compare-exchange, a full barrier (see core_internal.h); owner and recursion counts are
// plain fields written only by the holder, set after the winning exchange and cleared before the
// releasing one.
#include "core/core_internal.h"
#include "os/os.h"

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

using kz::core::acquire_spin;
using kz::core::BusyWait;
using kz::core::g_processor_count;
using kz::core::native_tid;
using kz::core::release_spin;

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
inline bool compare_exchange(volatile uint32_t &field, uint32_t from, uint32_t to) {
    return word(field).compare_exchange_strong(from, to);
}
// Value found by a compare-exchange, whether or not it succeeded.
inline uint32_t compare_exchange_found(volatile uint32_t &field, uint32_t from, uint32_t to) {
    word(field).compare_exchange_strong(from, to);
    return from;
}

// Attempts at a 0 -> `held` exchange without waiting, shared by both try-variants.
inline bool try_take(volatile uint32_t &field, uint32_t held, uint32_t attempts) {
    if (attempts == 0 || g_processor_count.load(std::memory_order_relaxed) == 1)
        return compare_exchange(field, 0, held);
    for (uint32_t pass = 0; pass < attempts; ++pass)
        if (load(field) == 0 && compare_exchange(field, 0, held)) return true;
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
inline bool compare_exchange_pair(KzSharedExclusiveLock *lock, uint64_t from, uint64_t to) {
    return __atomic_compare_exchange_n(pair_of(lock), &from, to, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

// State and reader count tested and reset together.
inline void reset_if_last_reader(KzSharedExclusiveLock *lock) {
    compare_exchange_pair(lock, pair(1, 0), 0);
}

// The reader, counted in, waits while a writer holds the lock and then takes the state 0 -> 1; a
// state found 0 or 1 means it holds the lock shared.
void take_state_as_reader(KzSharedExclusiveLock *lock, BusyWait &wait) {
    for (;;) {
        while (load(lock->state) == 2) wait.step();
        if (compare_exchange_found(lock->state, 0, 1) != 2) return;
    }
}

// A shared hold with one locked operation on each side; each is one step of the full path, or
// two of its steps with nothing between them:
// - a lone reader (state and count 0) takes both fields with one 64-bit exchange (0, 0) -> (1, 1)
//   and gives them back with one exchange (1, 1) -> (0, 0);
// - a reader joining others (state 1) counts itself in with one atomic increment and then reads
//   the state: found 1, the lock cannot go back to 0 while it is counted, so it holds it shared,
//   which is what the full path's exchange 0 -> 1 finding 1 says; leaving, it counts itself out
//   with one atomic decrement, and only the reader that brings the count to 0 tries the reset
//   (any other would find readers still counted and leave the fields alone).
// Increments and decrements never fail, so eight readers on one lock do not make each other
// start again, as exchanges over the pair would. A writer holding or waiting sends the reader
// the full way.
inline void leave_shared(KzSharedExclusiveLock *lock) {
    if (word(lock->readerCount).fetch_sub(1) == 1) reset_if_last_reader(lock);
}

void acquire_shared_body(KzSharedExclusiveLock *lock) {
    if (load(lock->writerWaiting) != 1) {
        const uint32_t state = load(lock->state);
        if (state == 0 && load(lock->readerCount) == 0 &&
            compare_exchange_pair(lock, 0, pair(1, 1)))
            return;
        if (state != 2) {
            word(lock->readerCount).fetch_add(1);
            if (word(lock->state).load(std::memory_order_acquire) == 1) return;
            BusyWait wait(lock->spinCount);
            take_state_as_reader(lock, wait);
            return;
        }
    }
    BusyWait wait(lock->spinCount);
    while (load(lock->writerWaiting) == 1) wait.step();  // waiting writers go first
    word(lock->readerCount).fetch_add(1);
    wait.reset();
    take_state_as_reader(lock, wait);
}

inline void release_shared_body(KzSharedExclusiveLock *lock) {
    if (load(lock->state) == 1 && load(lock->readerCount) == 1 &&
        compare_exchange_pair(lock, pair(1, 1), 0))
        return;
    leave_shared(lock);
}

// The contended exclusive acquire, out of line: on every busy observation the writer says it
// waits (the flag, if not yet set) and takes the busy-wait step, until its exchange 0 -> 2 wins.
[[gnu::noinline]] void wait_for_exclusive_state(KzSharedExclusiveLock *lock) {
    BusyWait wait(lock->spinCount);
    for (;;) {
        while (load(lock->state) != 0) {
            if (load(lock->writerWaiting) == 0) store(lock->writerWaiting, 1);
            if (wait.step()) break;  // after a yield, go straight to the exchange
        }
        if (compare_exchange(lock->state, 0, 2)) return;
    }
}

// What every exclusive acquisition does once its exchange has won. Clearing the flag also clears
// it for other waiting writers; they set it again when they next find the lock busy. The
// recursion count of a free lock is 0.
inline void become_exclusive_owner(KzSharedExclusiveLock *lock, uint32_t tid) {
    order_after_readers(lock);
    store(lock->writerWaiting, 0);
    store(lock->exclusiveOwner, tid);
    store(lock->exclusiveRecursionCount, 1);
}

inline bool held_again_exclusively(KzSharedExclusiveLock *lock, uint32_t tid) {
    if (load(lock->exclusiveOwner) != tid) return false;
    store(lock->exclusiveRecursionCount, load(lock->exclusiveRecursionCount) + 1);
    return true;
}

inline void acquire_exclusive(KzSharedExclusiveLock *lock, uint32_t tid) {
    if (held_again_exclusively(lock, tid)) return;
    if (__builtin_expect(load(lock->state) != 0 || !compare_exchange(lock->state, 0, 2), 0))
        wait_for_exclusive_state(lock);
    become_exclusive_owner(lock, tid);
}

// The exclusive holder already reads, so its shared calls change nothing. Thread identifiers are
// nonzero, so with no exclusive owner the caller's identifier is not needed at all.
inline bool owns_exclusively(KzSharedExclusiveLock *lock) {
    const uint32_t owner = load(lock->exclusiveOwner);
    return owner != 0 && owner == native_tid();
}

}  // namespace

namespace kz::core {

// The contended spin-lock acquire: re-check and take the busy-wait step until the exchange 0 -> 1
// wins; the caller then records itself as owner.
[[gnu::noinline]] void wait_for_spin_word(KzSpinLock &lock) {
    BusyWait wait(lock.spinCount);
    for (;;) {
        while (load(lock.lockWord) != 0)
            if (wait.step()) break;  // after a yield, go straight to the exchange
        if (compare_exchange(lock.lockWord, 0, 1)) return;
    }
}

}  // namespace kz::core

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
    acquire_spin(*lock, tid);
}

KZ_EXPORT void KZ_CALL __KzAcquireSpinLock(KzSpinLock *lock) { acquire_spin(*lock, native_tid()); }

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
    if (load(lock->lockWord) != 1) return;  // a free lock stays as it is
    release_spin(*lock);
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
    acquire_exclusive(lock, tid);
}

KZ_EXPORT void KZ_CALL __KzAcquireExclusiveLock(KzSharedExclusiveLock *lock) {
    acquire_exclusive(lock, native_tid());
}

// The state goes back to 0 with a locked compare-exchange, as the spin lock's word does.
KZ_EXPORT void KZ_CALL __KzReleaseExclusiveLock(KzSharedExclusiveLock *lock) {
    if (load(lock->state) != 2) return;
    uint32_t count = load(lock->exclusiveRecursionCount);
    if (count > 1) {
        store(lock->exclusiveRecursionCount, count - 1);
        return;
    }
    store(lock->exclusiveRecursionCount, 0);
    store(lock->exclusiveOwner, 0);
    kz::core::hand_back(lock->state, 2);
}

KZ_EXPORT int32_t KZ_CALL __KzTryToAcquireExclusiveLock(KzSharedExclusiveLock *lock,
                                                        uint32_t attempts) {
    const uint32_t tid = native_tid();
    if (held_again_exclusively(lock, tid)) return 1;
    if (!try_take(lock->state, 2, attempts)) return 0;
    become_exclusive_owner(lock, tid);
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzIsExclusiveLockAcquiredByCallingThread(KzSharedExclusiveLock *lock) {
    return load(lock->state) == 2 && load(lock->exclusiveOwner) == native_tid();
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// What the runtime core shares with the rest of the library: the process facts of start-up, the
// caller's thread identity as the locks see it, the guard-word pattern and RAII lock guards.
#pragma once

#include <atomic>
#include <cstdint>

#include "vevo_core_std_crt.h"

namespace kz::core {

// Processor count as start-up stored it; 1 until then, so the locks never spin before start-up.
extern std::atomic<uint32_t> g_processor_count;
// Set once start-up has run; never cleared.
extern std::atomic<uint32_t> g_started;
// The host's procedures; the forwarders call through them.
extern KzHostProcs g_host;
// Entry points looked up at start-up for the thread queries; null when absent.
extern void *g_get_thread_id_entry;
extern void *g_query_information_thread_entry;

// The calling thread's identity for lock ownership: the tool's native-thread-id procedure, or the
// system's identifier when none is installed, so that 0 (no owner) is never used by a caller.
uint32_t fallback_thread_id();
inline uint32_t native_tid() {
    KzGetThreadIdProc proc = g_host.getNativeThreadId;
    return proc ? proc() : fallback_thread_id();
}

inline bool started() { return g_started.load(std::memory_order_acquire) != 0; }
// Held while start-up runs.
extern std::atomic<uint32_t> g_startup_guard;
// Has the library's fork handlers run around every fork of the process (core/fork.cpp); start-up
// calls it once, outside its guard.
void register_fork_handlers();

// Processor features the library picks code by, found by start-up with the library's CPUID query
// (0 before start-up, so that code runs on any processor). POPCNT: leaf 1, ECX bit 23.
extern std::atomic<uint32_t> g_cpu_popcnt;
void detect_cpu_features();
inline bool cpu_has_popcnt() { return g_cpu_popcnt.load(std::memory_order_relaxed) != 0; }

// One-time initialisation guard: a 32-bit word taken 0 -> 1 by compare-and-exchange, yielding
// between attempts, released by storing 0.
void take_guard(std::atomic<uint32_t> &guard);
// Storing 0 with a sequentially consistent store (an xchg on x86): a full barrier, as the locks'
// releases are.
inline void release_guard(std::atomic<uint32_t> &guard) {
    guard.store(0, std::memory_order_seq_cst);
}

// The spin lock's paths, inline so that the library's own hot paths (allocation, containers) and
// the exported lock functions are the same code. Owner and recursion count are written only by
// the holder, set after the winning exchange and cleared before the releasing store; the
// recursion count of a free lock is 0, so the first acquisition stores 1. Every wait is left to
// wait_for_spin_word, out of line, so that the uncontended path saves no registers. Releasing is
// a locked compare-exchange 1 -> 0, a full barrier: besides publishing the holder's work to the
// next holder, nothing the releasing thread reads afterwards is read before the word is free
// (a release store could still sit in the store buffer while such a read is made).
void wait_for_spin_word(KzSpinLock &lock);

// Hands a lock word or state back: `held` -> 0 by a locked compare-exchange (a full barrier).
inline void hand_back(volatile uint32_t &field, uint32_t held) {
    std::atomic_ref<uint32_t>(const_cast<uint32_t &>(field)).compare_exchange_strong(held, 0);
}

inline void acquire_spin(KzSpinLock &lock, uint32_t tid) {
    std::atomic_ref<uint32_t> owner(const_cast<uint32_t &>(lock.owner));
    std::atomic_ref<uint32_t> recursion(const_cast<uint32_t &>(lock.recursionCount));
    std::atomic_ref<uint32_t> word(const_cast<uint32_t &>(lock.lockWord));
    if (owner.load(std::memory_order_relaxed) == tid) {
        recursion.store(recursion.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    uint32_t expected = 0;
    if (__builtin_expect(word.load(std::memory_order_relaxed) != 0 ||
                             !word.compare_exchange_strong(expected, 1, std::memory_order_acquire),
                         0))
        wait_for_spin_word(lock);
    owner.store(tid, std::memory_order_relaxed);
    recursion.store(1, std::memory_order_relaxed);
}

inline void release_spin(KzSpinLock &lock) {
    std::atomic_ref<uint32_t> recursion(const_cast<uint32_t &>(lock.recursionCount));
    const uint32_t count = recursion.load(std::memory_order_relaxed);
    if (count > 1) {
        recursion.store(count - 1, std::memory_order_relaxed);
        return;
    }
    recursion.store(0, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(const_cast<uint32_t &>(lock.owner)).store(0, std::memory_order_relaxed);
    hand_back(lock.lockWord, 1);
}

// Scoped holders of the library's own locks.
class SpinGuard {
public:
    explicit SpinGuard(KzSpinLock &lock) : lock_(lock) { acquire_spin(lock_, native_tid()); }
    ~SpinGuard() { release_spin(lock_); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;

private:
    KzSpinLock &lock_;
};

class SharedGuard {
public:
    explicit SharedGuard(KzSharedExclusiveLock &lock) : lock_(lock) { __KzAcquireSharedLock(&lock_); }
    ~SharedGuard() { __KzReleaseSharedLock(&lock_); }
    SharedGuard(const SharedGuard &) = delete;
    SharedGuard &operator=(const SharedGuard &) = delete;

private:
    KzSharedExclusiveLock &lock_;
};

class ExclusiveGuard {
public:
    explicit ExclusiveGuard(KzSharedExclusiveLock &lock) : lock_(lock) {
        __KzAcquireExclusiveLock(&lock_);
    }
    ~ExclusiveGuard() { __KzReleaseExclusiveLock(&lock_); }
    ExclusiveGuard(const ExclusiveGuard &) = delete;
    ExclusiveGuard &operator=(const ExclusiveGuard &) = delete;

private:
    KzSharedExclusiveLock &lock_;
};

// XSAVE area size from the answers of CPUID leaf 0 and leaf 13 (sub-leaf 0); split out so that
// processors we do not have can be tested.
using CpuidFn = void(KZ_CALL *)(uint32_t leaf, uint32_t sub_leaf, uint32_t words[4]);
uint32_t xsave_area_size(CpuidFn cpuid);

}  // namespace kz::core

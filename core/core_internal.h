// SPDX-License-Identifier: Apache-2.0
// What the runtime core shares with the rest of the library: the process facts of start-up, the
// caller's thread identity as the locks see it, the guard-word pattern and RAII lock guards, and
// the identities of the built-in messages with the last word of a process that cannot log.
#pragma once

#include <atomic>
#include <cstddef>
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

// The busy-wait step of every wait in the library: on one processor always yield; otherwise
// re-check up to the spin count (0 acts as 1), then yield and start counting again. Returns true
// when it yielded.
class BusyWait {
public:
    explicit BusyWait(uint32_t spin_count) : spin_count_(spin_count) {}
    bool step() {
        if (g_processor_count.load(std::memory_order_relaxed) == 1) {
            __KzYield();
            return true;
        }
        if (++i_ < spin_count_) {
            __builtin_ia32_pause();
            return false;
        }
        i_ = 0;
        __KzYield();
        return true;
    }
    void reset() { i_ = 0; }

private:
    uint32_t i_ = 0;
    uint32_t spin_count_;
};

// Waits until done() holds, re-checking it after each busy-wait step.
template <class Done>
inline void wait_until(Done done, uint32_t spin_count = 0) {
    BusyWait wait(spin_count);
    while (!done()) wait.step();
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

// --- built-in messages and the last word ---------------------------------------------------------
//
// Every layer logs some of the library's built-in messages by name (the memory paths' reports,
// the options' refusals, the fatal exit), and the memory paths sit below the logger, so the
// messages' identities are kept here, at the bottom. The logger registers the messages at
// start-up and fills the table (kz::log::register_builtin_messages); until then every id is
// kNoBuiltinId. The messages themselves go out through the exported __KzLogInternal.

// The built-in messages, in the order start-up registers them.
enum class Builtin : int {
    kAbnormalTerminate,   // "ABNORMAL_TERMINATE"
    kOutOfMemory,         // "OUT_OF_MEMORY"
    kCollectMemory,       // "COLLECT_MEMORY"
    kMemoryIsTight,       // "MEMORY_IS_TIGHT"
    kFreeingReserves,     // "FREEING_RESERVES", num_bytes (integer)
    kBadOption,           // "BAD_OPTION", option (string)
    kBadArgument,         // "BAD_ARGUMENT", option (string)
    kFailConvertFilename, // "FAIL_CONVERT_FILENAME"
    kFailOpenFile,        // "FAIL_OPEN_FILE", filename (string)
    kFailSeekFile,        // "FAIL_SEEK_FILE", filename (string)
    kFailReadFile,        // "FAIL_READ_FILE", filename (string)
    kFailReadFileVerbose, // "FAIL_READ_FILE_VERBOSE", filename, srerror (strings)
    kCount
};
constexpr size_t kBuiltinCount = size_t(Builtin::kCount);
// Never a table id, so a message logged with it is written as a comment.
constexpr uint32_t kNoBuiltinId = 0xFFFFFFFFu;

// The id the logger gave a built-in message; kNoBuiltinId until then or when registration failed.
uint32_t builtin_id(Builtin message);
// Publishes the ids of all the built-in messages at once; called by the logger's registration.
void set_builtin_ids(const uint32_t (&ids)[kBuiltinCount]);

// From now on a message that finds no log file does not try to create one: the process is ending
// for lack of memory, and creating the file would need memory again. Set by the memory paths'
// fatal report, read by the logger before it creates a file.
void stop_creating_logs();
bool creating_logs_stopped();

// Writes "vevo: <reason>" and a line feed to standard error: the last word of a process that
// ends without being able to say so in its log.
void report_to_stderr(const char *reason);

}  // namespace kz::core

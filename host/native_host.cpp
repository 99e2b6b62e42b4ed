// SPDX-License-Identifier: Apache-2.0
// Host procedures for running the library outside the framework.
#include "vevo_native_host.h"

#include <atomic>
#include <cstdlib>

#include "os/os.h"

namespace {

// The host's own short critical sections. A spin lock on an atomic flag, not std::mutex, so that
// the native host needs nothing of the C++ run time: a C tool links it with its C compiler alone.
class HostLock {
  public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) kz::os::yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

  private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

class Hold {
  public:
    explicit Hold(HostLock &lock) : lock_(lock) { lock_.lock(); }
    ~Hold() { lock_.unlock(); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

  private:
    HostLock &lock_;
};

std::atomic<uint32_t> g_next_thread_number{1};
thread_local uint32_t t_thread_number = 0;
thread_local uint32_t t_parent_native_id = 0;

// Slot ownership is process-wide, values are per thread. Every allocation of a slot starts a
// new generation of it; a value a thread stored under an older generation reads as 0, so a slot
// allocated again after a free is 0 on every thread, as TlsAlloc gives it.
std::atomic<uint8_t> g_slot_taken[KZ_NATIVE_HOST_TLS_SLOTS];
std::atomic<uint32_t> g_slot_generation[KZ_NATIVE_HOST_TLS_SLOTS];
thread_local KzAddress t_slots[KZ_NATIVE_HOST_TLS_SLOTS];
thread_local uint32_t t_generations[KZ_NATIVE_HOST_TLS_SLOTS];

bool slot_in_use(uint32_t slot) {
    return slot < KZ_NATIVE_HOST_TLS_SLOTS && g_slot_taken[slot].load() != 0;
}

// Threads the host started for the library, by uid. A slot is taken at spawn and given back when
// a wait sees its thread end; the uid carries the slot in its low bits and a sequence above them,
// so a stale uid never matches a slot's next thread.
struct HostThread {
    kz::os::ThreadStart start{};
    KzThreadProc proc = nullptr;
    KzAddress argument = 0;
    void *handle = nullptr;
    uint64_t uid = 0;
};
HostLock g_threads_lock;
HostThread g_threads[KZ_NATIVE_HOST_THREADS];
uint64_t g_thread_sequence = 0;
constexpr uint64_t kSlotBits = 8;
constexpr uint64_t kSlotMask = (uint64_t{1} << kSlotBits) - 1;
static_assert(KZ_NATIVE_HOST_THREADS <= (1u << kSlotBits));

void thread_main(void *context) {
    auto *thread = static_cast<HostThread *>(context);
    thread->proc(thread->argument);
}

// Procedures to run when the process ends, last added first (as atexit runs them).
struct EndOfRun {
    KzThreadProc proc;
    KzAddress value;
};
HostLock g_end_lock;
EndOfRun g_end_of_run[KZ_NATIVE_HOST_END_OF_RUN];
uint32_t g_end_count = 0;
bool g_end_registered = false;

void run_end_of_run() {
    for (;;) {
        EndOfRun next;
        {
            Hold hold(g_end_lock);
            if (g_end_count == 0) return;
            next = g_end_of_run[--g_end_count];
        }
        next.proc(next.value);
    }
}

}  // namespace

extern "C" {

int32_t KZ_CALL KzNativeHostSpawnThread(KzThreadProc proc, KzAddress argument, uint32_t,
                                        uint64_t *uid) {
    if (!proc || !uid) return 0;
    Hold hold(g_threads_lock);
    for (uint32_t slot = 0; slot < KZ_NATIVE_HOST_THREADS; ++slot) {
        HostThread &t = g_threads[slot];
        if (t.uid != 0) continue;
        t.proc = proc;
        t.argument = argument;
        t.start = {thread_main, &t};
        t.uid = (++g_thread_sequence << kSlotBits) | slot;
        t.handle = kz::os::thread_start(&t.start);
        if (!t.handle) {
            t.uid = 0;
            return 0;
        }
        *uid = t.uid;
        return 1;
    }
    return 0;
}

void KZ_CALL KzNativeHostExitThread(int32_t exitCode) { kz::os::thread_exit(exitCode); }

int32_t KZ_CALL KzNativeHostWaitForThread(uint64_t *uid, uint32_t timeoutMs, int32_t *exitCode) {
    if (!uid || *uid == 0) return 0;
    uint64_t slot = *uid & kSlotMask;
    if (slot >= KZ_NATIVE_HOST_THREADS) return 0;
    void *handle;
    {
        Hold hold(g_threads_lock);
        if (g_threads[slot].uid != *uid) return 0;
        handle = g_threads[slot].handle;
    }
    // Only the thread's one waiter joins it; waiting twice at once for one uid is not supported.
    int32_t code = 0;
    if (!kz::os::thread_join(handle, timeoutMs, &code)) return 0;
    {
        Hold hold(g_threads_lock);
        g_threads[slot].uid = 0;
    }
    if (exitCode) *exitCode = code;
    return 1;
}

int32_t KZ_CALL KzNativeHostAddEndOfRunProc(KzThreadProc proc, KzAddress value) {
    if (!proc) return 0;
    Hold hold(g_end_lock);
    if (g_end_count == KZ_NATIVE_HOST_END_OF_RUN) return 0;
    if (g_end_count == 0 && !g_end_registered) {
        std::atexit(run_end_of_run);
        g_end_registered = true;
    }
    g_end_of_run[g_end_count++] = {proc, value};
    return 1;
}


uint32_t KZ_CALL KzNativeHostNativeThreadId(void) { return kz::os::current_thread_id(); }

uint32_t KZ_CALL KzNativeHostCurrentThreadId(void) {
    if (t_thread_number == 0) t_thread_number = g_next_thread_number.fetch_add(1);
    return t_thread_number;
}

uint32_t KZ_CALL KzNativeHostParentThreadId(void) { return t_parent_native_id; }

uint32_t KZ_CALL KzNativeHostTlsAlloc(void) {
    for (uint32_t slot = 0; slot < KZ_NATIVE_HOST_TLS_SLOTS; ++slot) {
        uint8_t free_slot = 0;
        if (g_slot_taken[slot].compare_exchange_strong(free_slot, 1)) {
            g_slot_generation[slot].fetch_add(1);
            return slot;
        }
    }
    return 0xFFFFFFFFu;
}

int32_t KZ_CALL KzNativeHostTlsFree(uint32_t slot) {
    if (slot >= KZ_NATIVE_HOST_TLS_SLOTS) return 0;
    uint8_t taken = 1;
    return g_slot_taken[slot].compare_exchange_strong(taken, 0) ? 1 : 0;
}

KzAddress KZ_CALL KzNativeHostTlsGetValue(uint32_t slot) {
    if (!slot_in_use(slot) || t_generations[slot] != g_slot_generation[slot].load()) return 0;
    return t_slots[slot];
}

int32_t KZ_CALL KzNativeHostTlsSetValue(uint32_t slot, KzAddress value) {
    if (!slot_in_use(slot)) return 0;
    t_slots[slot] = value;
    t_generations[slot] = g_slot_generation[slot].load();
    return 1;
}

void *KZ_CALL KzNativeHostAllocate(uint32_t size) { return std::malloc(size); }

void KZ_CALL KzNativeHostRelease(void *memory) { std::free(memory); }

int KZ_CALL KzNativeHostGetPid(void) { return static_cast<int>(kz::os::process_id()); }

}  // extern "C"

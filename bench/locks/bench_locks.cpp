// Lock acquire+release, uncontended and with 2, 4 and 8 contending threads: the library's locks
// against std::mutex, std::shared_mutex and pthread_spinlock_t on the same work.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <mutex>
#include <shared_mutex>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace {

// The protected work: one increment of a shared counter, as a lock in a container entry guards.
struct Shared {
    alignas(64) KzSpinLock spin;
    alignas(64) KzSharedExclusiveLock se;
    alignas(64) std::mutex mutex;
    alignas(64) std::shared_mutex shared_mutex;
    alignas(64) pthread_spinlock_t pspin;
    alignas(64) long counter = 0;
    Shared() {
        KzNativeHostInstall();
        __VeVoStartup(nullptr);
        __KzInitializeSpinLock(&spin);
        __KzInitializeSharedExclusiveLock(&se);
        pthread_spin_init(&pspin, PTHREAD_PROCESS_PRIVATE);
    }
};
Shared g;

template <class Acquire, class Release>
void run(benchmark::State &state, Acquire acquire, Release release) {
    for (auto _ : state) {
        acquire();
        benchmark::DoNotOptimize(++g.counter);
        release();
    }
    state.SetItemsProcessed(state.iterations());
}

void kz_spin(benchmark::State &s) {
    run(s, [] { __KzAcquireSpinLock(&g.spin); }, [] { __KzReleaseSpinLock(&g.spin); });
}
void kz_spin_tid(benchmark::State &s) {
    uint32_t tid = __KzGetNativeThreadId();
    run(s, [tid] { __KzAcquireSpinLockTid(&g.spin, tid); }, [] { __KzReleaseSpinLock(&g.spin); });
}
void kz_exclusive(benchmark::State &s) {
    run(s, [] { __KzAcquireExclusiveLock(&g.se); }, [] { __KzReleaseExclusiveLock(&g.se); });
}
void kz_shared(benchmark::State &s) {
    // Readers only read: the counter is not written under a shared hold.
    for (auto _ : s) {
        __KzAcquireSharedLock(&g.se);
        benchmark::DoNotOptimize(g.counter);
        __KzReleaseSharedLock(&g.se);
    }
}
void std_mutex(benchmark::State &s) {
    run(s, [] { g.mutex.lock(); }, [] { g.mutex.unlock(); });
}
void std_shared_mutex_exclusive(benchmark::State &s) {
    run(s, [] { g.shared_mutex.lock(); }, [] { g.shared_mutex.unlock(); });
}
void std_shared_mutex_shared(benchmark::State &s) {
    for (auto _ : s) {
        g.shared_mutex.lock_shared();
        benchmark::DoNotOptimize(g.counter);
        g.shared_mutex.unlock_shared();
    }
}
void pthread_spin(benchmark::State &s) {
    run(s, [] { pthread_spin_lock(&g.pspin); }, [] { pthread_spin_unlock(&g.pspin); });
}

// Workloads, each named "workload[implementation]" with the library first (bench/ratios.py).
void register_all() {
    struct Entry {
        const char *workload, *impl;
        void (*fn)(benchmark::State &);
    } entries[] = {
        {"exclusive", "KzSpinLock", kz_spin},
        {"exclusive", "KzSpinLock Tid", kz_spin_tid},
        {"exclusive", "KzSharedExclusiveLock", kz_exclusive},
        {"exclusive", "std::mutex", std_mutex},
        {"exclusive", "std::shared_mutex", std_shared_mutex_exclusive},
        {"exclusive", "pthread_spinlock_t", pthread_spin},
        {"shared", "KzSharedExclusiveLock", kz_shared},
        {"shared", "std::shared_mutex", std_shared_mutex_shared},
    };
    for (const Entry &e : entries) {
        std::string name = std::string(e.workload) + "[" + e.impl + "]";
        benchmark::RegisterBenchmark(name.c_str(), e.fn)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
    }
}

}  // namespace

int main(int argc, char **argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

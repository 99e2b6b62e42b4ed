// SPDX-License-Identifier: Apache-2.0
// Lock acquire+release, uncontended and with 2, 4 and 8 contending threads: the library's locks
// against std::mutex, std::shared_mutex and pthread_spinlock_t on the same work.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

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

// --- fairness: a fixed time, each thread's share ---------------------------------------------

// A fixed iteration count per thread hides unfairness (the fast threads finish and leave the lock
// to the slow ones). Here every thread takes the lock for the same wall-clock time; the counters
// give the smallest and largest thread's count as a share of the mean, and the time is the
// wall-clock time per acquisition over all threads. max_cpu_share is the largest thread's
// processor time as a share of the mean: how unevenly the scheduler ran the threads (above 1.5
// some thread had a processor to itself while others shared one), against which a lock's own
// unfairness is judged.
constexpr auto kFairnessRun = std::chrono::milliseconds(200);

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

template <class Acquire, class Release>
void fairness(benchmark::State &state, Acquire acquire, Release release) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<long> counts(threads);
        std::vector<double> cpu(threads);
        std::atomic<int> ready{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < threads) std::this_thread::yield();
                const double cpu_start = thread_cpu_seconds();
                long n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    acquire();
                    benchmark::DoNotOptimize(++g.counter);
                    release();
                    ++n;
                }
                counts[t] = n;
                cpu[t] = thread_cpu_seconds() - cpu_start;
            });
        while (ready.load() < threads) std::this_thread::yield();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kFairnessRun);
        stop.store(true);
        for (auto &th : pool) th.join();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long total = 0;
        for (long c : counts) total += c;
        double mean = double(total) / threads;
        auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
        state.counters["min_share"] = mean > 0 ? *lo / mean : 0;
        state.counters["max_share"] = mean > 0 ? *hi / mean : 0;
        double cpu_total = 0;
        for (double c : cpu) cpu_total += c;
        const double cpu_mean = cpu_total / threads;
        state.counters["max_cpu_share"] =
            cpu_mean > 0 ? *std::max_element(cpu.begin(), cpu.end()) / cpu_mean : 0;
        state.SetIterationTime(total > 0 ? seconds / double(total) : seconds);
    }
}

void fair_kz_spin(benchmark::State &s) {
    fairness(s, [] { __KzAcquireSpinLock(&g.spin); }, [] { __KzReleaseSpinLock(&g.spin); });
}
void fair_kz_exclusive(benchmark::State &s) {
    fairness(s, [] { __KzAcquireExclusiveLock(&g.se); }, [] { __KzReleaseExclusiveLock(&g.se); });
}
void fair_std_mutex(benchmark::State &s) {
    fairness(s, [] { g.mutex.lock(); }, [] { g.mutex.unlock(); });
}
void fair_pthread_spin(benchmark::State &s) {
    fairness(s, [] { pthread_spin_lock(&g.pspin); }, [] { pthread_spin_unlock(&g.pspin); });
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
    // 8 threads, and twice as many threads as processors.
    const int oversubscribed = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const Entry fair[] = {
        {"fairness", "KzSpinLock", fair_kz_spin},
        {"fairness", "KzSharedExclusiveLock", fair_kz_exclusive},
        {"fairness", "std::mutex", fair_std_mutex},
        {"fairness", "pthread_spinlock_t", fair_pthread_spin},
    };
    for (const Entry &e : fair) {
        std::string name = std::string(e.workload) + "[" + e.impl + "]";
        benchmark::RegisterBenchmark(name.c_str(), e.fn)->Arg(8)->Arg(oversubscribed)->Iterations(1)->UseManualTime();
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

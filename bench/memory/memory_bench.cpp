// SPDX-License-Identifier: Apache-2.0
// __KzMalloc/__KzFree against glibc malloc, jemalloc, mimalloc and tcmalloc: malloc/free pairs
// of 16 to 1024 bytes on one thread; pairs on 1, 2, 4 and 8 threads, each in its own category
// or all in one; and a producer/consumer pair of threads where every block is freed by the
// thread that did not allocate it; and the patterns tools have beyond same-size pairs: a random
// live set (64 live blocks per thread, 16 to 256 bytes, random replacement), two alternating
// sizes, and four producer/consumer pairs (time and resident memory). The sub-allocator's chunks
// come from the system allocator.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace {

using AllocFn = void *(*)(size_t);
using FreeFn = void (*)(void *);

struct Peer {
    const char *name;
    AllocFn allocate = nullptr;
    FreeFn release = nullptr;
};

// Peers, loaded at start; a peer that cannot be loaded is left out of the run.
Peer g_glibc{"glibc", std::malloc, std::free};
Peer g_jemalloc{"jemalloc"}, g_mimalloc{"mimalloc"}, g_tcmalloc{"tcmalloc"};

using MallocxFn = void *(*)(size_t, int);
using DallocxFn = void (*)(void *, int);
MallocxFn g_je_mallocx;
DallocxFn g_je_dallocx;
void *je_allocate(size_t n) { return g_je_mallocx(n, 0); }
void je_release(void *p) { g_je_dallocx(p, 0); }

void *load(const char *library, const char *symbol) {
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "peer %s not loaded: %s\n", library, dlerror());
        return nullptr;
    }
    return dlsym(handle, symbol);
}

void load_peers() {
    g_je_mallocx = reinterpret_cast<MallocxFn>(load("libjemalloc.so.2", "mallocx"));
    g_je_dallocx = reinterpret_cast<DallocxFn>(load("libjemalloc.so.2", "dallocx"));
    if (g_je_mallocx && g_je_dallocx) {
        g_jemalloc.allocate = je_allocate;
        g_jemalloc.release = je_release;
    }
    g_mimalloc.allocate = reinterpret_cast<AllocFn>(load("libmimalloc.so.2", "mi_malloc"));
    g_mimalloc.release = reinterpret_cast<FreeFn>(load("libmimalloc.so.2", "mi_free"));
    g_tcmalloc.allocate =
        reinterpret_cast<AllocFn>(load("libtcmalloc_minimal.so.4", "tc_malloc"));
    g_tcmalloc.release = reinterpret_cast<FreeFn>(load("libtcmalloc_minimal.so.4", "tc_free"));
}

constexpr int kMaxThreads = 8;
int g_shared_category;
int g_own_category[kMaxThreads];

// --- malloc/free pairs ----------------------------------------------------------------------------

void BM_PairKz(benchmark::State &state, int category_mode) {
    const auto n = static_cast<uint32_t>(state.range(0));
    // 0: the default category; 1: one category per thread; 2: one category for all threads.
    const int category = category_mode == 1   ? g_own_category[state.thread_index()]
                         : category_mode == 2 ? g_shared_category
                                              : 0;
    for (auto _ : state) {
        void *p = __KzMalloc(category, n, 0);
        benchmark::DoNotOptimize(p);
        __KzFree(p);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PairPeer(benchmark::State &state, const Peer *peer) {
    const auto n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = peer->allocate(n);
        benchmark::DoNotOptimize(p);
        peer->release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// --- producer/consumer -------------------------------------------------------------------------

// A single-producer single-consumer ring: the benchmark's thread allocates, a second thread
// frees.
template <class Allocate, class Release>
void producer_consumer(benchmark::State &state, Allocate allocate, Release release) {
    constexpr size_t kRing = 1024;
    std::vector<std::atomic<void *>> ring(kRing);
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        size_t tail = 0;
        for (;;) {
            void *p = ring[tail % kRing].load(std::memory_order_acquire);
            if (!p) {
                if (done.load(std::memory_order_acquire) &&
                    !ring[tail % kRing].load(std::memory_order_acquire))
                    return;
                continue;
            }
            ring[tail % kRing].store(nullptr, std::memory_order_release);
            release(p);
            ++tail;
        }
    });
    size_t head = 0;
    for (auto _ : state) {
        void *p = allocate();
        while (ring[head % kRing].load(std::memory_order_acquire) != nullptr) {
        }
        ring[head % kRing].store(p, std::memory_order_release);
        ++head;
    }
    done.store(true, std::memory_order_release);
    consumer.join();
    state.SetItemsProcessed(state.iterations());
}

void BM_ProducerConsumerKz(benchmark::State &state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    producer_consumer(
        state, [n] { return __KzMalloc(g_shared_category, n, 0); }, [](void *p) { __KzFree(p); });
}

void BM_ProducerConsumerPeer(benchmark::State &state, const Peer *peer) {
    const auto n = static_cast<size_t>(state.range(0));
    producer_consumer(
        state, [peer, n] { return peer->allocate(n); }, [peer](void *p) { peer->release(p); });
}

// --- the patterns tools have ---------------------------------------------------------------------
//
// Threaded rows run with UseRealTime: Google Benchmark's time column is then wall time over the
// iterations of all threads (a throughput). Each of these rows also reports
// per_call_per_thread: the wall time over one thread's iterations, what one iteration costs
// as each thread sees it.
void per_call(benchmark::State &state) {
    state.counters["per_call_per_thread"] = benchmark::Counter(
        double(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads |
            benchmark::Counter::kInvert);
}

// A small random generator per thread (xorshift), cheaper than the allocators it drives.
struct Random {
    uint32_t x;
    uint32_t next() {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    }
};

// 64 live blocks per thread of 16 to 256 bytes; each iteration frees one at random and allocates
// a block of a random size in its place.
template <class Allocate, class Release>
void random_live_set(benchmark::State &state, Allocate allocate, Release release) {
    constexpr uint32_t kLive = 64;
    Random random{0x9E3779B9u + uint32_t(state.thread_index()) * 7919u};
    void *live[kLive];
    for (void *&p : live) p = allocate(16 + random.next() % 241);
    for (auto _ : state) {
        const uint32_t r = random.next();
        void *&slot = live[r % kLive];
        release(slot);
        slot = allocate(16 + (r >> 8) % 241);
        benchmark::DoNotOptimize(slot);
    }
    for (void *p : live) release(p);
    per_call(state);
}

// Two sizes of different classes, allocated and freed in turn.
template <class Allocate, class Release>
void alternating_sizes(benchmark::State &state, Allocate allocate, Release release) {
    uint32_t i = 0;
    for (auto _ : state) {
        void *p = allocate((i++ & 1) ? 200 : 24);
        benchmark::DoNotOptimize(p);
        release(p);
    }
    per_call(state);
}

size_t resident_bytes() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// Four producer/consumer pairs on 8 benchmark threads: thread t < 4 allocates 64-byte blocks
// into ring t, thread t + 4 frees them. Google Benchmark runs every thread for the same number
// of iterations, so each consumer frees exactly what its producer allocated. Thread 0 reports how
// far the process's resident memory grew during the run (rss_growth_MiB).
constexpr int kPairs = 4;
constexpr size_t kRing = 1024;
std::atomic<void *> g_rings[kPairs][kRing];

template <class Allocate, class Release>
void producer_consumer_pairs(benchmark::State &state, Allocate allocate, Release release) {
    const int t = state.thread_index();
    std::atomic<void *> *ring = g_rings[t % kPairs];
    const size_t resident_before = t == 0 ? resident_bytes() : 0;
    size_t resident_peak = resident_before, i = 0;
    if (t < kPairs) {
        for (auto _ : state) {
            void *p = allocate(64);
            while (ring[i % kRing].load(std::memory_order_acquire)) {
            }
            ring[i % kRing].store(p, std::memory_order_release);
            if ((++i & 0xFFFF) == 0 && t == 0)
                resident_peak = std::max(resident_peak, resident_bytes());
        }
    } else {
        for (auto _ : state) {
            void *p;
            while (!(p = ring[i % kRing].exchange(nullptr, std::memory_order_acquire))) {
            }
            release(p);
            ++i;
        }
    }
    if (t == 0) {
        resident_peak = std::max(resident_peak, resident_bytes());
        state.counters["rss_growth_MiB"] = double(resident_peak - resident_before) / 1048576.0;
    }
    per_call(state);
}

void BM_PatternKz(benchmark::State &state, int pattern) {
    auto allocate = [](size_t n) { return __KzMalloc(g_shared_category, uint32_t(n), 0); };
    auto release = [](void *p) { __KzFree(p); };
    if (pattern == 0) random_live_set(state, allocate, release);
    if (pattern == 1) alternating_sizes(state, allocate, release);
    if (pattern == 2) producer_consumer_pairs(state, allocate, release);
}

void BM_PatternPeer(benchmark::State &state, const Peer *peer, int pattern) {
    auto allocate = [peer](size_t n) { return peer->allocate(n); };
    auto release = [peer](void *p) { peer->release(p); };
    if (pattern == 0) random_live_set(state, allocate, release);
    if (pattern == 1) alternating_sizes(state, allocate, release);
    if (pattern == 2) producer_consumer_pairs(state, allocate, release);
}

// The least the lists cost on the random live set: a malloc and a free that the lists serve each
// take and release their bucket's lock (a locked compare-exchange each way) and ask the host for
// the thread's identifier, and threads sharing a category share those locks. This row does that
// and nothing else, on the 16 locks of the classes the pattern uses (spin count 0, as the
// buckets'): random_live_set/kz_lock_floor beside random_live_set/kz.
KzSpinLock g_floor_locks[16];

void BM_LockFloor(benchmark::State &state) {
    Random random{0x9E3779B9u + uint32_t(state.thread_index()) * 7919u};
    for (auto _ : state) {
        const uint32_t r = random.next();
        KzSpinLock *freed = &g_floor_locks[r % 16], *taken = &g_floor_locks[(r >> 8) % 16];
        __KzAcquireSpinLock(freed);
        __KzReleaseSpinLock(freed);
        __KzAcquireSpinLock(taken);
        __KzReleaseSpinLock(taken);
    }
    per_call(state);
}

void register_patterns(const Peer *const *peers, size_t count) {
    // All of the library's blocks in one category, as a tool's shadow records are.
    struct Pattern {
        const char *name;
        std::vector<int> threads;
    } patterns[] = {{"random_live_set", {1, 8}}, {"alternating_sizes", {1, 8}},
                    {"producer_consumer_pairs", {8}}};
    for (int i = 0; i < 3; ++i) {
        auto apply = [&](benchmark::internal::Benchmark *b) {
            b->UseRealTime();
            for (int t : patterns[i].threads) b->Threads(t);
        };
        const std::string group = patterns[i].name;
        apply(benchmark::RegisterBenchmark((group + "/kz").c_str(), BM_PatternKz, i));
        if (i == 0)
            apply(benchmark::RegisterBenchmark("random_live_set/kz_lock_floor", BM_LockFloor));
        for (size_t p = 0; p < count; ++p)
            if (peers[p]->allocate && (peers[p] == &g_glibc || peers[p] == &g_mimalloc))
                apply(benchmark::RegisterBenchmark((group + "/" + peers[p]->name).c_str(),
                                                   BM_PatternPeer, peers[p], i));
    }
}

void register_benchmarks() {
    const Peer *peers[] = {&g_glibc, &g_jemalloc, &g_mimalloc, &g_tcmalloc};
    auto sizes = [](benchmark::internal::Benchmark *b) {
        for (int n : {16, 64, 256, 1024}) b->Arg(n);
    };
    benchmark::RegisterBenchmark("pair/kz", BM_PairKz, 0)->Apply(sizes);
    for (const Peer *peer : peers)
        if (peer->allocate)
            benchmark::RegisterBenchmark((std::string("pair/") + peer->name).c_str(), BM_PairPeer,
                                         peer)
                ->Apply(sizes);

    auto threads = [](benchmark::internal::Benchmark *b) {
        b->Arg(64)->UseRealTime();
        for (int t : {1, 2, 4, 8}) b->Threads(t);
    };
    benchmark::RegisterBenchmark("threads/kz_own_category", BM_PairKz, 1)->Apply(threads);
    benchmark::RegisterBenchmark("threads/kz_shared_category", BM_PairKz, 2)->Apply(threads);
    for (const Peer *peer : peers)
        if (peer->allocate)
            benchmark::RegisterBenchmark((std::string("threads/") + peer->name).c_str(),
                                         BM_PairPeer, peer)
                ->Apply(threads);

    benchmark::RegisterBenchmark("producer_consumer/kz", BM_ProducerConsumerKz)
        ->Arg(64)
        ->UseRealTime();
    for (const Peer *peer : peers)
        if (peer->allocate)
            benchmark::RegisterBenchmark((std::string("producer_consumer/") + peer->name).c_str(),
                                         BM_ProducerConsumerPeer, peer)
                ->Arg(64)
                ->UseRealTime();
    register_patterns(peers, sizeof peers / sizeof peers[0]);
}

}  // namespace

int main(int argc, char **argv) {
    // jemalloc's thread-local data is initial-exec: loading it later needs room that glibc sets
    // aside only on request, so the run starts itself again with that request made.
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    if (!tunables || !std::strstr(tunables, "optional_static_tls")) {
        setenv("GLIBC_TUNABLES", "glibc.rtld.optional_static_tls=65536", 1);
        execv("/proc/self/exe", argv);
    }
    KzNativeHostStartLibrary();
    g_shared_category = __KzRegisterMemoryCategory("bench shared");
    for (int &c : g_own_category) c = __KzRegisterMemoryCategory("bench own");
    load_peers();
    register_benchmarks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

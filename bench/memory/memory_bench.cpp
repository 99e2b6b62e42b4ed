// SPDX-License-Identifier: Apache-2.0
// __KzMalloc/__KzFree against glibc malloc, jemalloc, mimalloc and tcmalloc: malloc/free pairs
// of 16 to 1024 bytes on one thread; pairs on 1, 2, 4 and 8 threads, each in its own category
// or all in one; and a producer/consumer pair of threads where every block is freed by the
// thread that did not allocate it. The sub-allocator's chunks come from the system allocator.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

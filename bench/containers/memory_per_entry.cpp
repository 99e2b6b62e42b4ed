// SPDX-License-Identifier: Apache-2.0
// Memory per entry: the hash table against TBB's concurrent_hash_map and the range table against
// std::map, each filled with the same entries. The library's bytes are what its host allocator
// holds (chunks and the bucket table's share are counted as the host sees them); the peers' are
// what malloc holds for their blocks (usable size and its size word). One iteration each; the
// figure is the counter bytes_per_entry (bench/ratios.py prints it as a table of its own).
#include <benchmark/benchmark.h>
#include <tbb/concurrent_hash_map.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include <malloc.h>
#include <vector>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace {

std::atomic<long long> g_host_live{0};  // bytes the library's host allocator holds
std::atomic<long long> g_peer_live{0};  // bytes the peers' allocator holds

// The host allocator: the native one with the size kept in front of each block.
constexpr uint32_t kPrefix = 16;
void *KZ_CALL counting_allocate(uint32_t size) {
    auto *p = static_cast<char *>(KzNativeHostAllocate(size + kPrefix));
    if (!p) return nullptr;
    *reinterpret_cast<uint32_t *>(p) = size;
    g_host_live += size;
    return p + kPrefix;
}
void KZ_CALL counting_release(void *memory) {
    char *p = static_cast<char *>(memory) - kPrefix;
    g_host_live -= *reinterpret_cast<uint32_t *>(p);
    KzNativeHostRelease(p);
}

template <class T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <class U>
    CountingAllocator(const CountingAllocator<U> &) {}
    // What malloc holds for a block, as the library's side counts its allocator's chunks: the
    // usable size (the request rounded up to malloc's granule) and malloc's size word in front,
    // not just the bytes asked for.
    static long long held(void *p) {
        return static_cast<long long>(malloc_usable_size(p) + sizeof(size_t));
    }
    T *allocate(size_t n) {
        auto *p = static_cast<T *>(std::malloc(n * sizeof(T)));
        g_peer_live += held(p);
        return p;
    }
    void deallocate(T *p, size_t) {
        g_peer_live -= held(p);
        std::free(p);
    }
    template <class U>
    bool operator==(const CountingAllocator<U> &) const { return true; }
};

constexpr uint32_t kEntries = 1u << 16;
KzAddress scramble(uint32_t k) {
    k = (k ^ (k >> 16)) * 0x85EBCA6Bu;
    k = (k ^ (k >> 13)) * 0xC2B2AE35u;
    return static_cast<KzAddress>(k ^ (k >> 16));
}
// Ranges of 16 bytes to 4 KiB with gaps up to 256 bytes, as the range lookup benchmark's.
std::vector<std::pair<KzAddress, KzAddress>> ranges(size_t n) {
    std::vector<std::pair<KzAddress, KzAddress>> r;
    uint32_t s = 12345;
    auto next = [&s] { return s = s * 1664525u + 1013904223u; };
    KzAddress at = 0x10000;
    for (size_t i = 0; i < n; ++i) {
        at += (next() >> 8) % 256;
        KzAddress size = 16 + (next() >> 8) % 4096;
        r.emplace_back(at, at + size);
        at += size;
    }
    return r;
}

void report(benchmark::State &state, long long bytes, size_t entries) {
    state.counters["bytes_per_entry"] = double(bytes) / double(entries);
}

// flags: 0, or KZ_HASH_NO_LOCKING as for the range table's level tables.
void hash_kz(benchmark::State &state, int32_t flags) {
    for (auto _ : state) {
        long long before = g_host_live;
        KzHashTable *t = __KzCreateHashTable(flags, nullptr, 1, nullptr, nullptr, 0, 0);
        for (uint32_t i = 0; i < kEntries; ++i) __KzInsertHashTableEntry(t, scramble(i), i + 1);
        report(state, g_host_live - before, kEntries);
        __KzDestroyHashTable(t, nullptr);
    }
}

void hash_tbb(benchmark::State &state) {
    using Map = tbb::concurrent_hash_map<KzAddress, KzAddress, tbb::tbb_hash_compare<KzAddress>,
                                         CountingAllocator<std::pair<const KzAddress, KzAddress>>>;
    for (auto _ : state) {
        long long before = g_peer_live;
        auto *m = new Map;
        for (uint32_t i = 0; i < kEntries; ++i) m->insert({scramble(i), i + 1});
        report(state, g_peer_live - before, kEntries);
        delete m;
    }
}

void range_kz(benchmark::State &state) {
    auto r = ranges(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        long long before = g_host_live;
        KzRangeTable *t = __KzCreateRangeTable(4096, 0, 0, 0, nullptr);
        for (size_t i = 0; i < r.size(); ++i) __KzInsertRangeTableEntry(t, r[i].first, r[i].second, i + 1);
        report(state, g_host_live - before, r.size());
        __KzScanAndEmptyRangeTable(t);
        __KzDestroyRangeTable(t);
    }
}

void range_std_map(benchmark::State &state) {
    using Value = std::pair<KzAddress, KzAddress>;
    using Map = std::map<KzAddress, Value, std::less<KzAddress>,
                         CountingAllocator<std::pair<const KzAddress, Value>>>;
    auto r = ranges(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        long long before = g_peer_live;
        auto *m = new Map;
        for (size_t i = 0; i < r.size(); ++i) m->emplace(r[i].first, Value(r[i].second, i + 1));
        report(state, g_peer_live - before, r.size());
        delete m;
    }
}

}  // namespace

int main(int argc, char **argv) {
    KzNativeHostInstall();
    __VeVoStartup(nullptr);
    __KzInitializeSubAllocator(counting_allocate, counting_release);
    benchmark::RegisterBenchmark("HashMemory/KzHash", hash_kz, 0)->Iterations(1);
    benchmark::RegisterBenchmark("HashMemory/KzHashUnlocked", hash_kz, KZ_HASH_NO_LOCKING)
        ->Iterations(1);
    benchmark::RegisterBenchmark("HashMemory/TbbConcurrentHashMap", hash_tbb)->Iterations(1);
    benchmark::RegisterBenchmark("RangeMemory/KzRangeTable", range_kz)->Arg(100000)->Iterations(1);
    benchmark::RegisterBenchmark("RangeMemory/StdMap", range_std_map)->Arg(100000)->Iterations(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The hash table and the range table next to their peers on the same work, in one run:
//   lookup-heavy (95% lookups) and insert-heavy workloads at 1, 2, 4 and 8 threads against
//   std::unordered_map under std::shared_mutex and TBB's concurrent_hash_map; single-threaded
//   against abseil's flat_hash_map; range lookups against std::map::upper_bound.
// At the end a table gives each peer's throughput relative to the library's.
#include <benchmark/benchmark.h>
#include <tbb/concurrent_hash_map.h>

#include <absl/container/flat_hash_map.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace {

constexpr uint32_t kPrefill = 1u << 16;  // keys present before a lookup-heavy run
constexpr uint32_t kKeySpace = 1u << 17; // lookups hit about half the time
constexpr size_t kRing = 4096;           // insert-heavy: each thread keeps its newest keys

// Fast per-thread random numbers, the same sequence for every implementation.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<uint32_t>(s);
    }
};
// A bijective 32-bit mix, so that every bit of a key is as random as every other.
KzAddress scramble(uint32_t k) {
    k = (k ^ (k >> 16)) * 0x85EBCA6Bu;
    k = (k ^ (k >> 13)) * 0xC2B2AE35u;
    return static_cast<KzAddress>(k ^ (k >> 16));
}

// --- the implementations, each behind the same three calls --------------------------------------

// Three levels spread the keys over 16 x 4 level-0 tables, each with its own lock; the key's top
// bits choose them (the default procedures suit clustered addresses, not scrambled keys).
KzAddress KZ_CALL top_16(KzHashTable *, KzAddress key) { return (key >> 28) & 15; }
KzAddress KZ_CALL next_4(KzHashTable *, KzAddress key) { return (key >> 26) & 3; }
const KzHashLevelProc kSpread[3] = {nullptr, next_4, top_16};

struct KzTable {
    int32_t flags;
    int32_t levels;
    KzHashTable *t = nullptr;
    void reset() {
        if (t) __KzDestroyHashTable(t, nullptr);
        t = __KzCreateHashTable(flags, levels == 3 ? kSpread : nullptr, levels, nullptr, nullptr,
                                0, 0);
    }
    void insert(KzAddress k, KzAddress v) { __KzInsertHashTableEntry(t, k, v); }
    KzAddress find(KzAddress k) { return __KzLookupHashTable(t, k); }
    void erase(KzAddress k) { __KzRemoveHashTableEntry(t, k); }
};

struct LockedStd {
    std::shared_mutex m;
    std::unordered_map<KzAddress, KzAddress> map;
    void reset() { map = {}; }
    void insert(KzAddress k, KzAddress v) {
        std::unique_lock lock(m);
        map.emplace(k, v);
    }
    KzAddress find(KzAddress k) {
        std::shared_lock lock(m);
        auto it = map.find(k);
        return it == map.end() ? 0 : it->second;
    }
    void erase(KzAddress k) {
        std::unique_lock lock(m);
        map.erase(k);
    }
};

struct Tbb {
    using Map = tbb::concurrent_hash_map<KzAddress, KzAddress>;
    Map map;
    void reset() { map.clear(); }
    void insert(KzAddress k, KzAddress v) { map.insert(Map::value_type(k, v)); }
    KzAddress find(KzAddress k) {
        Map::const_accessor a;
        return map.find(a, k) ? a->second : 0;
    }
    void erase(KzAddress k) { map.erase(k); }
};

struct Absl {  // single-threaded only
    absl::flat_hash_map<KzAddress, KzAddress> map;
    void reset() { map = {}; }
    void insert(KzAddress k, KzAddress v) { map.emplace(k, v); }
    KzAddress find(KzAddress k) {
        auto it = map.find(k);
        return it == map.end() ? 0 : it->second;
    }
    void erase(KzAddress k) { map.erase(k); }
};

KzTable g_kz1{0, 1}, g_kz3{0, 3}, g_kz_unlocked{KZ_HASH_NO_LOCKING, 1};
LockedStd g_std;
Tbb g_tbb;
Absl g_absl;

template <class Impl>
void prefill(Impl &impl) {
    impl.reset();
    for (uint32_t k = 0; k < kKeySpace; k += 2) impl.insert(scramble(k), k + 1);
}

template <class Impl>
void lookup_heavy(benchmark::State &state, Impl *impl) {
    Rng rng(static_cast<uint64_t>(state.thread_index()) + 1);
    KzAddress sink = 0;
    for (auto _ : state) {
        uint32_t r = rng.next();
        KzAddress key = scramble(r % kKeySpace);
        uint32_t pick = (r >> 20) % 100;
        if (pick < 95)
            sink += impl->find(key);
        else if (pick < 98)
            impl->insert(key, r | 1);
        else
            impl->erase(key);
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

// Every operation inserts a fresh key; once a thread holds kRing keys it also removes its
// oldest, so the table stays the same size however long the run.
template <class Impl>
void insert_heavy(benchmark::State &state, Impl *impl) {
    std::vector<KzAddress> ring(kRing, 0);
    size_t at = 0;
    uint64_t n = 0;
    const uint64_t tag = static_cast<uint64_t>(state.thread_index()) << 40;
    for (auto _ : state) {
        KzAddress key = scramble(static_cast<uint32_t>(n)) ^ static_cast<KzAddress>(tag);
        ++n;
        impl->insert(key, 1);
        if (ring[at]) impl->erase(ring[at]);
        ring[at] = key;
        at = (at + 1) % kRing;
    }
    for (KzAddress k : ring)
        if (k) impl->erase(k);
    state.SetItemsProcessed(state.iterations());
}

void start_library() {
    static bool started = false;
    if (started) return;
    started = true;
    KzNativeHostStartLibrary();
}

template <auto &impl>
void register_hash(const char *name, bool concurrent) {
    using Impl = std::remove_reference_t<decltype(impl)>;
    auto *lookup = benchmark::RegisterBenchmark((std::string("Lookup95/") + name).c_str(),
                                                lookup_heavy<Impl>, &impl);
    auto *insert = benchmark::RegisterBenchmark((std::string("InsertHeavy/") + name).c_str(),
                                                insert_heavy<Impl>, &impl);
    for (auto *b : {lookup, insert}) {
        b->UseRealTime();
        if (concurrent)
            b->ThreadRange(1, 8);
        else
            b->Threads(1);
    }
    // Setup runs once before the threads start.
    lookup->Setup([](const benchmark::State &) { prefill(impl); });
    insert->Setup([](const benchmark::State &) { impl.reset(); });
}

// --- range lookups ---------------------------------------------------------------------------

struct Ranges {
    std::vector<std::pair<KzAddress, KzAddress>> bounds;
    std::vector<KzAddress> probes;
};
Ranges make_ranges(size_t n) {
    Ranges r;
    Rng rng(n);
    KzAddress at = 0x10000;
    for (size_t i = 0; i < n; ++i) {
        at += rng.next() % 256;                 // a gap
        KzAddress size = 16 + rng.next() % 4096;  // 16 bytes to 4 KiB
        r.bounds.emplace_back(at, at + size);
        at += size;
    }
    for (size_t i = 0; i < 1 << 16; ++i) r.probes.push_back(0x10000 + rng.next() % (at - 0x10000));
    return r;
}

// Google Benchmark calls a benchmark function several times per repetition; a million ranges take
// seconds to insert, so each implementation builds its structure once per size and keeps it.
// Neither the building nor the teardown is timed.
struct KzRanges {
    Ranges r;
    KzRangeTable *t = nullptr;
    explicit KzRanges(size_t n) : r(make_ranges(n)) {
        start_library();
        t = __KzCreateRangeTable(4096, 0, 0, 0, nullptr);
        for (size_t i = 0; i < r.bounds.size(); ++i)
            __KzInsertRangeTableEntry(t, r.bounds[i].first, r.bounds[i].second, i + 1);
    }
};
struct StdRanges {
    Ranges r;
    std::map<KzAddress, std::pair<KzAddress, KzAddress>> m;  // start -> (end, value)
    explicit StdRanges(size_t n) : r(make_ranges(n)) {
        for (size_t i = 0; i < r.bounds.size(); ++i)
            m.emplace(r.bounds[i].first, std::make_pair(r.bounds[i].second, i + 1));
    }
};
template <class Built>
Built &built(size_t n) {
    static std::map<size_t, Built *> cache;  // kept to the end of the process
    Built *&b = cache[n];
    if (!b) b = new Built(n);
    return *b;
}

// Both answer the same question for the same addresses: the value of the range holding the
// address, or 0.
void range_table(benchmark::State &state) {
    KzRanges &k = built<KzRanges>(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    KzAddress sink = 0;
    for (auto _ : state) {
        sink += __KzLookupRangeTable(k.t, k.r.probes[i++ & 0xFFFF], nullptr, nullptr);
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

void std_map_ranges(benchmark::State &state) {
    StdRanges &s = built<StdRanges>(static_cast<size_t>(state.range(0)));
    size_t i = 0;
    KzAddress sink = 0;
    for (auto _ : state) {
        KzAddress a = s.r.probes[i++ & 0xFFFF];
        auto it = s.m.upper_bound(a);
        if (it != s.m.begin() && a < (--it)->second.first) sink += it->second.second;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

// A heap tracker's pattern: a block appears (insert), is freed (lookup of its start, then
// destroy). The table holds the even-numbered ranges throughout; the odd ones come and go.
void range_table_churn(benchmark::State &state) {
    start_library();
    Ranges r = make_ranges(static_cast<size_t>(state.range(0)));
    KzRangeTable *t = __KzCreateRangeTable(4096, 0, 0, 0, nullptr);
    for (size_t i = 0; i < r.bounds.size(); i += 2)
        __KzInsertRangeTableEntry(t, r.bounds[i].first, r.bounds[i].second, i + 1);
    size_t i = 1;
    KzAddress sink = 0;
    for (auto _ : state) {
        auto [start, end] = r.bounds[i];
        __KzInsertRangeTableEntry(t, start, end, i);
        KzAddress s = 0, e = 0;
        sink += __KzLookupRangeTable(t, start, &s, &e);
        __KzDestroyRangeTableEntry(t, s, e);
        i = i + 2 < r.bounds.size() ? i + 2 : 1;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    __KzScanAndEmptyRangeTable(t);
    __KzDestroyRangeTable(t);
}

void std_map_churn(benchmark::State &state) {
    Ranges r = make_ranges(static_cast<size_t>(state.range(0)));
    std::map<KzAddress, std::pair<KzAddress, KzAddress>> m;
    for (size_t i = 0; i < r.bounds.size(); i += 2)
        m.emplace(r.bounds[i].first, std::make_pair(r.bounds[i].second, i + 1));
    size_t i = 1;
    KzAddress sink = 0;
    for (auto _ : state) {
        auto [start, end] = r.bounds[i];
        m.emplace(start, std::make_pair(end, i));
        auto it = m.upper_bound(start);
        if (it != m.begin() && start < (--it)->second.first) {
            sink += it->second.second;
            m.erase(it);
        }
        i = i + 2 < r.bounds.size() ? i + 2 : 1;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

// --- the ratio table -------------------------------------------------------------------------

// Collects items per second by "workload/impl[/rest]" and prints, per workload and rest, each
// implementation's throughput as a multiple of the library's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            std::string name = run.benchmark_name();
            size_t a = name.find('/'), b = name.find('/', a + 1);
            std::string key = name.substr(0, a) + (b == std::string::npos ? "" : name.substr(b));
            std::string impl = name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
            results_[key].emplace_back(impl, it->second.value);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nThroughput relative to the library (peer / library; > 1 means the peer is faster)\n");
        for (auto &[key, list] : results_) {
            double base = 0;
            for (auto &[impl, v] : list)
                if (impl.rfind("Kz", 0) == 0 && base == 0) base = v;
            std::printf("%-28s", key.c_str());
            for (auto &[impl, v] : list)
                std::printf("  %s %.2fM/s (%.2f)", impl.c_str(), v / 1e6, base > 0 ? v / base : 0.0);
            std::printf("\n");
        }
    }

private:
    std::map<std::string, std::vector<std::pair<std::string, double>>> results_;
};

}  // namespace

int main(int argc, char **argv) {
    start_library();
    register_hash<g_kz1>("KzHash", true);
    register_hash<g_kz3>("KzHash3Level", true);
    register_hash<g_std>("StdUnorderedMapSharedMutex", true);
    register_hash<g_tbb>("TbbConcurrentHashMap", true);
    register_hash<g_kz_unlocked>("KzHashUnlocked", false);
    register_hash<g_absl>("AbslFlatHashMap", false);
    benchmark::RegisterBenchmark("RangeLookup/KzRangeTable", range_table)->Arg(10000)->Arg(1000000);
    benchmark::RegisterBenchmark("RangeLookup/StdMapUpperBound", std_map_ranges)->Arg(10000)->Arg(1000000);
    benchmark::RegisterBenchmark("RangeChurn/KzRangeTable", range_table_churn)->Arg(10000);
    benchmark::RegisterBenchmark("RangeChurn/StdMap", std_map_churn)->Arg(10000);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

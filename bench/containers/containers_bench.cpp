// SPDX-License-Identifier: Apache-2.0
// The containers and their peers on the same work in one run; the ratios (library time / peer
// time, below 1 means the library is faster) are printed at the end.
#include <benchmark/benchmark.h>
#include <concurrentqueue.h>
#include <roaring/roaring.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace {

// --- red-black tree against std::multimap ---------------------------------------------------

constexpr uint32_t kTreeNodes = 100000;

const std::vector<uint32_t> &tree_keys() {
    static const std::vector<uint32_t> keys = [] {
        std::mt19937 rng(1);
        std::vector<uint32_t> k(kTreeNodes);
        for (auto &x : k) x = rng() % (kTreeNodes * 4);  // some equal keys
        return k;
    }();
    return keys;
}

KzRedBlackTree *build_tree() {
    KzRedBlackTree *t = __KzCreateRedBlackTree(0, nullptr, nullptr, nullptr);
    for (uint32_t k : tree_keys()) __KzInsertRedBlackEntry(t, k, k);
    return t;
}
std::multimap<uint32_t, uintptr_t> build_map() {
    std::multimap<uint32_t, uintptr_t> m;
    for (uint32_t k : tree_keys()) m.insert({k, k});
    return m;
}

void TreeInsert_kz(benchmark::State &state) {
    for (auto _ : state) {
        KzRedBlackTree *t = build_tree();
        benchmark::DoNotOptimize(t);
        state.PauseTiming();
        __KzDestroyRedBlackTree(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTreeNodes);
}
void TreeInsert_multimap(benchmark::State &state) {
    for (auto _ : state) {
        auto *m = new std::multimap<uint32_t, uintptr_t>(build_map());
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTreeNodes);
}

// Walks of ranges 2,000 keys wide (about 500 nodes each).
void TreeRangeWalk_kz(benchmark::State &state) {
    KzRedBlackTree *t = build_tree();
    std::mt19937 rng(2);
    uint64_t nodes = 0;
    for (auto _ : state) {
        uint32_t lo = rng() % (kTreeNodes * 4), hi = lo + 2000;
        uint64_t sum = 0;
        for (KzRedBlackNode *n = __KzGetRedBlackRangeStart(t, lo, hi); n;
             n = __KzGetRedBlackRangeNext(n, hi), ++nodes)
            sum += n->item;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(nodes));
    __KzDestroyRedBlackTree(t);
}
void TreeRangeWalk_multimap(benchmark::State &state) {
    auto m = build_map();
    std::mt19937 rng(2);
    uint64_t nodes = 0;
    for (auto _ : state) {
        uint32_t lo = rng() % (kTreeNodes * 4), hi = lo + 2000;
        uint64_t sum = 0;
        for (auto it = m.lower_bound(lo), end = m.upper_bound(hi); it != end; ++it, ++nodes)
            sum += it->second;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(nodes));
}

// Removal of every node through its handle (iterator), in random order.
void TreeRemove_kz(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        KzRedBlackTree *t = build_tree();
        std::vector<KzRedBlackNode *> handles;
        for (KzRedBlackNode *n = __KzGetRedBlackRangeStart(t, 0, 0xFFFFFFFF); n;
             n = __KzGetRedBlackRangeNext(n, 0xFFFFFFFF))
            handles.push_back(n);
        std::shuffle(handles.begin(), handles.end(), std::mt19937(3));
        state.ResumeTiming();
        for (KzRedBlackNode *n : handles) __KzRemoveRedBlackEntry(n);
        state.PauseTiming();
        __KzDestroyRedBlackTree(t);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kTreeNodes);
}
void TreeRemove_multimap(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto m = build_map();
        std::vector<std::multimap<uint32_t, uintptr_t>::iterator> handles;
        for (auto it = m.begin(); it != m.end(); ++it) handles.push_back(it);
        std::shuffle(handles.begin(), handles.end(), std::mt19937(3));
        state.ResumeTiming();
        for (auto it : handles) m.erase(it);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * kTreeNodes);
}

// --- sets against CRoaring and std::set -----------------------------------------------------

// Dense: half the numbers below 1,000,000 each. Sparse: 20,000 numbers spread over 32 bits, one
// to a region (CRoaring's worst layout: a container per element). Clustered: 20,000 numbers in
// 100 clusters at random places of the 32-bit range, half the numbers of a 400-wide window each,
// as a tool's sets of addresses in a few modules and heaps look.
enum class Layout { kDense, kSparse, kClustered };
struct Operands {
    std::vector<uint32_t> a, b;
};
std::vector<uint32_t> clustered(std::mt19937 &rng, const std::vector<uint32_t> &bases) {
    std::set<uint32_t> v;
    while (v.size() < 20000)
        for (uint32_t base : bases)
            for (uint32_t i = 0; i < 400 && v.size() < 20000; ++i)
                if (rng() & 1) v.insert(base + i);
    return {v.begin(), v.end()};
}
const Operands &operands(Layout layout) {
    static const Operands d = [] {
        std::mt19937 rng(4);
        Operands o;
        for (uint32_t e = 0; e < 1000000; ++e) {
            if (rng() & 1) o.a.push_back(e);
            if (rng() & 1) o.b.push_back(e);
        }
        return o;
    }();
    static const Operands s = [] {
        std::mt19937 rng(5);
        std::set<uint32_t> a, b;
        while (a.size() < 20000) a.insert(static_cast<uint32_t>(rng()));
        while (b.size() < 20000) b.insert(static_cast<uint32_t>(rng()));
        return Operands{{a.begin(), a.end()}, {b.begin(), b.end()}};
    }();
    static const Operands c = [] {
        std::mt19937 rng(6);
        std::vector<uint32_t> bases;  // both operands share the clusters, as two sets of one tool
        for (int i = 0; i < 100; ++i) bases.push_back(static_cast<uint32_t>(rng()) & ~0xFFFu);
        return Operands{clustered(rng, bases), clustered(rng, bases)};
    }();
    return layout == Layout::kDense ? d : layout == Layout::kSparse ? s : c;
}

enum class SetOp { kUnion, kIntersection, kDifference };

void kz_fill(KzSet *s, const std::vector<uint32_t> &v) {
    // Descending, so that each addition finds its block at the front.
    for (auto it = v.rbegin(); it != v.rend(); ++it) __KzAddAnElementToSet(s, *it);
}

void Set_kz(benchmark::State &state, Layout layout, SetOp op) {
    const Operands &o = operands(layout);
    KzSet a = KZ_SET_INIT(0), b = KZ_SET_INIT(0), r = KZ_SET_INIT(0);
    kz_fill(&a, o.a);
    kz_fill(&b, o.b);
    for (auto _ : state) {
        // The result record is reused, as a tool would reuse it.
        switch (op) {
        case SetOp::kUnion:
            __KzConstructSet(&r, &a);
            __KzUnionSet(&r, &b);
            break;
        case SetOp::kIntersection: __KzIntersectSet(&r, &a, &b); break;
        case SetOp::kDifference:
            __KzConstructSet(&r, &a);
            __KzDifferenceSet(&r, &b);
            break;
        }
        uint32_t count = r.count;
        benchmark::DoNotOptimize(count);
    }
    __KzDestroySet(&a);
    __KzDestroySet(&b);
    __KzDestroySet(&r);
}

void Set_roaring(benchmark::State &state, Layout layout, SetOp op) {
    const Operands &o = operands(layout);
    roaring_bitmap_t *a = roaring_bitmap_of_ptr(o.a.size(), o.a.data());
    roaring_bitmap_t *b = roaring_bitmap_of_ptr(o.b.size(), o.b.data());
    roaring_bitmap_run_optimize(a);
    roaring_bitmap_run_optimize(b);
    for (auto _ : state) {
        roaring_bitmap_t *r = op == SetOp::kUnion          ? roaring_bitmap_or(a, b)
                              : op == SetOp::kIntersection ? roaring_bitmap_and(a, b)
                                                           : roaring_bitmap_andnot(a, b);
        benchmark::DoNotOptimize(r);
        roaring_bitmap_free(r);
    }
    roaring_bitmap_free(a);
    roaring_bitmap_free(b);
}

void Set_stdset(benchmark::State &state, Layout layout, SetOp op) {
    const Operands &o = operands(layout);
    std::set<uint32_t> a(o.a.begin(), o.a.end()), b(o.b.begin(), o.b.end());
    for (auto _ : state) {
        std::set<uint32_t> r;
        auto out = std::inserter(r, r.end());
        if (op == SetOp::kUnion)
            std::set_union(a.begin(), a.end(), b.begin(), b.end(), out);
        else if (op == SetOp::kIntersection)
            std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), out);
        else
            std::set_difference(a.begin(), a.end(), b.begin(), b.end(), out);
        benchmark::DoNotOptimize(r);
    }
}

// --- queue throughput ---------------------------------------------------------------------

constexpr uint32_t kQueueItems = 200000;  // per producer

struct KzPeer {
    KzQueue *q = __KzCreateQueue(KZ_QUEUE_THREAD_SAFE, 0);
    ~KzPeer() {
        __KzDestroyQueue(q);
        __KzFree(q);
    }
    void push(uintptr_t v) { __KzEnqueue(q, v); }
    bool pop(uintptr_t &v) { return (v = __KzDequeue(q)) != 0; }
};
struct MutexDequePeer {
    std::mutex m;
    std::deque<uintptr_t> d;
    void push(uintptr_t v) {
        std::lock_guard<std::mutex> g(m);
        d.push_back(v);
    }
    bool pop(uintptr_t &v) {
        std::lock_guard<std::mutex> g(m);
        if (d.empty()) return false;
        v = d.front();
        d.pop_front();
        return true;
    }
};
struct MoodycamelPeer {
    moodycamel::ConcurrentQueue<uintptr_t> q;
    void push(uintptr_t v) { q.enqueue(v); }
    bool pop(uintptr_t &v) { return q.try_dequeue(v); }
};

template <class Peer>
void Queue(benchmark::State &state) {
    const int pairs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Peer peer;
        std::atomic<uint64_t> consumed{0};
        const uint64_t total = static_cast<uint64_t>(pairs) * kQueueItems;
        std::vector<std::thread> threads;
        for (int p = 0; p < pairs; ++p) {
            threads.emplace_back([&] {
                for (uint32_t i = 1; i <= kQueueItems; ++i) peer.push(i);
            });
            threads.emplace_back([&] {
                uintptr_t v;
                uint64_t sum = 0;
                while (consumed.load(std::memory_order_relaxed) < total) {
                    if (peer.pop(v)) {
                        sum += v;
                        consumed.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        std::this_thread::yield();
                    }
                }
                benchmark::DoNotOptimize(sum);
            });
        }
        for (auto &t : threads) t.join();
    }
    state.SetItemsProcessed(state.iterations() * pairs * kQueueItems);
}

// --- ratios -------------------------------------------------------------------------------

// Keeps every repetition's time per iteration and prints library/peer ratios of the medians per
// benchmark group. Only iteration runs count: the mean/median/stddev rows that
// --benchmark_repetitions adds are not implementations.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            std::string name = r.benchmark_name();
            size_t slash = name.find('/');
            std::string group = name.substr(0, slash), rest = name.substr(slash + 1);
            size_t next = rest.find('/');
            std::string peer = rest.substr(0, next);
            std::string args = next == std::string::npos ? "" : rest.substr(next);
            times_[group + args][peer].push_back(r.GetAdjustedRealTime());
        }
    }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        size_t n = v.size();
        return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-40s %-12s %s\n", "benchmark", "peer", "kz time / peer time");
        for (auto &[group, list] : times_) {
            auto kz = list.find("kz");
            if (kz == list.end()) continue;
            const double t_kz = median(kz->second);
            for (auto &[peer, t] : list)
                if (peer != "kz") std::printf("%-40s %-12s %.3g\n", group.c_str(), peer.c_str(), t_kz / median(t));
        }
    }

private:
    std::map<std::string, std::map<std::string, std::vector<double>>> times_;
};

}  // namespace

int main(int argc, char **argv) {
    KzNativeHostStartLibrary();

    benchmark::RegisterBenchmark("TreeInsert/kz", TreeInsert_kz);
    benchmark::RegisterBenchmark("TreeInsert/multimap", TreeInsert_multimap);
    benchmark::RegisterBenchmark("TreeRangeWalk/kz", TreeRangeWalk_kz);
    benchmark::RegisterBenchmark("TreeRangeWalk/multimap", TreeRangeWalk_multimap);
    benchmark::RegisterBenchmark("TreeRemove/kz", TreeRemove_kz);
    benchmark::RegisterBenchmark("TreeRemove/multimap", TreeRemove_multimap);
    struct {
        const char *name;
        SetOp op;
    } ops[] = {{"Union", SetOp::kUnion},
               {"Intersection", SetOp::kIntersection},
               {"Difference", SetOp::kDifference}};
    const std::pair<Layout, const char *> layouts[] = {
        {Layout::kDense, "Dense"}, {Layout::kSparse, "Sparse"}, {Layout::kClustered, "Clustered"}};
    for (auto [layout, layout_name] : layouts)
        for (auto &o : ops) {
            std::string base = std::string("Set") + o.name + layout_name;
            SetOp op = o.op;
            Layout l = layout;
            benchmark::RegisterBenchmark((base + "/kz").c_str(), [=](benchmark::State &s) { Set_kz(s, l, op); });
            benchmark::RegisterBenchmark((base + "/roaring").c_str(), [=](benchmark::State &s) { Set_roaring(s, l, op); });
            benchmark::RegisterBenchmark((base + "/stdset").c_str(), [=](benchmark::State &s) { Set_stdset(s, l, op); });
        }
    for (auto *b : {benchmark::RegisterBenchmark("Queue/kz", Queue<KzPeer>),
                    benchmark::RegisterBenchmark("Queue/mutexdeque", Queue<MutexDequePeer>),
                    benchmark::RegisterBenchmark("Queue/moodycamel", Queue<MoodycamelPeer>)})
        b->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Many threads on one table: mixed operations with a scanner, same-key insertion races, and
// lookups racing with growth. Sized to stay short under ThreadSanitizer and Wine.
#include <memory>
#include <random>

#include "hash_test_support.h"

#if KZ_INVARIANTS
#  include "containers/hash_table_internal.h"
#endif

namespace {

// Once the threads have joined: every rule of the table holds, with `entries` entries in all.
void expect_table_sound([[maybe_unused]] KzHashTable *t, [[maybe_unused]] size_t entries) {
#if KZ_INVARIANTS
    int32_t found = -1;
    KZ_EXPECT_INVARIANTS(kz::hash::check_table(t, &found));
    EXPECT_EQ(static_cast<size_t>(found), entries);
#endif
}

class HashStress : public kz_hash_test::Fixture {};

// Spin barrier for rounds of one race; every thread arrives, the last opens the next round.
class Barrier {
public:
    explicit Barrier(int n) : n_(n) {}
    void arrive_and_wait() {
        int gen = generation_.load();
        if (arrived_.fetch_add(1) + 1 == n_) {
            arrived_.store(0);
            generation_.fetch_add(1);
        } else {
            while (generation_.load() == gen) std::this_thread::yield();
        }
    }

private:
    const int n_;
    std::atomic<int> arrived_{0};
    std::atomic<int> generation_{0};
};

// An item of the mixed test: what it was inserted under, and whether it was taken out.
struct Item {
    KzAddress key;
    std::atomic<int> removed{0};
};
Item *item_of(KzAddress a) { return reinterpret_cast<Item *>(a); }

constexpr int kThreads = 16;
constexpr int kOpsPerThread = 4000;
constexpr int kSharedKeys = 256;

// Keys spread over top slots (bits 24-31), middle slots (bits 8-15) and leaf buckets. Shared
// keys live in top slots 0-3; thread t owns top slot 8 + t.
KzAddress shared_key(int i) {
    return static_cast<KzAddress>(i % 4) << 24 | static_cast<KzAddress>(i / 4 % 8) << 8 |
           static_cast<KzAddress>(i / 32);
}
KzAddress own_key(int thread, int i) {
    return static_cast<KzAddress>(8 + thread) << 24 | static_cast<KzAddress>(i % 3) << 8 |
           static_cast<KzAddress>(i / 3 % 256) | static_cast<KzAddress>(i / 768) << 16;
}

std::atomic<int> g_acquire_bad{0};
int32_t KZ_CALL acquire_checks_alive(KzAddress item, uint32_t) {
    // Removal needs the bucket exclusively, so an item being acquired was never taken out.
    if (item_of(item)->removed.load() != 0) ++g_acquire_bad;
    return 1;
}

// The scanner takes out shared entries of odd keys; each taking-out is counted like a remove.
std::atomic<int> *g_net = nullptr;
std::atomic<int> g_scan_visits{0};
std::atomic<int> g_scan_bad{0};
int32_t KZ_CALL scan_select(KzAddress item, void *) {
    ++g_scan_visits;
    Item *it = item_of(item);
    if (it->removed.load() != 0) ++g_scan_bad;
    return (it->key >> 24) < 4 && it->key % 2 == 1;
}
int32_t KZ_CALL scan_release(KzAddress item) {
    Item *it = item_of(item);
    for (int i = 0; i < kSharedKeys; ++i)
        if (shared_key(i) == it->key) g_net[i].fetch_sub(1);
    it->removed.store(1);
    return 1;
}

TEST_F(HashStress, MixedOperationsWithAScanner) {
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 3, nullptr, nullptr, 0, 0);
    std::vector<std::unique_ptr<Item>> items[kThreads + 1];
    std::atomic<int> net[kSharedKeys];
    for (auto &n : net) n.store(0);
    g_net = net;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::unordered_map<KzAddress, KzAddress>> own(kThreads);

    std::thread scanner([&] {
        int32_t count = 0;
        while (!done.load()) {
            __KzScanHashTable(t, scan_select, nullptr, 1, scan_release, &count);
            if (count < 0) ++wrong;
            std::this_thread::yield();
        }
    });
    kz_test::run_threads(kThreads, [&](int th) {
        std::mt19937 rng(th * 7919u + 1);
        uint32_t tid = __KzGetNativeThreadId();
        auto &mine = own[th];
        auto fresh_item = [&](KzAddress key) {
            items[th].push_back(std::make_unique<Item>());
            items[th].back()->key = key;
            return reinterpret_cast<KzAddress>(items[th].back().get());
        };
        for (int op = 0; op < kOpsPerThread; ++op) {
            bool shared = rng() % 2 == 0;
            int index = static_cast<int>(rng() % (shared ? kSharedKeys : 1500));
            KzAddress key = shared ? shared_key(index) : own_key(th, index);
            int kind = static_cast<int>(rng() % 10);
            if (kind < 4) {
                KzAddress item = fresh_item(key);
                KzAddress got = __KzInsertHashTableEntry(t, key, item);
                if (item_of(got)->key != key) ++wrong;
                if (shared && got == item) net[index].fetch_add(1);
                if (!shared) {
                    auto it = mine.find(key);
                    if (got != (it == mine.end() ? item : it->second)) ++wrong;
                    mine.emplace(key, got);
                }
            } else if (kind < 7) {
                KzAddress got = __KzLookupHashTable(t, key);
                if (got && item_of(got)->key != key) ++wrong;
                if (!shared) {
                    auto it = mine.find(key);
                    if (got != (it == mine.end() ? 0 : it->second)) ++wrong;
                }
            } else if (kind < 8) {
                KzAddress out = 0;
                if (__KzLookupAndAcquireHashTableDataItemTid(t, key, acquire_checks_alive, &out,
                                                             tid) != 1)
                    ++wrong;
                if (out && item_of(out)->key != key) ++wrong;
            } else {
                KzAddress got = __KzRemoveHashTableEntry(t, key);
                if (got) {
                    if (item_of(got)->key != key) ++wrong;
                    item_of(got)->removed.store(1);
                    if (shared) net[index].fetch_sub(1);
                }
                if (!shared) {
                    auto it = mine.find(key);
                    if (got != (it == mine.end() ? 0 : it->second)) ++wrong;
                    mine.erase(key);
                }
            }
        }
    });
    done = true;
    scanner.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_acquire_bad.load(), 0);
    EXPECT_EQ(g_scan_bad.load(), 0);

    // Final contents: every thread's own keys as it left them; a shared key is present exactly
    // when its successful insertions outnumber its removals.
    size_t expected = 0;
    for (int th = 0; th < kThreads; ++th) {
        expected += own[th].size();
        for (int i = 0; i < 1500; ++i) {
            auto it = own[th].find(own_key(th, i));
            EXPECT_EQ(__KzLookupHashTable(t, own_key(th, i)), it == own[th].end() ? 0 : it->second);
        }
    }
    for (int i = 0; i < kSharedKeys; ++i) {
        ASSERT_TRUE(net[i].load() == 0 || net[i].load() == 1) << i;
        KzAddress got = __KzLookupHashTable(t, shared_key(i));
        EXPECT_EQ(got != 0, net[i].load() == 1) << i;
        if (got) {
            EXPECT_EQ(item_of(got)->removed.load(), 0);
        }
        expected += static_cast<size_t>(net[i].load());
    }
    int32_t count = 0;
    EXPECT_EQ(__KzScanHashTable(t, nullptr, nullptr, 0, nullptr, &count), 0);
    EXPECT_EQ(static_cast<size_t>(count), expected);
    expect_table_sound(t, expected);
    __KzDestroyHashTable(t, nullptr);
}

// Many threads insert one fresh key at the same moment: one entry, and every thread gets it.
TEST_F(HashStress, SameKeyInsertsLeaveOneEntry) {
    constexpr int kRounds = 300;
    for (int levels : {1, 3}) {
        KzHashTable *t = __KzCreateHashTable(0, nullptr, levels, nullptr, nullptr, 0, 0);
        std::vector<KzAddress> got(static_cast<size_t>(kThreads) * kRounds);
        Barrier barrier(kThreads);
        kz_test::run_threads(kThreads, [&](int th) {
            for (int r = 0; r < kRounds; ++r) {
                barrier.arrive_and_wait();
                KzAddress key = static_cast<KzAddress>(r % 7) << 24 | static_cast<KzAddress>(r);
                got[static_cast<size_t>(r) * kThreads + th] =
                    __KzInsertHashTableEntry(t, key, static_cast<KzAddress>(r * kThreads + th + 1));
            }
        });
        int32_t count = 0;
        __KzScanHashTable(t, nullptr, nullptr, 0, nullptr, &count);
        EXPECT_EQ(count, kRounds);
        expect_table_sound(t, kRounds);
        for (int r = 0; r < kRounds; ++r) {
            KzAddress key = static_cast<KzAddress>(r % 7) << 24 | static_cast<KzAddress>(r);
            KzAddress stored = __KzLookupHashTable(t, key);
            EXPECT_GT(stored, static_cast<KzAddress>(r * kThreads));
            EXPECT_LE(stored, static_cast<KzAddress>((r + 1) * kThreads));
            for (int th = 0; th < kThreads; ++th)
                EXPECT_EQ(got[static_cast<size_t>(r) * kThreads + th], stored) << r << " " << th;
        }
        __KzDestroyHashTable(t, nullptr);
    }
}

// One writer grows a table from 256 buckets to 65,536 while readers look up keys it has already
// stored; none may ever be missed.
TEST_F(HashStress, LookupsDuringGrowthNeverMissAPresentKey) {
    constexpr int kKeys = 40000;
    KzHashTable *t = __KzCreateHashTable(0, nullptr, 1, nullptr, nullptr, 0, 0);
    std::atomic<int> published{0};
    std::atomic<long> misses{0}, lookups{0};
    kz_test::run_threads(8, [&](int th) {
        if (th == 0) {
            for (int k = 1; k <= kKeys; ++k) {
                __KzInsertHashTableEntry(t, static_cast<KzAddress>(k) * 2654435761u, k);
                published.store(k);
            }
            return;
        }
        std::mt19937 rng(th);
        while (published.load() < kKeys) {
            int upto = published.load();
            if (upto == 0) continue;
            int k = 1 + static_cast<int>(rng() % upto);
            if (__KzLookupHashTable(t, static_cast<KzAddress>(k) * 2654435761u) !=
                static_cast<KzAddress>(k))
                ++misses;
            ++lookups;
        }
    });
    EXPECT_EQ(misses.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_EQ(t->bucketCount, 65536);
    expect_table_sound(t, kKeys);
    __KzDestroyHashTable(t, nullptr);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Many threads allocating and freeing at once, in a shared category and in one of their own,
// with blocks handed to other threads to free, while another thread keeps reading the figures
// (which hands back every parked block as the threads go on). Every block carries a stamp that
// is checked before it is freed; afterwards the figures must add up to exactly the chunks the
// host holds, and the buckets must keep their invariants throughout.
#include <mutex>
#include <random>

#include "memory/memory_internal.h"
#include "memory_fixture.h"

namespace {

using kz_test::TestHost;

struct Stamp {
    uint32_t n;
    uint32_t seed;
};

void stamp(void *p, uint32_t n, uint32_t seed) {
    auto *bytes = static_cast<uint8_t *>(p);
    for (uint32_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed ^ (i * 131));
}
bool stamped(const void *p, uint32_t n, uint32_t seed) {
    auto *bytes = static_cast<const uint8_t *>(p);
    for (uint32_t i = 0; i < n; ++i)
        if (bytes[i] != uint8_t(seed ^ (i * 131))) return false;
    return true;
}

TEST(AllocatorStress, ThreadsShareCategoriesAndHandBlocksOver) {
    kz_test::start_allocator();
    kz_test::create_log_up_front();
    __KzEnableMemoryStatisticsCollection();
    constexpr int kThreads = 12;
    constexpr int kSteps = 12000;
    const int shared = __KzRegisterMemoryCategory("shared");
    std::vector<int> own(kThreads);
    for (int &c : own) c = __KzRegisterMemoryCategory("own");

    struct Block {
        void *p;
        Stamp s;
    };
    std::mutex exchange_mutex;
    std::vector<Block> exchange;  // blocks left for any thread to free
    std::atomic<int> damaged{0};

    auto free_checked = [&](const Block &b) {
        if (!stamped(b.p, b.s.n, b.s.seed)) damaged.fetch_add(1);
        __KzFree(b.p);
    };

    std::atomic<int> working{kThreads};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        KzMemoryCategory info;
        for (uint32_t i = 0; working.load() > 0; ++i) {
            __KzGetMemoryInfoByCategory(i % __KzGetNumMemoryCategories(), &info);
#if KZ_INVARIANTS
            if (i % 64 != 0) continue;
            const uint32_t k = 1 + i / 64 % 8;
            if (const char *found = kz::memory::check_bucket(uint32_t(shared), k))
                if (broken.fetch_add(1) == 0) ADD_FAILURE() << found;
#endif
        }
    });
    kz_test::run_threads(kThreads, [&](int t) {
        std::mt19937 random(1000 + t);
        std::vector<Block> mine;
        for (int step = 0; step < kSteps; ++step) {
            const unsigned action = random() % 10;
            if (action < 5 || mine.empty()) {
                const int category = random() % 2 ? shared : own[t];
                uint32_t n = random() % 3 == 0 ? random() % 2048 : random() % 96;
                if (random() % 200 == 0) n = 32729 + random() % 1000;  // now and then a large one
                Block b{__KzMalloc(category, n, random() % 2), {n, uint32_t(random())}};
                stamp(b.p, n, b.s.seed);
                mine.push_back(b);
            } else if (action < 8) {
                size_t i = random() % mine.size();
                free_checked(mine[i]);
                mine[i] = mine.back();
                mine.pop_back();
            } else if (action == 8) {  // hand one over
                std::lock_guard<std::mutex> hold(exchange_mutex);
                exchange.push_back(mine.back());
                mine.pop_back();
            } else {  // free one that another thread allocated
                Block b{};
                {
                    std::lock_guard<std::mutex> hold(exchange_mutex);
                    if (exchange.empty()) continue;
                    b = exchange.back();
                    exchange.pop_back();
                }
                free_checked(b);
            }
        }
        std::lock_guard<std::mutex> hold(exchange_mutex);  // leave the rest to the others
        exchange.insert(exchange.end(), mine.begin(), mine.end());
        working.fetch_sub(1);
    });
    reader.join();
    for (const Block &b : exchange) free_checked(b);
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_EQ(broken.load(), 0);
#if KZ_INVARIANTS
    EXPECT_STREQ(kz::memory::check_all_buckets(), nullptr);
#endif

    // Nothing is in use: the figures hold exactly the chunks the host has not had back.
    std::multiset<uintptr_t> released;
    for (void *p : TestHost::get().releases()) released.insert(reinterpret_cast<uintptr_t>(p));
    uint64_t held = 0;
    auto requests = TestHost::get().requests();
    // The bucket table and the log's setup come first.
    for (size_t i = kz_test::g_setup_requests; i < requests.size(); ++i) {
        auto again = released.find(reinterpret_cast<uintptr_t>(requests[i].result));
        if (again != released.end()) {
            released.erase(again);
            continue;
        }
        ASSERT_EQ((requests[i].size + 16) & (requests[i].size + 15), 0u)
            << "a block still held that is not a chunk: " << requests[i].size;
        held += requests[i].size + 16;
    }
    uint64_t total = 0;
    for (uint32_t c = 0; c < __KzGetNumMemoryCategories(); ++c) {
        KzMemoryCategory info;
        ASSERT_EQ(__KzGetMemoryInfoByCategory(c, &info), 1);
        total += info.currentBytes;
    }
    EXPECT_EQ(total, held);
    EXPECT_GE(__KzGetPeakTotalMemoryAllocated(), total);
}

}  // namespace

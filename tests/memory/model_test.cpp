// SPDX-License-Identifier: Apache-2.0
// Randomised model test: many thousands of allocations and frees of random sizes in several
// categories and chunk sizes, checked against the test's own record of every live block and
// against the host's record of every chunk.
#include <random>

#include "memory/memory_internal.h"
#include "memory_fixture.h"

namespace {

using kz_test::TestHost;

struct Live {
    size_t n;
    uint8_t pattern;
    int category;
};

void fill(void *p, size_t n, uint8_t pattern) {
    auto *bytes = static_cast<uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(pattern + i * 7);
}
bool intact(const void *p, size_t n, uint8_t pattern) {
    auto *bytes = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != uint8_t(pattern + i * 7)) return false;
    return true;
}

TEST(AllocatorModel, RandomAllocationsAgreeWithTheModel) {
    kz_test::start_allocator();
    kz_test::create_log_up_front();
    __KzEnableMemoryStatisticsCollection();
    std::vector<int> categories = {0};
    for (int i = 0; i < 5; ++i) categories.push_back(__KzRegisterMemoryCategory("model"));
    // A category always takes its chunks with one exponent here, so the host's chunk sizes
    // tell them apart; the model does not depend on it.
    const uint32_t exponents[] = {0, 0, 1, 2, 0, 3};

    std::mt19937 random(20240611);
    auto size = [&]() -> uint32_t {
        switch (random() % 8) {
            case 0: return random() % 9;                 // class 1
            case 1: return 32700 + random() % 40;        // both sides of the largest class
            case 2: return 32729 + random() % 20000;     // large
            case 3: return random() % 4096;
            default: return random() % 256;
        }
    };

    std::map<uintptr_t, Live> live;  // caller address -> block
    std::map<uintptr_t, int> chunk_category;
    std::set<uintptr_t> large;
    auto check_no_overlap = [&](uintptr_t p, size_t n) {
        auto next = live.lower_bound(p);
        if (next != live.end()) {
            ASSERT_GE(next->first, p + (n ? n : 1)) << "overlaps a later block";
        }
        if (next != live.begin()) {
            auto before = std::prev(next);
            ASSERT_LE(before->first + (before->second.n ? before->second.n : 1), p)
                << "overlaps an earlier block";
        }
    };
    auto release = [&](std::map<uintptr_t, Live>::iterator it) {
        void *p = reinterpret_cast<void *>(it->first);
        ASSERT_TRUE(intact(p, it->second.n, it->second.pattern)) << "block overwritten";
        large.erase(it->first - 8);
        live.erase(it);
        __KzFree(p);
    };

    for (int step = 0; step < 30000; ++step) {
        if (live.empty() || random() % 100 < 55) {
            const size_t which = random() % categories.size();
            const int category = categories[which];
            const uint32_t n = size();
            void *p = __KzMalloc(category, n, exponents[which]);
            const auto address = reinterpret_cast<uintptr_t>(p);
            ASSERT_EQ(address % 8, 0u);
            check_no_overlap(address, n);
            const uintptr_t word = kz_test::header_word(p);
            if (n > 32728) {
                ASSERT_EQ(word, 0xBEEFu);
                large.insert(address - 8);
            } else {
                ASSERT_EQ(word & 1, 0u);
                auto [at, fresh] = chunk_category.emplace(word, category);
                if (!fresh && at->second != category) at->second = category;  // address reused
            }
            const auto pattern = uint8_t(random());
            fill(p, n, pattern);
            live[address] = {n, pattern, category};
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            release(it);
        }
        if (step % 1000 == 999) {
            auto expected = kz_test::expected_category_bytes(chunk_category, large);
            uint64_t total = 0;
            for (int category : categories) {
                KzMemoryCategory info;
                ASSERT_EQ(__KzGetMemoryInfoByCategory(uint32_t(category), &info), 1);
                EXPECT_EQ(info.currentBytes, expected[category]) << "category " << category;
                total += info.currentBytes;
            }
            EXPECT_LE(total, __KzGetPeakTotalMemoryAllocated());
#if KZ_INVARIANTS
            ASSERT_STREQ(kz::memory::check_all_buckets(), nullptr) << "step " << step;
#endif
        }
    }
    while (!live.empty()) release(live.begin());
    // All free: each (category, class) keeps at most one chunk, and the figures still agree.
    auto expected = kz_test::expected_category_bytes(chunk_category, large);
    for (int category : categories) {
        KzMemoryCategory info;
        __KzGetMemoryInfoByCategory(uint32_t(category), &info);
        EXPECT_EQ(info.currentBytes, expected[category]);
    }
#if KZ_INVARIANTS
    EXPECT_STREQ(kz::memory::check_all_buckets(), nullptr);
#endif
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Random non-overlapping ranges of random sizes and alignments, checked against a std::map
// interval oracle: lookups at every boundary, destroy entry, destroy span and remove-first.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "hash_test_support.h"

namespace {

std::multiset<KzAddress> g_released;
void KZ_CALL release_value(KzAddress value) { g_released.insert(value); }

constexpr KzAddress kGranule = 32;
KzAddress floor32(KzAddress a) { return a & ~(kGranule - 1); }
KzAddress ceil32(KzAddress a) { return floor32(a + kGranule - 1); }

struct Range {
    KzAddress end;
    KzAddress value;
};

// The oracle. With one range per granule a range answers for every granule it touches.
class Oracle {
public:
    explicit Oracle(bool granules) : granules_(granules) {}
    KzAddress lo_of(KzAddress start) const { return granules_ ? floor32(start) : start; }
    KzAddress hi_of(KzAddress end) const { return granules_ ? ceil32(end) : end; }
    // The range whose extent meets [a, b), lowest first.
    std::vector<std::map<KzAddress, Range>::iterator> meeting(KzAddress a, KzAddress b) {
        std::vector<std::map<KzAddress, Range>::iterator> out;
        auto it = ranges.upper_bound(a);
        if (it != ranges.begin()) --it;
        for (; it != ranges.end() && lo_of(it->first) < b; ++it)
            if (hi_of(it->second.end) > a) out.push_back(it);
        return out;
    }
    bool free_for(KzAddress start, KzAddress end) {
        return meeting(lo_of(start), hi_of(end)).empty();
    }
    std::map<KzAddress, Range>::iterator at(KzAddress a) {
        auto m = meeting(a, a + 1);
        return m.empty() ? ranges.end() : m.front();
    }
    std::map<KzAddress, Range> ranges;

private:
    bool granules_;
};

class RangeTableModel : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override { kz_hash_test::start(); }
};

TEST_P(RangeTableModel, AgreesWithAnIntervalMap) {
    const int32_t flags = GetParam();
    const bool granules = flags & KZ_RANGE_ONE_PER_GRANULE;
    KzRangeTable *t = __KzCreateRangeTable(0x10000, 0, 1, flags, release_value);
    Oracle oracle(granules);
    g_released.clear();
    std::mt19937 rng(77u + static_cast<uint32_t>(flags));
    const KzAddress base = 0x100000, window = 0x400000;
    auto random_size = [&] {
        KzAddress top = KzAddress{1} << (rng() % 19);
        return top + rng() % top;
    };
    auto random_address = [&] { return base + rng() % window; };
    KzAddress next_value = 1;

    auto check_lookup = [&](KzAddress a) {
        KzAddress s = 1, e = 1;
        KzAddress v = __KzLookupRangeTable(t, a, &s, &e);
        auto it = oracle.at(a);
        if (it == oracle.ranges.end()) {
            ASSERT_EQ(v, 0u) << std::hex << a;
            ASSERT_EQ(s, 0u);
            ASSERT_EQ(e, 0u);
        } else {
            ASSERT_EQ(v, it->second.value) << std::hex << a;
            ASSERT_EQ(s, it->first);
            ASSERT_EQ(e, it->second.end);
        }
    };
    auto check_boundaries = [&](KzAddress s, KzAddress e) {
        for (KzAddress a : {s - 1, s, s + (e - s) / 2, e - 1, e}) check_lookup(a);
    };
    auto erase_released = [&](std::map<KzAddress, Range>::iterator it) {
        KzAddress v = it->second.value;
        oracle.ranges.erase(it);
        ASSERT_EQ(g_released.count(v), 1u) << v;
    };

    for (int op = 0; op < 6000; ++op) {
        int kind = static_cast<int>(rng() % 100);
        if (kind < 45) {
            KzAddress align = KzAddress{1} << (rng() % 15);
            KzAddress start = random_address() & ~(align - 1);
            KzAddress end = start + random_size();
            if (!oracle.free_for(start, end)) continue;
            KzAddress value = next_value++;
            __KzInsertRangeTableEntry(t, start, end, value);
            oracle.ranges[start] = Range{end, value};
            check_boundaries(start, end);
        } else if (kind < 65) {
            check_lookup(random_address());
            if (!oracle.ranges.empty()) {
                auto it = oracle.ranges.begin();
                std::advance(it, rng() % oracle.ranges.size());
                check_boundaries(it->first, it->second.end);
            }
        } else if (kind < 75) {
            if (oracle.ranges.empty()) continue;
            auto it = oracle.ranges.begin();
            std::advance(it, rng() % oracle.ranges.size());
            KzAddress s = it->first, e = it->second.end;
            __KzDestroyRangeTableEntry(t, s, e);
            erase_released(it);
            check_boundaries(s, e);
        } else if (kind < 88) {
            KzAddress a = random_address(), size = rng() % 8 == 0 ? 0 : random_size();
            auto doomed = oracle.meeting(a, a + std::max<KzAddress>(size, 1));
            KzAddress want_start = a, want_end = a + size;
            for (auto it : doomed) {
                want_start = std::min(want_start, it->first);
                want_end = std::max(want_end, it->second.end);
            }
            KzAddress s = 0, e = 0;
            size_t released_before = g_released.size();
            __KzDestroyRangeTableSpan(t, a, size, &s, &e);
            ASSERT_EQ(s, want_start) << std::hex << a << " " << size;
            ASSERT_EQ(e, want_end) << std::hex << a << " " << size;
            ASSERT_EQ(g_released.size(), released_before + doomed.size());
            for (auto it : doomed) erase_released(it);
            check_boundaries(a, a + size + 1);
        } else {
            KzAddress lo = random_address(), hi = lo + random_size();
            size_t released_before = g_released.size();
            KzAddress v = __KzRemoveFirstRangeTableEntry(t, lo, hi);
            ASSERT_EQ(g_released.size(), released_before);
            auto within = [&](std::map<KzAddress, Range>::const_iterator it) {
                return it->first >= lo && it->second.end <= hi;
            };
            if (v == 0) {
                for (auto it = oracle.ranges.lower_bound(lo);
                     it != oracle.ranges.end() && it->first < hi; ++it)
                    ASSERT_FALSE(within(it)) << std::hex << it->first;
                continue;
            }
            auto taken = std::find_if(oracle.ranges.begin(), oracle.ranges.end(),
                                      [&](auto &r) { return r.second.value == v; });
            ASSERT_NE(taken, oracle.ranges.end());
            // Something found from lo's granule upwards, and no range inside the span lies in
            // an earlier granule.
            ASSERT_LT(oracle.lo_of(taken->first), hi);
            ASSERT_GT(ceil32(taken->second.end), floor32(lo));
            for (auto it = oracle.ranges.lower_bound(lo);
                 it != oracle.ranges.end() && floor32(it->first) < floor32(taken->first); ++it)
                ASSERT_FALSE(within(it)) << std::hex << it->first;
            KzAddress s = taken->first, e = taken->second.end;
            oracle.ranges.erase(taken);
            check_boundaries(s, e);
        }
    }
    for (auto &[s, r] : oracle.ranges) check_boundaries(s, r.end);

    // Emptying releases every remaining range exactly once.
    std::multiset<KzAddress> expected = g_released;
    for (auto &[s, r] : oracle.ranges) expected.insert(r.value);
    __KzScanAndEmptyRangeTable(t);
    EXPECT_EQ(g_released, expected);
    for (auto &[s, r] : oracle.ranges) EXPECT_EQ(__KzLookupRangeTable(t, s, nullptr, nullptr), 0u);
    __KzDestroyRangeTable(t);
}

INSTANTIATE_TEST_SUITE_P(Flags, RangeTableModel,
                         ::testing::Values(0, KZ_RANGE_ONE_PER_GRANULE),
                         [](const ::testing::TestParamInfo<int32_t> &info) {
                             return info.param ? std::string("OnePerGranule")
                                               : std::string("SharedGranules");
                         });

}  // namespace

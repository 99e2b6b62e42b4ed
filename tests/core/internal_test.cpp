// SPDX-License-Identifier: Apache-2.0
// Internal facts of the runtime core that the export table does not show.
#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"

namespace {

TEST(CoreInternal, ProcessorCountIsOneUntilStartup) {
    EXPECT_EQ(kz::core::g_processor_count.load(), 1u);
    EXPECT_FALSE(kz::core::started());
    __VeVoStartup(nullptr);
    EXPECT_EQ(kz::core::g_processor_count.load(), __KzGetNProcs());
    EXPECT_TRUE(kz::core::started());
}

// Start-up takes POPCNT from the processor's answer; the set operations give the same results
// with and without it, so the library runs the same on a processor that lacks it.
TEST(CoreInternal, SetOperationsAgreeWithAndWithoutPopcnt) {
    KzNativeHostStartLibrary();
    uint32_t words[4];
    __KzCpuidEx(1, 0, words);
    EXPECT_EQ(kz::core::cpu_has_popcnt(), ((words[2] >> 23) & 1u) != 0);
    const uint32_t found = kz::core::g_cpu_popcnt.load();

    std::mt19937 rng(7);
    std::set<uint32_t> ma, mb;
    for (int i = 0; i < 3000; ++i) {
        ma.insert(rng() % 20000);
        mb.insert(rng() % 20000);
    }
    auto elements = [](KzSet *s) {
        std::vector<uint32_t> out;
        __KzScanSet(
            s,
            [](uint32_t e, KzAddress v) -> int32_t {
                reinterpret_cast<std::vector<uint32_t> *>(v)->push_back(e);
                return 1;
            },
            reinterpret_cast<KzAddress>(&out));
        return out;
    };
    std::vector<uint32_t> u, n, d;
    std::set_union(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(u));
    std::set_intersection(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(n));
    std::set_difference(ma.begin(), ma.end(), mb.begin(), mb.end(), std::back_inserter(d));
    for (uint32_t popcnt : {0u, found}) {
        kz::core::g_cpu_popcnt.store(popcnt);
        KzSet a = KZ_SET_INIT(0), b = KZ_SET_INIT(0), r = KZ_SET_INIT(0);
        for (uint32_t e : ma) __KzAddAnElementToSet(&a, e);
        for (uint32_t e : mb) __KzAddAnElementToSet(&b, e);
        __KzConstructSet(&r, &a);
        __KzUnionSet(&r, &b);
        EXPECT_EQ(elements(&r), u);
        EXPECT_EQ(r.count, u.size());
        __KzIntersectSet(&r, &a, &b);
        EXPECT_EQ(elements(&r), n);
        EXPECT_EQ(r.count, n.size());
        __KzConstructSet(&r, &a);
        __KzDifferenceSet(&r, &b);
        EXPECT_EQ(elements(&r), d);
        EXPECT_EQ(r.count, d.size());
        for (KzSet *s : {&a, &b, &r}) __KzDestroySet(s);
    }
    kz::core::g_cpu_popcnt.store(found);
}

// A scripted processor for the XSAVE size.
uint32_t g_max_leaf, g_leaf13_ecx, g_calls;
void KZ_CALL scripted_cpuid(uint32_t leaf, uint32_t, uint32_t w[4]) {
    ++g_calls;
    w[0] = leaf == 0 ? g_max_leaf : 0;
    w[1] = 0;
    w[2] = leaf == 13 ? g_leaf13_ecx : 0;
    w[3] = 0;
}

TEST(CoreInternal, XsaveSizeRules) {
    struct Case {
        uint32_t max_leaf, ecx, expect, calls;
    } cases[] = {
        {12, 4096, 512, 1},   // leaf 13 not available: not even asked
        {13, 0, 512, 2},      // leaf 13 reports nothing
        {13, 2696, 2696, 2},
        {0x20, 832, 832, 2},
    };
    for (const Case &c : cases) {
        g_max_leaf = c.max_leaf;
        g_leaf13_ecx = c.ecx;
        g_calls = 0;
        EXPECT_EQ(kz::core::xsave_area_size(scripted_cpuid), c.expect);
        EXPECT_EQ(g_calls, c.calls);
    }
}

// Without a native-thread-id procedure the locks fall back to the system's identifier: two
// threads still exclude each other and the holder is recognised.
TEST(CoreInternal, LocksWithoutHostProcedureStillExclude) {
    __VeVoStartup(nullptr);
    ASSERT_EQ(__KzGetNativeThreadId(), 0u);
    EXPECT_NE(kz::core::native_tid(), 0u);
    KzSpinLock lock;
    __KzInitializeSpinLock(&lock);
    long counter = 0;
    kz_test::run_threads(8, [&](int) {
        for (int i = 0; i < 5000; ++i) {
            __KzAcquireSpinLock(&lock);
            EXPECT_TRUE(__KzIsSpinLockAcquiredByCallingThread(&lock));
            ++counter;
            __KzReleaseSpinLock(&lock);
        }
    });
    EXPECT_EQ(counter, 8 * 5000);
}

}  // namespace

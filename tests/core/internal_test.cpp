// Internal facts of the runtime core that the export table does not show.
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

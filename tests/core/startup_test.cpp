// SPDX-License-Identifier: Apache-2.0
// Start-up, process facts, atomics and the host-procedure forwarders.
#include "test_support.h"

namespace {

TEST(Startup, ReturnsVersionWordEveryTime) {
    EXPECT_EQ(__VeVoStartup(nullptr), 0x0D070000u);
    EXPECT_EQ(__VeVoStartup(nullptr), 218562560u);
    __VeVoShutdown();
    EXPECT_EQ(__VeVoStartup(nullptr), KZ_VERSION_WORD);
}

TEST(Startup, ConcurrentCallersAllSeeItDone) {
    KzNativeHostInstall();
    std::atomic<int> ok{0};
    kz_test::run_threads(8, [&](int) { ok += __VeVoStartup(nullptr) == KZ_VERSION_WORD; });
    EXPECT_EQ(ok.load(), 8);
}

TEST(Startup, ProcessFacts) {
    uint32_t before = __KzGetNProcs();
    EXPECT_GE(before, 1u);
    kz_test::start_library();
    EXPECT_EQ(__KzGetNProcs(), before);
    uint32_t page = __KzGetNativePageSize();
    EXPECT_EQ(page, 4096u);
    EXPECT_EQ(__KzGetNativePageSize(), page);
}

TEST(Startup, SleepZeroReturnsAtOnceAndYieldWorks) {
    auto start = std::chrono::steady_clock::now();
    __KzSleep(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    __KzYield();
}

// Forwarders without a procedure give their defaults; installing one forwards arguments and
// results unchanged; installing null restores the default.
uint32_t KZ_CALL fake_id() { return 77; }
uint32_t KZ_CALL fake_alloc() { return 5; }
uint32_t g_last_slot;
KzAddress g_last_value;
int32_t KZ_CALL fake_free(uint32_t slot) { return g_last_slot = slot, 9; }
KzAddress KZ_CALL fake_get(uint32_t slot) { return g_last_slot = slot, KzAddress{0xABCD}; }
int32_t KZ_CALL fake_set(uint32_t slot, KzAddress value) {
    g_last_slot = slot;
    g_last_value = value;
    return 3;
}

// A slot allocated again after a free reads 0 on every thread, whatever a thread stored in it
// before, as a new slot does on Windows.
TEST(NativeHost, SlotAllocatedAgainReadsZeroOnEveryThread) {
    KzNativeHostInstall();
    uint32_t slot = __KzTlsAlloc();
    ASSERT_NE(slot, 0xFFFFFFFFu);
    ASSERT_EQ(__KzTlsSetValue(slot, 5), 1);
    std::atomic<int> stage{0};
    KzAddress seen_by_other = 99;
    std::thread other([&] {
        __KzTlsSetValue(slot, 6);
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        seen_by_other = __KzTlsGetValue(slot);
    });
    while (stage != 1) std::this_thread::yield();
    ASSERT_EQ(__KzTlsFree(slot), 1);
    EXPECT_EQ(__KzTlsGetValue(slot), 0u);
    ASSERT_EQ(__KzTlsAlloc(), slot);  // the lowest free slot
    EXPECT_EQ(__KzTlsGetValue(slot), 0u);
    stage = 2;
    other.join();
    EXPECT_EQ(seen_by_other, 0u);
    EXPECT_EQ(__KzTlsSetValue(slot, 7), 1);
    EXPECT_EQ(__KzTlsGetValue(slot), 7u);
}

TEST(HostProcs, DefaultsInstalledAndUninstalled) {
    auto defaults = [] {
        EXPECT_EQ(__KzTlsAlloc(), 0xFFFFFFFFu);
        EXPECT_EQ(__KzTlsFree(1), 0);
        EXPECT_EQ(__KzTlsGetValue(1), 0u);
        EXPECT_EQ(__KzTlsSetValue(1, 2), 0);
        EXPECT_EQ(__KzGetCurrentThreadId(), 0u);
        EXPECT_EQ(__KzGetNativeThreadId(), 0u);
        EXPECT_EQ(__KzGetNativeParentThreadId(), 0u);
    };
    defaults();

    __KzSetGetCurrentThreadIdProc(fake_id);
    __KzSetGetNativeThreadIdProc(fake_id);
    __KzSetGetNativeParentThreadIdProc(fake_id);
    __KzSetTlsAllocProc(fake_alloc);
    __KzSetTlsFreeProc(fake_free);
    __KzSetTlsGetValueProc(fake_get);
    __KzSetTlsSetValueProc(fake_set);
    EXPECT_EQ(__KzGetCurrentThreadId(), 77u);
    EXPECT_EQ(__KzGetNativeThreadId(), 77u);
    EXPECT_EQ(__KzGetNativeParentThreadId(), 77u);
    EXPECT_EQ(__KzTlsAlloc(), 5u);
    EXPECT_EQ(__KzTlsFree(41), 9);
    EXPECT_EQ(g_last_slot, 41u);
    EXPECT_EQ(__KzTlsGetValue(42), KzAddress{0xABCD});
    EXPECT_EQ(g_last_slot, 42u);
    EXPECT_EQ(__KzTlsSetValue(43, ~KzAddress{0}), 3);
    EXPECT_EQ(g_last_slot, 43u);
    EXPECT_EQ(g_last_value, ~KzAddress{0});

    __KzSetGetCurrentThreadIdProc(nullptr);
    __KzSetGetNativeThreadIdProc(nullptr);
    __KzSetGetNativeParentThreadIdProc(nullptr);
    __KzSetTlsAllocProc(nullptr);
    __KzSetTlsFreeProc(nullptr);
    __KzSetTlsGetValueProc(nullptr);
    __KzSetTlsSetValueProc(nullptr);
    defaults();
    __KzSetJigClientLockProc(1, 2);  // kept, never called
}

TEST(HostProcs, NativeHostIdentitiesAndTls) {
    kz_test::start_library();
    uint32_t main_native = __KzGetNativeThreadId();
    uint32_t main_host = __KzGetCurrentThreadId();
    EXPECT_NE(main_native, 0u);
    EXPECT_NE(main_host, 0u);
    EXPECT_EQ(__KzGetNativeThreadId(), main_native);

    uint32_t slot = __KzTlsAlloc();
    ASSERT_NE(slot, 0xFFFFFFFFu);
    EXPECT_EQ(__KzTlsSetValue(slot, 1234), 1);
    uint32_t other_native = 0, other_host = 0;
    KzAddress other_value = 99;
    std::thread([&] {
        other_native = __KzGetNativeThreadId();
        other_host = __KzGetCurrentThreadId();
        other_value = __KzTlsGetValue(slot);
    }).join();
    EXPECT_NE(other_native, 0u);
    EXPECT_NE(other_native, main_native);
    EXPECT_NE(other_host, main_host);
    EXPECT_EQ(other_value, 0u);  // values are per thread
    EXPECT_EQ(__KzTlsGetValue(slot), 1234u);
    EXPECT_NE(__KzTlsFree(slot), 0);
    EXPECT_EQ(__KzTlsFree(slot), 0);
    EXPECT_EQ(__KzTlsSetValue(slot, 1), 0);
}

TEST(Atomics, Table) {
    volatile int32_t v = 5;
    EXPECT_EQ(__KzInterlockedIncrement(&v), 6);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(__KzInterlockedDecrement(&v), 5);
    EXPECT_EQ(__KzInterlockedExchangeAdd(&v, 3), 5);
    EXPECT_EQ(v, 8);
    EXPECT_EQ(__KzInterlockedCompareExchange(&v, 1, 7), 8);  // comparand mismatch
    EXPECT_EQ(v, 8);
    EXPECT_EQ(__KzInterlockedCompareExchange(&v, 1, 8), 8);
    EXPECT_EQ(v, 1);
    volatile int32_t m = INT32_MAX;
    EXPECT_EQ(__KzInterlockedIncrement(&m), INT32_MIN);  // wraps as the instruction does
}

TEST(Atomics, CompareExchange64ComparesBothHalves) {
    volatile int64_t v = 0x0000000100000002LL;
    // The low half matches, the high half does not: nothing is stored.
    EXPECT_EQ(__KzInterlockedCompareExchange64(&v, 0, 0x0000000200000002LL), 0x0000000100000002LL);
    EXPECT_EQ(v, 0x0000000100000002LL);
    EXPECT_EQ(__KzInterlockedCompareExchange64(&v, 0x7FFFFFFF00000000LL, 0x0000000100000002LL),
              0x0000000100000002LL);
    EXPECT_EQ(v, 0x7FFFFFFF00000000LL);
}

TEST(Atomics, IncrementIsAtomicAcrossThreads) {
    volatile int32_t counter = 0;
    kz_test::run_threads(8, [&](int) {
        for (int i = 0; i < 20000; ++i) __KzInterlockedIncrement(&counter);
    });
    EXPECT_EQ(counter, 8 * 20000);
}

}  // namespace

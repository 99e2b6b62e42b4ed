// Address queries: regions, the library's own range, thread stacks.
#include <thread>

#include "test_support.h"

namespace {

KzAddress addr(const void *p) { return reinterpret_cast<KzAddress>(p); }

[[gnu::noinline]] int test_code_anchor(int x) { return x * 3 + 1; }
int g_test_data_anchor = 7;

void expect_stack_covers(const void *local) {
    KzAddress base = 0;
    KzAddress size = __KzGetThreadStackBaseAndSize(addr(local), &base);
    EXPECT_GT(base, addr(local));
    EXPECT_GT(size, 0u);
    EXPECT_LE(base - size, addr(local));
    // The stack of a thread is at least tens of kilobytes; its base is page-aligned.
    EXPECT_GE(size, 16u * 1024u);
    EXPECT_EQ(base % 4096, 0u);
}

TEST(AddressQueries, StackOfTheMainThreadCoversALocal) {
    volatile int local = 1;
    expect_stack_covers(const_cast<int *>(&local));
}

TEST(AddressQueries, StackOfAnotherThreadCoversItsLocalAndNotOurs) {
    volatile int ours = 1;
    KzAddress our_base = 0;
    __KzGetThreadStackBaseAndSize(addr(const_cast<int *>(&ours)), &our_base);
    std::thread([&] {
        volatile int local = 2;
        expect_stack_covers(const_cast<int *>(&local));
        KzAddress base = 0;
        __KzGetThreadStackBaseAndSize(addr(const_cast<int *>(&local)), &base);
        EXPECT_NE(base, our_base);
    }).join();
}

TEST(AddressQueries, FailedQueriesGiveZero) {
    KzAddress base = 0x55;
    EXPECT_EQ(__KzGetThreadStackBaseAndSize(0, &base), 0u);  // page 0 is never mapped
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(__KzGetThreadStackBaseAndSize(0, nullptr), 0u);
    KzAddress end = 0x55;
    EXPECT_EQ(__KzGetModuleAddressRange(0, &end), 0u);
    EXPECT_EQ(end, 0x55u);
    EXPECT_EQ(__KzGetModuleAddressRange(addr(reinterpret_cast<void *>(&test_code_anchor)), nullptr),
              0u);
}

TEST(AddressQueries, ModuleRangeOfCodeAndDataOfThisProgram) {
    KzAddress code = addr(reinterpret_cast<void *>(&test_code_anchor));
    KzAddress end = 0;
    KzAddress start = __KzGetModuleAddressRange(code, &end);
    EXPECT_NE(start, 0u);
    EXPECT_LE(start, code);
    EXPECT_GT(end, code);
    // Data of the same image has the same allocation base (its load address).
    KzAddress data_end = 0;
    EXPECT_EQ(__KzGetModuleAddressRange(addr(&g_test_data_anchor), &data_end), start);
    EXPECT_GT(data_end, addr(&g_test_data_anchor));
    EXPECT_EQ(test_code_anchor(1), 4);
}

TEST(AddressQueries, LibraryRangeHoldsItsCodeAndIsNotThisProgram) {
    KzAddress start = 0, end = 0;
    __KzGetVEVOAddressRange(&start, &end);
    ASSERT_NE(start, 0u);
    KzAddress code = addr(reinterpret_cast<void *>(&__KzLoadModule));
    EXPECT_LE(start, code);
    EXPECT_LT(code, end);
    KzAddress library_end = 0;
    EXPECT_EQ(__KzGetModuleAddressRange(code, &library_end), start);
    KzAddress program_end = 0;
    EXPECT_NE(__KzGetModuleAddressRange(addr(reinterpret_cast<void *>(&test_code_anchor)),
                                        &program_end),
              start);
    KzAddress untouched = 0x77;
    __KzGetVEVOAddressRange(nullptr, &untouched);
    EXPECT_EQ(untouched, 0x77u);
    __KzGetVEVOAddressRange(&untouched, nullptr);
    EXPECT_EQ(untouched, 0x77u);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Address queries: regions, the library's own range, thread stacks.
#include <thread>

#include "test_support.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <sys/mman.h>
#endif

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
    // Page 0 lies in a free region: no allocation base, but its end is stored.
    KzAddress end = 0;
    EXPECT_EQ(__KzGetModuleAddressRange(0, &end), 0u);
    EXPECT_NE(end, 0u);
    EXPECT_EQ(__KzGetModuleAddressRange(addr(reinterpret_cast<void *>(&test_code_anchor)), nullptr),
              0u);
}

// Three neighbouring allocation units, the middle one given back: the query of an address in it
// succeeds with allocation base 0 and the end of that free region.
TEST(AddressQueries, FreeRegionGivesItsEndAndBaseZero) {
    const size_t unit = 65536;
#ifdef _WIN32
    char *p = static_cast<char *>(VirtualAlloc(nullptr, 3 * unit, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(p, nullptr);
    VirtualFree(p, 0, MEM_RELEASE);
    ASSERT_EQ(VirtualAlloc(p, unit, MEM_RESERVE, PAGE_NOACCESS), p);
    ASSERT_EQ(VirtualAlloc(p + 2 * unit, unit, MEM_RESERVE, PAGE_NOACCESS), p + 2 * unit);
#else
    char *p = static_cast<char *>(
        mmap(nullptr, 3 * unit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(p, MAP_FAILED);
    ASSERT_EQ(munmap(p + unit, unit), 0);
#endif
    KzAddress end = 0;
    EXPECT_EQ(__KzGetModuleAddressRange(addr(p + unit + 100), &end), 0u);
    EXPECT_EQ(end, addr(p + 2 * unit));
    // The reserved neighbours are regions of their own allocations.
    EXPECT_EQ(__KzGetModuleAddressRange(addr(p + 2 * unit + 100), &end), addr(p + 2 * unit));
    EXPECT_GE(end, addr(p + 3 * unit));  // Linux may merge it with a like mapping above
    KzAddress base = 0x55;
    EXPECT_EQ(__KzGetThreadStackBaseAndSize(addr(p + unit + 100), &base), 0u);  // no stack there
    EXPECT_EQ(base, 0u);
#ifdef _WIN32
    VirtualFree(p, 0, MEM_RELEASE);
    VirtualFree(p + 2 * unit, 0, MEM_RELEASE);
#else
    munmap(p, unit);
    munmap(p + 2 * unit, unit);
#endif
}

// Zero-filled data past the file-backed pages of this program (its own anonymous mapping on
// Linux) still belongs to the program's image: the allocation base is the image's load address.
char g_zero_filled[1 << 20];
TEST(AddressQueries, ZeroFilledDataBelongsToItsImage) {
    const void *inside = &g_zero_filled[sizeof g_zero_filled / 2];
#ifdef _WIN32
    HMODULE image = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<const char *>(inside), &image));
    const KzAddress image_base = addr(image);
#else
    Dl_info info{};
    ASSERT_NE(dladdr(inside, &info), 0);
    const KzAddress image_base = addr(info.dli_fbase);
#endif
    KzAddress end = 0;
    EXPECT_EQ(__KzGetModuleAddressRange(addr(inside), &end), image_base);
    EXPECT_GT(end, addr(inside));
    EXPECT_EQ(__KzGetModuleAddressRange(addr(&g_test_data_anchor), &end), image_base);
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

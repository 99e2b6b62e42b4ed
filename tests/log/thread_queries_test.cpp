// SPDX-License-Identifier: Apache-2.0
// Thread and image queries, with the optional entry points present and absent.
#include <cstring>
#include <vector>

#include "core/core_internal.h"
#include "test_support.h"
#ifdef _WIN32
#  include <windows.h>
#endif

namespace {

#ifdef _WIN32
DWORD WINAPI thread_body(void *) { return 0; }
#endif

TEST(ThreadQueries, AnswerThroughWhicheverEntryPointExists) {
    kz_test::start_library();
#ifdef _WIN32
    ASSERT_NE(kz::core::g_get_thread_id_entry, nullptr);
    HANDLE self = GetCurrentThread();
    EXPECT_EQ(__KzGetThreadId(self), GetCurrentThreadId());
    // Without GetThreadId the basic information of the thread answers.
    void *saved = kz::core::g_get_thread_id_entry;
    kz::core::g_get_thread_id_entry = nullptr;
    EXPECT_EQ(__KzGetThreadId(self), GetCurrentThreadId());
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, thread_body, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(__KzGetThreadId(thread), id);
    KzAddress start = __KzGetThreadStartAddress(thread);
    // Wine 8 does not answer the start-address class (the query fails, so the result is 0).
    bool wine = GetProcAddress(GetModuleHandleW(L"ntdll"), "wine_get_version") != nullptr;
    if (!wine || start != 0) {
        EXPECT_EQ(start, reinterpret_cast<KzAddress>(reinterpret_cast<void *>(&thread_body)));
    }
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    // With neither entry point both queries give 0.
    void *saved_query = kz::core::g_query_information_thread_entry;
    kz::core::g_query_information_thread_entry = nullptr;
    EXPECT_EQ(__KzGetThreadId(self), 0u);
    EXPECT_EQ(__KzGetThreadStartAddress(self), 0u);
    kz::core::g_get_thread_id_entry = saved;
    kz::core::g_query_information_thread_entry = saved_query;
#else
    // Linux has neither entry point.
    EXPECT_EQ(kz::core::g_get_thread_id_entry, nullptr);
    EXPECT_EQ(__KzGetThreadId(nullptr), 0u);
    EXPECT_EQ(__KzGetThreadStartAddress(nullptr), 0u);
#endif
}

// A PE header of our own: "MZ", the offset of the PE signature at 0x3C, the preferred base at
// offset 0x34 of the headers.
std::vector<unsigned char> fake_image(uint32_t header_offset, uint32_t preferred, bool mz = true,
                                      uint32_t signature = 0x00004550u) {
    std::vector<unsigned char> image(512, 0);
    if (mz) image[0] = 'M', image[1] = 'Z';
    std::memcpy(&image[0x3C], &header_offset, 4);
    if (header_offset + 0x38 <= image.size()) {
        std::memcpy(&image[header_offset], &signature, 4);
        std::memcpy(&image[header_offset + 0x34], &preferred, 4);
    }
    return image;
}

TEST(ImageQueries, OffsetFromPreferredBase) {
    kz_test::start_library();
    auto image = fake_image(0x80, 0x00400000);
    KzAddress base = reinterpret_cast<KzAddress>(image.data());
    EXPECT_EQ(__KzGetImageOffsetFromPreferredAddress(base), base - 0x00400000u);
    uint32_t at_base = static_cast<uint32_t>(base);
    auto preferred_here = fake_image(0x80, at_base);
    KzAddress here = reinterpret_cast<KzAddress>(preferred_here.data());
    std::memcpy(&preferred_here[0x80 + 0x34], &here, 4);
    if (sizeof(KzAddress) == 4) {
        EXPECT_EQ(__KzGetImageOffsetFromPreferredAddress(here), 0u);  // loaded where it wanted
    }
    struct Case {
        const char *what;
        std::vector<unsigned char> image;
    } cases[] = {
        {"no MZ", fake_image(0x80, 0x400000, false)},
        {"no PE signature", fake_image(0x80, 0x400000, true, 0x12345678)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(__KzGetImageOffsetFromPreferredAddress(
                      reinterpret_cast<KzAddress>(c.image.data())),
                  0u);
    }
    // Headers the caller cannot read: an unmapped base, a signature offset far outside memory.
    EXPECT_EQ(__KzGetImageOffsetFromPreferredAddress(0), 0u);
    auto wild = fake_image(0x7FFFFF00u, 0x400000);
    EXPECT_EQ(__KzGetImageOffsetFromPreferredAddress(reinterpret_cast<KzAddress>(wild.data())),
              0u);
}

#ifdef _WIN32
TEST(ImageQueries, RealImagesOfThisProcess) {
    kz_test::start_library();
    HMODULE exe = GetModuleHandleW(nullptr);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(exe);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(reinterpret_cast<char *>(exe) + dos->e_lfanew);
    KzAddress base = reinterpret_cast<KzAddress>(exe);
    EXPECT_EQ(__KzGetImageOffsetFromPreferredAddress(base), base - nt->OptionalHeader.ImageBase);
}
#endif

}  // namespace

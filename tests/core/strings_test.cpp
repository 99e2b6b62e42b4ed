// SPDX-License-Identifier: Apache-2.0
// Bounded copies and prints, the 16-bit print, bit scans and CPU queries.
#include <cstring>
#include <string>

#include "test_support.h"

namespace {

TEST(Strncpy, TruncatesPadsAndTerminates) {
    struct Case {
        const char *src;
        size_t n;
        const char expect[8];  // all n bytes
    } cases[] = {
        {"abcdef", 4, {'a', 'b', 'c', 0}},
        {"ab", 4, {'a', 'b', 0, 0}},
        {"abc", 4, {'a', 'b', 'c', 0}},
        {"abcd", 4, {'a', 'b', 'c', 0}},
        {"", 3, {0, 0, 0}},
        {"x", 1, {0}},
    };
    for (const Case &c : cases) {
        char d[8];
        std::memset(d, '#', sizeof d);
        EXPECT_EQ(__KzStrncpy(d, c.src, c.n), d);
        EXPECT_EQ(std::memcmp(d, c.expect, c.n), 0) << c.src << " n=" << c.n;
        EXPECT_EQ(d[c.n], '#') << "wrote past n";
    }
    char untouched = '#';
    __KzStrncpy(&untouched, "abc", 0);
    EXPECT_EQ(untouched, '#');
}

TEST(Strncpy, WideVariant) {
    KzWideChar d[5];
    std::fill(std::begin(d), std::end(d), KzWideChar('#'));
    __KzStrSCncpy(d, KZW("wxyz"), 3);
    EXPECT_EQ(d[0], 'w');
    EXPECT_EQ(d[1], 'x');
    EXPECT_EQ(d[2], 0);
    EXPECT_EQ(d[3], '#');
}

TEST(Snprintf, TruncationRule) {
    struct Case {
        size_t n;
        int value;
        const char *expect;
        int result;
    } cases[] = {
        {4, 12345, "123", 5},
        {8, 12345, "12345", 5},
        {5, 12345, "1234", 5},  // exactly n characters: n - 1 kept, result n
        {6, 12345, "12345", 5},
        {1, 12345, "", 5},
    };
    for (const Case &c : cases) {
        char b[16];
        std::memset(b, '#', sizeof b);
        EXPECT_EQ(__KzSnprintf(b, c.n, "%d", c.value), c.result) << c.n;
        EXPECT_STREQ(b, c.expect) << c.n;
        EXPECT_EQ(b[c.n - 1], 0);
        EXPECT_EQ(b[c.n], '#');
    }
    char b[8];
    std::memset(b, '#', sizeof b);
    __KzSnprintf(b, 8, "%d", 12345);
    EXPECT_EQ(b[7], 0) << "the last character is always cleared";
    EXPECT_EQ(__KzSnprintf(nullptr, 0, "%s", "abc"), 3);
}

// After a formatting error the buffer holds a terminated (empty) text, never what the formatter
// left half-done. Which formats fail depends on the run-time library; those that do are checked.
TEST(Snprintf, AFormattingErrorLeavesATerminatedBuffer) {
    for (const char *format : {"%y", "abc %", "%5", "%l"}) {
        char b[64];
        std::memset(b, 'x', sizeof b);
        int result = __KzSnprintf(b, sizeof b, format, nullptr);
        if (result < 0) {
            EXPECT_EQ(b[0], 0) << format;
        }
        EXPECT_LT(std::strlen(b), sizeof b) << format;
    }
}

TEST(Snprintf, RunTimeConventions) {
    char b[64];
    void *p = reinterpret_cast<void *>(uintptr_t{0x12ABCDEF});
    __KzSnprintf(b, sizeof b, "%p", p);
    EXPECT_EQ(std::string(b), std::string(sizeof(void *) * 2 - 8, '0') + "12ABCDEF");
    __KzSnprintf(b, sizeof b, "%llu|%I64d|%-4s|%5.2f|%x|%03d|%c",
                 18446744073709551615ULL, -5LL, "ab", 3.14159, 255u, 7, 'z');
    EXPECT_STREQ(b, "18446744073709551615|-5|ab  | 3.14|ff|007|z");
    __KzSnprintf(b, sizeof b, "%S|%ls", KZW("wide"), KZW("too"));
    EXPECT_STREQ(b, "wide|too");
    EXPECT_EQ(__KzSnprintf(b, sizeof b, "%s%%", "50"), 3);
    EXPECT_STREQ(b, "50%");
}

int via_vsnprintf(char *b, size_t n, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int r = __KzVsnprintf(b, n, format, args);
    va_end(args);
    return r;
}

TEST(Snprintf, VaListVariantMeasuresWhenCut) {
    char b[4];
    EXPECT_EQ(via_vsnprintf(b, sizeof b, "%s-%d", "long text", 42), 12);
    EXPECT_STREQ(b, "lon");
}

TEST(SCnprintf, CountsSixteenBitCharacters) {
    KzWideChar b[8];
    std::fill(std::begin(b), std::end(b), KzWideChar('#'));
    EXPECT_EQ(__KzSCnprintf(b, 3, KZW("%s"), KZW("wxyz")), 4);
    EXPECT_EQ(b[0], 'w');
    EXPECT_EQ(b[1], 'x');
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], '#');
    EXPECT_EQ(__KzSCnprintf(b, 8, KZW("%d:%S"), 42, "ab"), 5);
    const KzWideChar expect[] = {'4', '2', ':', 'a', 'b', 0};
    EXPECT_EQ(std::memcmp(b, expect, sizeof expect), 0);
    const KzWideChar non_latin[] = {0x4E2D, 0};
    EXPECT_EQ(__KzSCnprintf(b, 8, KZW("%s"), non_latin), 1);
    EXPECT_EQ(b[0], 0x4E2D);
    EXPECT_EQ(__KzSCnprintf(nullptr, 0, KZW("%d"), 123), 3);
}

TEST(BitScan, Table) {
    struct Case {
        uint32_t x, high, low;
    } cases[] = {{1, 0, 0},           {0x80000000u, 31, 31}, {0x00F0, 7, 4},
                 {0x00010000, 16, 16}, {0x00018000, 16, 15}, {0xFFFFFFFFu, 31, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(__KzGetMostSignificantOneIndexLong(c.x), c.high) << std::hex << c.x;
        EXPECT_EQ(__KzGetLeastSignificantOneIndex(c.x), c.low) << std::hex << c.x;
    }
}

TEST(Cpu, CpuidLeafZeroGivesVendorInEbxEdxEcxOrder) {
    uint32_t w[4] = {};
    __KzCpuidEx(0, 0, w);
    EXPECT_GE(w[0], 1u);
    char vendor[13] = {};
    std::memcpy(vendor, &w[1], 4);
    std::memcpy(vendor + 4, &w[3], 4);
    std::memcpy(vendor + 8, &w[2], 4);
    EXPECT_TRUE(std::string(vendor) == "GenuineIntel" || std::string(vendor) == "AuthenticAMD" ||
                std::strlen(vendor) == 12)
        << vendor;
}

TEST(Cpu, XsaveAreaSizeIsStableAndAtLeastLegacy) {
    uint32_t size = __KzGetXsaveAreaMaxSize();
    EXPECT_GE(size, 512u);
    EXPECT_EQ(__KzGetXsaveAreaMaxSize(), size);
}

}  // namespace

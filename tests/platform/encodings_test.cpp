// The exported conversions: each family reaches the code page its name says.
#include <string>

#include "test_support.h"

namespace {

using W = std::basic_string<KzWideChar>;

TEST(CallerBufferConversions, EachReachesItsCodePage) {
    KzWideChar w[8];
    char b[8];
    // "é" in each encoding, and back.
    ASSERT_EQ(__KzUtf8ToWstring(w, 8, "\xC3\xA9"), 2);
    EXPECT_EQ(w[0], 0xE9);
    ASSERT_EQ(__KzAnsiToWstring(w, 8, "\xE9"), 2);
    EXPECT_EQ(w[0], 0xE9);
    ASSERT_EQ(__KzOEMToWstring(w, 8, "\x82"), 2);
    EXPECT_EQ(w[0], 0xE9);
    const KzWideChar e[] = {0xE9, 0};
    ASSERT_EQ(__KzWstringToUtf8(b, 8, e), 3);
    EXPECT_EQ(std::string(b), "\xC3\xA9");
    ASSERT_EQ(__KzWstringToAnsi(b, 8, e), 2);
    EXPECT_EQ(std::string(b), "\xE9");
    ASSERT_EQ(__KzWstringToOEM(b, 8, e), 2);
    EXPECT_EQ(std::string(b), "\x82");
}

TEST(CallerBufferConversions, SizeQueryShortBufferAndMalformedInput) {
    KzWideChar w[8];
    std::fill(std::begin(w), std::end(w), KzWideChar('#'));
    EXPECT_EQ(__KzUtf8ToWstring(nullptr, 0, "abc"), 4);
    EXPECT_EQ(__KzUtf8ToWstring(w, 0, "abc"), 4);
    EXPECT_EQ(w[0], '#') << "a size query writes nothing";
    EXPECT_EQ(__KzUtf8ToWstring(w, 3, "abc"), 0);
    EXPECT_EQ(__KzUtf8ToWstring(w, 4, "abc"), 4);
    EXPECT_EQ(W(w), W(KZW("abc")));
    // Flags 0: malformed UTF-8 is replaced, not rejected.
    ASSERT_EQ(__KzUtf8ToWstring(w, 8, "a\xFF" "b"), 4);
    EXPECT_EQ(w[1], 0xFFFD);
    EXPECT_EQ(__KzUtf8ToWstring(w, 8, nullptr), 0);
    char b[8];
    EXPECT_EQ(__KzWstringToUtf8(nullptr, 0, KZW("")), 1);
    EXPECT_EQ(__KzWstringToUtf8(b, 1, KZW("")), 1);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(__KzWstringToAnsi(b, 2, KZW("ab")), 0);
    EXPECT_EQ(__KzWstringToOEM(b, 0, KZW("ab")), 3);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The exported conversions: each family reaches the code page its name says.
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <locale.h>
#endif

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

void start() {
    KzNativeHostStartLibrary();
}

// Takes a result of the allocating family and releases it.
std::string take(char *s) {
    EXPECT_NE(s, nullptr);
    std::string out = s ? s : "";
    __KzFreeMbString(s);
    return out;
}

W take(KzWideChar *s) {
    EXPECT_NE(s, nullptr);
    W out = s ? W(s) : W();
    __KzFreeWstring(s);
    return out;
}

TEST(AllocatingConversions, EmptySourceHoldsOnlyTheTerminator) {
    start();
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToWstring("")), W());
    EXPECT_EQ(take(__KzAllocateAndConvertAnsiToWstring("")), W());
    EXPECT_EQ(take(__KzAllocateAndConvertOEMToWstring("")), W());
    EXPECT_EQ(take(__KzAllocateAndConvertWstringToUtf8(KZW(""))), "");
    EXPECT_EQ(take(__KzAllocateAndConvertWstringToAnsi(KZW(""))), "");
    EXPECT_EQ(take(__KzAllocateAndConvertWstringToOEM(KZW(""))), "");
    EXPECT_EQ(take(__KzAllocateAndConvertOEMToUtf8("")), "");
    EXPECT_EQ(take(__KzAllocateAndConvertAnsiToUtf8("")), "");
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToOEM("")), "");
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToAnsi("")), "");
}

TEST(AllocatingConversions, EachReachesItsCodePage) {
    start();
    const KzWideChar text[] = {'A', 0xE9, 0x20AC, 0x4E2D, 0xD83D, 0xDE00, 0};
    EXPECT_EQ(take(__KzAllocateAndConvertWstringToUtf8(text)),
              "A\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(take(__KzAllocateAndConvertWstringToAnsi(text)), "A\xE9\x80???");
    EXPECT_EQ(take(__KzAllocateAndConvertWstringToOEM(text)), "A\x82????");
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToWstring(
                  "A\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80")),
              W(text));
    EXPECT_EQ(take(__KzAllocateAndConvertAnsiToWstring("A\xE9\x80")), W(text, 3));
    EXPECT_EQ(take(__KzAllocateAndConvertOEMToWstring("A\x82\xB0")), W({'A', 0xE9, 0x2591}));
    EXPECT_EQ(take(__KzAllocateAndConvertOEMToUtf8("\x82\xB0")), "\xC3\xA9\xE2\x96\x91");
    EXPECT_EQ(take(__KzAllocateAndConvertAnsiToUtf8("\xE9\x80")), "\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToOEM("\xC3\xA9\xE2\x96\x91\xE4\xB8\xAD")), "\x82\xB0?");
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToAnsi("\xC3\xA9\xE2\x82\xAC\xC4\x80")), "\xE9\x80" "A");
}

TEST(AllocatingConversions, MalformedInputIsReplacedAndNullGivesNull) {
    start();
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToWstring("a\xFF\xC0\x80" "b")),
              W({'a', 0xFFFD, 0xFFFD, 0xFFFD, 'b'}));
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToAnsi("a\xFF")), "a?");
    const KzWideChar lone[] = {'x', 0xD800, 0};
    EXPECT_EQ(take(__KzAllocateAndConvertWstringToUtf8(lone)), "x\xEF\xBF\xBD");
    EXPECT_EQ(__KzAllocateAndConvertUtf8ToWstring(nullptr), nullptr);
    EXPECT_EQ(__KzAllocateAndConvertWstringToOEM(nullptr), nullptr);
    EXPECT_EQ(__KzAllocateAndConvertAnsiToUtf8(nullptr), nullptr);
    EXPECT_EQ(__KzAllocateAndConvertUtf8ToOEM(nullptr), nullptr);
    __KzFreeMbString(nullptr);
    __KzFreeWstring(nullptr);
}

// Leaves small blocks of the allocator filled with 'A', so a result that lacks its terminator
// shows it instead of meeting a zero by chance.
void dirty_small_blocks() {
    std::vector<void *> blocks;
    for (uint32_t size = 2; size <= 64; size += 2) {
        void *p = __KzMalloc(0, size, 0);
        std::memset(p, 'A', size);
        blocks.push_back(p);
    }
    for (void *p : blocks) __KzFree(p);
}

// Sources that end in a cut-off sequence: some converters take the terminator into the
// replacement and write none.
struct CutOff {
    const char *src;
    W wide;
    const char *single_byte;
};
const CutOff kCutOff[] = {
    {"x\xE2", {'x', 0xFFFD}, "x?"},       {"\xE2", {0xFFFD}, "?"},
    {"x\xF0", {'x', 0xFFFD}, "x?"},       {"x\xF0\x9F", {'x', 0xFFFD}, "x?"},
    {"ab\xE2\x82", {'a', 'b', 0xFFFD}, "ab?"}, {"x\xC3", {'x', 0xFFFD}, "x?"},
};

// Into the caller's buffer, the terminator is counted and written, and a buffer without room
// for it is too short, as for any other source.
TEST(CallerBufferConversions, CutOffSequencesGiveTerminatedResults) {
    for (const CutOff &c : kCutOff) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.src)));
        const int n = static_cast<int>(c.wide.size()) + 1;
        KzWideChar w[8];
        std::fill(std::begin(w), std::end(w), KzWideChar('#'));
        EXPECT_EQ(__KzUtf8ToWstring(nullptr, 0, c.src), n);
        EXPECT_EQ(__KzUtf8ToWstring(w, n - 1, c.src), 0);
        ASSERT_EQ(__KzUtf8ToWstring(w, n, c.src), n);
        EXPECT_EQ(W(w, n), c.wide + W(1, 0));
        EXPECT_EQ(w[n], '#');
    }
}

// The allocating family gives terminated results too, and the forms through UTF-16 read no
// further than that.
TEST(AllocatingConversions, CutOffSequencesGiveTerminatedResults) {
    start();
    for (const CutOff &c : kCutOff) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.src)));
        dirty_small_blocks();
        EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToWstring(c.src)), c.wide);
        dirty_small_blocks();
        EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToAnsi(c.src)), c.single_byte);
        dirty_small_blocks();
        EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToOEM(c.src)), c.single_byte);
    }
}

// The thread's ANSI code page can differ from the system's: Ansi<->Wstring follow the thread,
// Ansi<->Utf8 the system. Linux takes the thread's from its C locale (uselocale), Windows from
// its thread locale.
TEST(AllocatingConversions, ThreadAndSystemAnsiCodePagesDiffer) {
    start();
#ifdef _WIN32
    ASSERT_TRUE(SetThreadLocale(MAKELCID(MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT), SORT_DEFAULT)));
    const W thread_view = {0x0439};  // Windows-1251
    const std::string thread_back = "\xE9";
#else
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(utf8, nullptr);
    locale_t before = uselocale(utf8);
    const W thread_view = {0xFFFD};  // a lone E9 is malformed UTF-8
    const std::string thread_back = "\xC3\xA9";
#endif
    EXPECT_EQ(take(__KzAllocateAndConvertAnsiToWstring("\xE9")), thread_view);
    EXPECT_EQ(take(__KzAllocateAndConvertAnsiToUtf8("\xE9")), "\xC3\xA9");  // Windows-1252
    const KzWideChar e[] = {0xE9, 0};
    EXPECT_EQ(take(__KzAllocateAndConvertUtf8ToAnsi("\xC3\xA9")), "\xE9");
    KzWideChar w[4];
    EXPECT_EQ(__KzAnsiToWstring(w, 4, "\xE9"), 2);
    EXPECT_EQ(w[0], thread_view[0]);
#ifdef _WIN32
    (void)e;
    (void)thread_back;
#else
    EXPECT_EQ(take(__KzAllocateAndConvertWstringToAnsi(e)), thread_back);
    uselocale(before);
    freelocale(utf8);
    // Back on the global locale, the thread code page is the system's again.
    EXPECT_EQ(take(__KzAllocateAndConvertAnsiToWstring("\xE9")), W(e));
#endif
}

}  // namespace

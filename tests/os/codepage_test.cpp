// SPDX-License-Identifier: Apache-2.0
// The code-page conversion of the operating-system interface, one table of vectors for both
// targets. The Windows build runs it against the system's own MultiByteToWideChar and
// WideCharToMultiByte, so the same expected values hold the Linux emulation to Win32's behaviour.
#include <cstdint>
#include <random>
#include <string>

#include "os/os.h"
#include "test_support.h"

namespace {

using namespace kz::os;
using U16 = std::u16string;

// Copies exactly n units, zeros included, so a comparison also covers the terminator. Each unit is
// cast because KzWideChar need not be char16_t. An n of zero gives an empty string.
U16 units(const KzWideChar *p, int n) {
    U16 out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(p[i]));
    return out;
}

// Dumps a string for failure messages. It walks the string's own length, so a terminator shows up
// as 0000. One unit needs six characters with its space and NUL, which fits in b.
std::string hex(const U16 &s) {
    std::string out;
    char b[8];
    for (char16_t c : s) {
        std::snprintf(b, sizeof b, "%04X ", unsigned(c));
        out += b;
    }
    return out;
}

std::string hex(const std::string &s) {
    std::string out;
    char b[8];
    // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended: where char
    // is signed, 0xC3 would otherwise print as FFFFFFC3 and be cut by the small buffer.
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

// One decoding vector. The source is passed with length -1, so the size of expect is also the
// count the converter must return.
struct ToWide {
    const char *name;
    uint32_t code_page;
    std::string src;  // bytes, the terminator follows
    U16 expect;       // with flags 0, terminator included
    bool malformed;   // rejected under kFlagInvalidChars
};

// The malformed rows fix how many U+FFFD come out, not just that one does. A lead byte with a
// continuation byte outside its allowed range yields one fewer than the bytes: E0 80 80 gives two,
// F4 90 80 80 three. Bytes that can never lead, such as C0 or F5, count singly, so F5 80 80 80
// gives four. A valid but cut-off prefix gives one, and the ASCII after it survives. Literals are
// split where a hex digit follows an escape, since "\xA9b" would read as a single escape.
const ToWide kToWide[] = {
    {"empty", codepage::kUtf8, "", {0}, false},
    {"ascii", codepage::kUtf8, "Hello, world", u"Hello, world" + U16(1, 0), false},
    {"latin1", codepage::kUtf8, "a\xC3\xA9" "b\xC2\x80\xC3\xBF", {'a', 0xE9, 'b', 0x80, 0xFF, 0}, false},
    {"cjk", codepage::kUtf8, "\xE4\xB8\xAD\xE6\x96\x87", {0x4E2D, 0x6587, 0}, false},
    {"emoji pair", codepage::kUtf8, "\xF0\x9F\x98\x80!", {0xD83D, 0xDE00, '!', 0}, false},
    {"highest", codepage::kUtf8, "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF, 0}, false},
    {"noncharacter", codepage::kUtf8, "\xEF\xBF\xBF", {0xFFFF, 0}, false},
    {"lone continuation", codepage::kUtf8, "\x80x\xBF", {0xFFFD, 'x', 0xFFFD, 0}, true},
    {"overlong nul", codepage::kUtf8, "\xC0\x80", {0xFFFD, 0xFFFD, 0}, true},
    {"overlong C1", codepage::kUtf8, "\xC1\xBF", {0xFFFD, 0xFFFD, 0}, true},
    {"overlong 3", codepage::kUtf8, "\xE0\x80\x80", {0xFFFD, 0xFFFD, 0}, true},
    {"overlong 3 high", codepage::kUtf8, "\xE0\x9F\xBF", {0xFFFD, 0xFFFD, 0}, true},
    {"overlong 4", codepage::kUtf8, "\xF0\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0}, true},
    {"overlong 4 high", codepage::kUtf8, "\xF0\x8F\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0}, true},
    {"encoded surrogate", codepage::kUtf8, "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0}, true},
    {"encoded pair", codepage::kUtf8, "\xED\xA0\x80\xED\xB0\x80",
     {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0}, true},
    {"above 10FFFF", codepage::kUtf8, "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0}, true},
    {"lead F5", codepage::kUtf8, "\xF5\x80\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0}, true},
    {"five-byte form", codepage::kUtf8, "\xF8\x88\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD, 0}, true},
    {"FE FF", codepage::kUtf8, "\xFE\xFF", {0xFFFD, 0xFFFD, 0}, true},
    {"cut 3 then ascii", codepage::kUtf8, "\xE4\xB8X", {0xFFFD, 'X', 0}, true},
    {"cut 4 then ascii", codepage::kUtf8, "\xF0\x9F\x98X", {0xFFFD, 'X', 0}, true},
    {"cut 2 at end", codepage::kUtf8, "ab\xC3", {'a', 'b', 0xFFFD, 0}, true},
    {"cut 3 at end", codepage::kUtf8, "\xE4\xB8", {0xFFFD, 0}, true},
    {"cut 4 at end", codepage::kUtf8, "\xF0\x9F\x98", {0xFFFD, 0}, true},
    {"lead 3 alone", codepage::kUtf8, "\xE4", {0xFFFD, 0}, true},
    {"lead 4 alone", codepage::kUtf8, "\xF0", {0xFFFD, 0}, true},
    {"lead 4 and one", codepage::kUtf8, "\xF0\x90", {0xFFFD, 0}, true},
    {"1252 ascii", codepage::kWindows1252, "abc", u"abc" + U16(1, 0), false},
    {"1252 high", codepage::kWindows1252, "\x80\x81\x8D\x9F\xA0\xE9\xFF",
     {0x20AC, 0x0081, 0x008D, 0x0178, 0xA0, 0xE9, 0xFF, 0}, false},
    {"437 controls", codepage::kOemUs, "\x01\x1F\x7F", {0x01, 0x1F, 0x7F, 0}, false},
    {"437 high", codepage::kOemUs, "\x80\x82\xB0\xE1\xFF", {0xC7, 0xE9, 0x2591, 0xDF, 0xA0, 0}, false},
};

// One encoding vector. The malformed field is consulted only for UTF-8 rows, so the single-byte
// rows leave it false even when they hold a lone surrogate.
struct ToBytes {
    const char *name;
    uint32_t code_page;
    U16 src;  // the terminator follows
    // Built with an explicit length one above the visible bytes, so that the literal's own NUL is
    // kept: "plain" is given as 6. The length has to be adjusted whenever the literal changes.
    std::string expect;  // with flags 0, terminator included
    bool malformed;  // rejected by UTF-8 under WC_ERR_INVALID_CHARS
};

// A lone surrogate encodes as U+FFFD, three bytes: D800 'A' gives EF BF BD 41 00, five in all. The
// single-byte pages work unit by unit, so a surrogate pair becomes two question marks, while
// U+0100 has a best fit and becomes a plain A.
const ToBytes kToBytes[] = {
    {"empty", codepage::kUtf8, u"", std::string(1, 0), false},
    {"ascii", codepage::kUtf8, u"plain", std::string("plain", 6), false},
    {"latin1", codepage::kUtf8, {0xE9, 0x80, 0xFF}, std::string("\xC3\xA9\xC2\x80\xC3\xBF", 7), false},
    {"two and three bytes", codepage::kUtf8, {0x100, 0x7FF, 0x800, 0x20AC, 0xFFFF},
     std::string("\xC4\x80\xDF\xBF\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", 14), false},
    {"cjk", codepage::kUtf8, {0x4E2D, 0x6587}, std::string("\xE4\xB8\xAD\xE6\x96\x87", 7), false},
    {"emoji pair", codepage::kUtf8, {0xD83D, 0xDE00}, std::string("\xF0\x9F\x98\x80", 5), false},
    {"highest pair", codepage::kUtf8, {0xDBFF, 0xDFFF}, std::string("\xF4\x8F\xBF\xBF", 5), false},
    {"lone high", codepage::kUtf8, {0xD800, 'A'}, std::string("\xEF\xBF\xBD" "A", 5), true},
    {"lone high at end", codepage::kUtf8, {'A', 0xD83D}, std::string("A\xEF\xBF\xBD", 5), true},
    {"lone low", codepage::kUtf8, {0xDC00}, std::string("\xEF\xBF\xBD", 4), true},
    {"reversed pair", codepage::kUtf8, {0xDC00, 0xD800},
     std::string("\xEF\xBF\xBD\xEF\xBF\xBD", 7), true},
    {"1252 exact", codepage::kWindows1252, {0x20AC, 0x0081, 0xE9, 0x178},
     std::string("\x80\x81\xE9\x9F", 5), false},
    {"1252 best fit and default", codepage::kWindows1252, {0x100, 0x4E2D, 0xD83D, 0xDE00, 0xD800},
     std::string("A????", 6), false},
    {"437 exact", codepage::kOemUs, {0xC7, 0xE9, 0x2591, 0xA0}, std::string("\x80\x82\xB0\xFF", 5),
     false},
    {"437 best fit and default", codepage::kOemUs, {0x100, 0x20AC, 0xFFFD},
     std::string("A??", 4), false},
};

TEST(CodePageVectors, MultiByteToWide) {
    for (const ToWide &v : kToWide) {
        SCOPED_TRACE(v.name);
        const U16 &expect = v.expect;
        const int n = static_cast<int>(expect.size());
        // A null destination with capacity 0 asks for the size only. The answer includes the
        // terminator because the source length is -1.
        EXPECT_EQ(multibyte_to_wide(v.code_page, 0, v.src.c_str(), -1, nullptr, 0), n) << "query";
        KzWideChar out[64];
        // The filler marks the units not written, so out[n] reveals a converter that stores one
        // too many. This needs every row to have n below 64.
        std::fill(std::begin(out), std::end(out), KzWideChar(0x2A));
        // Fatal on purpose, because the comparisons below read n units from out. A failure here
        // ends the whole test, not just this row.
        ASSERT_EQ(multibyte_to_wide(v.code_page, 0, v.src.c_str(), -1, out, n), n) << "exact fit";
        EXPECT_EQ(units(out, n), expect) << hex(units(out, n));
        EXPECT_EQ(out[n], 0x2A) << "wrote past the capacity";
        // With n of 3 the capacity is 2 and the call must fail with 0. For the empty row n is 1,
        // and a capacity of 0 turns the call into a size query, which succeeds and returns 1.
        EXPECT_EQ(multibyte_to_wide(v.code_page, 0, v.src.c_str(), -1, out, n - 1 > 0 ? n - 1 : 0),
                  n - 1 > 0 ? 0 : n) << "one short";
        if (n > 1) { EXPECT_EQ(last_error(), kErrorInsufficientBuffer); }
        // With room to spare the result is the number of units written, not the capacity.
        EXPECT_EQ(multibyte_to_wide(v.code_page, 0, v.src.c_str(), -1, out, 64), n) << "roomy";
        // Rejection of malformed input, both in the size query and in the conversion.
        int strict = v.malformed ? 0 : n;
        // Single-byte rows take the flag too and must still succeed: 1252 bytes such as 0x81
        // decode to the control of the same value and are not rejected.
        EXPECT_EQ(multibyte_to_wide(v.code_page, kFlagInvalidChars, v.src.c_str(), -1, nullptr, 0),
                  strict) << "strict query";
        // Read before the next conversion, which may set the error anew.
        if (v.malformed) { EXPECT_EQ(last_error(), kErrorNoUnicodeTranslation); }
        EXPECT_EQ(multibyte_to_wide(v.code_page, kFlagInvalidChars, v.src.c_str(), -1, out, 64),
                  strict) << "strict";
        if (v.malformed) { EXPECT_EQ(last_error(), kErrorNoUnicodeTranslation); }
    }
}

TEST(CodePageVectors, WideToMultiByte) {
    constexpr uint32_t kRejectInvalid = 0x80;  // WC_ERR_INVALID_CHARS
    for (const ToBytes &v : kToBytes) {
        SCOPED_TRACE(v.name);
        // Copied unit by unit because the table holds char16_t, while the interface takes
        // KzWideChar; c_str() then supplies the terminator that length -1 relies on.
        std::basic_string<KzWideChar> src(v.src.begin(), v.src.end());
        const int n = static_cast<int>(v.expect.size());
        EXPECT_EQ(wide_to_multibyte(v.code_page, 0, src.c_str(), -1, nullptr, 0), n) << "query";
        char out[64];
        std::fill(std::begin(out), std::end(out), '*');
        ASSERT_EQ(wide_to_multibyte(v.code_page, 0, src.c_str(), -1, out, n), n) << "exact fit";
        EXPECT_EQ(std::string(out, n), v.expect) << hex(std::string(out, n));
        EXPECT_EQ(out[n], '*') << "wrote past the capacity";
        // The empty row is left out, since one less than its single byte would be capacity 0, a
        // size query and not a short buffer.
        if (n > 1) {
            EXPECT_EQ(wide_to_multibyte(v.code_page, 0, src.c_str(), -1, out, n - 1), 0);
            EXPECT_EQ(last_error(), kErrorInsufficientBuffer);
        }
        // The rejecting flag belongs to UTF-8 alone; BadArguments covers its refusal for 1252.
        if (v.code_page == codepage::kUtf8) {
            EXPECT_EQ(wide_to_multibyte(v.code_page, kRejectInvalid, src.c_str(), -1, out, 64),
                      v.malformed ? 0 : n);
            if (v.malformed) { EXPECT_EQ(last_error(), kErrorNoUnicodeTranslation); }
        }
    }
}

TEST(CodePageVectors, BadArguments) {
    KzWideChar w[4];
    char b[4];
    // The conversions run while this array is being initialised, so it keeps only their return
    // values, and each failure may replace the error code of the one before.
    struct Case {
        const char *name;
        int result;
    } cases[] = {
        {"null source", multibyte_to_wide(codepage::kUtf8, 0, nullptr, -1, w, 4)},
        {"null destination", multibyte_to_wide(codepage::kUtf8, 0, "a", -1, nullptr, 4)},
        {"negative capacity", multibyte_to_wide(codepage::kUtf8, 0, "a", -1, w, -1)},
        {"zero source length", multibyte_to_wide(codepage::kUtf8, 0, "a", 0, w, 4)},
        {"wide null source", wide_to_multibyte(codepage::kUtf8, 0, nullptr, -1, b, 4)},
        {"wide null destination", wide_to_multibyte(codepage::kUtf8, 0, w, -1, nullptr, 4)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, 0) << c.name;
    }
    // Repeats the first case so that its error code can be read directly after the call.
    EXPECT_EQ(multibyte_to_wide(codepage::kUtf8, 0, nullptr, -1, w, 4), 0);
    EXPECT_EQ(last_error(), kErrorInvalidParameter);
    const KzWideChar a[] = {'a', 0};
#ifndef _WIN32
    // WC_ERR_INVALID_CHARS is documented for UTF-8 only and refused elsewhere; Wine accepts it,
    // so only the emulation is held to the documented answer.
    EXPECT_EQ(wide_to_multibyte(codepage::kWindows1252, 0x80, a, -1, b, 4), 0);
    EXPECT_EQ(last_error(), kErrorInvalidFlags);
#endif
    // An explicit length without the terminator converts just those units.
    EXPECT_EQ(multibyte_to_wide(codepage::kUtf8, 0, "abc", 2, w, 4), 2);
    EXPECT_EQ(wide_to_multibyte(codepage::kUtf8, 0, a, 1, b, 4), 1);
}

// FNV-1a over everything a conversion produced, so that whole tables compare in one number. The
// expected digests were taken from the Windows target's own conversions (Wine 8).
struct Digest {
    // All six expected digests depend on this starting value.
    uint64_t h = 1469598103934665603ull;
    // Feeds a value as four bytes, lowest first, by shifting, so the digest does not depend on the
    // host's byte order: 0x20AC goes in as AC 20 00 00. The order of the calls matters as well.
    void add(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            h ^= (v >> (8 * i)) & 0xFF;
            h *= 1099511628211ull;
        }
    }
};

TEST(CodePageVectors, SingleByteTablesAgree) {
    for (uint32_t cp : {codepage::kWindows1252, codepage::kOemUs}) {
        Digest from_bytes, to_bytes;
        // Starts at 1 because a zero byte would itself be the terminator, and the call would
        // return 1 unit, not 2.
        for (int b = 1; b < 256; ++b) {
            char s[2] = {static_cast<char>(b), 0};
            KzWideChar w[2];
            from_bytes.add(static_cast<uint32_t>(multibyte_to_wide(cp, 0, s, -1, w, 2)));
            from_bytes.add(w[0]);
            // Every byte comes back as itself.
            char back[2];
            // Uses the terminated w from the conversion above, so 0x80 in 1252 goes to 0x20AC and
            // back to 0x80. This holds only if no two bytes share a unit.
            ASSERT_EQ(wide_to_multibyte(cp, 0, w, -1, back, 2), 2);
            EXPECT_EQ(static_cast<unsigned char>(back[0]), b) << cp;
        }
        // The counter is wider than 16 bits so that it can reach 0x10000 and end the loop. Lone
        // surrogates are included, which pins the best-fit and default results along with the
        // exact ones.
        for (uint32_t u = 1; u < 0x10000; ++u) {
            KzWideChar w[2] = {static_cast<KzWideChar>(u), 0};
            char s[2];
            to_bytes.add(static_cast<uint32_t>(wide_to_multibyte(cp, 0, w, -1, s, 2)));
            to_bytes.add(static_cast<unsigned char>(s[0]));
        }
        // Printed on success as well, so each target's own values can be read from the log.
        std::printf("code page %u: bytes %016llX units %016llX\n", cp,
                    static_cast<unsigned long long>(from_bytes.h),
                    static_cast<unsigned long long>(to_bytes.h));
        EXPECT_EQ(from_bytes.h,
                  cp == codepage::kWindows1252 ? 0x0ECE415F0BD6F734ull : 0xAD2502FE48C3EF4Dull);
        EXPECT_EQ(to_bytes.h,
                  cp == codepage::kWindows1252 ? 0xCAA812301EED8C1Dull : 0x0E845926ADC4B00Eull);
    }
}

// Random byte strings, heavy in the bytes that make UTF-8 sequences, decoded with and without
// rejection, and random unit strings, heavy in surrogates, encoded: the digests must be the
// same on both targets.
TEST(CodePageVectors, RandomInputAgrees) {
    // The seed is fixed, and mt19937's sequence is set by the C++ standard. Draws are reduced with
    // % because the library distributions may differ between implementations. Adding, dropping or
    // reordering a draw changes both digests.
    std::mt19937 rng(20240531);
    Digest decoded, encoded;
    // Mostly edges of the UTF-8 ranges: after E0 the second byte starts at A0, after F0 at 90,
    // while ED stops at 9F and F4 at 8F.
    static const unsigned char kBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                           0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4,
                                           0xF5, 0xFF};
    // Values on both sides of each change in encoded length, 7F/80 and 7FF/800, and the ends of
    // both surrogate ranges with their neighbours. None is zero, so no string is cut short.
    static const uint16_t kUnits[] = {0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF,
                                      0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    for (int round = 0; round < 4000; ++round) {
        std::string s;
        int length = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < length; ++i) {
            unsigned char c = kBytes[rng() % sizeof kBytes];
            // A zero would end the string early, so that slot stands for a random continuation
            // byte, 0x80 to 0xBF.
            if (c == 0) c = static_cast<unsigned char>(0x80 | (rng() & 0x3F));
            s.push_back(static_cast<char>(c));
        }
        {  // as it stands, cut-off end or not: terminated, and the size query says so
            KzWideChar w[64];
            const int q = multibyte_to_wide(codepage::kUtf8, 0, s.c_str(), -1, nullptr, 0);
            const int n = multibyte_to_wide(codepage::kUtf8, 0, s.c_str(), -1, w, 64);
            // The test for n > 0 comes before w[n - 1], so a failed conversion is not indexed at
            // -1.
            ASSERT_TRUE(q == n && n > 0 && w[n - 1] == 0) << hex(units(w, n));
            // There is at least one source byte, so n is at least 2 and n - 1 is a real capacity,
            // not a size query.
            ASSERT_EQ(multibyte_to_wide(codepage::kUtf8, 0, s.c_str(), -1, w, n - 1), 0);
        }
        // Enough plain bytes before the terminator that no lead byte promises more than is left:
        // there Wine's converter takes more than the cut-off sequence into its replacement
        // ("\xF0\xC2" gives one U+FFFD where Windows gives two; the Windows layer mends only the
        // terminator).
        s += "wxyz";
        KzWideChar w[64];
        // Both modes go into one digest. A rejected string adds two zeros, from the query and the
        // conversion, and no units.
        for (uint32_t flags : {0u, kFlagInvalidChars}) {
            decoded.add(static_cast<uint32_t>(
                multibyte_to_wide(codepage::kUtf8, flags, s.c_str(), -1, nullptr, 0)));
            int n = multibyte_to_wide(codepage::kUtf8, flags, s.c_str(), -1, w, 64);
            decoded.add(static_cast<uint32_t>(n));
            for (int i = 0; i < n; ++i) decoded.add(w[i]);
        }
        std::basic_string<KzWideChar> u;
        // 13 is the number of entries in kUnits and must follow its size; sizeof would count bytes
        // here, unlike for kBytes. Twelve units at three bytes each plus the terminator make at
        // most 37 bytes, well within b.
        for (int i = 0; i < length; ++i) u.push_back(static_cast<KzWideChar>(kUnits[rng() % 13]));
        char b[128];
        int n = wide_to_multibyte(codepage::kUtf8, 0, u.c_str(), -1, b, 128);
        encoded.add(static_cast<uint32_t>(n));
        for (int i = 0; i < n; ++i) encoded.add(static_cast<unsigned char>(b[i]));
    }
    std::printf("random: decoded %016llX encoded %016llX\n",
                static_cast<unsigned long long>(decoded.h),
                static_cast<unsigned long long>(encoded.h));
    EXPECT_EQ(decoded.h, 0x404EB015D008BDB7ull);
    EXPECT_EQ(encoded.h, 0xE3B38C35E3E6F4FEull);
}

TEST(CodePageAliases, EnglishDefaults) {
    // The default ANSI and OEM code pages are Windows-1252 and 437, for the thread and the system.
    const char euro[] = "\x80";
    KzWideChar w[2];
    for (uint32_t alias : {codepage::kAnsi, codepage::kThreadAnsi}) {
        ASSERT_EQ(multibyte_to_wide(alias, 0, euro, -1, w, 2), 2);
        EXPECT_EQ(w[0], 0x20AC);
    }
    ASSERT_EQ(multibyte_to_wide(codepage::kOem, 0, euro, -1, w, 2), 2);
    EXPECT_EQ(w[0], 0xC7);
}

}  // namespace

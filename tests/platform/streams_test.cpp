// SPDX-License-Identifier: Apache-2.0
// Stream wrappers, path and white-space clean-up, the process-wide counter.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// The library with its allocator, which the UTF-8 open and the base names need.
void start() {
    KzNativeHostStartLibrary();
}

// A file name of this test process's own, with the given stem.
std::string unique_name(const char *stem) {
    return std::string(stem) + "_" + std::to_string(reinterpret_cast<uintptr_t>(&stem) & 0xFFFFFF) +
           "_" + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()) & 0xFFFFFF) +
           ".txt";
}

TEST(Fopen, InvalidUtf8LeavesTheErrorNumberAlone) {
    start();
    int error = 12345;
    errno = 0;
    EXPECT_EQ(__KzFopen("kz_valid_name.txt", "w\xFF", &error), nullptr);
    EXPECT_EQ(error, 12345);
    EXPECT_EQ(__KzFopen("kz_bad_\xC0\x80_name.txt", "w", &error), nullptr);
    EXPECT_EQ(error, 12345);
    EXPECT_EQ(__KzFopen(nullptr, "r", &error), nullptr);
    EXPECT_EQ(__KzFopen("x", nullptr, &error), nullptr);
    EXPECT_EQ(error, 12345);
}

TEST(Fopen, ReportsTheRunTimeErrorNumber) {
    start();
    int error = 0;
    EXPECT_EQ(__KzFopen("kz_no_such_directory/none.txt", "r", &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(__KzFopen("kz_no_such_directory/none.txt", "r", nullptr), nullptr);
    error = 0;
    EXPECT_EQ(__KzWFopen(KZW("kz_no_such_directory/none.txt"), KZW("r"), &error), nullptr);
    EXPECT_EQ(error, ENOENT);
    // On success the value is whatever errno holds after the call.
    std::string name = unique_name("kz_errno");
    errno = 77;
    FILE *f = __KzFopen(name.c_str(), "w", &error);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(error, errno);
    EXPECT_EQ(__KzFclose(f), 0);
    std::remove(name.c_str());
}

// Modes as the run-time library reads them, with one answer on every target: each mode opened on
// a path that does not exist and on one that does gives 0 (opened) or the error number. Letters
// the run time does not know are ignored, "+" anywhere makes the stream read-write, a first
// letter other than r, w or a (after spaces) and anything but a known "ccs=" encoding after a
// comma are refused with EINVAL, and D deletes the file once the stream is closed. A null path
// or mode given to the UTF-16 open is refused with EINVAL too.
TEST(Fopen, ModesAsTheRunTimeReadsThem) {
    start();
    const std::string fresh = unique_name("kz_mode_new"), existing = unique_name("kz_mode_old");
    struct Case {
        const char *mode;
        int on_new, on_existing;
    } cases[] = {
        {"r", ENOENT, 0},      {"w", 0, 0},           {"a", 0, 0},           {"r+", ENOENT, 0},
        {"w+", 0, 0},          {"a+", 0, 0},          {"rb", ENOENT, 0},     {"wb", 0, 0},
        {"rt", ENOENT, 0},     {"wt", 0, 0},          {"rb+", ENOENT, 0},    {"r+b", ENOENT, 0},
        {"wbt", 0, 0},         {"rw", ENOENT, 0},     {"wr", 0, 0},          {"ra", ENOENT, 0},
        {"x", EINVAL, EINVAL}, {"wx", 0, 0},          {"w+x", 0, 0},         {"rx", ENOENT, 0},
        {"wD", 0, 0},          {"wT", 0, 0},          {"rD", ENOENT, 0},     {"wTD", 0, 0},
        {"rc", ENOENT, 0},     {"rn", ENOENT, 0},     {"rN", ENOENT, 0},     {"rSR", ENOENT, 0},
        {"r+c", ENOENT, 0},    {"w, ccs=UTF-8", 0, 0}, {"w,ccs=UTF-16LE", 0, 0},
        {"r, ccs=UNICODE", ENOENT, 0}, {"w,ccs=utf-8", 0, 0}, {"a, ccs=UTF-8", 0, 0},
        {"w, ccs=bogus", EINVAL, EINVAL}, {"w,", EINVAL, EINVAL}, {"w, ", EINVAL, EINVAL},
        {"w ccs=UTF-8", 0, 0}, {"r ", ENOENT, 0},     {" r", ENOENT, 0},     {"", EINVAL, EINVAL},
        {"q", EINVAL, EINVAL}, {"R", ENOENT, 0},      {"W", 0, 0},           {"wB", 0, 0},
        {"rbb", ENOENT, 0},    {"r++", ENOENT, 0},    {"rz", ENOENT, 0},     {"w+b+", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("mode [") + c.mode + "]");
        std::remove(fresh.c_str());
        if (FILE *seed = std::fopen(existing.c_str(), "wb")) std::fclose(seed);
        for (const auto &[path, expected] : {std::pair{fresh, c.on_new}, {existing, c.on_existing}}) {
            int error = -1;
            errno = 0;
            FILE *f = __KzFopen(path.c_str(), c.mode, &error);
            EXPECT_EQ(f ? 0 : error, expected) << path;
            if (f) {
                EXPECT_EQ(__KzFclose(f), 0);
            }
        }
        const char *comma = std::strchr(c.mode, ',');
        const char *d = std::strchr(c.mode, 'D');
        bool deletes = d && (!comma || d < comma) && c.on_existing == 0;
        std::FILE *still = std::fopen(existing.c_str(), "rb");
        EXPECT_EQ(still == nullptr, deletes);
        if (still) std::fclose(still);
    }
    std::remove(fresh.c_str());
    std::remove(existing.c_str());
    int error = 0;
    EXPECT_EQ(__KzWFopen(nullptr, KZW("r"), &error), nullptr);
    EXPECT_EQ(error, EINVAL);
    error = 0;
    EXPECT_EQ(__KzWFopen(KZW("kz_modes_null.txt"), nullptr, &error), nullptr);
    EXPECT_EQ(error, EINVAL);
    error = 0;
    EXPECT_EQ(__KzFopen("kz_modes_null.txt", nullptr, &error), nullptr);
}

// Written under a UTF-8 path, read back under the same path in UTF-16.
TEST(Fopen, NonAsciiPathRoundTrip) {
    start();
    const std::string tag = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()) & 0xFFFFF);
    const std::string utf8 = "kz_\xC3\xA9t\xC3\xA9_\xE4\xB8\xAD\xE6\x96\x87_\xF0\x9F\x98\x80_" + tag + ".txt";
    std::basic_string<KzWideChar> utf16 = KZW("kz_\u00E9t\u00E9_\u4E2D\u6587_\U0001F600_");
    for (char c : tag) utf16.push_back(static_cast<KzWideChar>(c));
    for (char c : std::string(".txt")) utf16.push_back(static_cast<KzWideChar>(c));

    int error = 0;
    FILE *out = __KzFopen(utf8.c_str(), "wt", &error);
    ASSERT_NE(out, nullptr) << error;
    EXPECT_EQ(__KzFprintf(out, "%s=%d;%05.1f\n", "value", 42, 2.5), 15);
    EXPECT_EQ(__KzFflush(out), 0);
    EXPECT_EQ(__KzFclose(out), 0);

    FILE *in = __KzWFopen(utf16.c_str(), KZW("rb"), &error);
    ASSERT_NE(in, nullptr) << error;
    char line[64];
    ASSERT_EQ(__KzFgets(line, sizeof line, in), line);
    // Text mode writes CRLF on Windows; the binary read sees what is on disk.
    std::string text(line);
    EXPECT_TRUE(text == "value=42;002.5\n" || text == "value=42;002.5\r\n") << text;
    EXPECT_EQ(__KzFgets(line, sizeof line, in), nullptr);
    EXPECT_EQ(__KzFclose(in), 0);
    FILE *gone = __KzWFopen(utf16.c_str(), KZW("r"), nullptr);
    ASSERT_NE(gone, nullptr);
    __KzFclose(gone);
    std::remove(utf8.c_str());
}

TEST(Streams, ReadWriteSeekTell) {
    start();
    std::string name = unique_name("kz_rw");
    FILE *f = __KzFopen(name.c_str(), "w+b", nullptr);
    ASSERT_NE(f, nullptr);
    const char data[] = "0123456789";
    EXPECT_EQ(__KzFwrite(data, 2, 5, f), 5u);
    EXPECT_EQ(__KzFtell(f), 10);
    EXPECT_EQ(__KzFseek(f, -4, SEEK_END), 0);
    char got[8] = {};
    EXPECT_EQ(__KzFread(got, 1, 8, f), 4u);
    EXPECT_STREQ(got, "6789");
    EXPECT_EQ(__KzFseek(f, 2, SEEK_SET), 0);
    EXPECT_EQ(__KzFtell(f), 2);
    // The Microsoft conventions for %p on both targets: upper-case, zero-padded, no prefix.
    EXPECT_EQ(__KzFseek(f, 0, SEEK_SET), 0);
    int written = __KzFprintf(f, "[%p]", reinterpret_cast<void *>(uintptr_t(0xABC)));
    EXPECT_EQ(written, static_cast<int>(2 + 2 * sizeof(void *)));
    EXPECT_EQ(__KzFseek(f, 0, SEEK_SET), 0);
    std::string expect("[");
    expect.append(2 * sizeof(void *) - 3, '0').append("ABC]");
    char line[64] = {};
    ASSERT_NE(__KzFgets(line, sizeof line, f), nullptr);
    EXPECT_EQ(std::string(line), expect);
    EXPECT_EQ(__KzFclose(f), 0);
    std::remove(name.c_str());
}

TEST(Streams, LongFormattedOutput) {
    start();
    std::string name = unique_name("kz_long");
    FILE *f = __KzFopen(name.c_str(), "wb", nullptr);
    ASSERT_NE(f, nullptr);
    std::string big(3000, 'x');
    EXPECT_EQ(__KzFprintf(f, "<%s>%d", big.c_str(), 7), 3003);
    EXPECT_EQ(__KzFtell(f), 3003);
    __KzFclose(f);
    std::remove(name.c_str());
}

TEST(SanitizePath, Table) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"c:/a//b\\\\c/", "C:\\a\\b\\c\\"},
        {"\\\\//server/share", "\\\\server\\share"},
        {"relative//x", "relative\\x"},
        {"d:", "D:"},
        {"1:/x", "1:\\x"},
        {"z:\\Dir\\..\\.\\File.TXT", "Z:\\Dir\\..\\.\\File.TXT"},
        {"//x", "\\x"},
        {"\\", "\\"},
        {"\\\\", "\\\\"},
        {"/\\/", "\\"},
        {"", ""},
        {"name", "name"},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        __KzSanitizePath(s.data());
        EXPECT_STREQ(s.c_str(), c.out) << c.in;
    }
    __KzSanitizePath(nullptr);
}

TEST(BaseName, Table) {
    start();
    struct Case {
        const char *in, *out;  // null: no name
    } cases[] = {
        {"C:\\dir\\file.tar.gz", "file.tar"},
        {"dir\\", ""},
        {"\\file.txt", "\\file"},
        {"/file.txt", "/file"},
        {".profile", ".profile"},
        {"dir/.profile", ".profile"},
        {"a/b\\c.d/e", "e"},
        {"x.", "x"},
        {"name", "name"},
        {"a.b.c", "a.b"},
        {"/", "/"},
        {"//", ""},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        char *name = __KzGetBaseName(c.in);
        std::basic_string<KzWideChar> wide(c.in, c.in + std::strlen(c.in));
        KzWideChar *wide_name = __KzGetSCBaseName(wide.c_str());
        if (!c.out) {
            EXPECT_EQ(name, nullptr) << c.in;
            EXPECT_EQ(wide_name, nullptr) << c.in;
            continue;
        }
        ASSERT_NE(name, nullptr) << c.in;
        ASSERT_NE(wide_name, nullptr) << c.in;
        EXPECT_STREQ(name, c.out) << c.in;
        EXPECT_EQ(std::basic_string<KzWideChar>(wide_name),
                  std::basic_string<KzWideChar>(c.out, c.out + std::strlen(c.out)))
            << c.in;
        __KzFree(name);
        __KzFree(wide_name);
    }
    EXPECT_EQ(__KzGetBaseName(nullptr), nullptr);
    EXPECT_EQ(__KzGetSCBaseName(nullptr), nullptr);
}

TEST(StripWhiteSpaces, Table) {
    struct Case {
        const char *in, *out;
        size_t skipped;
    } cases[] = {
        {"  a b \t\n", "a b", 2},
        {"plain", "plain", 0},
        {" \t\r\n\v\f", "", 0},
        {"", "", 0},
        {"\nx", "x", 1},
        {"x ", "x", 0},
    };
    for (const Case &c : cases) {
        std::string s = c.in;
        char *r = __KzStripWhiteSpaces(s.data());
        EXPECT_STREQ(r, c.out) << '"' << c.in << '"';
        EXPECT_EQ(static_cast<size_t>(r - s.data()), c.skipped) << '"' << c.in << '"';
    }
    EXPECT_EQ(__KzStripWhiteSpaces(nullptr), nullptr);
}

TEST(UpdateTimestamp, FreshProcessCounts) {
    EXPECT_EQ(__KzUpdateTimestamp(0), 1u);
    EXPECT_EQ(__KzUpdateTimestamp(0), 2u);
    EXPECT_EQ(__KzUpdateTimestamp(-1), 1u);
    EXPECT_EQ(__KzUpdateTimestamp(5), 6u);
    EXPECT_EQ(__KzUpdateTimestamp(-7), ~uint64_t(0)) << "below zero wraps as an unsigned count";
    EXPECT_EQ(__KzUpdateTimestamp(1), 0u);
}

// Many threads at once; run under ThreadSanitizer too, where any plain access to the counter
// beside the compare-exchange is a reported race.
TEST(UpdateTimestampStress, EightThreadsGetDistinctValues) {
    constexpr int kThreads = 8, kCalls = 20000;
    std::vector<std::vector<uint64_t>> seen(kThreads);
    kz_test::run_threads(kThreads, [&](int t) {
        seen[t].reserve(kCalls);
        for (int i = 0; i < kCalls; ++i) seen[t].push_back(__KzUpdateTimestamp(t % 2 ? 0 : 1));
    });
    std::set<uint64_t> all;
    for (auto &v : seen) {
        for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), size_t(kThreads) * kCalls);
    EXPECT_EQ(*all.rbegin(), uint64_t(kThreads) * kCalls);
    EXPECT_EQ(__KzUpdateTimestamp(0), uint64_t(kThreads) * kCalls + 1);
}

}  // namespace

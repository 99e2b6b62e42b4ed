// SPDX-License-Identifier: Apache-2.0
// The guarded conversions always leave a terminated string and log each failure once.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace {

using W = std::basic_string<KzWideChar>;

// Counts a text in what the library logged: the standard error stream, and the default log file,
// which this process creates in a directory of its own.
class LogWatch : public ::testing::Test {
protected:
    void SetUp() override {
        KzNativeHostStartLibrary();  // the log needs the sub-allocator
        dir_ = std::filesystem::temp_directory_path() /
               ("kz_guarded_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        if (!captured_) ::testing::internal::GetCapturedStderr();
        std::error_code ignored;
        std::filesystem::current_path(dir_.parent_path(), ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    int count(const std::string &text) {
        if (!captured_) {
            logged_ = ::testing::internal::GetCapturedStderr();
            captured_ = true;
        }
        std::string all = logged_;
        std::ifstream file(dir_ / "kzlog.log", std::ios::binary);
        if (file) {
            std::stringstream s;
            s << file.rdbuf();
            all += s.str();
        }
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

private:
    std::filesystem::path dir_;
    std::string logged_;
    bool captured_ = false;
};

const char kWideFailure[] = "Failed to convert Wide Char to MultiByte";
const char kUtf8Failure[] = "Failed to convert Utf8 to Wide Char";

TEST_F(LogWatch, WideToUtf8Succeeds) {
    char out[8];
    std::fill(std::begin(out), std::end(out), '#');
    const KzWideChar src[] = {'a', 0xE9, 0};
    EXPECT_EQ(__KzConvertWideCharToUtf8(src, out, 8), 4);
    EXPECT_STREQ(out, "a\xC3\xA9");
    EXPECT_EQ(out[7], 0) << "the last byte of the buffer is always a terminator";
    EXPECT_EQ(count(kWideFailure), 0);
}

TEST_F(LogWatch, WideToUtf8SizeQueryLogsNothing) {
    EXPECT_EQ(__KzConvertWideCharToUtf8(KZW("abc"), nullptr, 0), 4);
    EXPECT_EQ(count(kWideFailure), 0);
}

TEST_F(LogWatch, WideToUtf8ShortBufferFailsOnce) {
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(__KzConvertWideCharToUtf8(KZW("abcd"), out, 4), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(count(kWideFailure), 1);
}

TEST_F(LogWatch, WideToUtf8NullSourceFails) {
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(__KzConvertWideCharToUtf8(nullptr, out, 4), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(__KzConvertWideCharToUtf8(KZW("a"), nullptr, 4), 0) << "no buffer, nothing written";
    EXPECT_EQ(count(kWideFailure), 2);
}

TEST_F(LogWatch, Utf8ToWideSucceedsAndQueries) {
    KzWideChar out[4];
    EXPECT_EQ(__KzConvertUtf8ToWideChar("\xF0\x9F\x98\x80", nullptr, 0), 3);
    EXPECT_EQ(__KzConvertUtf8ToWideChar("\xF0\x9F\x98\x80", out, 4), 3);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(count(kUtf8Failure), 0);
}

TEST_F(LogWatch, Utf8ToWideShortBufferFailsOnce) {
    KzWideChar out[3] = {'#', '#', '#'};
    EXPECT_EQ(__KzConvertUtf8ToWideChar("abc", out, 3), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(count(kUtf8Failure), 1);
}

TEST_F(LogWatch, Utf8ToWideRejectsMalformedInput) {
    for (const char *bad : {"a\xFF", "\xC0\x80", "\xED\xA0\x80", "\xE4\xB8" "x"}) {
        KzWideChar out[8] = {'#'};
        EXPECT_EQ(__KzConvertUtf8ToWideChar(bad, out, 8), 0);
        EXPECT_EQ(out[0], 0);
    }
    // Rejected in the size query too, which logs nothing.
    EXPECT_EQ(__KzConvertUtf8ToWideChar("a\xFF", nullptr, 0), 0);
    EXPECT_EQ(count(kUtf8Failure), 4);
}

TEST(LowerCase, AsciiOnlyInTheDefaultLocale) {
    std::string s = "MiXeD \xC3\x89T\xC3\x89 ABC-Z[@";
    __KzConvertUtf8ToLowerCase(s.data());
    EXPECT_EQ(s, "mixed \xC3\x89t\xC3\x89 abc-z[@");
    W w = KZW("HeLLo-Z@[");
    __KzConvertWideCharToLowerCase(w.data());
    EXPECT_EQ(w, W(KZW("hello-z@[")));
    __KzConvertUtf8ToLowerCase(nullptr);
    __KzConvertWideCharToLowerCase(nullptr);
}

}  // namespace

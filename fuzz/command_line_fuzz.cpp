// SPDX-License-Identifier: Apache-2.0
// Child command lines: the arguments (the input's NUL-separated pieces, after the program "prog")
// go through the command line the library builds, and the child run time's own split gives them
// back exactly. The split is a model of the Microsoft run time's rules (the program name up to
// its closing quote; then runs of spaces and tabs separate, 2n backslashes before a quote give n
// and the quote toggles quoting, 2n+1 give n and a literal quote, "" inside quotes is a literal
// quote, other backslashes stand for themselves); on Windows the system's CommandLineToArgvW
// splits it too. A line that does not fit in 1024 bytes is refused, and only such a line.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform_internal.h"

#ifdef _WIN32
#  include <windows.h>
#  include <shellapi.h>
#endif

namespace {

constexpr size_t kCapacity = 1024;

// The bytes the quoting needs for one argument, terminator not counted.
size_t quoted_length(const std::string &argument) {
    size_t length = 3, backslashes = 0;  // two quotes and the space
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        length += c == '"' ? 2 * backslashes + 2 : backslashes + 1;
        backslashes = 0;
    }
    return length + 2 * backslashes;
}

std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> out;
    size_t i = 0, n = line.size();
    std::string program;
    if (i < n && line[i] == '"') {
        for (++i; i < n && line[i] != '"'; ++i) program += line[i];
        if (i < n) ++i;
    } else {
        for (; i < n && line[i] != ' ' && line[i] != '\t'; ++i) program += line[i];
    }
    out.push_back(program);
    for (;;) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= n) break;
        std::string argument;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t backslashes = 0;
            while (i < n && line[i] == '\\') ++backslashes, ++i;
            if (i < n && line[i] == '"') {
                argument.append(backslashes / 2, '\\');
                if (backslashes % 2) {
                    argument += '"';
                    ++i;
                } else if (quoted && i + 1 < n && line[i + 1] == '"') {
                    argument += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument.append(backslashes, '\\');
                if (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) argument += line[i++];
            }
        }
        out.push_back(argument);
    }
    return out;
}

#ifdef _WIN32
// The system's own split, when every argument is valid UTF-8.
void check_system_split(const std::string &line, const std::vector<std::string> &arguments) {
    std::vector<std::wstring> expected;
    for (const std::string &a : arguments) {
        int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, a.c_str(), -1, nullptr, 0);
        if (n == 0) return;
        std::wstring wide(n, L'\0');
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, a.c_str(), -1, wide.data(), n);
        wide.resize(n - 1);
        expected.push_back(wide);
    }
    wchar_t wide_line[kCapacity];
    if (!MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.c_str(), -1, wide_line,
                             kCapacity))
        return;
    int count = 0;
    wchar_t **got = CommandLineToArgvW(wide_line, &count);
    KZ_FUZZ_CHECK(got != nullptr);
    KZ_FUZZ_CHECK(count == static_cast<int>(expected.size()));
    for (int i = 0; i < count; ++i) KZ_FUZZ_CHECK(expected[i] == got[i]);
    LocalFree(got);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("command_line");
    std::vector<std::string> arguments{"prog"};
    std::string raw(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= raw.size() && arguments.size() < 200;) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        arguments.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    if (size == 0) arguments.pop_back();  // no input: the program alone
    std::vector<const char *> argv;
    size_t needed = 1;
    for (const std::string &a : arguments) {
        argv.push_back(a.c_str());
        needed += quoted_length(a);
    }
    argv.push_back(nullptr);
    char line[kCapacity];
    std::memset(line, 0x55, sizeof line);
    bool built = kz::platform::build_command_line(argv.data(), line, sizeof line);
    KZ_FUZZ_CHECK(built == (needed <= kCapacity));
    if (!built) return 0;
    KZ_FUZZ_CHECK(std::strlen(line) + 1 == needed);
    KZ_FUZZ_CHECK(split(line) == arguments);
#ifdef _WIN32
    check_system_split(line, arguments);
#endif
    return 0;
}

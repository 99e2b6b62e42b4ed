// SPDX-License-Identifier: Apache-2.0
// Paths from outside: clean-up is idempotent and never lengthens a path, leaves no run of
// separators behind (but a leading pair), and the base name is a piece of the cleaned name that
// holds no separator (the first character of a path is never taken for one, so "\\x" keeps it); white-space stripping returns a piece of its input with nothing to strip.
#include <cctype>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {
bool separator(char c) { return c == '\\' || c == '/'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("paths");
    std::string raw(reinterpret_cast<const char *>(data), size);
    std::string path = raw.substr(0, raw.find('\0'));
    std::string once = path;
    __KzSanitizePath(once.data());
    once.resize(std::strlen(once.c_str()));
    KZ_FUZZ_CHECK(once.size() <= path.size());
    std::string twice = once;
    __KzSanitizePath(twice.data());
    twice.resize(std::strlen(twice.c_str()));
    KZ_FUZZ_CHECK(twice == once);
    for (size_t i = 1; i < once.size(); ++i)
        KZ_FUZZ_CHECK(!(separator(once[i]) && separator(once[i - 1])) || i == 1);

    char *base = __KzGetBaseName(once.c_str());
    KZ_FUZZ_CHECK((base == nullptr) == once.empty());
    if (base) {
        for (const char *c = base; *c; ++c)
            KZ_FUZZ_CHECK(!separator(*c) || (c == base && once.find(base) == 0));
        KZ_FUZZ_CHECK(once.find(base) != std::string::npos);
        __KzFree(base);
    }

    std::string text = path;
    char *stripped = __KzStripWhiteSpaces(text.data());
    KZ_FUZZ_CHECK(stripped >= text.data() && stripped <= text.data() + text.size());
    size_t n = std::strlen(stripped);
    if (n) {
        KZ_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(stripped[0])));
        KZ_FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(stripped[n - 1])));
    }
    return 0;
}

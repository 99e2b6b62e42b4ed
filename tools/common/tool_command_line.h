// SPDX-License-Identifier: Apache-2.0
// What the programs under tools/ and the demo tool share on their command lines: -h, -help and
// --help ask for help, --version for the version (the library's), and an option error is one
// plain line on standard error. Header-only and C library alone, so that the preloaded heap
// tracker, which carries no C++ run time, can use it too.
#ifndef KZ_TOOLS_TOOL_COMMAND_LINE_H
#define KZ_TOOLS_TOOL_COMMAND_LINE_H

#include <cstdio>
#include <cstring>

#include "vevo_core_std_crt/base.h"

namespace kz_tools {

// The exit status of every tool for a bad command line.
constexpr int kBadCommandLine = 2;

inline bool asks_help(const char *arg) {
    return !std::strcmp(arg, "-h") || !std::strcmp(arg, "-help") || !std::strcmp(arg, "--help");
}

inline bool asks_version(const char *arg) { return !std::strcmp(arg, "--version"); }

// "kz_log_view (vevo_core_std_crt) 13.7": a tool's version is the library's it ships with.
inline void print_version(const char *tool) {
    std::printf("%s (vevo_core_std_crt) %u.%u\n", tool, KZ_VERSION_WORD >> 24,
                (KZ_VERSION_WORD >> 16) & 0xFFu);
}

// The library reports a bad option only in the log, as an ERROR message followed by a comment
// that says what was wrong ("Bad integer value: 12abc for command line option: -depth"). Copies
// the text of the first comment after the log's first ERROR message into out; false when the
// log holds none.
inline bool first_error_text(const char *log_path, char *out, size_t size) {
    if (size == 0) return false;
    out[0] = 0;
    std::FILE *log = std::fopen(log_path, "r");
    if (!log) return false;
    char line[1024];
    bool after_error = false, found = false;
    while (!found && std::fgets(line, sizeof line, log)) {
        if (std::strstr(line, "<severity>ERROR</severity>")) after_error = true;
        const char *open = after_error ? std::strstr(line, "<!-- ") : nullptr;
        const char *close = open ? std::strstr(open + 5, " -->") : nullptr;
        if (!close) continue;
        size_t n = static_cast<size_t>(close - (open + 5));
        if (n >= size) n = size - 1;
        std::memcpy(out, open + 5, n);
        out[n] = 0;
        found = true;
    }
    std::fclose(log);
    return found;
}

}  // namespace kz_tools

#endif  // KZ_TOOLS_TOOL_COMMAND_LINE_H

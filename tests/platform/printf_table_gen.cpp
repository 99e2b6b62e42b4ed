// SPDX-License-Identifier: Apache-2.0
// Captures the printf table from the library it is linked to: reads a table on standard input and
// writes it to standard output with every row's result and output as this build produces them;
// comments and other lines pass through. Built for Windows, it records the DLL's (the run-time
// library's) conventions; the command is in the table's header.
#include <cstdio>
#include <iostream>
#include <string>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "printf_rows.h"
#include "vevo_native_host.h"

namespace {

// The row as a 64-bit pointer prints: for a row whose one argument is the pointer of its one %p
// directive, the same directive applied by %s's rules to the 16-digit text (a pointer's field
// takes the width, '-' and a precision that cuts, nothing else). False for other rows.
bool pointer_row_64(const kz_printf::Row &row, kz_printf::Row &out) {
    if (row.args.size() != 1 || row.args[0].kind != 'p') return false;
    const kz_printf::Units &f = row.format;
    size_t start = f.find('%');
    if (start == f.npos || f.find('%', start + 1) != f.npos) return false;
    size_t i = start + 1;
    bool left = false, alternate = false;
    for (; i < f.size() && std::string("-+ 0#").find(char(f[i])) != std::string::npos; ++i) {
        left |= f[i] == '-';
        alternate |= f[i] == '#';
    }
    size_t numbers = i;
    while (i < f.size() && ((f[i] >= '0' && f[i] <= '9') || f[i] == '.')) ++i;
    kz_printf::Units field(f.begin() + numbers, f.begin() + i);
    while (i < f.size() && std::string("hlwLIjztFN0123456789").find(char(f[i])) != std::string::npos) ++i;
    if (i == f.size() || f[i] != 'p') return false;
    uint64_t value = static_cast<uint32_t>(row.args[0].integer);
    std::string text = alternate && value ? "0X" : "";
    for (int shift = 60; shift >= 0; shift -= 4) text += "0123456789ABCDEF"[(value >> shift) & 15];
    out = row;
    out.format = f.substr(0, start + 1) + (left ? kz_printf::Units(1, '-') : kz_printf::Units()) +
                 field + kz_printf::Units(1, 's') + f.substr(i + 1);
    kz_printf::Arg arg;
    arg.kind = row.form == 'a' ? 's' : 'S';
    arg.narrow = text;
    arg.wide.assign(text.begin(), text.end());
    out.args = {arg};
    return true;
}

}  // namespace

int main() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // the table keeps its line feeds
#endif
    KzNativeHostInstall();
    __VeVoStartup(nullptr);
    const size_t kCapacity = 1 << 17;
    std::string line;
    int status = 0;
    int number = 0;
    while (std::getline(std::cin, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        kz_printf::Row row;
        std::string why;
        if (!kz_printf::parse_row(line, row, why)) {
            if (!why.empty()) {
                std::fprintf(stderr, "line %d: %s\n", number, why.c_str());
                status = 1;
            }
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            continue;
        }
        kz_printf::Units output;
        bool overrun = false;
        int result = kz_printf::format_row(row, kCapacity, output, overrun);
        if (result < 0) output.clear();
        if (overrun || result >= static_cast<int>(kCapacity) - 1) {
            std::fprintf(stderr, "line %d: output too long or not terminated\n", number);
            status = 1;
        }
        std::string text = kz_printf::row_text(row, result, output);
        kz_printf::Row wide_pointer;
        if (pointer_row_64(row, wide_pointer)) {
            int result64 = kz_printf::format_row(wide_pointer, kCapacity, output, overrun);
            text += '\t' + std::to_string(result64) + '\t' + kz_printf::quote(output);
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
    }
    return status;
}

// SPDX-License-Identifier: Apache-2.0
// The rows of the printf table (printf_table.inc): how a row is read, how its arguments are passed
// to the library with their real C types, and how a result is written back as a row. Shared by
// the table's test and by the program that captures the table from the Windows DLL.
//
// A row is one line of tab-separated fields:
//   form    a = 8-bit (__KzSnprintf, __KzFprintf), w = 16-bit (__KzSCnprintf)
//   format  quoted, with the escapes \\ \" \n \t \r \xHH (one byte) and \uHHHH (one 16-bit unit)
//   args    space-separated: i:INT (int), L:INT (long), z:INT (intptr_t), l:INT (long long),
//           d:REAL or d:#BITS (double), p:HEX (pointer, 32-bit value), s:"..." / s:null (8-bit
//           string), S:"..." / S:null (16-bit string); at most three, "-" for none
//   result  the length the library returns, -1 for a formatting error
//   output  quoted, the complete output (empty for a formatting error)
//   result64, output64  only in rows with a pointer: the same for 64-bit pointers (16 digits)
// Lines starting with '#' and empty lines are comments.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vevo_core_std_crt.h"

namespace kz_printf {

using Units = std::basic_string<KzWideChar>;

struct Arg {
    char kind = 0;  // i l d p s S
    int64_t integer = 0;
    double real = 0;
    bool null = false;
    std::string narrow;
    Units wide;
};

struct Row {
    int line = 0;
    char form = 'a';
    Units format;  // 16-bit units; an 8-bit format holds one byte per unit
    std::string format_text, args_text;
    std::vector<Arg> args;
    bool has_expect = false;
    int result = 0;
    Units output;
    bool has_expect64 = false;
    int result64 = 0;
    Units output64;
};

// The characters of a quoted field, from the opening quote at p; advances p past the closing one.
inline bool unquote(const char *&p, Units &out) {
    if (*p != '"') return false;
    for (++p; *p && *p != '"'; ++p) {
        if (*p != '\\') {
            out.push_back(static_cast<unsigned char>(*p));
            continue;
        }
        ++p;
        switch (*p) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'x': case 'u': {
                int digits = *p == 'x' ? 2 : 4;
                unsigned value = 0;
                auto [end, error] = std::from_chars(p + 1, p + 1 + digits, value, 16);
                if (error != std::errc() || end != p + 1 + digits) return false;
                out.push_back(static_cast<KzWideChar>(value));
                p += digits;
                break;
            }
            case '\\': case '"': out.push_back(static_cast<KzWideChar>(*p)); break;
            default: return false;
        }
    }
    if (*p != '"') return false;
    ++p;
    return true;
}

inline std::string quote(const Units &text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (KzWideChar c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c <= 0xFF) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
        }
    }
    return out + "\"";
}

inline std::string narrow(const Units &units) { return std::string(units.begin(), units.end()); }
inline Units units_of(const std::string &bytes) {
    Units units;
    for (char c : bytes) units.push_back(static_cast<unsigned char>(c));
    return units;
}

inline bool parse_arg(const char *&p, Arg &arg) {
    arg.kind = *p;
    if (!std::strchr("iLzldpsS", arg.kind) || p[1] != ':') return false;
    p += 2;
    const char *end = p;
    while (*end && *end != ' ' && *end != '\t') ++end;
    if (arg.kind == 's' || arg.kind == 'S') {
        if (std::strncmp(p, "null", 4) == 0) {
            arg.null = true;
            p += 4;
            return true;
        }
        Units units;
        if (!unquote(p, units)) return false;
        if (arg.kind == 's') arg.narrow = narrow(units);
        else arg.wide = units;
        return true;
    }
    if (arg.kind == 'd') {
        if (*p == '#') {
            uint64_t bits = 0;
            auto [stop, error] = std::from_chars(p + 1, end, bits, 16);
            if (error != std::errc() || stop != end) return false;
            std::memcpy(&arg.real, &bits, sizeof bits);
        } else {
            auto [stop, error] = std::from_chars(p, end, arg.real);
            if (error != std::errc() || stop != end) return false;
        }
        p = end;
        return true;
    }
    bool negative = *p == '-';
    const char *digits = negative ? p + 1 : p;
    int base = 10;
    if (arg.kind == 'p' || (digits[0] == '0' && digits[1] == 'x')) {
        base = 16;
        if (digits[0] == '0' && digits[1] == 'x') digits += 2;
    }
    uint64_t value = 0;
    auto [stop, error] = std::from_chars(digits, end, value, base);
    if (error != std::errc() || stop != end) return false;
    arg.integer = static_cast<int64_t>(negative ? 0 - value : value);
    p = end;
    return true;
}

// One line into a row; false (with a reason) when it is not a row. Comments give false, no reason.
inline bool parse_row(const std::string &line, Row &row, std::string &why) {
    why.clear();
    if (line.size() < 2 || (line[0] != 'a' && line[0] != 'w') || line[1] != '\t') return false;
    const char *p = line.c_str();
    row.form = *p++;
    if ((row.form != 'a' && row.form != 'w') || *p++ != '\t') return why = "bad form", false;
    const char *start = p;
    if (!unquote(p, row.format)) return why = "bad format", false;
    row.format_text.assign(start, p);
    if (*p++ != '\t') return why = "no arguments", false;
    start = p;
    if (*p == '-') {
        ++p;
    } else {
        while (*p && *p != '\t') {
            Arg arg;
            if (row.args.size() == 3 || !parse_arg(p, arg)) return why = "bad argument", false;
            row.args.push_back(arg);
            if (*p == ' ') ++p;
        }
    }
    row.args_text.assign(start, p);
    if (*p == 0) return true;  // a new row, still without its expectation
    if (*p++ != '\t') return why = "bad separator", false;
    char *stop = nullptr;
    row.result = static_cast<int>(std::strtol(p, &stop, 10));
    if (stop == p || *stop != '\t') return why = "bad result", false;
    p = stop + 1;
    if (!unquote(p, row.output) || (*p && *p != '\t')) return why = "bad output", false;
    row.has_expect = true;
    if (*p == 0) return true;
    row.result64 = static_cast<int>(std::strtol(++p, &stop, 10));
    if (stop == p || *stop != '\t') return why = "bad result64", false;
    p = stop + 1;
    if (!unquote(p, row.output64) || *p) return why = "bad output64", false;
    row.has_expect64 = true;
    return true;
}

inline std::string row_text(const Row &row, int result, const Units &output) {
    return std::string(1, row.form) + '\t' + row.format_text + '\t' + row.args_text + '\t' +
           std::to_string(result) + '\t' + quote(output);
}

// The text of the table, one row or comment a line.
inline std::vector<std::string> lines_of(const char *text) {
    std::vector<std::string> lines;
    std::string line;
    for (const char *p = text; *p; ++p) {
        if (*p == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += *p;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Calls f with the row's arguments as the C types a caller would pass.
template <class F, class... Passed>
int with_args(const Row &row, F &&f, Passed... passed) {
    constexpr size_t kDone = sizeof...(Passed);
    if constexpr (kDone < 3) {
        if (kDone < row.args.size()) {
            const Arg &a = row.args[kDone];
            switch (a.kind) {
                case 'i': return with_args(row, f, passed..., static_cast<int>(a.integer));
                case 'L': return with_args(row, f, passed..., static_cast<long>(static_cast<int32_t>(a.integer)));
                case 'z': return with_args(row, f, passed..., static_cast<intptr_t>(static_cast<int32_t>(a.integer)));
                case 'l': return with_args(row, f, passed..., static_cast<long long>(a.integer));
                case 'd': return with_args(row, f, passed..., a.real);
                case 'p':
                    return with_args(row, f, passed...,
                                     reinterpret_cast<void *>(static_cast<uintptr_t>(a.integer)));
                case 's': return with_args(row, f, passed..., a.null ? nullptr : a.narrow.c_str());
                default: return with_args(row, f, passed..., a.null ? nullptr : a.wide.c_str());
            }
        }
    }
    return f(passed...);
}

// The row formatted by the library into a buffer of capacity n (null when n is 0). out receives
// what the buffer holds before its terminator (the output may hold zeros of its own, so the
// result says how much); overrun tells whether anything past the capacity changed.
inline int format_row(const Row &row, size_t n, Units &out, bool &overrun) {
    const size_t kGuard = 8;
    const KzWideChar kFill = 0x7F;
    Units buffer(n + kGuard, kFill);
    int result;
    if (row.form == 'a') {
        std::string bytes(buffer.begin(), buffer.end());
        std::string format = narrow(row.format);
        result = with_args(row, [&](auto... a) {
            return __KzSnprintf(n ? bytes.data() : nullptr, n, format.c_str(), a...);
        });
        for (size_t i = 0; i < bytes.size(); ++i) buffer[i] = static_cast<unsigned char>(bytes[i]);
    } else {
        result = with_args(row, [&](auto... a) {
            return __KzSCnprintf(n ? buffer.data() : nullptr, n, row.format.c_str(), a...);
        });
    }
    overrun = false;
    for (size_t i = n; i < n + kGuard; ++i) overrun |= buffer[i] != kFill;
    size_t length = 0;
    if (n && result >= 0) length = std::min(static_cast<size_t>(result), n - 1);
    else if (n) while (length < n - 1 && buffer[length]) ++length;
    out.assign(buffer.begin(), buffer.begin() + length);
    if (n && buffer[length] != 0) overrun = true;  // not terminated where it should be
    return result;
}

}  // namespace kz_printf

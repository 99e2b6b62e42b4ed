// SPDX-License-Identifier: Apache-2.0
// The option tables, shared by the registry and the command-line parser. Process-wide, fixed in
// size; slots are handed out once by interlocked increments and never reused.
#pragma once

#include <atomic>
#include <cstdint>

#include "vevo_core_std_crt.h"

namespace kz::options {

constexpr uint32_t kMaxParsers = KZ_MAX_OPTION_PARSERS;
constexpr uint32_t kMaxOptions = KZ_MAX_OPTIONS;
// The parser of a released option: no handle has this value.
constexpr int32_t kReleasedParser = -1;

// A value, an append option's further value, or a valid argument.
struct OptionValue {
    int32_t integer;  // boolean or integer value; -1 for texts; enumeration value of an argument
    char *text;       // owned; null for numbers and for a missing default
    OptionValue *next;
};

struct Option {
    char *name;  // owned; begins with '-'
    char *description;
    uint32_t type;
    uint32_t append;
    OptionValue default_value;
    OptionValue set_value;  // the first value given
    uint32_t value_count;   // 0 until set; n after n values of an append option
    OptionValue *last_value;
    OptionValue *current;  // &default_value until set, then &set_value
    uint32_t flags;
    int32_t parser;  // kReleasedParser once released
    OptionValue *valid_arguments;
    uint32_t shown_in_help;
};

extern char *g_parser_names[kMaxParsers];  // null: never handed out, or released
extern std::atomic<uint32_t> g_parser_count;
extern Option g_options[kMaxOptions];
extern std::atomic<uint32_t> g_option_count;

inline uint32_t option_count() {
    uint32_t n = g_option_count.load(std::memory_order_acquire);
    return n < kMaxOptions ? n : kMaxOptions;
}

// The stored name of a live parser, or null.
inline const char *parser_name(uint32_t parser) {
    if (parser >= g_parser_count.load(std::memory_order_acquire) || parser >= kMaxParsers)
        return nullptr;
    return g_parser_names[parser];
}

// The option when the id was handed out and the option belongs to the parser; released options
// belong to none.
inline Option *owned_option(uint32_t parser, uint32_t option) {
    if (option >= option_count()) return nullptr;
    Option &o = g_options[option];
    if (o.parser == kReleasedParser || static_cast<uint32_t>(o.parser) != parser) return nullptr;
    return &o;
}

inline bool is_text_type(uint32_t type) {
    return type == KZ_OPTION_STRING || type == KZ_OPTION_STRING_ENUM || type == KZ_OPTION_PATH;
}

}  // namespace kz::options

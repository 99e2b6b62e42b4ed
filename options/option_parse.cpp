// SPDX-License-Identifier: Apache-2.0
// The tool's command line into option values, the help text on standard output and the report
// of the values in force in the log. Parsing is strict: the first argument that cannot be used
// stops it, and the log says why.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log_internal.h"
#include "options/options_internal.h"

using namespace kz::options;

namespace {

// Named in the comments for a handle that was never handed out or has been released.
constexpr const char kUnknownParser[] = "(unknown)";
constexpr const char kNoText[] = "none";
constexpr size_t kAppendListSize = 2048;

const char *bool_text(int32_t value) { return value ? "true" : "false"; }

// The option of `parser` named exactly `name`; released options belong to no parser.
Option *find_option(uint32_t parser, const char *name) {
    for (uint32_t i = 0, n = option_count(); i < n; ++i) {
        Option *o = owned_option(parser, i);
        if (o && std::strcmp(o->name, name) == 0) return o;
    }
    return nullptr;
}

uint32_t option_id(const Option *o) { return static_cast<uint32_t>(o - g_options); }

// A registered message naming the argument, then the comment that explains it.
template <typename... Args>
int32_t reject(kz::log::Builtin message, const char *argument, const char *format, Args... args) {
    __KzLogInternal(KZ_LOG_ERROR, kz::log::builtin_id(message), 0, KZ_LOG_ARG_STRING, argument);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, format, args...);
    return 0;
}

// strtol in base 0, strict: the whole text, no sign below zero, and within 32 bits on every
// target (long is wider on 64-bit Linux than on Windows).
bool parse_integer(const char *text, int32_t &value) {
    errno = 0;
    char *end = nullptr;
    long number = std::strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || number < 0 || number > INT32_MAX) return false;
    value = static_cast<int32_t>(number);
    return true;
}

int32_t parse(uint32_t parser, uint32_t argc, const char *const *argv) {
    if (parser >= kMaxParsers) {
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0,
                        "Invalid parser ID passed: %u (max: %u)", parser, kMaxParsers);
        return 0;
    }
    const char *tool = parser_name(parser);
    if (!tool) tool = kUnknownParser;
    // A missing array or element is never followed: as an option it reads as an empty
    // argument, as a value it is no value at all.
    auto argument = [argv](uint32_t i) -> const char * { return argv ? argv[i] : nullptr; };
    for (uint32_t i = 0; i < argc;) {
        const char *arg = argument(i);
        if (!arg) arg = "";
        if (arg[0] != '-')
            return reject(kz::log::Builtin::kBadOption, arg,
                          "Bad command line option: %s used with tool: %s", arg, tool);
        bool negated = arg[1] == 'n' && arg[2] == 'o' && arg[3] == '-';
        Option *o = find_option(parser, negated ? arg + 3 : arg);
        if (!o)
            return reject(kz::log::Builtin::kBadOption, arg,
                          "Invalid command line option: %s used with tool: %s", arg, tool);
        uint32_t id = option_id(o);
        if (o->type == KZ_OPTION_BOOLEAN) {
            __KzSetBooleanOption(parser, id, negated ? 0 : 1);
            i += 1;
            continue;
        }
        if (negated)
            return reject(kz::log::Builtin::kBadOption, arg,
                          "Invalid negation for command line option: %s used with tool: %s", arg,
                          tool);
        const char *value = i + 1 < argc ? argument(i + 1) : nullptr;
        if (!value || value[0] == '-')
            return reject(kz::log::Builtin::kBadArgument, arg,
                          "No arguments for command line option: %s", arg);
        if (o->type == KZ_OPTION_INTEGER) {
            int32_t number;
            if (!parse_integer(value, number))
                return reject(kz::log::Builtin::kBadArgument, arg,
                              "Bad integer value: %s for command line option: %s", value, arg);
            __KzSetIntegerOption(parser, id, number);
        } else if (o->type == KZ_OPTION_PATH) {
            __KzSetPathOption(parser, id, value);
        } else {
            __KzSetStringOption(parser, id, value);
        }
        i += 2;
    }
    return 1;
}

const char *text_or_none(const char *text) { return text ? text : kNoText; }

void print_help(uint32_t parser, int32_t show_all) {
    const char *tool = parser_name(parser);
    if (!tool) return;
    std::printf("\n%s tool options are the following:\n", tool);
    for (uint32_t i = 0, n = option_count(); i < n; ++i) {
        const Option *o = owned_option(parser, i);
        if (!o || (!o->shown_in_help && !show_all)) continue;
        std::printf("   %-33s  %s default: ", o->name, o->description);
        if (o->type == KZ_OPTION_BOOLEAN)
            std::printf("%s\n", bool_text(o->default_value.integer));
        else if (o->type == KZ_OPTION_INTEGER)
            std::printf("%i\n", o->default_value.integer);
        else
            std::printf("%s\n", text_or_none(o->default_value.text));
    }
}

// "a, b, c, " for the values in force, cut to what the buffer holds.
void append_list(const OptionValue *v, char (&list)[kAppendListSize]) {
    size_t used = 0;
    list[0] = '\0';
    for (; v && used < kAppendListSize - 1; v = v->next) {
        int n = __KzSnprintf(list + used, kAppendListSize - used, "%s, ", text_or_none(v->text));
        if (n < 0) break;
        used += static_cast<size_t>(n);
    }
}

void report_option(const Option &o) {
    const char *format = "%-33s  %s";
    if (o.type == KZ_OPTION_BOOLEAN) {
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, format, o.name,
                        bool_text(o.current->integer));
    } else if (o.type == KZ_OPTION_INTEGER) {
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "%-33s  %i", o.name,
                        o.current->integer);
    } else if (!o.append || !o.current->text) {
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, format, o.name,
                        text_or_none(o.current->text));
    } else {
        char list[kAppendListSize];
        append_list(o.current, list);
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, format, o.name, list);
    }
}

}  // namespace

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzParseOptions2(uint32_t parser, uint32_t argc,
                                            const char *const *argv) {
    return parse(parser, argc, argv);
}

KZ_EXPORT int32_t KZ_CALL __KzParseOptions(uint32_t parser, uint32_t argc,
                                           const char *const *argv) {
    return parse(parser, argc, argv);
}

KZ_EXPORT void KZ_CALL __KzPrintHelp(uint32_t parser, int32_t showAll) {
    print_help(parser, showAll);
    std::fflush(stdout);
}

KZ_EXPORT void KZ_CALL __KzPrintHelpAll(int32_t showAll) {
    for (uint32_t p = 0, n = g_parser_count.load(std::memory_order_acquire);
         p < n && p < kMaxParsers; ++p) {
        if (!parser_name(p)) continue;
        print_help(p, showAll);
        std::fflush(stdout);
    }
}

KZ_EXPORT void KZ_CALL __KzLogToolOptionValues(uint32_t parser) {
    if (const char *tool = parser_name(parser)) {
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "%s's options are the following: ",
                        tool);
        for (uint32_t i = 0, n = option_count(); i < n; ++i)
            if (const Option *o = owned_option(parser, i)) report_option(*o);
    }
    std::fflush(stdout);
}

}  // extern "C"

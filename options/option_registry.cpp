// SPDX-License-Identifier: Apache-2.0
// The option registry: parsers, options of five types, defaults, valid arguments, values.
// Misuse by the tool (ids that do not belong together, wrong types, values outside the valid
// arguments) cannot be answered with a failure value the tool would check, so it ends the process
// with the reason in the log.
#include <cstring>

#include "log/log_internal.h"
#include "options/options_internal.h"
#include "os/os.h"

namespace kz::options {

char *g_parser_names[kMaxParsers];
std::atomic<uint32_t> g_parser_count{0};
Option g_options[kMaxOptions];
std::atomic<uint32_t> g_option_count{0};

namespace {

// The texts tools and their users see, byte for byte as tools have always received them, slips
// included ("currenctly", "A iterator", "is sets"): a tool or script may match them, so they are
// required as they stand and must not be corrected.
constexpr const char kBadRegistration[] =
    "A valid option name, description and parser handle must be specified to register an option "
    "with VEVO";
constexpr const char kBadName[] =
    "A valid option name starting with '-' must be specified to register the option with VEVO";
constexpr const char kBadArgumentIds[] =
    "A valid option id and parser id must be specified to register an option argument for an "
    "option in VEVO";
constexpr const char kAppendArguments[] =
    "Registering valid arguments for append options is not currenctly supported";
constexpr const char kArgumentType[] =
    "Only string and integer option types can register valid arguments";
constexpr const char kBadValueIds[] =
    "A valid option id and parser id must be specified to get the value of the option";
constexpr const char kInvalidArgument[] = "Invalid argument [%s, %d] used to set Option %s";
constexpr const char kNullText[] = "Null string used to set string option";
constexpr const char kBadIsSetIds[] =
    "A valid option id and parser id must be specified to check if an option is set";
constexpr const char kNoSuchArgument[] = "Option %s does not have an argument #%d";
constexpr const char kBadFlagsIds[] =
    "Invalid option parser id or option id used to get option flags";
constexpr const char kNotAppend[] =
    "A iterator can be applied only to string and path append options.";
constexpr const char kBadIteratorIds[] =
    "A valid option id and parser id must be specified to check if an option is sets";

// The fatal path never returns; saying so keeps every caller free of dead fall-through code.
[[noreturn]] void defect(const char *text) {
    __KzLogFatalToolDefect("%s", text);
    kz::os::exit_now(-1);
}

[[noreturn]] void invalid_argument(const char *text, int32_t value, const char *option) {
    __KzLogFatalToolDefect(kInvalidArgument, text, value, option);
    kz::os::exit_now(-1);
}

void *allocate(size_t size) { return __KzMalloc(0, static_cast<uint32_t>(size), 0); }

// A copy of a text value in the form the option keeps it: normalised for paths.
char *copy_value(uint32_t type, const char *text) {
    char *copy = __KzStrdup(text);
    if (copy && type == KZ_OPTION_PATH) __KzSanitizePath(copy);
    return copy;
}

// Any handle below the parser count takes options, a released one too: those options belong to
// that handle and stay until the process ends, since a handle is released only once.
int32_t register_option(uint32_t parser, const char *name, const char *description, uint32_t type,
                        int32_t default_integer, const char *default_text, uint32_t flags,
                        uint32_t append, int32_t shown_in_help) {
    if (!name || !description || parser >= g_parser_count.load(std::memory_order_acquire))
        defect(kBadRegistration);
    uint32_t id = g_option_count.fetch_add(1, std::memory_order_acq_rel);
    if (id >= kMaxOptions) {
        g_option_count.fetch_sub(1, std::memory_order_acq_rel);
        return -1;
    }
    if (name[0] != '-') defect(kBadName);
    Option &o = g_options[id];
    o.name = __KzStrdup(name);
    o.description = __KzStrdup(description);
    o.parser = static_cast<int32_t>(parser);
    o.append = append;
    o.type = type;
    o.valid_arguments = nullptr;
    o.default_value = {default_integer, default_text ? copy_value(type, default_text) : nullptr,
                       nullptr};
    o.set_value = {0, nullptr, nullptr};
    o.flags = flags;
    o.value_count = 0;
    o.last_value = nullptr;
    o.current = &o.default_value;
    o.shown_in_help = static_cast<uint32_t>(shown_in_help);
    return static_cast<int32_t>(id);
}

Option &argument_target(uint32_t parser, uint32_t option) {
    Option *o = owned_option(parser, option);
    if (!o) defect(kBadArgumentIds);
    if (o->append) defect(kAppendArguments);
    if (o->type != KZ_OPTION_INTEGER && o->type != KZ_OPTION_STRING &&
        o->type != KZ_OPTION_STRING_ENUM)
        defect(kArgumentType);
    return *o;
}

int32_t add_valid_argument(uint32_t parser, uint32_t option, const char *text, int32_t value) {
    Option &o = argument_target(parser, option);
    auto *node = static_cast<OptionValue *>(allocate(sizeof(OptionValue)));
    *node = {value, text ? __KzStrdup(text) : nullptr, nullptr};
    OptionValue **tail = &o.valid_arguments;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    return 1;
}

// The first valid argument whose text begins with `text` (so abbreviations match); arguments
// without text are skipped.
const OptionValue *first_beginning_with(const Option &o, const char *text) {
    size_t length = std::strlen(text);
    for (const OptionValue *v = o.valid_arguments; v; v = v->next)
        if (v->text && std::strncmp(v->text, text, length) == 0) return v;
    return nullptr;
}

bool accepts_text(const Option &o, const char *text) {
    return !o.valid_arguments || first_beginning_with(o, text);
}

bool accepts_integer(const Option &o, int32_t value) {
    if (!o.valid_arguments) return true;
    for (const OptionValue *v = o.valid_arguments; v; v = v->next)
        if (v->integer == value) return true;
    return false;
}

// An option of the parser whose type is `type`, or of any text type when `type` is not given.
Option &typed_option(uint32_t parser, uint32_t option, int type, const char *failure) {
    Option *o = owned_option(parser, option);
    if (!o) defect(failure);
    if (type < 0 ? !is_text_type(o->type) : o->type != static_cast<uint32_t>(type))
        defect(failure);
    return *o;
}

constexpr int kAnyText = -1;

int32_t set_number(uint32_t parser, uint32_t option, uint32_t type, int32_t value) {
    Option &o = typed_option(parser, option, static_cast<int>(type), kBadValueIds);
    if (type == KZ_OPTION_INTEGER && !accepts_integer(o, value))
        invalid_argument("\"\"", value, o.name);
    o.set_value = {value, nullptr, nullptr};
    o.value_count = 1;
    o.current = &o.set_value;
    return 1;
}

int32_t set_text(uint32_t parser, uint32_t option, int type, const char *text) {
    Option &o = typed_option(parser, option, type, kBadValueIds);
    if (!text) defect(kNullText);
    if (!accepts_text(o, text)) invalid_argument(text, -1, o.name);
    OptionValue *receiver;
    if (!o.append) {
        __KzFree(o.set_value.text);
        o.value_count = 1;
        receiver = &o.set_value;
    } else if (o.value_count == 0) {
        o.value_count = 1;
        receiver = &o.set_value;
    } else {
        receiver = static_cast<OptionValue *>(allocate(sizeof(OptionValue)));
        o.last_value->next = receiver;
        ++o.value_count;
    }
    *receiver = {-1, copy_value(o.type, text), nullptr};
    o.last_value = receiver;
    o.current = &o.set_value;
    return 1;
}

// The n-th text in force (from 1); null, logged, when the option has no such argument.
const char *nth_text(uint32_t parser, uint32_t option, int type, uint32_t n) {
    Option &o = typed_option(parser, option, type, kBadValueIds);
    if (n == 0 || (o.value_count != 0 && n > o.value_count)) {
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, kNoSuchArgument, o.name,
                        static_cast<int>(n));
        return nullptr;
    }
    const OptionValue *v = o.current;
    for (uint32_t i = 1; v && i < n; ++i) v = v->next;
    return v ? v->text : nullptr;
}

void free_chain(OptionValue *v) {
    while (v) {
        OptionValue *next = v->next;
        __KzFree(v->text);
        __KzFree(v);
        v = next;
    }
}

void release_option(Option &o) {
    __KzFree(o.name);
    __KzFree(o.description);
    __KzFree(o.default_value.text);
    __KzFree(o.set_value.text);
    free_chain(o.set_value.next);
    free_chain(o.valid_arguments);
    o = Option{};
    o.type = KZ_OPTION_INTEGER;
    o.parser = kReleasedParser;
}

}  // namespace
}  // namespace kz::options

using namespace kz::options;

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzGetOptionParser(const char *name) {
    if (!name) return -1;
    uint32_t handle = g_parser_count.fetch_add(1, std::memory_order_acq_rel);
    if (handle >= kMaxParsers) {
        g_parser_count.fetch_sub(1, std::memory_order_acq_rel);
        return -1;
    }
    g_parser_names[handle] = __KzStrdup(name);
    return static_cast<int32_t>(handle);
}

KZ_EXPORT int32_t KZ_CALL __KzReleaseOptionParserHandle(uint32_t parser, const char *name) {
    const char *stored = parser_name(parser);
    if (!stored || !name || std::strncmp(name, stored, std::strlen(stored)) != 0) return 0;
    __KzFree(g_parser_names[parser]);
    g_parser_names[parser] = nullptr;
    for (uint32_t i = 0, n = option_count(); i < n; ++i)
        if (owned_option(parser, i)) release_option(g_options[i]);
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterBooleanOption(uint32_t parser, const char *name,
                                                    const char *description, int32_t defaultValue,
                                                    uint32_t flags, int32_t shownInHelp) {
    return register_option(parser, name, description, KZ_OPTION_BOOLEAN, defaultValue ? 1 : 0,
                           nullptr, flags, 0, shownInHelp);
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterIntegerOption(uint32_t parser, const char *name,
                                                    const char *description, int32_t defaultValue,
                                                    uint32_t flags, int32_t shownInHelp) {
    return register_option(parser, name, description, KZ_OPTION_INTEGER, defaultValue, nullptr,
                           flags, 0, shownInHelp);
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterStringOption(uint32_t parser, const char *name,
                                                   const char *description,
                                                   const char *defaultValue, uint32_t flags,
                                                   int32_t append, int32_t shownInHelp) {
    return register_option(parser, name, description, KZ_OPTION_STRING, -1, defaultValue, flags,
                           append ? 1 : 0, shownInHelp);
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterStringEnumOption(uint32_t parser, const char *name,
                                                       const char *description,
                                                       const char *defaultValue, uint32_t flags,
                                                       int32_t shownInHelp) {
    return register_option(parser, name, description, KZ_OPTION_STRING_ENUM, -1, defaultValue,
                           flags, 0, shownInHelp);
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterPathOption(uint32_t parser, const char *name,
                                                 const char *description,
                                                 const char *defaultPath, uint32_t flags,
                                                 int32_t append, int32_t shownInHelp) {
    return register_option(parser, name, description, KZ_OPTION_PATH, -1, defaultPath, flags,
                           append ? 1 : 0, shownInHelp);
}

KZ_EXPORT int32_t KZ_CALL __KzSetValidIntegerOptionArgument(uint32_t parser, uint32_t option,
                                                            int32_t value) {
    return add_valid_argument(parser, option, nullptr, value);
}

KZ_EXPORT int32_t KZ_CALL __KzSetValidStringOptionArgument(uint32_t parser, uint32_t option,
                                                           const char *text) {
    return add_valid_argument(parser, option, text, -1);
}

KZ_EXPORT int32_t KZ_CALL __KzSetValidStringOptionArgumentWithEnum(uint32_t parser,
                                                                   uint32_t option,
                                                                   const char *text,
                                                                   int32_t value) {
    return add_valid_argument(parser, option, text, value);
}

KZ_EXPORT int32_t KZ_CALL __KzSetBooleanOption(uint32_t parser, uint32_t option, int32_t value) {
    return set_number(parser, option, KZ_OPTION_BOOLEAN, value);
}

KZ_EXPORT int32_t KZ_CALL __KzSetIntegerOption(uint32_t parser, uint32_t option, int32_t value) {
    return set_number(parser, option, KZ_OPTION_INTEGER, value);
}

KZ_EXPORT int32_t KZ_CALL __KzSetStringOption(uint32_t parser, uint32_t option,
                                              const char *text) {
    return set_text(parser, option, kAnyText, text);
}

KZ_EXPORT int32_t KZ_CALL __KzSetPathOption(uint32_t parser, uint32_t option, const char *path) {
    return set_text(parser, option, KZ_OPTION_PATH, path);
}

KZ_EXPORT int32_t KZ_CALL __KzIsOptionSet(uint32_t parser, uint32_t option) {
    Option *o = owned_option(parser, option);
    if (!o) defect(kBadIsSetIds);
    return o->value_count != 0 ? 1 : 0;
}

KZ_EXPORT int32_t KZ_CALL __KzGetBooleanOptionValue(uint32_t parser, uint32_t option) {
    return typed_option(parser, option, KZ_OPTION_BOOLEAN, kBadValueIds).current->integer;
}

KZ_EXPORT int32_t KZ_CALL __KzGetIntegerOptionValue(uint32_t parser, uint32_t option) {
    return typed_option(parser, option, KZ_OPTION_INTEGER, kBadValueIds).current->integer;
}

KZ_EXPORT const char *KZ_CALL __KzGetStringOptionValue(uint32_t parser, uint32_t option) {
    return nth_text(parser, option, kAnyText, 1);
}

KZ_EXPORT const char *KZ_CALL __KzGetStringOptionArgumentValue(uint32_t parser, uint32_t option,
                                                               uint32_t n) {
    return nth_text(parser, option, kAnyText, n);
}

KZ_EXPORT int32_t KZ_CALL __KzGetStringOptionEnumValue(uint32_t parser, uint32_t option) {
    const char *text = nth_text(parser, option, KZ_OPTION_STRING_ENUM, 1);
    const OptionValue *match = text ? first_beginning_with(g_options[option], text) : nullptr;
    return match ? match->integer : -1;
}

KZ_EXPORT const char *KZ_CALL __KzGetPathOptionValue(uint32_t parser, uint32_t option) {
    return nth_text(parser, option, KZ_OPTION_PATH, 1);
}

KZ_EXPORT const char *KZ_CALL __KzGetPathOptionArgumentValue(uint32_t parser, uint32_t option,
                                                             uint32_t n) {
    return nth_text(parser, option, KZ_OPTION_PATH, n);
}

KZ_EXPORT uint32_t KZ_CALL __KzGetOptionFlags(uint32_t parser, uint32_t option) {
    if (Option *o = owned_option(parser, option)) return o->flags;
    __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "%s", kBadFlagsIds);
    return 0xFFFFFFFFu;
}

KZ_EXPORT const char *KZ_CALL __KzGetOptionName(uint32_t parser, uint32_t option) {
    Option *o = owned_option(parser, option);
    return o ? o->name : nullptr;
}

KZ_EXPORT uint32_t KZ_CALL __KzGetOptionNumberOfArguments(uint32_t parser, uint32_t option) {
    (void)parser;  // the count is public knowledge; only the id has to be one handed out
    return option < option_count() ? g_options[option].value_count : 0;
}

KZ_EXPORT void KZ_CALL __KzProcessAppendOptionValues(uint32_t parser, uint32_t option,
                                                     KzOptionValueProc proc, KzAddress user) {
    Option *o = owned_option(parser, option);
    if (!o) defect(kBadIteratorIds);
    if (!o->append) defect(kNotAppend);
    if (!proc) return;
    // The values given are the chain from the set value; the default never counts.
    const OptionValue *v = o->value_count ? &o->set_value : nullptr;
    for (uint32_t i = 0; v && i < o->value_count; ++i, v = v->next) proc(v->text, user);
}

}  // extern "C"

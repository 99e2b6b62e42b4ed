// SPDX-License-Identifier: Apache-2.0
// Annotation definitions from text files: one definition per line, kept in one process-wide list
// in file order, and handed to the tool as KzQRNRecord records for a module or for generated code.
//
// The list takes no lock: loads and the cleanup are serialised by the tool, and processing only
// reads. Every string of a definition is its own allocation in category 0.
#include <cstring>

#include "log/log_internal.h"
#include "vevo_core_std_crt.h"

namespace kz::modules {
namespace {

constexpr int kFields = 6;
constexpr uint32_t kArgumentSlots = KZ_QRN_MAX_LOCATIONS;
constexpr const char *kDynamicCode = "[Dynamic code]";
constexpr const char *kTooManyFields =
    "qrn_file_parser: Unexpected number of annotation arguments: %d";

KzQRNDefinition *g_first = nullptr;  // the process-wide list, in load order
KzQRNDefinition *g_last = nullptr;

// The run-time library's isspace in the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// strtoul with a result of T's width, the same on both targets (the Linux run-time library's
// unsigned long is 64 bits): white space, a sign, "0x" for bases 0 and 16, a leading 0 for octal
// in base 0; stops at the first character that is not a digit; saturates on overflow; a minus
// sign negates modulo 2^width.
template <typename T>
T read_number(const char *s, int base) {
    while (is_space(*s)) ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        base = 16;
    } else if (base == 0) {
        base = *s == '0' ? 8 : 10;
    }
    constexpr T kMax = static_cast<T>(~T(0));
    T value = 0;
    bool overflow = false;
    for (int d; (d = digit_value(*s)) < base; ++s) {
        if (value > (kMax - static_cast<T>(d)) / static_cast<T>(base)) overflow = true;
        else value = static_cast<T>(value * static_cast<T>(base) + static_cast<T>(d));
    }
    if (overflow) return kMax;
    return negative ? static_cast<T>(T(0) - value) : value;
}

char *copy_text(const char *text, size_t length) {
    char *copy = static_cast<char *>(__KzMalloc(0, static_cast<uint32_t>(length + 1), 0));
    std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Stores field `number` (1..6), `length` bytes at `text`, into the definition.
void store_field(KzQRNDefinition &d, int number, const char *text, size_t length) {
    switch (number) {
    case 1:
        d.name = copy_text(text, length);
        return;
    case 2:
        // The surrounding quotes are dropped unchecked; a field too short to have both is empty.
        d.module = length < 2 ? copy_text("", 0) : copy_text(text + 1, length - 2);
        __KzSanitizePath(d.module);
        return;
    case 3:
        d.address = read_number<KzAddress>(text, 16);
        return;
    default: {
        if (number == 4) {
            d.argumentSlots = kArgumentSlots;
            auto size = static_cast<uint32_t>(sizeof(KzQRNLocation) * kArgumentSlots);
            d.arguments = static_cast<KzQRNLocation *>(__KzMalloc(0, size, 0));
            std::memset(d.arguments, 0, size);
        }
        uint32_t value = read_number<uint32_t>(text, number == 5 ? 16 : 0);
        d.arguments[number - 4] = KzQRNLocation{static_cast<int32_t>(value), 0, 0};
    }
    }
}

// Trims the line (trailing white space becomes zeros) and stores its fields into the
// definition. Returns the number of fields, or kFields + 1 as soon as a seventh one starts.
int split_line(char *line, KzQRNDefinition &d) {
    char *s = line;
    while (is_space(*s)) ++s;
    if (*s) {
        char *last = s + std::strlen(s);
        while (last > s && is_space(last[-1])) *--last = 0;
    }
    int count = 0;
    bool quoted = false;  // carries over from one field to the next
    while (*s) {
        const char *start = s;
        for (; *s && (quoted || !is_space(*s)); ++s)
            if (*s == '"') quoted = !quoted;
        if (++count > kFields) return count;
        store_field(d, count, start, static_cast<size_t>(s - start));
        while (is_space(*s)) ++s;
    }
    return count;
}

void log_too_many_fields() {
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, kTooManyFields, kFields);
}

KzQRNDefinition *new_definition() {
    auto *d = static_cast<KzQRNDefinition *>(__KzMalloc(0, sizeof(KzQRNDefinition), 0));
    std::memset(d, 0, sizeof *d);
    return d;
}

}  // namespace
}  // namespace kz::modules

using namespace kz::modules;

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzQRNLoadExternalDefinitions(const char *path) {
    char *buffer = static_cast<char *>(__KzMalloc(0, KZ_QRN_LINE_BUFFER + 1, 0));
    FILE *file = __KzFopen(path, "r", nullptr);
    if (!file) {
        __KzLogInternal(KZ_LOG_ERROR, kz::log::builtin_id(kz::log::Builtin::kFailOpenFile), 0,
                        KZ_LOG_ARG_STRING, path ? path : "");
        __KzFree(buffer);
        return 0;
    }
    KzQRNDefinition *first = nullptr, *current = nullptr;
    while (__KzFgets(buffer, KZ_QRN_LINE_BUFFER, file)) {
        if (!current) {
            first = current = new_definition();
        } else if (current->name) {
            current = current->next = new_definition();
        }
        // A definition left without a name by an empty line holds nothing and is reused.
        std::memset(current, 0, sizeof *current);
        if (split_line(buffer, *current) > kFields) log_too_many_fields();
    }
    __KzFree(buffer);
    __KzFclose(file);
    if (first) {
        if (g_last) g_last->next = first;
        else g_first = first;
        g_last = current;
    }
    return 1;
}

KZ_EXPORT void KZ_CALL __KzQRNProcessExternalRecords(const char *moduleName, KzAddress base,
                                                    KzQRNRecordProc recordProc, void *context) {
    char *module = __KzStrdup(moduleName);
    if (!module) {
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0,
                        "Cannot allocate memory to copy module name");
        return;
    }
    __KzSanitizePath(module);
    const bool dynamic = std::strcmp(module, kDynamicCode) == 0;
    KzQRNRecord record;
    std::memset(&record, 0, sizeof record);
    for (const KzQRNDefinition *d = g_first; d && recordProc; d = d->next) {
        if (!d->module) continue;
        if (dynamic) {
            // Generated code's addresses count from the second argument; without arguments
            // there is nothing to count from, so such a definition is not delivered.
            if (!d->arguments) continue;
            record.address = d->address - static_cast<uint32_t>(d->arguments[1].value) + base;
            record.locationCount = kArgumentSlots;
            for (uint32_t i = 0; i < kArgumentSlots; ++i) record.locations[i] = d->arguments[i];
        } else {
            if (std::strcmp(d->module, module) != 0) continue;
            record.address = d->address + base;
            record.locationCount = d->argumentSlots && d->arguments ? 1 : 0;
            if (record.locationCount) record.locations[0] = d->arguments[0];
        }
        record.name = d->name;
        record.expression = nullptr;
        record.auxiliary = 0;
        recordProc(&record, context);
    }
    __KzFree(module);
}

KZ_EXPORT void KZ_CALL __KzQRNCleanupDefinitions(void) {
    for (KzQRNDefinition *d = g_first; d;) {
        KzQRNDefinition *next = d->next;
        __KzFree(d->name);
        __KzFree(d->module);
        __KzFree(d->arguments);
        __KzFree(d);
        d = next;
    }
    g_first = g_last = nullptr;
}

KZ_EXPORT int32_t KZ_CALL __KzQRNParseDefinition(char *line, KzQRNDefinition *definition) {
    if (!line || !definition) return 0;
    int count = split_line(line, *definition);
    if (count > kFields) {
        log_too_many_fields();
        return 0;
    }
    return count >= 4 ? 1 : 0;
}

}  // extern "C"

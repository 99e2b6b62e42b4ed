// SPDX-License-Identifier: Apache-2.0
// Conversions between UTF-16 and the 8-bit encodings, through the operating system's code-page
// conversion: flags 0 (malformed input is replaced, not rejected), zero-terminated sources whose
// terminator is converted too, no default character.

#include "os/os.h"
#include "platform/platform_internal.h"

namespace {

using namespace kz::os;

int to_wide(uint32_t code_page, KzWideChar *dst, int capacity, const char *src) {
    return multibyte_to_wide(code_page, 0, src, -1, dst, capacity);
}

int to_bytes(uint32_t code_page, char *dst, int capacity, const KzWideChar *src) {
    return wide_to_multibyte(code_page, 0, src, -1, dst, capacity);
}

template <class To>
To *allocate_units(int units) {
    return static_cast<To *>(
        __KzMalloc(KZ_MEMORY_CATEGORY_MISC, static_cast<uint32_t>(units) * sizeof(To), 0));
}

// Both directions: ask for the size, allocate it, convert into it. A size query that fails gives
// null, and so does a conversion that then writes another count.
template <class To, class Convert>
To *allocate_converted(Convert convert) {
    int needed = convert(nullptr, 0);
    if (needed <= 0) return nullptr;
    To *out = allocate_units<To>(needed);
    if (convert(out, needed) != needed) {
        __KzFree(out);
        return nullptr;
    }
    return out;
}

// Two steps through UTF-16; the intermediate string is released on every path.
char *allocate_through_wide(uint32_t from, uint32_t to, const char *src) {
    KzWideChar *wide = kz::platform::allocate_wide(from, 0, src);
    if (!wide) return nullptr;
    char *out = kz::platform::allocate_bytes(to, wide);
    __KzFree(wide);
    return out;
}

}  // namespace

namespace kz::platform {

KzWideChar *allocate_wide(uint32_t code_page, uint32_t flags, const char *src) {
    return allocate_converted<KzWideChar>([&](KzWideChar *dst, int capacity) {
        return multibyte_to_wide(code_page, flags, src, -1, dst, capacity);
    });
}

char *allocate_bytes(uint32_t code_page, const KzWideChar *src) {
    return allocate_converted<char>([&](char *dst, int capacity) {
        return wide_to_multibyte(code_page, 0, src, -1, dst, capacity);
    });
}

}  // namespace kz::platform

using kz::platform::allocate_bytes;
using kz::platform::allocate_wide;

extern "C" {

KZ_EXPORT int KZ_CALL __KzUtf8ToWstring(KzWideChar *dst, int capacity, const char *src) {
    return to_wide(codepage::kUtf8, dst, capacity, src);
}

KZ_EXPORT int KZ_CALL __KzWstringToUtf8(char *dst, int capacity, const KzWideChar *src) {
    return to_bytes(codepage::kUtf8, dst, capacity, src);
}

KZ_EXPORT int KZ_CALL __KzAnsiToWstring(KzWideChar *dst, int capacity, const char *src) {
    return to_wide(codepage::kThreadAnsi, dst, capacity, src);
}

KZ_EXPORT int KZ_CALL __KzWstringToAnsi(char *dst, int capacity, const KzWideChar *src) {
    return to_bytes(codepage::kThreadAnsi, dst, capacity, src);
}

KZ_EXPORT int KZ_CALL __KzOEMToWstring(KzWideChar *dst, int capacity, const char *src) {
    return to_wide(codepage::kOem, dst, capacity, src);
}

KZ_EXPORT int KZ_CALL __KzWstringToOEM(char *dst, int capacity, const KzWideChar *src) {
    return to_bytes(codepage::kOem, dst, capacity, src);
}

KZ_EXPORT KzWideChar *KZ_CALL __KzAllocateAndConvertUtf8ToWstring(const char *src) {
    return allocate_wide(codepage::kUtf8, 0, src);
}

KZ_EXPORT KzWideChar *KZ_CALL __KzAllocateAndConvertAnsiToWstring(const char *src) {
    return allocate_wide(codepage::kThreadAnsi, 0, src);
}

KZ_EXPORT KzWideChar *KZ_CALL __KzAllocateAndConvertOEMToWstring(const char *src) {
    return allocate_wide(codepage::kOem, 0, src);
}

KZ_EXPORT char *KZ_CALL __KzAllocateAndConvertWstringToUtf8(const KzWideChar *src) {
    return allocate_bytes(codepage::kUtf8, src);
}

KZ_EXPORT char *KZ_CALL __KzAllocateAndConvertWstringToAnsi(const KzWideChar *src) {
    return allocate_bytes(codepage::kThreadAnsi, src);
}

KZ_EXPORT char *KZ_CALL __KzAllocateAndConvertWstringToOEM(const KzWideChar *src) {
    return allocate_bytes(codepage::kOem, src);
}

KZ_EXPORT char *KZ_CALL __KzAllocateAndConvertOEMToUtf8(const char *src) {
    return allocate_through_wide(codepage::kOem, codepage::kUtf8, src);
}

KZ_EXPORT char *KZ_CALL __KzAllocateAndConvertAnsiToUtf8(const char *src) {
    return allocate_through_wide(codepage::kAnsi, codepage::kUtf8, src);
}

KZ_EXPORT char *KZ_CALL __KzAllocateAndConvertUtf8ToOEM(const char *src) {
    return allocate_through_wide(codepage::kUtf8, codepage::kOem, src);
}

KZ_EXPORT char *KZ_CALL __KzAllocateAndConvertUtf8ToAnsi(const char *src) {
    return allocate_through_wide(codepage::kUtf8, codepage::kAnsi, src);
}

KZ_EXPORT void KZ_CALL __KzFreeMbString(char *s) { __KzFree(s); }

KZ_EXPORT void KZ_CALL __KzFreeWstring(KzWideChar *s) { __KzFree(s); }

}  // extern "C"

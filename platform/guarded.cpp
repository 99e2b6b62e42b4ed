// SPDX-License-Identifier: Apache-2.0
// UTF-8/UTF-16 conversions that always leave a terminated string and log a failed conversion,
// and in-place lower-casing.
#include <cctype>
#include <cwctype>

#include "os/os.h"

namespace {

// Shared by both directions: a size query passes through; a success is terminated at the end of
// the buffer; a failure is logged and leaves an empty string. A buffer the call could not use
// (null, or a negative capacity) is not written.
template <class Unit>
int guard_result(int result, Unit *dst, int capacity, const char *failure_text) {
    if (capacity == 0) return result;
    if (result) {
        dst[capacity - 1] = 0;
        return result;
    }
    __KzLogInternal(KZ_LOG_WARNING, KZ_LOG_MSG_INTERNAL, 0, "%s", failure_text);
    if (dst && capacity > 0) dst[0] = 0;
    return 0;
}

}  // namespace

extern "C" {

KZ_EXPORT int KZ_CALL __KzConvertWideCharToUtf8(const KzWideChar *src, char *dst, int capacity) {
    int result = kz::os::wide_to_multibyte(kz::os::codepage::kUtf8, 0, src, -1, dst, capacity);
    return guard_result(result, dst, capacity, "Failed to convert Wide Char to MultiByte");
}

KZ_EXPORT int KZ_CALL __KzConvertUtf8ToWideChar(const char *src, KzWideChar *dst, int capacity) {
    int result = kz::os::multibyte_to_wide(kz::os::codepage::kUtf8, kz::os::kFlagInvalidChars, src,
                                           -1, dst, capacity);
    return guard_result(result, dst, capacity, "Failed to convert Utf8 to Wide Char");
}

KZ_EXPORT void KZ_CALL __KzConvertWideCharToLowerCase(KzWideChar *s) {
    if (!s) return;
    for (; *s; ++s) *s = static_cast<KzWideChar>(std::towlower(static_cast<wint_t>(*s)));
}

KZ_EXPORT void KZ_CALL __KzConvertUtf8ToLowerCase(char *s) {
    if (!s) return;
    for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

}  // extern "C"

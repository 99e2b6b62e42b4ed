// SPDX-License-Identifier: Apache-2.0
// Bounded copies, formatted prints with one truncation rule, and bit scans.
#include <cstdarg>

#include "core/core_internal.h"
#include "os/os.h"

namespace {

// strncpy's rule (pad with zeros up to n), then the last of the n characters is always 0.
template <class Char>
Char *copy_bounded(Char *dest, const Char *src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i] != 0; ++i) dest[i] = src[i];
    for (; i < n; ++i) dest[i] = 0;
    if (n != 0) dest[n - 1] = 0;
    return dest;
}

// Format, terminate at n - 1 whatever happened, and report the full length of the output (the
// platform formatter measures it for us when it did not fit). After a formatting error the buffer
// holds an empty text: what the formatter left there may be unterminated.
template <class Char>
int print_bounded(Char *buffer, size_t n, const Char *format, va_list args) {
    int length = kz::os::vformat(n ? buffer : nullptr, n, format, args);
    if (buffer && n != 0) {
        buffer[n - 1] = 0;
        if (length < 0) buffer[0] = 0;
    }
    return length;
}

}  // namespace

extern "C" {

KZ_EXPORT char *KZ_CALL __KzStrncpy(char *dest, const char *src, size_t n) {
    return copy_bounded(dest, src, n);
}

KZ_EXPORT KzWideChar *KZ_CALL __KzStrSCncpy(KzWideChar *dest, const KzWideChar *src, size_t n) {
    return copy_bounded(dest, src, n);
}

KZ_EXPORT int KZ_CALL __KzVsnprintf(char *buffer, size_t n, const char *format, va_list args) {
    return print_bounded(buffer, n, format, args);
}

KZ_EXPORT int KZ_CALL __KzSnprintf(char *buffer, size_t n, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = print_bounded(buffer, n, format, args);
    va_end(args);
    return length;
}

KZ_EXPORT int KZ_CALL __KzSCnprintf(KzWideChar *buffer, size_t n, const KzWideChar *format, ...) {
    va_list args;
    va_start(args, format);
    int length = print_bounded(buffer, n, format, args);
    va_end(args);
    return length;
}

KZ_EXPORT uint32_t KZ_CALL __KzGetMostSignificantOneIndexLong(uint32_t x) {
    return 31u - static_cast<uint32_t>(__builtin_clz(x));
}

KZ_EXPORT uint32_t KZ_CALL __KzGetLeastSignificantOneIndex(uint32_t x) {
    return static_cast<uint32_t>(__builtin_ctz(x));
}

}  // extern "C"

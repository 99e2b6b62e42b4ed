// SPDX-License-Identifier: Apache-2.0
// Stream wrappers over the library's own run-time library, path and white-space clean-up, and the
// process-wide counter.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "os/os.h"
#include "platform/platform_internal.h"

namespace {

// UTF-8 to a new UTF-16 string, refusing malformed input: a path that is not valid UTF-8 names
// no file, and replacing its bad bytes would open a different one.
KzWideChar *to_wide_strict(const char *src) {
    return kz::platform::allocate_wide(kz::os::codepage::kUtf8, kz::os::kFlagInvalidChars, src);
}

// The mode goes to the run-time library as it is given (on Linux to an emulation of its reading
// of modes); only a null path or mode is refused here, where a run time would crash on it.
FILE *open_wide(const KzWideChar *path, const KzWideChar *mode, int *error_number) {
    if (!path || !mode) {
        errno = EINVAL;
        if (error_number) *error_number = EINVAL;
        return nullptr;
    }
    FILE *stream = kz::os::open_stream(path, mode);
    if (error_number) *error_number = errno;
    return stream;
}

template <class Char>
bool is_separator(Char c) {
    return c == '\\' || c == '/';
}

// The file name without its directory and its last extension; the character at position 0 is
// never taken for a separator, and a dot that starts the name is not an extension dot.
template <class Char>
Char *base_name(const Char *path) {
    if (!path) return nullptr;
    size_t n = 0;
    while (path[n]) ++n;
    if (n == 0) return nullptr;
    size_t start = 0;
    for (size_t i = n - 1; i >= 1; --i) {
        if (is_separator(path[i])) {
            start = i + 1;
            break;
        }
    }
    size_t end = n;
    for (size_t j = n; j > start; --j) {
        if (path[j] == '.') {
            end = j;
            break;
        }
    }
    size_t length = end - start;
    auto *name = static_cast<Char *>(__KzMalloc(
        KZ_MEMORY_CATEGORY_MISC, static_cast<uint32_t>((length + 1) * sizeof(Char)), 0));
    for (size_t k = 0; k < length; ++k) name[k] = path[start + k];
    name[length] = 0;
    return name;
}

// The counter starts at 0 when the library is loaded. Read and written only atomically (aligned
// for an 8-byte atomic on the 32-bit target): a plain read could see two halves of two values.
alignas(8) int64_t g_timestamp = 0;

}  // namespace

extern "C" {

KZ_EXPORT FILE *KZ_CALL __KzFopen(const char *path, const char *mode, int *errorNumber) {
    KzWideChar *wide_path = to_wide_strict(path);
    if (!wide_path) return nullptr;
    KzWideChar *wide_mode = to_wide_strict(mode);
    if (!wide_mode) {
        __KzFreeWstring(wide_path);
        return nullptr;
    }
    FILE *stream = open_wide(wide_path, wide_mode, errorNumber);
    __KzFreeWstring(wide_mode);
    __KzFreeWstring(wide_path);
    return stream;
}

KZ_EXPORT FILE *KZ_CALL __KzWFopen(const KzWideChar *path, const KzWideChar *mode,
                                   int *errorNumber) {
    return open_wide(path, mode, errorNumber);
}

KZ_EXPORT int KZ_CALL __KzFclose(FILE *stream) { return std::fclose(stream); }

KZ_EXPORT char *KZ_CALL __KzFgets(char *buffer, int size, FILE *stream) {
    return std::fgets(buffer, size, stream);
}

KZ_EXPORT int KZ_CALL __KzFseek(FILE *stream, int32_t offset, int origin) {
    return std::fseek(stream, offset, origin);
}

KZ_EXPORT size_t KZ_CALL __KzFread(void *buffer, size_t elementSize, size_t count, FILE *stream) {
    return std::fread(buffer, elementSize, count, stream);
}

KZ_EXPORT size_t KZ_CALL __KzFwrite(const void *data, size_t elementSize, size_t count,
                                    FILE *stream) {
    return std::fwrite(data, elementSize, count, stream);
}

KZ_EXPORT int32_t KZ_CALL __KzFtell(FILE *stream) { return kz::os::stream_tell(stream); }

KZ_EXPORT int KZ_CALL __KzFflush(FILE *stream) { return std::fflush(stream); }

KZ_EXPORT int KZ_CALL __KzFprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = kz::os::stream_vprintf(stream, format, args);
    va_end(args);
    return result;
}

KZ_EXPORT void KZ_CALL __KzSanitizePath(char *path) {
    if (!path) return;
    char *read = path;
    if (path[0] == '\\' && path[1] == '\\') {
        read = path + 1;  // a UNC prefix keeps both of its backslashes
    } else if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        path[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    }
    char *write = read;
    while (*read) {
        if (is_separator(*read)) {
            while (is_separator(*read)) ++read;
            *write++ = '\\';
        } else {
            *write++ = *read++;
        }
    }
    *write = 0;
}

KZ_EXPORT char *KZ_CALL __KzGetBaseName(const char *path) { return base_name(path); }

KZ_EXPORT KzWideChar *KZ_CALL __KzGetSCBaseName(const KzWideChar *path) { return base_name(path); }

KZ_EXPORT char *KZ_CALL __KzStripWhiteSpaces(char *s) {
    if (!s) return nullptr;
    char *end = s;
    while (*end) ++end;
    while (end > s && std::isspace(static_cast<unsigned char>(end[-1]))) *--end = 0;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    return s;
}

KZ_EXPORT uint64_t KZ_CALL __KzUpdateTimestamp(int32_t delta) {
    int64_t increment = delta ? delta : 1;
    int64_t seen = std::atomic_ref<int64_t>(g_timestamp).load(std::memory_order_relaxed);
    for (;;) {
        int64_t next = static_cast<int64_t>(static_cast<uint64_t>(seen) +
                                            static_cast<uint64_t>(increment));
        int64_t before = __KzInterlockedCompareExchange64(&g_timestamp, next, seen);
        if (before == seen) return static_cast<uint64_t>(next);
        seen = before;
    }
}

}  // extern "C"

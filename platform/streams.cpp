// Stream wrappers over the library's own run-time library, path and white-space clean-up, and the
// process-wide counter.
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "platform/os/os.h"

namespace {

constexpr int kMaxPathUnits = 1024;
constexpr int kMaxModeUnits = 32;

// UTF-8 to UTF-16, refusing malformed input: a path that is not valid UTF-8 names no file, and
// replacing its bad bytes would open a different one.
bool to_wide_strict(const char *src, KzWideChar *dst, int capacity) {
    return kz::os::multibyte_to_wide(kz::os::codepage::kUtf8, kz::os::kFlagInvalidChars, src, -1,
                                     dst, capacity) != 0;
}

FILE *open_wide(const KzWideChar *path, const KzWideChar *mode, int *error_number) {
    FILE *stream = kz::os::open_stream(path, mode);
    if (error_number) *error_number = errno;
    return stream;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The counter starts at 0 when the library is loaded.
volatile int64_t g_timestamp = 0;

}  // namespace

extern "C" {

KZ_EXPORT FILE *KZ_CALL __KzFopen(const char *path, const char *mode, int *errorNumber) {
    KzWideChar wide_path[kMaxPathUnits];
    KzWideChar wide_mode[kMaxModeUnits];
    if (!to_wide_strict(path, wide_path, kMaxPathUnits)) return nullptr;
    if (!to_wide_strict(mode, wide_mode, kMaxModeUnits)) return nullptr;
    return open_wide(wide_path, wide_mode, errorNumber);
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
    int64_t seen = g_timestamp;
    for (;;) {
        int64_t next = static_cast<int64_t>(static_cast<uint64_t>(seen) +
                                            static_cast<uint64_t>(increment));
        int64_t before = __KzInterlockedCompareExchange64(&g_timestamp, next, seen);
        if (before == seen) return static_cast<uint64_t>(next);
        seen = before;
    }
}

}  // extern "C"

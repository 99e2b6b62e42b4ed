// Conversions between UTF-16 and the 8-bit encodings, through the operating system's code-page
// conversion: flags 0 (malformed input is replaced, not rejected), zero-terminated sources whose
// terminator is converted too, no default character.
#include "platform/os/os.h"

namespace {

using namespace kz::os;

int to_wide(uint32_t code_page, KzWideChar *dst, int capacity, const char *src) {
    return multibyte_to_wide(code_page, 0, src, -1, dst, capacity);
}

int to_bytes(uint32_t code_page, char *dst, int capacity, const KzWideChar *src) {
    return wide_to_multibyte(code_page, 0, src, -1, dst, capacity);
}

}  // namespace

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

}  // extern "C"

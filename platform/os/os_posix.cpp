// The operating-system interface on Linux, giving callers what the Win32 calls give them.
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/os/os.h"

namespace kz::os {

uint32_t processor_count() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<uint32_t>(count) : 1;
}

uint32_t page_size() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

// sched_yield says nothing of whether another thread ran; report 1 as SwitchToThread does when
// it gave the processor away.
int32_t yield() {
    sched_yield();
    return 1;
}

// Cached per thread; constant-initialised so the hot path has no initialisation guard.
uint32_t current_thread_id() {
    static thread_local uint32_t id = 0;
    if (__builtin_expect(id == 0, 0)) id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

void exit_now(int status) { _exit(status); }

void write_stderr(const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = write(2, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// Linux has neither of the Windows entry points the library looks up at start-up.
void *module_handle(const wchar_t *) { return nullptr; }
void *module_symbol(void *, const char *) { return nullptr; }
void disable_thread_notifications(void *) {}

// The same fields and widths as the Microsoft run-time library's asctime_s (whose day, unlike the
// C library's asctime, is zero-padded).
bool local_time_text(char *out, size_t size) {
    static const char kDays[] = "SunMonTueWedThuFriSat";
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    time_t now = time(nullptr);
    struct tm local;
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) return false;
    if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11)
        return false;
    int n = snprintf(out, size, "%.3s %.3s %02d %02d:%02d:%02d %d\n", kDays + 3 * local.tm_wday,
                     kMonths + 3 * local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec, local.tm_year + 1900);
    return n > 0 && static_cast<size_t>(n) < size;
}

// _wfopen: the UTF-16 path becomes the UTF-8 file name (a path that is not valid UTF-16 names no
// file: EINVAL), and the mode's Microsoft letters become their Linux equivalents: text and binary
// are the same, "N" (not inherited) is close-on-exec, commit and cache hints have no meaning here.
// Letters that would change what the file is (delete on close, temporary, encodings) are refused
// with EINVAL, as the run-time library refuses unknown letters.
std::FILE *open_stream(const KzWideChar *path, const KzWideChar *mode) {
    char name[PATH_MAX];
    char linux_mode[16];
    if (!path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    constexpr uint32_t kRejectInvalid = 0x80;  // WC_ERR_INVALID_CHARS
    if (!wide_to_multibyte(codepage::kUtf8, kRejectInvalid, path, -1, name, sizeof name)) {
        errno = last_error() == kErrorInsufficientBuffer ? ENAMETOOLONG : EINVAL;
        return nullptr;
    }
    size_t n = 0;
    if (*mode != 'r' && *mode != 'w' && *mode != 'a') {
        errno = EINVAL;
        return nullptr;
    }
    linux_mode[n++] = static_cast<char>(*mode);
    for (const KzWideChar *m = mode + 1; *m; ++m) {
        char add = 0;
        switch (*m) {
            case '+': case 'b': case 'x': add = static_cast<char>(*m); break;
            case 'N': add = 'e'; break;
            case 't': case 'c': case 'n': case 'S': case 'R': break;
            default:
                errno = EINVAL;
                return nullptr;
        }
        if (add) {
            if (n + 2 > sizeof linux_mode) {
                errno = EINVAL;
                return nullptr;
            }
            linux_mode[n++] = add;
        }
    }
    linux_mode[n] = 0;
    return std::fopen(name, linux_mode);
}

int32_t stream_tell(std::FILE *stream) {
    long position = std::ftell(stream);
    if (position > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(position);
}

}  // namespace kz::os

// SPDX-License-Identifier: Apache-2.0
// The operating-system interface on Linux, giving callers what the Win32 calls give them.
#include <limits.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "os/io_faults.h"
#include "os/os_posix_internal.h"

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

namespace {
// Cached per thread; constant-initialised so the hot path has no initialisation guard. A forked
// child's thread is a new thread with the forking thread's copy, so the child clears it. The
// handler is registered when the module is loaded: every module holding this code (the library,
// and the native host beside it) clears its own copy, before any handler registered later runs.
thread_local uint32_t t_thread_id = 0;

void forget_thread_id() { t_thread_id = 0; }

struct ForgetThreadIdInChild {
    ForgetThreadIdInChild() { pthread_atfork(nullptr, nullptr, forget_thread_id); }
} g_forget_thread_id_in_child;
}  // namespace

uint32_t current_thread_id() {
    if (__builtin_expect(t_thread_id == 0, 0))
        t_thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_thread_id;
}

bool call_around_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return pthread_atfork(prepare, parent, child) == 0;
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
    // Every message reads the time: the usual case (two-digit fields, a four-digit year) is put
    // together here, what the formatter would print the same way, only faster.
    int year = local.tm_year + 1900;
    auto two_digits = [](int value) { return value >= 0 && value <= 99; };
    if (size >= 26 && two_digits(local.tm_mday) && two_digits(local.tm_hour) &&
        two_digits(local.tm_min) && two_digits(local.tm_sec) && year >= 1000 && year <= 9999) {
        char *p = out;
        auto put_two = [&p](int value) {
            *p++ = static_cast<char>('0' + value / 10);
            *p++ = static_cast<char>('0' + value % 10);
        };
        std::memcpy(p, kDays + 3 * local.tm_wday, 3);
        p[3] = ' ';
        std::memcpy(p + 4, kMonths + 3 * local.tm_mon, 3);
        p[7] = ' ';
        p += 8;
        put_two(local.tm_mday);
        *p++ = ' ';
        put_two(local.tm_hour);
        *p++ = ':';
        put_two(local.tm_min);
        *p++ = ':';
        put_two(local.tm_sec);
        *p++ = ' ';
        put_two(year / 100);
        put_two(year % 100);
        *p++ = '\n';
        *p = 0;
        return true;
    }
    int n = snprintf(out, size, "%.3s %.3s %02d %02d:%02d:%02d %d\n", kDays + 3 * local.tm_wday,
                     kMonths + 3 * local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec, local.tm_year + 1900);
    return n > 0 && static_cast<size_t>(n) < size;
}

bool utf8_path(const KzWideChar *path, char (&name)[PATH_MAX]) {
    if (!path) {
        errno = EINVAL;
        return false;
    }
    constexpr uint32_t kRejectInvalid = 0x80;  // WC_ERR_INVALID_CHARS
    if (!wide_to_multibyte(codepage::kUtf8, kRejectInvalid, path, -1, name, sizeof name)) {
        errno = last_error() == kErrorInsufficientBuffer ? ENAMETOOLONG : EINVAL;
        return false;
    }
    return true;
}

// _wfopen: the UTF-16 path becomes the UTF-8 file name (a path that is not valid UTF-16 names no
// file: EINVAL), and the mode's Microsoft letters become their Linux equivalents: text and binary
// are the same, "N" (not inherited) is close-on-exec, commit and cache hints have no meaning here.
// Letters that would change what the file is (delete on close, temporary, encodings) are refused
// with EINVAL, as the run-time library refuses unknown letters.
namespace {

// Whether the rest of a mode, after "ccs=", names an encoding the run time knows, ignoring case.
bool known_encoding(const KzWideChar *m) {
    for (const char *name : {"UTF-8", "UTF-16LE", "UNICODE"}) {
        const KzWideChar *p = m;
        const char *n = name;
        while (*p && *n && (*p < 0x80 && std::toupper(static_cast<int>(*p)) == *n)) ++p, ++n;
        if (!*p && !*n) return true;
    }
    return false;
}

}  // namespace

// The mode as the Microsoft run-time library reads it: leading spaces skipped; r, w or a (either
// case) first; + anywhere makes the stream read-write; then, up to a comma, b and B binary, t
// text, N not inherited (close-on-exec here), D delete on close (here the name is removed at
// once and the data lives until the stream closes), and T (short-lived), c and n (commit), S and R
// (access hints), x and every other character accepted and without effect, as the run time
// ignores them; after a comma, spaces, then "ccs=" and UTF-8, UTF-16LE or UNICODE in any case
// (accepted; the bytes pass unchanged), anything else there EINVAL.
std::FILE *open_stream(const KzWideChar *path, const KzWideChar *mode) {
    char name[PATH_MAX];
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    if (!utf8_path(path, name)) return nullptr;
    const KzWideChar *m = mode;
    while (*m == ' ') ++m;
    char base = *m < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(*m))) : 0;
    if (base != 'r' && base != 'w' && base != 'a') {
        errno = EINVAL;
        return nullptr;
    }
    bool plus = false, close_on_exec = false, delete_on_close = false;
    for (const KzWideChar *f = m; *f; ++f) plus = plus || *f == '+';
    for (++m; *m && *m != ','; ++m) {
        if (*m == 'N') close_on_exec = true;
        if (*m == 'D') delete_on_close = true;
    }
    if (*m == ',') {
        for (++m; *m == ' '; ++m) {
        }
        static constexpr char kCcs[] = "ccs=";
        for (const char *c = kCcs; *c; ++c, ++m) {
            if (*m != static_cast<KzWideChar>(*c)) {
                errno = EINVAL;
                return nullptr;
            }
        }
        if (!known_encoding(m)) {
            errno = EINVAL;
            return nullptr;
        }
    }
    char linux_mode[8];
    size_t n = 0;
    linux_mode[n++] = base;
    if (plus) linux_mode[n++] = '+';
    if (close_on_exec) linux_mode[n++] = 'e';
    linux_mode[n] = 0;
    if (faults::take(faults::g_failing_opens)) {
        errno = EIO;
        return nullptr;
    }
    std::FILE *stream = std::fopen(name, linux_mode);
    // The Microsoft run-time library opens no directory as a stream; glibc opens one for reading,
    // and only the first read fails.
    struct stat info;
    if (stream && fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(stream);
        errno = EACCES;
        return nullptr;
    }
    if (stream && delete_on_close) unlink(name);
    return stream;
}

std::FILE *open_regular_stream(const KzWideChar *path, bool &not_regular) {
    not_regular = false;
    char name[PATH_MAX];
    if (!utf8_path(path, name)) return nullptr;
    if (faults::take(faults::g_failing_opens)) {
        errno = EIO;
        return nullptr;
    }
    // Non-blocking, so that a FIFO does not hold the open until a writer comes.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        not_regular = true;
        errno = EACCES;
        return nullptr;
    }
    std::FILE *stream = nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) stream = fdopen(fd, "rb");
    if (!stream) close(fd);
    return stream;
}

int32_t stream_tell(std::FILE *stream) {
    long position = std::ftell(stream);
    if (position > INT32_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    return static_cast<int32_t>(position);
}
namespace {

// One line of /proc/self/maps: "start-end perms offset dev inode path".
struct Mapping {
    KzAddress start, end;
    bool readable;
    unsigned long long inode;
    char dev[16];
    char path[256];
};

KzAddress parse_hex(const char *&p) {
    KzAddress v = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') v = v * 16 + KzAddress(c - '0');
        else if (c >= 'a' && c <= 'f') v = v * 16 + KzAddress(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = v * 16 + KzAddress(c - 'A' + 10);
        else return v;
    }
}

void copy_field(const char *&p, char *out, size_t capacity) {
    while (*p == ' ') ++p;
    size_t n = 0;
    while (*p && *p != ' ' && *p != '\n') {
        if (n + 1 < capacity) out[n++] = *p;
        ++p;
    }
    out[n] = 0;
}

bool parse_mapping(const char *line, Mapping &m) {
    const char *p = line;
    m.start = parse_hex(p);
    if (*p++ != '-') return false;
    m.end = parse_hex(p);
    if (*p++ != ' ') return false;
    m.readable = p[0] == 'r';
    char scratch[32];
    copy_field(p, scratch, sizeof scratch);  // permissions
    copy_field(p, scratch, sizeof scratch);  // offset
    copy_field(p, m.dev, sizeof m.dev);
    copy_field(p, scratch, sizeof scratch);
    m.inode = 0;
    for (const char *q = scratch; *q >= '0' && *q <= '9'; ++q) m.inode = m.inode * 10 + unsigned(*q - '0');
    while (*p == ' ') ++p;
    size_t n = 0;  // the path may hold blanks; it runs to the line end
    while (*p && *p != '\n') {
        if (n + 1 < sizeof m.path) m.path[n++] = *p;
        ++p;
    }
    m.path[n] = 0;
    return true;
}

bool same_object(const Mapping &previous, const Mapping &next) {
    if (__builtin_strcmp(previous.path, next.path) != 0) return false;
    if (next.inode != 0)  // a file's mappings: the same file, gaps allowed
        return previous.inode == next.inode && __builtin_strcmp(previous.dev, next.dev) == 0;
    // anonymous memory (a thread stack and its guard page): one object while contiguous
    return previous.inode == 0 && previous.end == next.start;
}

// The end of the address space a process can map: 47 bits on x86_64 (what lies above, the
// kernel's and the vsyscall page, is no memory of the process's to query).
constexpr KzAddress kUserSpaceEnd = sizeof(KzAddress) == 8 ? KzAddress{1} << 47 : 0xC0000000u;

// The load address of the loaded image (executable or shared object) one of whose segments holds
// the address, or 0. Its zero-filled data beyond the file's pages is an anonymous mapping of its
// own in /proc/self/maps, so only the loader's view ties it to the image.
KzAddress image_base_of(KzAddress address) {
    struct Search {
        KzAddress address, base;
    } search{address, 0};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *s = static_cast<Search *>(data);
            const KzAddress page = static_cast<KzAddress>(sysconf(_SC_PAGESIZE));
            KzAddress lowest = ~KzAddress{0};
            bool holds = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD) continue;
                KzAddress start = info->dlpi_addr + segment.p_vaddr;
                if ((start & ~(page - 1)) < lowest) lowest = start & ~(page - 1);
                holds = holds || (s->address >= start && s->address - start < segment.p_memsz);
            }
            if (!holds) return 0;
            s->base = lowest;
            return 1;
        },
        &search);
    return search.base;
}

}  // namespace

// /proc/self/maps is read with plain system calls into a stack buffer, so the query allocates
// nothing and works however short memory is.
bool query_region(KzAddress address, Region &out) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[4096];
    size_t filled = 0;
    bool found = false, have_previous = false, at_eof = false, zero_fill_candidate = false;
    Mapping previous{}, current{};
    KzAddress run_start = 0;
    while (!found) {
        char *newline = static_cast<char *>(__builtin_memchr(buffer, '\n', filled));
        if (!newline) {
            if (at_eof || filled == sizeof buffer) break;  // no more lines (or one too long)
            ssize_t n = read(fd, buffer + filled, sizeof buffer - filled);
            if (n <= 0) {  // a last line without its line end still counts
                at_eof = true;
                if (filled == 0) break;
                buffer[filled++] = '\n';
            } else {
                filled += size_t(n);
            }
            continue;
        }
        *newline = 0;
        if (parse_mapping(buffer, current)) {
            if (!have_previous || !same_object(previous, current)) run_start = current.start;
            if (address < current.start) {  // in the gap below this mapping: free memory
                if (address >= kUserSpaceEnd) break;
                out = Region{0, have_previous ? previous.end : 0,
                             current.start < kUserSpaceEnd ? current.start : kUserSpaceEnd, false,
                             false};
                found = true;
            } else if (address < current.end) {
                out = Region{run_start, current.start, current.end, true, current.readable};
                found = true;
                // Anonymous memory right after a file's pages may be an image's zero-filled data.
                zero_fill_candidate = current.inode == 0 && current.path[0] == 0 && have_previous &&
                                      previous.inode != 0 && previous.end == current.start;
            }
            previous = current;
            have_previous = true;
        }
        size_t used = size_t(newline - buffer) + 1;
        __builtin_memmove(buffer, buffer + used, filled - used);
        filled -= used;
    }
    close(fd);
    if (!found && !at_eof) return false;  // the maps could not be read to their end
    if (!found && address >= (have_previous ? previous.end : 0) && address < kUserSpaceEnd) {
        out = Region{0, have_previous ? previous.end : 0, kUserSpaceEnd, false, false};
        found = true;
    }
    // An image's zero-filled data belongs to the image's allocation, as its other pages do.
    if (zero_fill_candidate)
        if (KzAddress image = image_base_of(address)) out.allocation_base = image;
    return found;
}

bool stack_extent(KzAddress address, KzAddress &top, KzAddress &bottom) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *low = nullptr;
        size_t size = 0, guard = 0;
        bool ok = pthread_attr_getstack(&attr, &low, &size) == 0;
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
        KzAddress start = reinterpret_cast<KzAddress>(low);
        if (ok && address >= start && address - start < size) {
            top = start + size;
            // The guard pages below the usable stack belong to its reservation, as on Windows.
            bottom = start >= guard ? start - guard : 0;
            return true;
        }
    }
    Region region;
    if (!query_region(address, region) || !region.allocated) return false;
    top = region.end;
    bottom = region.allocation_base;
    return true;
}

// Neither Windows entry point exists here.
uint32_t thread_id_of(void *, void *, void *) { return 0; }
KzAddress thread_start_of(void *, void *) { return 0; }

}  // namespace kz::os

// SPDX-License-Identifier: Apache-2.0
// The names the heap tracker takes over from the C and C++ run time when it is preloaded: the
// allocator, C++ new and delete (so that the recorded stack starts at the program's own call),
// exec (to end the log first), and
// sigaction/signal (so that a signal that ends the program still leaves a complete log, while
// the program keeps seeing the dispositions it set).
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "tracker.h"

using heap_tracker::Kind;

#define FRAME __builtin_frame_address(0)
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

bool power_of_two(size_t x) { return x != 0 && (x & (x - 1)) == 0; }

size_t page_size() {
    static size_t size = 0;
    if (!size) size = size_t(sysconf(_SC_PAGESIZE));
    return size;
}

template <typename F>
F next_symbol(const char *name) {
    heap_tracker::ToolScope scope;  // dlsym may allocate
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// --- C -----------------------------------------------------------------------------------------

EXPORT void *malloc(size_t n) { return heap_tracker::allocate(n, 0, false, Kind::kMalloc, FRAME); }

EXPORT void free(void *p) { heap_tracker::release(p, "free", FRAME); }

EXPORT void *calloc(size_t count, size_t size) {
    size_t n;
    if (__builtin_mul_overflow(count, size, &n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return heap_tracker::allocate(n, 0, true, Kind::kMalloc, FRAME);
}

EXPORT void *realloc(void *p, size_t n) { return heap_tracker::reallocate(p, n, FRAME); }

EXPORT void *reallocarray(void *p, size_t count, size_t size) {
    size_t n;
    if (__builtin_mul_overflow(count, size, &n)) {
        errno = ENOMEM;
        return nullptr;
    }
    return heap_tracker::reallocate(p, n, FRAME);
}

EXPORT int posix_memalign(void **out, size_t alignment, size_t n) {
    if (!power_of_two(alignment) || alignment % sizeof(void *) != 0) return EINVAL;
    void *p = heap_tracker::allocate(n, alignment, false, Kind::kMalloc, FRAME);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

EXPORT void *aligned_alloc(size_t alignment, size_t n) {
    if (!power_of_two(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    return heap_tracker::allocate(n, alignment, false, Kind::kMalloc, FRAME);
}

EXPORT void *memalign(size_t alignment, size_t n) {
    // The C library rounds an alignment that is not a power of two up to the next one.
    size_t a = 1;
    while (a < alignment && a < (size_t(1) << 62)) a <<= 1;
    return heap_tracker::allocate(n, a, false, Kind::kMalloc, FRAME);
}

EXPORT void *valloc(size_t n) {
    return heap_tracker::allocate(n, page_size(), false, Kind::kMalloc, FRAME);
}

EXPORT void *pvalloc(size_t n) {
    size_t page = page_size();
    size_t rounded = (n + page - 1) & ~(page - 1);
    if (rounded < n) {
        errno = ENOMEM;
        return nullptr;
    }
    return heap_tracker::allocate(rounded ? rounded : page, page, false, Kind::kMalloc, FRAME);
}

EXPORT size_t malloc_usable_size(void *p) { return heap_tracker::usable_size(p); }

// --- C++ ---------------------------------------------------------------------------------------
// libstdc++'s operators call malloc from a frame without a frame pointer of its own, which would
// hide the program's calling function; these keep it. Out of memory, the C++ run time's own
// operator takes over (new handler, std::bad_alloc), so that the tool needs no C++ run time of
// its own and a C program loads none.

namespace {

const std::nothrow_t kNoThrow{};

// `cache` holds the C++ run time's own operator of that name, looked up on first need.
void *new_block(size_t n, size_t alignment, Kind kind, void *frame, const char *fallback,
                void **cache) {
    if (void *p = heap_tracker::allocate(n ? n : 1, alignment, false, kind, frame)) return p;
    if (!*cache) *cache = next_symbol<void *>(fallback);
    if (!*cache) return nullptr;
    // Every form takes its extra arguments after these; an operator ignores what it does not take.
    if (!alignment)
        return reinterpret_cast<void *(*)(size_t, const std::nothrow_t &)>(*cache)(n, kNoThrow);
    return reinterpret_cast<void *(*)(size_t, std::align_val_t, const std::nothrow_t &)>(*cache)(
        n, std::align_val_t(alignment), kNoThrow);
}

#define NEW_BLOCK(n, alignment, kind, name)                                  \
    do {                                                                      \
        static void *cache = nullptr;                                         \
        return new_block(n, alignment, kind, FRAME, name, &cache);            \
    } while (0)

}  // namespace

// Defined as C functions under their mangled names, the names the version script exports.
EXPORT void *_Znwm(size_t n) { NEW_BLOCK(n, 0, Kind::kNew, "_Znwm"); }
EXPORT void *_Znam(size_t n) { NEW_BLOCK(n, 0, Kind::kNewArray, "_Znam"); }
EXPORT void *_ZnwmRKSt9nothrow_t(size_t n, const std::nothrow_t &) noexcept {
    NEW_BLOCK(n, 0, Kind::kNew, "_ZnwmRKSt9nothrow_t");
}
EXPORT void *_ZnamRKSt9nothrow_t(size_t n, const std::nothrow_t &) noexcept {
    NEW_BLOCK(n, 0, Kind::kNewArray, "_ZnamRKSt9nothrow_t");
}
EXPORT void *_ZnwmSt11align_val_t(size_t n, std::align_val_t a) {
    NEW_BLOCK(n, size_t(a), Kind::kNew, "_ZnwmSt11align_val_t");
}
EXPORT void *_ZnamSt11align_val_t(size_t n, std::align_val_t a) {
    NEW_BLOCK(n, size_t(a), Kind::kNewArray, "_ZnamSt11align_val_t");
}
EXPORT void *_ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, std::align_val_t a,
                                                const std::nothrow_t &) noexcept {
    NEW_BLOCK(n, size_t(a), Kind::kNew, "_ZnwmSt11align_val_tRKSt9nothrow_t");
}
EXPORT void *_ZnamSt11align_val_tRKSt9nothrow_t(size_t n, std::align_val_t a,
                                                const std::nothrow_t &) noexcept {
    NEW_BLOCK(n, size_t(a), Kind::kNewArray, "_ZnamSt11align_val_t");
}

EXPORT void _ZdlPv(void *p) noexcept { heap_tracker::release(p, "operator delete", FRAME); }
EXPORT void _ZdaPv(void *p) noexcept { heap_tracker::release(p, "operator delete[]", FRAME); }
EXPORT void _ZdlPvm(void *p, size_t) noexcept { heap_tracker::release(p, "operator delete", FRAME); }
EXPORT void _ZdaPvm(void *p, size_t) noexcept {
    heap_tracker::release(p, "operator delete[]", FRAME);
}
EXPORT void _ZdlPvRKSt9nothrow_t(void *p, const std::nothrow_t &) noexcept {
    heap_tracker::release(p, "operator delete", FRAME);
}
EXPORT void _ZdaPvRKSt9nothrow_t(void *p, const std::nothrow_t &) noexcept {
    heap_tracker::release(p, "operator delete[]", FRAME);
}
EXPORT void _ZdlPvSt11align_val_t(void *p, std::align_val_t) noexcept {
    heap_tracker::release(p, "operator delete", FRAME);
}
EXPORT void _ZdaPvSt11align_val_t(void *p, std::align_val_t) noexcept {
    heap_tracker::release(p, "operator delete[]", FRAME);
}
EXPORT void _ZdlPvmSt11align_val_t(void *p, size_t, std::align_val_t) noexcept {
    heap_tracker::release(p, "operator delete", FRAME);
}
EXPORT void _ZdaPvmSt11align_val_t(void *p, size_t, std::align_val_t) noexcept {
    heap_tracker::release(p, "operator delete[]", FRAME);
}
EXPORT void _ZdlPvSt11align_val_tRKSt9nothrow_t(void *p, std::align_val_t,
                                                const std::nothrow_t &) noexcept {
    heap_tracker::release(p, "operator delete", FRAME);
}
EXPORT void _ZdaPvSt11align_val_tRKSt9nothrow_t(void *p, std::align_val_t,
                                                const std::nothrow_t &) noexcept {
    heap_tracker::release(p, "operator delete[]", FRAME);
}

// --- exec --------------------------------------------------------------------------------------

namespace {

// Whether exec of `path` can start a program: the log is ended only then, so that a shell that
// tries every directory of PATH in turn does not leave a log per attempt.
bool runnable(const char *path) {
    struct stat st;
    return path && access(path, X_OK) == 0 && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The same for a name that exec looks up in PATH, as execvp does.
bool runnable_in_path(const char *file) {
    if (!file || !*file) return false;
    if (strchr(file, '/')) return runnable(file);
    const char *path = getenv("PATH");
    if (!path) path = "/bin:/usr/bin";
    char candidate[4096];
    for (const char *p = path;; ++p) {
        const char *end = strchr(p, ':');
        size_t n = end ? size_t(end - p) : strlen(p);
        if (n + strlen(file) + 2 < sizeof candidate) {
            snprintf(candidate, sizeof candidate, "%.*s%s%s", int(n), n ? p : ".",
                     n ? "/" : "", file);
            if (runnable(candidate)) return true;
        }
        if (!end) return false;
        p = end;
    }
}

template <typename F, typename... Args>
int around_exec(bool runs, F real, Args... args) {
    if (runs) heap_tracker::before_exec();
    int result = real(args...);
    int saved = errno;
    if (runs) heap_tracker::after_failed_exec();
    errno = saved;
    return result;
}

using ExecEnvFn = int (*)(const char *, char *const *, char *const *);
using ExecFn = int (*)(const char *, char *const *);

}  // namespace

EXPORT int execve(const char *path, char *const argv[], char *const envp[]) {
    static auto real = next_symbol<ExecEnvFn>("execve");
    return around_exec(runnable(path), real, path, argv, envp);
}

EXPORT int execv(const char *path, char *const argv[]) {
    static auto real = next_symbol<ExecFn>("execv");
    return around_exec(runnable(path), real, path, argv);
}

EXPORT int execvp(const char *file, char *const argv[]) {
    static auto real = next_symbol<ExecFn>("execvp");
    return around_exec(runnable_in_path(file), real, file, argv);
}

EXPORT int execvpe(const char *file, char *const argv[], char *const envp[]) {
    static auto real = next_symbol<ExecEnvFn>("execvpe");
    return around_exec(runnable_in_path(file), real, file, argv, envp);
}

EXPORT int fexecve(int fd, char *const argv[], char *const envp[]) {
    using FexecFn = int (*)(int, char *const *, char *const *);
    static auto real = next_symbol<FexecFn>("fexecve");
    struct stat st;
    bool runs = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
    return around_exec(runs, real, fd, argv, envp);
}

// The C library's execl family calls its own execve, which the tracker does not see: these
// gather the arguments and go through the calls above.
#define GATHER_ARGUMENTS(first, args, extra)                               \
    va_list count_list;                                                    \
    va_start(count_list, first);                                           \
    size_t n = 1;                                                          \
    while (va_arg(count_list, char *)) ++n;                                \
    va_end(count_list);                                                    \
    char **args = static_cast<char **>(__builtin_alloca((n + 1) * sizeof(char *))); \
    va_list list;                                                          \
    va_start(list, first);                                                 \
    args[0] = const_cast<char *>(first);                                   \
    for (size_t i = 1; i <= n; ++i) args[i] = va_arg(list, char *);        \
    extra;                                                                 \
    va_end(list)

EXPORT int execl(const char *path, const char *arg, ...) {
    GATHER_ARGUMENTS(arg, args, (void)0);
    return execv(path, args);
}

EXPORT int execlp(const char *file, const char *arg, ...) {
    GATHER_ARGUMENTS(arg, args, (void)0);
    return execvp(file, args);
}

EXPORT int execle(const char *path, const char *arg, ...) {
    char *const *envp = nullptr;
    GATHER_ARGUMENTS(arg, args, envp = va_arg(list, char *const *));
    return execve(path, args, envp);
}

// --- descriptors -------------------------------------------------------------------------------
// The log's descriptor is out of the program's range; closing it, alone or in a range, leaves
// it open, as for a descriptor the program never had.

EXPORT int close(int fd) {
    if (heap_tracker::is_log_descriptor(fd)) {
        errno = EBADF;
        return -1;
    }
    return int(syscall(SYS_close, fd));
}

EXPORT int close_range(unsigned first, unsigned last, int flags) {
    int log = heap_tracker::log_descriptor();
    if (log < 0 || unsigned(log) < first || unsigned(log) > last || first > last)
        return int(syscall(SYS_close_range, first, last, flags));
    unsigned fd = unsigned(log);
    int before = fd > first ? int(syscall(SYS_close_range, first, fd - 1, flags)) : 0;
    int after = fd < last ? int(syscall(SYS_close_range, fd + 1, last, flags)) : 0;
    return before != 0 ? before : after;
}

EXPORT void closefrom(int lowest) {
    if (lowest < 0) lowest = 0;
    if (close_range(unsigned(lowest), ~0u, 0) == 0) return;
    // Without close_range (an older kernel): one by one up to the limit.
    long top = sysconf(_SC_OPEN_MAX);
    for (long fd = lowest; fd < top; ++fd) close(int(fd));
}

// --- process end -------------------------------------------------------------------------------
// _exit skips the destructors that end the log: the log is completed first. The process then
// ends the way _exit ends it (exit_group), without looking anything up.

EXPORT void _exit(int status) {
    heap_tracker::finish_at_exit();
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

EXPORT void _Exit(int status) {
    heap_tracker::finish_at_exit();
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

// --- signals -----------------------------------------------------------------------------------
// For each signal whose default action ends the process, the tool installs a handler that
// completes the log and then lets the default action happen. The program never sees it: asking
// for SIG_DFL keeps it in place, and every query answers SIG_DFL where it stands.

namespace {

using SigactionFn = int (*)(int, const struct sigaction *, struct sigaction *);

SigactionFn real_sigaction() {
    static SigactionFn real = next_symbol<SigactionFn>("sigaction");
    return real;
}

const int kReportedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGABRT, SIGBUS, SIGFPE,
                                SIGSEGV, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2};

std::atomic<bool> g_standing_in[NSIG];

bool reported(int signal) {
    for (int s : kReportedSignals)
        if (s == signal) return true;
    return false;
}

void on_signal(int signal) {
    int saved = errno;
    heap_tracker::report_signal(signal);
    errno = saved;
}

void install_ours(int signal) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_ONSTACK;
    if (real_sigaction()(signal, &sa, nullptr) == 0) g_standing_in[signal].store(true);
}

void show_default(struct sigaction *old) {
    memset(old, 0, sizeof *old);
    old->sa_handler = SIG_DFL;
    sigemptyset(&old->sa_mask);
}

}  // namespace

namespace heap_tracker {

void install_signal_reports() {
    for (int signal : kReportedSignals) {
        struct sigaction old;
        if (real_sigaction()(signal, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) install_ours(signal);
    }
}

// Completes the log, then ends the process the way the signal's default action would.
void report_signal(int signal) {
    finish("signal");
    struct sigaction sa;
    show_default(&sa);
    real_sigaction()(signal, &sa, nullptr);
    g_standing_in[signal].store(false);
    raise(signal);  // delivered when the handler returns, with the default action now in place
}

}  // namespace heap_tracker

EXPORT int sigaction(int signal, const struct sigaction *act, struct sigaction *old) {
    if (signal <= 0 || signal >= NSIG || !reported(signal)) return real_sigaction()(signal, act, old);
    bool ours = g_standing_in[signal].load();
    bool wants_default = act && !(act->sa_flags & SA_SIGINFO) && act->sa_handler == SIG_DFL;
    if (wants_default) {
        if (old) {
            if (ours) show_default(old);
            else if (real_sigaction()(signal, nullptr, old) != 0) return -1;
        }
        if (!ours) install_ours(signal);
        return 0;
    }
    int result = real_sigaction()(signal, act, old);
    if (result == 0 && old && ours) show_default(old);
    if (result == 0 && act) g_standing_in[signal].store(false);
    return result;
}

// signal() with the C library's BSD semantics, through the sigaction above.
EXPORT sighandler_t signal(int signal, sighandler_t handler) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, signal);
    sa.sa_flags = SA_RESTART;
    if (sigaction(signal, &sa, &old) != 0) return SIG_ERR;
    return old.sa_handler;
}

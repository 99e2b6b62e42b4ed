// The operating-system interface on Linux, giving callers what the Win32 calls give them.
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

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

}  // namespace kz::os

// SPDX-License-Identifier: Apache-2.0
// The controller's system calls on Linux: the mapping docs/command_channel.md describes.
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "peer.h"

namespace peer {
namespace {

void *fd_handle(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd) + 1); }
int handle_fd(void *handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1); }

bool lock_byte0(void *file, short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return fcntl(handle_fd(file), F_OFD_SETLK, &lock) == 0;
}

// Shared objects are named with a leading slash.
bool slash_name(const char *name, char (&out)[80]) {
    return std::snprintf(out, sizeof out, "/%s", name) < static_cast<int>(sizeof out);
}

}  // namespace

FileOpen open_file(const char *path, void **file, const char **error) {
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return errno == ENOENT ? FileOpen::kMissing : FileOpen::kError;
    }
    *file = fd_handle(fd);
    return FileOpen::kOk;
}

int read_file(void *file, char *buffer, int capacity) {
    ssize_t n = pread(handle_fd(file), buffer, static_cast<size_t>(capacity), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

bool try_lock(void *file) { return lock_byte0(file, F_WRLCK); }
void unlock(void *file) { lock_byte0(file, F_UNLCK); }
void close_file(void *file) { close(handle_fd(file)); }

uint8_t *open_region(const char *name, uint32_t size, void **region) {
    char full[80];
    if (!slash_name(name, full)) return nullptr;
    int fd = shm_open(full, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    *region = fd_handle(fd);
    return static_cast<uint8_t *>(view);
}

void close_region(void *region, uint8_t *view, uint32_t size) {
    munmap(view, size);
    close(handle_fd(region));
}

void *open_event(const char *name) {
    char full[80];
    if (!slash_name(name, full)) return nullptr;
    sem_t *event = sem_open(full, 0);
    return event == SEM_FAILED ? nullptr : event;
}

// The event is binary: post only when it is not already set.
bool set_event(void *event) {
    int value = 0;
    sem_t *sem = static_cast<sem_t *>(event);
    if (sem_getvalue(sem, &value) == 0 && value > 0) return true;
    return sem_post(sem) == 0;
}

void close_event(void *event) { sem_close(static_cast<sem_t *>(event)); }

bool process_gone(uint32_t pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

namespace {
// A process's start in seconds since the epoch, from its start in clock ticks after boot
// (/proc/PID/stat, field 22) and the boot time (/proc/stat, btime); 0 when unknown.
double process_start(uint32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    std::FILE *stat = std::fopen(path, "r");
    if (!stat) return 0;
    char line[1024];
    size_t n = std::fread(line, 1, sizeof line - 1, stat);
    std::fclose(stat);
    line[n] = 0;
    const char *after_name = std::strrchr(line, ')');  // the name may hold spaces and brackets
    unsigned long long ticks = 0;
    if (!after_name) return 0;
    const char *field = after_name + 2;  // field 3, the state
    for (int i = 3; i < 22 && field; ++i) {
        field = std::strchr(field, ' ');
        if (field) ++field;
    }
    if (!field || std::sscanf(field, "%llu", &ticks) != 1) return 0;
    std::FILE *all = std::fopen("/proc/stat", "r");
    if (!all) return 0;
    unsigned long long boot = 0;
    while (std::fgets(line, sizeof line, all))
        if (std::sscanf(line, "btime %llu", &boot) == 1) break;
    std::fclose(all);
    long hz = sysconf(_SC_CLK_TCK);
    return boot && hz > 0 ? double(boot) + double(ticks) / double(hz) : 0;
}
}  // namespace

bool started_after(uint32_t pid, void *file) {
    struct stat info;
    double start = process_start(pid);
    if (start == 0 || fstat(handle_fd(file), &info) != 0) return false;
    double written = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
    return start > written + 1.0;  // the boot time is known to the second only
}

bool remove_objects(const char *region_name, const char *event_name) {
    char region[80], event[80];
    bool removed = false;
    if (slash_name(region_name, region) && shm_unlink(region) == 0) {
        std::printf("removed region /dev/shm%s\n", region);
        removed = true;
    }
    if (slash_name(event_name, event) && sem_unlink(event) == 0) {
        std::printf("removed event /dev/shm/sem.%s\n", event + 1);
        removed = true;
    }
    return removed;
}

bool remove_file(const char *path) { return unlink(path) == 0; }

void sleep_ms(uint32_t ms) {
    timespec delay{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

uint64_t now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace peer

// SPDX-License-Identifier: Apache-2.0
// The command channel's objects and the host's threads on Linux: the file is a plain file locked
// with an open-file-description lock on byte 0, the region is POSIX shared memory and the event a
// named POSIX semaphore used as a binary, auto-reset event. Everything is created with mode 0600.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "os/os.h"

namespace kz::os {
namespace {

// Files travel as fd + 1, so that descriptor 0 is not mistaken for "no file".
void *fd_handle(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd) + 1); }
int handle_fd(void *handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1); }

// A UTF-16 path as the UTF-8 bytes the file system takes; false when it does not convert. The
// library normalises paths to backslashes; here they stand for the system's separator.
bool narrow_path(const KzWideChar *path, char *out, int capacity) {
    if (wide_to_multibyte(codepage::kUtf8, 0, path, -1, out, capacity) <= 0) return false;
    for (char *c = out; *c; ++c)
        if (*c == '\\') *c = '/';
    return true;
}
constexpr int kNarrowPathBytes = 1024;

// Names of shared objects live in one flat namespace that starts with a slash.
constexpr size_t kObjectNameBytes = 64;
bool object_name(const char *name, char (&out)[kObjectNameBytes]) {
    size_t length = std::strlen(name);
    if (length + 2 > kObjectNameBytes) return false;
    out[0] = '/';
    std::memcpy(out + 1, name, length + 1);
    return true;
}

// The real-time clock, as the timed semaphore wait and the timed join take their deadlines.
timespec deadline_after(uint32_t ms) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

int lock_byte0(int fd, short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 1 : 0;
}

void *file_create(const KzWideChar *path) {
    char narrow[kNarrowPathBytes];
    if (!narrow_path(path, narrow, kNarrowPathBytes)) return nullptr;
    // No truncation at open: only a regular file of ours with no other name is emptied, so that
    // a link planted in a shared directory cannot make us destroy someone else's file.
    int fd = open(narrow, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        set_last_error(errno == ELOOP ? kErrorStoppedOnLink : kErrorAccessDenied);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        info.st_nlink != 1) {
        close(fd);
        set_last_error(kErrorStoppedOnLink);
        return nullptr;
    }
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        set_last_error(kErrorAccessDenied);
        return nullptr;
    }
    return fd_handle(fd);
}

int file_try_lock(void *file) { return file ? lock_byte0(handle_fd(file), F_WRLCK) : 0; }
int file_unlock(void *file) { return file ? lock_byte0(handle_fd(file), F_UNLCK) : 0; }

int file_write(void *file, const void *data, uint32_t size) {
    if (!file) return 0;
    const char *bytes = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t written = write(handle_fd(file), bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return 0;
        bytes += written;
        size -= static_cast<uint32_t>(written);
    }
    return 1;
}

int file_close(void *file) { return file && close(handle_fd(file)) == 0 ? 1 : 0; }

int file_delete(const KzWideChar *path) {
    char narrow[kNarrowPathBytes];
    return narrow_path(path, narrow, kNarrowPathBytes) && unlink(narrow) == 0 ? 1 : 0;
}

// A name left behind by an earlier process with the same number is removed first, and the new
// object is created exclusively: an object another user planted under the name is never used.
void *event_create(const char *name) {
    char full[kObjectNameBytes];
    if (!object_name(name, full)) return nullptr;
    sem_unlink(full);
    sem_t *event = sem_open(full, O_CREAT | O_EXCL, 0600, 0);
    if (event != SEM_FAILED) return event;
    // Still there after the removal: another user's object, which this one may not remove.
    if (errno == EEXIST) set_last_error(kErrorAlreadyExists);
    return nullptr;
}

int event_set(void *event) {
    if (!event) return 0;
    sem_t *sem = static_cast<sem_t *>(event);
    // A set event stays set once: post only from 0. Two setters racing may post twice; the
    // waiter drains the extra count, so at most one more wake-up follows.
    int value = 0;
    if (sem_getvalue(sem, &value) == 0 && value > 0) return 1;
    return sem_post(sem) == 0 ? 1 : 0;
}

int32_t event_wait(void *event, uint32_t timeout_ms) {
    if (!event) return kWaitFailed;
    sem_t *sem = static_cast<sem_t *>(event);
    int result;
    if (timeout_ms == kWaitForever) {
        while ((result = sem_wait(sem)) != 0 && errno == EINTR) {
        }
    } else {
        timespec deadline = deadline_after(timeout_ms);
        while ((result = sem_timedwait(sem, &deadline)) != 0 && errno == EINTR) {
        }
        if (result != 0 && errno == ETIMEDOUT) return kWaitTimedOut;
    }
    if (result != 0) return kWaitFailed;
    // Auto-reset: a wake-up consumes the whole signal, however many posts made it.
    while (sem_trywait(sem) == 0) {
    }
    return kWaitSignalled;
}

void event_close(void *event, const char *name) {
    if (!event) return;
    sem_close(static_cast<sem_t *>(event));
    char full[kObjectNameBytes];
    if (name && object_name(name, full)) sem_unlink(full);
}

void *region_create(const char *name, uint32_t size) {
    char full[kObjectNameBytes];
    if (!object_name(name, full)) return nullptr;
    shm_unlink(full);
    int fd = shm_open(full, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) set_last_error(kErrorAlreadyExists);
        return nullptr;
    }
    if (ftruncate(fd, size) != 0) {
        close(fd);
        shm_unlink(full);
        return nullptr;
    }
    return fd_handle(fd);
}

void *region_map(void *region, uint32_t size) {
    if (!region) return nullptr;
    void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, handle_fd(region), 0);
    return view == MAP_FAILED ? nullptr : view;
}

void region_unmap(void *view, uint32_t size) {
    if (view) munmap(view, size);
}

// Named objects outlive their last handle here, unlike on Windows: the creator removes the name
// when it closes.
void region_close(void *region, const char *name) {
    if (!region) return;
    close(handle_fd(region));
    char full[kObjectNameBytes];
    if (name && object_name(name, full)) shm_unlink(full);
}

void *thread_entry(void *start) {
    auto *s = static_cast<ThreadStart *>(start);
    s->entry(s->context);
    return nullptr;
}

}  // namespace

const ChannelCalls kChannelCalls = {
    file_create, file_try_lock, file_unlock, file_write, file_close, file_delete,
    event_create, event_set, event_wait, event_close,
    region_create, region_map, region_unmap, region_close,
};

void *thread_start(ThreadStart *start) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, thread_entry, start) != 0) return nullptr;
    static_assert(sizeof(pthread_t) <= sizeof(void *));
    return reinterpret_cast<void *>(thread);
}

void thread_exit(int32_t code) {
    pthread_exit(reinterpret_cast<void *>(static_cast<intptr_t>(code)));
}

int thread_join(void *thread, uint32_t timeout_ms, int32_t *code) {
    pthread_t id = reinterpret_cast<pthread_t>(thread);
    void *result = nullptr;
    int error;
    if (timeout_ms == kWaitForever) {
        error = pthread_join(id, &result);
    } else {
        timespec deadline = deadline_after(timeout_ms);
        error = pthread_timedjoin_np(id, &result, &deadline);
    }
    if (error != 0) return 0;
    if (code) *code = static_cast<int32_t>(reinterpret_cast<intptr_t>(result));
    return 1;
}

void sleep_ms(uint32_t ms) {
    timespec delay{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

}  // namespace kz::os

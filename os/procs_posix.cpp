// SPDX-License-Identifier: Apache-2.0
// Lock files, child processes, libraries and the environment on Linux, behaving as their Win32
// counterparts do.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "os/os_posix_internal.h"

extern char **environ;

namespace kz::os {

namespace {

// Win32's code for what an errno says; `missing` is the code for ENOENT, which means a missing
// directory when a file is created and a missing program when one is started.
uint32_t win32_error(int error_number, uint32_t missing) {
    switch (error_number) {
        case ENOENT: return missing;
        case ENOTDIR: return kErrorPathNotFound;
        case EACCES: case EPERM: case EROFS: case EISDIR: case ETXTBSY: return kErrorAccessDenied;
        case ENAMETOOLONG: return kErrorFilenameTooLong;
        case ENOEXEC: return kErrorBadExeFormat;
        case EMFILE: case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
        case ENOSPC: return 112;             // ERROR_DISK_FULL
        case ENOMEM: return 8;               // ERROR_NOT_ENOUGH_MEMORY
        case EINVAL: return 123;             // ERROR_INVALID_NAME: the path names no file
        default: return 31;                  // ERROR_GEN_FAILURE
    }
}

// Open-file-description locks belong to the open file, as Win32 locks belong to the handle, so
// two handles exclude each other even in one process. What they do not give is Win32's refusal
// of a second lock through the same handle (an open file description may lock again what it
// holds, and unlock what it never locked): `held` keeps that, so that threads sharing one handle
// still take turns and an unlock answers as on Windows. All locks start at offset 0, so a handle
// holds at most one.
struct LockRecord {
    int fd;
    std::atomic<int64_t> held;  // the length it holds, or one of:
};
constexpr int64_t kNotHeld = -1;
constexpr int64_t kReleasing = -2;

LockRecord *record_of(LockFileHandle file) { return static_cast<LockRecord *>(file); }

bool set_lock(int fd, short type, uint32_t n) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = static_cast<off_t>(n);
    return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

}  // namespace

LockFileHandle open_lock_file(const KzWideChar *path, bool truncate, uint32_t &error) {
    char name[PATH_MAX];
    if (!utf8_path(path, name)) {
        error = win32_error(errno, kErrorPathNotFound);
        return nullptr;
    }
    // 0600: like a file created with Win32's default security, it is the owner's alone.
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd < 0) {
        error = win32_error(errno, kErrorPathNotFound);
        return nullptr;
    }
    void *memory = __KzMalloc(KZ_MEMORY_CATEGORY_MISC, sizeof(LockRecord), 0);
    return new (memory) LockRecord{fd, kNotHeld};
}

bool try_lock_file(LockFileHandle file, uint32_t n) {
    LockRecord *record = record_of(file);
    int64_t expected = kNotHeld;
    if (!record->held.compare_exchange_strong(expected, n)) return false;
    // A length of 0 means "to the end of the file and beyond" to fcntl; Win32's empty lock
    // covers no byte, so it takes none here.
    if (n == 0 || set_lock(record->fd, F_WRLCK, n)) return true;
    record->held.store(kNotHeld);
    return false;
}

bool unlock_file(LockFileHandle file, uint32_t n) {
    LockRecord *record = record_of(file);
    int64_t expected = n;
    if (!record->held.compare_exchange_strong(expected, kReleasing)) return false;
    bool released = n == 0 || set_lock(record->fd, F_UNLCK, n);
    record->held.store(released ? kNotHeld : int64_t(n));
    return released;
}

// At offset 0 without the handle's shared position, so that threads sharing the handle never
// move each other's transfers.
int32_t read_lock_file(LockFileHandle file, void *buffer, uint32_t n) {
    int fd = record_of(file)->fd;
    uint32_t done = 0;
    while (done < n) {
        ssize_t got = pread(fd, static_cast<char *>(buffer) + done, n - done, done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(done);
}

int32_t write_lock_file(LockFileHandle file, const void *buffer, uint32_t n) {
    int fd = record_of(file)->fd;
    uint32_t done = 0;
    while (done < n) {
        ssize_t put = pwrite(fd, static_cast<const char *>(buffer) + done, n - done, done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return -1;
        done += static_cast<uint32_t>(put);
    }
    return static_cast<int32_t>(done);
}

bool close_lock_file(LockFileHandle file) {
    LockRecord *record = record_of(file);
    int result = close(record->fd);
    record->~LockRecord();
    __KzFree(record);
    return result == 0;
}

// The child gets argv itself, so no shell and no quoting stands between the caller and the
// program. Like a Win32 child, it is never waited for: a short-lived middle process starts it and
// exits, so the child belongs to init and leaves no zombie behind here. The start's result comes
// back through a close-on-exec pipe, not as the middle process's exit status, so that a caller
// that ignores SIGCHLD, sets SA_NOCLDWAIT or reaps children on another thread still learns it;
// the caller's own children and signal handlers are left alone. The child starts with no signal
// blocked and every signal at its default action, as a Win32 child starts with nothing of its
// parent's, and descriptors other than the standard three are closed in it.
bool start_process(KzWideChar *, const char *const *argv, uint32_t &error) {
    if (!argv || !argv[0] || !argv[0][0]) {
        error = kErrorFileNotFound;  // no program to find
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        error = 8;
        return false;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        error = 8;
        return false;
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    int result_pipe[2];
    int start_error = 0;
    if (pipe2(result_pipe, O_CLOEXEC) != 0) {
        start_error = errno;
    } else {
        pid_t middle = fork();
        if (middle == 0) {
            close(result_pipe[0]);
            pid_t child;
            int result = posix_spawnp(&child, argv[0], &actions, &attributes,
                                      const_cast<char *const *>(argv), environ);
            ssize_t ignored = write(result_pipe[1], &result, sizeof result);
            (void)ignored;
            _exit(0);
        }
        start_error = middle < 0 ? errno : 0;
        close(result_pipe[1]);
        if (middle > 0) {
            int result = 0;
            ssize_t got;
            do {
                got = read(result_pipe[0], &result, sizeof result);
            } while (got < 0 && errno == EINTR);
            // No answer at all: the middle process died before it could give one.
            start_error = got == static_cast<ssize_t>(sizeof result) ? result : ECHILD;
            // Reaped here unless the system or another thread of the caller already did.
            while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        close(result_pipe[0]);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (start_error == 0) return true;
    error = win32_error(start_error, kErrorFileNotFound);
    return false;
}

void *load_library(const char *name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void *load_library(const KzWideChar *path) {
    char name[PATH_MAX];
    return utf8_path(path, name) ? load_library(name) : nullptr;
}

void *library_symbol(void *library, const char *name) { return dlsym(library, name); }

void free_library(void *library) { dlclose(library); }

bool set_environment(const char *name, const char *value) { return setenv(name, value, 1) == 0; }

}  // namespace kz::os

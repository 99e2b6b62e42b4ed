// SPDX-License-Identifier: Apache-2.0
// Lock files, child processes, libraries and the environment on Windows: the Win32 calls
// themselves.
#include <windows.h>

#include <cstdlib>

#include "os/os.h"

namespace kz::os {

namespace {
// Uses the Win32 file handle itself as the lock-file handle, since the system keeps track of the
// ranges each handle has locked. Locks and transfers all start at offset 0, and the handle lasts
// until close_lock_file. Opening a lock file or starting a process hands back GetLastError's code
// through `error`, which stays untouched on success.
HANDLE handle_of(LockFileHandle file) { return static_cast<HANDLE>(file); }
void rewind(LockFileHandle file) { SetFilePointer(handle_of(file), 0, nullptr, FILE_BEGIN); }
}  // namespace

LockFileHandle open_lock_file(const KzWideChar *path, bool truncate, uint32_t &error) {
    // Sharing read and write lets a second opener get its own handle and compete for the lock,
    // instead of failing here with a sharing violation.
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, truncate ? CREATE_ALWAYS : OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return nullptr;
    }
    return file;
}

bool try_lock_file(LockFileHandle file, uint32_t n) {
    rewind(file);
    // Does not wait: an overlapping lock, even one held through this same handle, makes it fail at
    // once.
    return LockFile(handle_of(file), 0, 0, n, 0) != 0;
}

bool unlock_file(LockFileHandle file, uint32_t n) {
    rewind(file);
    // The range must match the locked one exactly: after locking 10 bytes, unlocking 4 fails.
    return UnlockFile(handle_of(file), 0, 0, n, 0) != 0;
}

// At offset 0 given with the transfer itself (not a seek before it), so that threads sharing the
// handle never move each other's transfers.
int32_t read_lock_file(LockFileHandle file, void *buffer, uint32_t n) {
    OVERLAPPED at{};
    DWORD done = 0;
    if (!ReadFile(handle_of(file), buffer, n, &done, &at)) {
        // A read at end of file with an OVERLAPPED fails with this code, so an empty file gives 0,
        // not -1.
        if (GetLastError() == ERROR_HANDLE_EOF) return 0;
        return -1;
    }
    return static_cast<int32_t>(done);
}

int32_t write_lock_file(LockFileHandle file, const void *buffer, uint32_t n) {
    OVERLAPPED at{};
    DWORD done = 0;
    if (!WriteFile(handle_of(file), buffer, n, &done, &at)) return -1;
    return static_cast<int32_t>(done);
}

bool close_lock_file(LockFileHandle file) { return CloseHandle(handle_of(file)) != 0; }

bool start_process(KzWideChar *command_line, const char *const *, uint32_t &error) {
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    static_assert(sizeof(void *) != 4 || sizeof(STARTUPINFOW) == 68);
    PROCESS_INFORMATION process;
    // With no application name, the program is the first token of command_line, which must be
    // writable because CreateProcessW may modify it.
    if (!CreateProcessW(nullptr, command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        error = GetLastError();
        return false;
    }
    // Closing both handles leaves the child running; keeping them would leak two per start.
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return true;
}

void *load_library(const char *name) { return LoadLibraryA(name); }

void *load_library(const KzWideChar *path) { return LoadLibraryW(path); }

void *library_symbol(void *library, const char *name) { return module_symbol(library, name); }

void free_library(void *library) { FreeLibrary(static_cast<HMODULE>(library)); }

// An empty value removes the variable.
bool set_environment(const char *name, const char *value) { return _putenv_s(name, value) == 0; }

}  // namespace kz::os

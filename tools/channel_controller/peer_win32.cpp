// SPDX-License-Identifier: Apache-2.0
// The controller's system calls on Windows: the Win32 calls the tool's side uses, from the other
// end.
#include <windows.h>

#include <cstdio>

#include "peer.h"

namespace peer {

FileOpen open_file(const char *path, void **file, const char **error) {
    wchar_t wide[1024];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 1024) == 0) {
        *error = "the path does not convert to UTF-16";
        return FileOpen::kError;
    }
    // Sharing delete too, so that the tool can remove the file while we hold it.
    HANDLE handle = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        static char reason[64];
        std::snprintf(reason, sizeof reason, "system error %lu", code);
        *error = reason;
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? FileOpen::kMissing
                                                                            : FileOpen::kError;
    }
    *file = handle;
    return FileOpen::kOk;
}

int read_file(void *file, char *buffer, int capacity) {
    OVERLAPPED at{};  // offset 0
    DWORD read = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(capacity), &read, &at) &&
        GetLastError() != ERROR_HANDLE_EOF)
        return -1;
    return static_cast<int>(read);
}

bool try_lock(void *file) {
    OVERLAPPED at{};
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}
void unlock(void *file) { UnlockFile(file, 0, 0, 1, 0); }
void close_file(void *file) { CloseHandle(file); }

uint8_t *open_region(const char *name, uint32_t size, void **region) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (!mapping) return nullptr;
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!view) {
        CloseHandle(mapping);
        return nullptr;
    }
    *region = mapping;
    return static_cast<uint8_t *>(view);
}

void close_region(void *region, uint8_t *view, uint32_t) {
    UnmapViewOfFile(view);
    CloseHandle(region);
}

void *open_event(const char *name) { return OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name); }
bool set_event(void *event) { return SetEvent(event); }
void close_event(void *event) { CloseHandle(event); }

bool process_gone(uint32_t pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
    bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

bool started_after(uint32_t pid, void *file) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    FILETIME created, exited, kernel, user, written;
    bool known = GetProcessTimes(process, &created, &exited, &kernel, &user) &&
                 GetFileTime(static_cast<HANDLE>(file), nullptr, nullptr, &written);
    CloseHandle(process);
    if (!known) return false;
    auto ticks = [](const FILETIME &t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    constexpr uint64_t kSecond = 10000000;  // FILETIME counts 100 ns
    return ticks(created) > ticks(written) + kSecond;
}

// Named objects end with their last handle: a process that has ended leaves none behind.
bool remove_objects(const char *, const char *) { return false; }

bool remove_file(const char *path) {
    wchar_t wide[1024];
    return MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 1024) != 0 && DeleteFileW(wide);
}

void sleep_ms(uint32_t ms) { Sleep(ms); }
uint64_t now_ms() { return GetTickCount64(); }

}  // namespace peer

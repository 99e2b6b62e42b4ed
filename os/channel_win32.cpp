// SPDX-License-Identifier: Apache-2.0
// The command channel's objects and the host's threads on Windows: the Win32 calls themselves.
#include <windows.h>

#include "os/os.h"

namespace kz::os {
namespace {

void *file_create(const KzWideChar *path) {
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

int file_try_lock(void *file) {
    if (!file) return 0;
    OVERLAPPED at{};  // offset 0
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) ? 1
                                                                                                : 0;
}

int file_unlock(void *file) { return file && UnlockFile(file, 0, 0, 1, 0) ? 1 : 0; }

int file_write(void *file, const void *data, uint32_t size) {
    if (!file) return 0;
    DWORD written = 0;
    return WriteFile(file, data, size, &written, nullptr) && written == size ? 1 : 0;
}

int file_close(void *file) { return file && CloseHandle(file) ? 1 : 0; }

int file_delete(const KzWideChar *path) { return DeleteFileW(path) ? 1 : 0; }

void *event_create(const char *name) { return CreateEventA(nullptr, FALSE, FALSE, name); }

int event_set(void *event) { return event && SetEvent(event) ? 1 : 0; }

int32_t event_wait(void *event, uint32_t timeout_ms) {
    if (!event) return kWaitFailed;
    switch (WaitForSingleObject(event, timeout_ms)) {
    case WAIT_OBJECT_0: return kWaitSignalled;
    case WAIT_TIMEOUT: return kWaitTimedOut;
    default: return kWaitFailed;
    }
}

// Named objects vanish with their last handle; the name needs no removal.
void event_close(void *event, const char *) {
    if (event) CloseHandle(event);
}

void *region_create(const char *name, uint32_t size) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                              0, size, name);
}

void *region_map(void *region, uint32_t size) {
    return region ? MapViewOfFile(region, FILE_MAP_ALL_ACCESS, 0, 0, size) : nullptr;
}

void region_unmap(void *view, uint32_t) {
    if (view) UnmapViewOfFile(view);
}

void region_close(void *region, const char *) {
    if (region) CloseHandle(region);
}

DWORD WINAPI thread_entry(void *start) {
    auto *s = static_cast<ThreadStart *>(start);
    s->entry(s->context);
    return 0;
}

}  // namespace

const ChannelCalls kChannelCalls = {
    file_create, file_try_lock, file_unlock, file_write, file_close, file_delete,
    event_create, event_set, event_wait, event_close,
    region_create, region_map, region_unmap, region_close,
};

void *thread_start(ThreadStart *start) {
    return CreateThread(nullptr, 0, thread_entry, start, 0, nullptr);
}

void thread_exit(int32_t code) { ExitThread(static_cast<DWORD>(code)); }

int thread_join(void *thread, uint32_t timeout_ms, int32_t *code) {
    if (WaitForSingleObject(thread, timeout_ms) != WAIT_OBJECT_0) return 0;
    DWORD exit_code = 0;
    GetExitCodeThread(thread, &exit_code);
    CloseHandle(thread);
    if (code) *code = static_cast<int32_t>(exit_code);
    return 1;
}

void sleep_ms(uint32_t ms) { Sleep(ms); }

}  // namespace kz::os

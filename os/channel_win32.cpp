// SPDX-License-Identifier: Apache-2.0
// The command channel's objects and the host's threads on Windows: the Win32 calls themselves.
#include <windows.h>

#include <cwchar>

#include "os/os.h"

namespace kz::os {
namespace {

// Objects that only the tool's own user (and the system) may open: a planting process of another
// user cannot reach them. The descriptor holds a DACL with exactly those two entries.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        bool have_user = GetTokenInformation(token, TokenUser, user_, sizeof user_, &size);
        CloseHandle(token);
        DWORD system_size = sizeof system_;
        if (!have_user || !CreateWellKnownSid(WinLocalSystemSid, nullptr, system_, &system_size))
            return;
        PSID user = reinterpret_cast<TOKEN_USER *>(user_)->User.Sid;
        auto *acl = reinterpret_cast<ACL *>(acl_);
        ok_ = InitializeAcl(acl, sizeof acl_, ACL_REVISION) &&
              AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) &&
              AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system_) &&
              InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
        attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    }
    // Null when the descriptor could not be built: the object is then not made at all.
    SECURITY_ATTRIBUTES *get() { return ok_ ? &attributes_ : nullptr; }

private:
    alignas(8) BYTE user_[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    alignas(8) BYTE system_[SECURITY_MAX_SID_SIZE];
    alignas(8) BYTE acl_[512];
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
    bool ok_ = false;
};

// A named object is the tool's only when this call made it: an object that already exists was
// made by someone else first and is closed again, never used.
HANDLE made_here(HANDLE object) {
    if (object && GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(object);
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    return object;
}

// The final path of an open file or directory, without the \\?\ prefix; false when unknown.
bool final_path(HANDLE handle, wchar_t (&out)[MAX_PATH * 2]) {
    DWORD n = GetFinalPathNameByHandleW(handle, out, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= MAX_PATH * 2) return false;
    if (wcsncmp(out, L"\\\\?\\", 4) == 0) memmove(out, out + 4, (n - 4 + 1) * sizeof(wchar_t));
    return true;
}

// True when the open file is a plain file with one name, reached at `path` without a link: no
// reparse point, one link, and its final path the final path of the directory it was opened in
// followed by its own name (a link in the directories above is the user's layout and allowed).
// Wine shows a Unix symbolic link as a plain file with one link; only the final path tells.
bool plain_file_at(HANDLE file, const wchar_t *path) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks != 1)
        return false;
    wchar_t full[MAX_PATH * 2];
    wchar_t *leaf = nullptr;
    DWORD n = GetFullPathNameW(path, MAX_PATH * 2, full, &leaf);
    if (n == 0 || n >= MAX_PATH * 2 || !leaf || leaf == full) return false;
    wchar_t name[MAX_PATH * 2];
    wcscpy(name, leaf);
    *leaf = 0;  // full is now the directory, with its trailing separator
    HANDLE directory = CreateFileW(full, FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return false;
    wchar_t expected[MAX_PATH * 2], actual[MAX_PATH * 2];
    bool known = final_path(directory, expected) && final_path(file, actual);
    CloseHandle(directory);
    if (!known) return false;
    size_t length = wcslen(expected);
    if (length == 0 || expected[length - 1] != L'\\') {
        if (length + 1 >= MAX_PATH * 2) return false;
        expected[length++] = L'\\';
        expected[length] = 0;
    }
    if (length + wcslen(name) >= MAX_PATH * 2) return false;
    wcscpy(expected + length, name);
    return CompareStringOrdinal(expected, -1, actual, -1, TRUE) == CSTR_EQUAL;
}

// Opens the file without following a reparse point and without emptying it, checks that it is
// a plain file of its own, and only then empties it: a link planted where the file goes never
// gets its target truncated or written.
void *file_create(const KzWideChar *path) {
    const wchar_t *name = reinterpret_cast<const wchar_t *>(path);
    HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    if (!plain_file_at(file, name)) {
        CloseHandle(file);
        SetLastError(kErrorStoppedOnLink);
        return nullptr;
    }
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = FILE_ATTRIBUTE_TEMPORARY;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !SetEndOfFile(file)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return nullptr;
    }
    SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
    return file;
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

// Deletes what the path names only when it is still a plain file of its own, through the handle
// that was checked, so that a link put in its place is not followed to its target.
int file_delete(const KzWideChar *path) {
    const wchar_t *name = reinterpret_cast<const wchar_t *>(path);
    HANDLE file = CreateFileW(name, DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    FILE_DISPOSITION_INFO dispose{TRUE};
    bool deleted = plain_file_at(file, name) &&
                   SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
    CloseHandle(file);
    return deleted ? 1 : 0;
}

void *event_create(const char *name) {
    OwnerOnly security;
    return security.get() ? made_here(CreateEventA(security.get(), FALSE, FALSE, name)) : nullptr;
}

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
    OwnerOnly security;
    if (!security.get()) return nullptr;
    return made_here(CreateFileMappingA(INVALID_HANDLE_VALUE, security.get(),
                                        PAGE_READWRITE | SEC_COMMIT, 0, size, name));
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

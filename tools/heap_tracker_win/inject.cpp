// SPDX-License-Identifier: Apache-2.0
// Injection into a process started suspended: the library and the tool DLL are loaded by full
// path through remote LoadLibraryW calls (kernel32 lies at the same address in every process of
// a session), then the tool's start-up runs in a remote thread of its own, so that it installs
// its hooks and opens its log outside the loader lock. Used by the launcher and by the tool's
// CreateProcess hooks alike.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "tracker_win.h"

namespace heap_tracker_win {

namespace {

constexpr DWORD kStepTimeoutMs = 60000;  // one remote step; Wine's first start can be slow

// Runs `routine(argument)` in the process and answers its exit code, or false.
bool run_remote(HANDLE process, const void *routine, void *argument, DWORD *code) {
    HANDLE thread = CreateRemoteThread(process, nullptr, 0,
                                       reinterpret_cast<LPTHREAD_START_ROUTINE>(
                                           const_cast<void *>(routine)),
                                       argument, 0, nullptr);
    if (!thread) return false;
    bool ended = WaitForSingleObject(thread, kStepTimeoutMs) == WAIT_OBJECT_0;
    bool ok = ended && GetExitCodeThread(thread, code);
    CloseHandle(thread);
    return ok;
}

}  // namespace

bool inject(HANDLE process, const wchar_t *library_dll, const wchar_t *tool_dll,
            uint32_t tool_start_rva, char *why, size_t why_size) {
    size_t library_bytes = (wcslen(library_dll) + 1) * sizeof(wchar_t);
    size_t tool_bytes = (wcslen(tool_dll) + 1) * sizeof(wchar_t);
    auto *remote = static_cast<unsigned char *>(VirtualAllocEx(
        process, nullptr, library_bytes + tool_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!remote) {
        snprintf(why, why_size, "no memory in the process (error %lu)", GetLastError());
        return false;
    }
    bool ok = WriteProcessMemory(process, remote, library_dll, library_bytes, nullptr) &&
              WriteProcessMemory(process, remote + library_bytes, tool_dll, tool_bytes, nullptr);
    const void *load = reinterpret_cast<const void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW"));
    DWORD library_base = 0, tool_base = 0, started = 0;
    if (!ok) {
        snprintf(why, why_size, "cannot write the paths (error %lu)", GetLastError());
    } else if (!run_remote(process, load, remote, &library_base) || library_base == 0) {
        snprintf(why, why_size, "cannot load the library into the process");
        ok = false;
    } else if (!run_remote(process, load, remote + library_bytes, &tool_base) || tool_base == 0) {
        snprintf(why, why_size, "cannot load the tool into the process");
        ok = false;
    } else if (!run_remote(process, reinterpret_cast<const void *>(tool_base + tool_start_rva),
                           nullptr, &started) ||
               started != 0) {
        snprintf(why, why_size, "the tool did not start in the process");
        ok = false;
    }
    VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    return ok;
}

bool is_x86_program(const wchar_t *path, uint16_t *machine) {
    *machine = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    IMAGE_DOS_HEADER dos{};
    IMAGE_FILE_HEADER header{};
    DWORD signature = 0, got = 0;
    bool read = ReadFile(file, &dos, sizeof dos, &got, nullptr) && got == sizeof dos &&
                dos.e_magic == IMAGE_DOS_SIGNATURE &&
                SetFilePointer(file, dos.e_lfanew, nullptr, FILE_BEGIN) !=
                    INVALID_SET_FILE_POINTER &&
                ReadFile(file, &signature, sizeof signature, &got, nullptr) &&
                got == sizeof signature && signature == IMAGE_NT_SIGNATURE &&
                ReadFile(file, &header, sizeof header, &got, nullptr) && got == sizeof header;
    CloseHandle(file);
    if (!read) return false;
    *machine = header.Machine;
    return header.Machine == IMAGE_FILE_MACHINE_I386;
}

}  // namespace heap_tracker_win

// SPDX-License-Identifier: Apache-2.0
// kz_heap_track.exe [tool options] -- program args...: runs a 32-bit Windows program under the
// heap tracker. The options are checked first (-help lists them; a wrong one ends here with
// status 2), then the program is started suspended, the library and the tool DLL (both beside
// this launcher) are injected, and the program resumes. The launcher waits and ends with the
// program's exit code. A 64-bit program is refused (status 2); a program that cannot be started
// gives status 127, as a shell does.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "tracker_win.h"

namespace {

constexpr int kUsage = 2;
constexpr int kCannotStart = 127;

std::wstring directory_of_this_program() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n < MAX_PATH ? n : 0);
    size_t slash = dir.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"." : dir.substr(0, slash);
}

std::string utf8(const std::wstring &wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(strlen(out.c_str()));
    return out;
}

// One argument quoted for the run time's command-line splitter.
std::wstring quoted(const std::wstring &arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
        else out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

void print_file(const wchar_t *path) {
    FILE *f = _wfopen(path, L"rb");
    if (!f) return;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) fwrite(buffer, 1, n, stderr);
    fclose(f);
    fflush(stderr);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
    int first = 1;
    std::string text;
    for (; first < argc && wcscmp(argv[first], L"--") != 0; ++first) {
        std::string o = utf8(argv[first]);
        if (o.find_first_of(" \t\n") != std::string::npos) o = "'" + o + "'";
        text += (text.empty() ? "" : " ") + o;
    }
    bool have_program = first + 1 < argc;

    std::wstring dir = directory_of_this_program();
    std::wstring library = dir + L"\\vevo_core_std_crt.dll";
    std::wstring tool = dir + L"\\kz_heap_tracker.dll";
    HMODULE tool_module = LoadLibraryW(tool.c_str());
    if (!tool_module) {
        fprintf(stderr, "kz_heap_track: cannot load %s (error %lu)\n", utf8(tool).c_str(),
                GetLastError());
        return kUsage;
    }
    auto check = reinterpret_cast<int (*)(const char *, const wchar_t *)>(
        reinterpret_cast<void *>(GetProcAddress(tool_module, "heap_tracker_check")));
    auto start = reinterpret_cast<uintptr_t>(GetProcAddress(tool_module, "heap_tracker_start"));
    if (!check || !start) {
        fprintf(stderr, "kz_heap_track: %s is not the heap tracker\n", utf8(tool).c_str());
        return kUsage;
    }
    wchar_t temp_dir[MAX_PATH], errors[MAX_PATH];
    GetTempPathW(MAX_PATH, temp_dir);
    GetTempFileNameW(temp_dir, L"kzh", 0, errors);
    int checked = check(text.c_str(), errors);
    if (checked == 2) print_file(errors);
    DeleteFileW(errors);
    if (checked == 1) return 0;
    if (checked != 0) return kUsage;
    if (!have_program) {
        fprintf(stderr, "usage: kz_heap_track [tool options] -- program args... "
                        "(-help: the options)\n");
        return kUsage;
    }

    // The program as CreateProcess will find it, to refuse what cannot be tracked.
    wchar_t found[MAX_PATH];
    const wchar_t *program = argv[first + 1];
    DWORD n = SearchPathW(nullptr, program, L".exe", MAX_PATH, found, nullptr);
    uint16_t machine = 0;
    if (n > 0 && n < MAX_PATH && !heap_tracker_win::is_x86_program(found, &machine) &&
        machine != 0) {
        fprintf(stderr, "kz_heap_track: %s is not a 32-bit x86 program (machine %04X); only "
                        "32-bit programs can be tracked\n",
                utf8(found).c_str(), machine);
        return kUsage;
    }

    std::wstring command;
    for (int i = first + 1; i < argc; ++i)
        command += (command.empty() ? L"" : L" ") + quoted(argv[i]);
    SetEnvironmentVariableA("HEAP_TRACKER_OPTIONS", text.c_str());
    SetConsoleCtrlHandler(nullptr, TRUE);  // Ctrl-C is the program's to handle
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info)) {
        fprintf(stderr, "kz_heap_track: cannot start %s (error %lu)\n", utf8(program).c_str(),
                GetLastError());
        return kCannotStart;
    }
    char why[256];
    uint32_t rva = uint32_t(start - reinterpret_cast<uintptr_t>(tool_module));
    if (!heap_tracker_win::inject(info.hProcess, library.c_str(), tool.c_str(), rva, why,
                                  sizeof why)) {
        fprintf(stderr, "kz_heap_track: cannot track %s: %s\n", utf8(program).c_str(), why);
        TerminateProcess(info.hProcess, kUsage);
        return kUsage;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return int(code);
}

// SPDX-License-Identifier: Apache-2.0
// A DLL that leaves a file behind when its detach code runs at the end of the process: the
// fatal exit test loads it to see whether ending the process ran any module's detach code.
#include <windows.h>

namespace {
char g_marker[MAX_PATH];
}

extern "C" __declspec(dllexport) void kz_detach_probe_arm(const char *marker) {
    lstrcpynA(g_marker, marker, MAX_PATH);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH && g_marker[0]) {
        HANDLE file = CreateFileA(g_marker, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
    return TRUE;
}

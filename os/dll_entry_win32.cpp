// SPDX-License-Identifier: Apache-2.0
// Library load: turn off thread attach and detach notifications, nothing else.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
    return TRUE;
}

// SPDX-License-Identifier: Apache-2.0
// A DLL that the fixture loads after start-up and unloads again; its block stays allocated.
#include <stdlib.h>

__declspec(dllexport) void *plugin_leak(void) {
    return malloc(77);  // site:plugin
}

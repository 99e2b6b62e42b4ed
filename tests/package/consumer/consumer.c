// SPDX-License-Identifier: Apache-2.0
/* Starts the installed library the way a tool does and writes one message to its log. */
#include <stdio.h>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

int main(void) {
    if (KzNativeHostStartLibrary() != KZ_VERSION_WORD) return 1;
    if (!__KzCreateLogger("consumer", "consumer.log", 0)) return 2;
    if (!__KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_INTERNAL, 0, "installed package works")) return 3;
    __KzCloseLogger();
    printf("consumer: version word 0x%08X\n", (unsigned)KZ_VERSION_WORD);
    return 0;
}

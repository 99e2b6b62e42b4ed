/* SPDX-License-Identifier: Apache-2.0 */
/* A tool written in C: the public headers compile as C11 and the library starts from it. */
#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

int main(void) {
    KzSpinLock lock;
    KzNativeHostInstall();
    if (__VeVoStartup(0) != KZ_VERSION_WORD) return 1;
    __KzInitializeSpinLock(&lock);
    __KzAcquireSpinLock(&lock);
    if (!__KzIsSpinLockAcquiredByCallingThread(&lock)) return 2;
    __KzReleaseSpinLock(&lock);
    return __KzIsSpinLockInAcquiredState(&lock) ? 3 : 0;
}

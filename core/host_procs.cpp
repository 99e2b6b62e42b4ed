// SPDX-License-Identifier: Apache-2.0
// The table of host procedures and their forwarders.
#include "core/core_internal.h"
#include "os/os.h"

namespace kz::core {

KzHostProcs g_host{};

uint32_t fallback_thread_id() { return kz::os::current_thread_id(); }

}  // namespace kz::core

using kz::core::g_host;

extern "C" {

KZ_EXPORT void KZ_CALL __KzSetJigClientLockProc(KzAddress first, KzAddress second) {
    g_host.clientLockFirst = first;
    g_host.clientLockSecond = second;
}

KZ_EXPORT void KZ_CALL __KzSetGetCurrentThreadIdProc(KzGetThreadIdProc proc) {
    g_host.getCurrentThreadId = proc;
}
KZ_EXPORT void KZ_CALL __KzSetGetNativeThreadIdProc(KzGetThreadIdProc proc) {
    g_host.getNativeThreadId = proc;
}
KZ_EXPORT void KZ_CALL __KzSetGetNativeParentThreadIdProc(KzGetThreadIdProc proc) {
    g_host.getNativeParentThreadId = proc;
}
KZ_EXPORT void KZ_CALL __KzSetTlsAllocProc(KzTlsAllocProc proc) { g_host.tlsAlloc = proc; }
KZ_EXPORT void KZ_CALL __KzSetTlsFreeProc(KzTlsFreeProc proc) { g_host.tlsFree = proc; }
KZ_EXPORT void KZ_CALL __KzSetTlsGetValueProc(KzTlsGetValueProc proc) { g_host.tlsGetValue = proc; }
KZ_EXPORT void KZ_CALL __KzSetTlsSetValueProc(KzTlsSetValueProc proc) { g_host.tlsSetValue = proc; }

KZ_EXPORT uint32_t KZ_CALL __KzGetCurrentThreadId(void) {
    return g_host.getCurrentThreadId ? g_host.getCurrentThreadId() : 0;
}
KZ_EXPORT uint32_t KZ_CALL __KzGetNativeThreadId(void) {
    return g_host.getNativeThreadId ? g_host.getNativeThreadId() : 0;
}
KZ_EXPORT uint32_t KZ_CALL __KzGetNativeParentThreadId(void) {
    return g_host.getNativeParentThreadId ? g_host.getNativeParentThreadId() : 0;
}
KZ_EXPORT uint32_t KZ_CALL __KzTlsAlloc(void) {
    return g_host.tlsAlloc ? g_host.tlsAlloc() : 0xFFFFFFFFu;
}
KZ_EXPORT int32_t KZ_CALL __KzTlsFree(uint32_t slot) {
    return g_host.tlsFree ? g_host.tlsFree(slot) : 0;
}
KZ_EXPORT KzAddress KZ_CALL __KzTlsGetValue(uint32_t slot) {
    return g_host.tlsGetValue ? g_host.tlsGetValue(slot) : 0;
}
KZ_EXPORT int32_t KZ_CALL __KzTlsSetValue(uint32_t slot, KzAddress value) {
    return g_host.tlsSetValue ? g_host.tlsSetValue(slot, value) : 0;
}

}  // extern "C"

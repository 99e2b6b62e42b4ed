/*
 * vevo_native_host: the framework's host procedures, backed by the operating system.
 *
 * For code that runs the library outside the instrumentation framework: unit tests of a tool,
 * examples, benchmarks. One call installs every procedure the library takes through a setter;
 * the memory procedures are handed to __KzInitializeSubAllocator by the caller. Not part of the
 * library's export table: link the static library vevo_native_host.
 */
#ifndef VEVO_NATIVE_HOST_H
#define VEVO_NATIVE_HOST_H

#include "vevo_core_std_crt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Native id of the calling thread (the system's): nonzero, distinct for every live thread. */
uint32_t KZ_CALL KzNativeHostNativeThreadId(void);
/* The host's own thread numbering: 1 for the first thread that asks, 2 for the next, ... */
uint32_t KZ_CALL KzNativeHostCurrentThreadId(void);
/* Native id of the thread that created the caller, where the host knows it (threads it started
   itself); 0 otherwise. */
uint32_t KZ_CALL KzNativeHostParentThreadId(void);

/* Thread-local slots: KZ_NATIVE_HOST_TLS_SLOTS per process, each a pointer-sized value per
   thread, 0 until set; a slot allocated again after a free reads 0 on every thread, as on
   Windows. Alloc returns 0xFFFFFFFF when all are taken. */
#define KZ_NATIVE_HOST_TLS_SLOTS 128u
uint32_t KZ_CALL KzNativeHostTlsAlloc(void);
int32_t KZ_CALL KzNativeHostTlsFree(uint32_t slot);
KzAddress KZ_CALL KzNativeHostTlsGetValue(uint32_t slot);
int32_t KZ_CALL KzNativeHostTlsSetValue(uint32_t slot, KzAddress value);

/* Memory for the sub-allocator: the system allocator. */
void *KZ_CALL KzNativeHostAllocate(uint32_t size);
void KZ_CALL KzNativeHostRelease(void *memory);

/* The process number: the system's process id. */
int KZ_CALL KzNativeHostGetPid(void);

/* Installs the thread-identity and TLS procedures. Idempotent. Inline, so that the host library
   itself never calls into the library and works with any way of linking it. */
static inline void KzNativeHostInstall(void) {
    __KzSetGetNativeThreadIdProc(KzNativeHostNativeThreadId);
    __KzSetGetCurrentThreadIdProc(KzNativeHostCurrentThreadId);
    __KzSetGetNativeParentThreadIdProc(KzNativeHostParentThreadId);
    __KzSetTlsAllocProc(KzNativeHostTlsAlloc);
    __KzSetTlsFreeProc(KzNativeHostTlsFree);
    __KzSetTlsGetValueProc(KzNativeHostTlsGetValue);
    __KzSetTlsSetValueProc(KzNativeHostTlsSetValue);
}

#ifdef __cplusplus
}
#endif

#endif /* VEVO_NATIVE_HOST_H */

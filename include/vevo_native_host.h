/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_native_host: the framework's host procedures, backed by the operating system.
 *
 * For code that runs the library outside the instrumentation framework: unit tests of a tool,
 * examples, benchmarks. One call installs every procedure the library takes through a setter
 * (KzNativeHostInstall); another also starts the library over the host's memory procedures
 * (KzNativeHostStartLibrary). Not part of the library's export table: link the static library
 * vevo_native_host (it needs no C++ run time, so a C tool links it with its C compiler).
 *
 * Threads: every procedure may be called from any thread at once; the thread and end-of-run
 * tables take the host's own short lock, the TLS slots change with atomic operations, and
 * KzNativeHostInstall (or KzNativeHostStartLibrary) is called once, before other threads use the
 * library.
 *
 * Logs: nothing; the host never calls into the library, it only answers it.
 *
 * Fatal: nothing. Failures are results: a full table, an unknown uid or slot, a null procedure.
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

/* The command channel's thread procedures, on system threads. Spawn starts proc(argument)
   (the stack size is the system's default whatever is asked), fills *uid with a nonzero 64-bit
   identifier and returns 1, or returns 0 when no thread could be started or
   KZ_NATIVE_HOST_THREADS started threads have not yet been waited for. Exit ends the calling
   thread (one the host started) with the code. Wait returns 1 with the exit code stored through
   exitCode (when not null) once the thread has ended, which forgets the uid; 0 when the time-out
   (0xFFFFFFFF: none) passed first or the uid is unknown. AddEndOfRun keeps up to
   KZ_NATIVE_HOST_END_OF_RUN procedures and calls each once with its value when the process exits
   normally (last added first); 0 when the list is full or proc is null, else 1. */
#define KZ_NATIVE_HOST_THREADS 64u
#define KZ_NATIVE_HOST_END_OF_RUN 32u
int32_t KZ_CALL KzNativeHostSpawnThread(KzThreadProc proc, KzAddress argument,
                                        uint32_t stackSize, uint64_t *uid);
void KZ_CALL KzNativeHostExitThread(int32_t exitCode);
int32_t KZ_CALL KzNativeHostWaitForThread(uint64_t *uid, uint32_t timeoutMs, int32_t *exitCode);
int32_t KZ_CALL KzNativeHostAddEndOfRunProc(KzThreadProc proc, KzAddress value);

/* Installs the thread-identity, TLS, thread and process-number procedures. Idempotent. Inline,
   so that the host library itself never calls into the library and works with any way of
   linking it. */
static inline void KzNativeHostInstall(void) {
    __KzSetGetNativeThreadIdProc(KzNativeHostNativeThreadId);
    __KzSetGetCurrentThreadIdProc(KzNativeHostCurrentThreadId);
    __KzSetGetNativeParentThreadIdProc(KzNativeHostParentThreadId);
    __KzSetTlsAllocProc(KzNativeHostTlsAlloc);
    __KzSetTlsFreeProc(KzNativeHostTlsFree);
    __KzSetTlsGetValueProc(KzNativeHostTlsGetValue);
    __KzSetTlsSetValueProc(KzNativeHostTlsSetValue);
    __KzSetThreadProcs(KzNativeHostSpawnThread, KzNativeHostExitThread, KzNativeHostWaitForThread,
                       KzNativeHostAddEndOfRunProc);
    __KzSetGetPidProc(KzNativeHostGetPid);
}

/* Starts the library the way a tool does first, with this host standing in for the framework:
   installs the procedures (KzNativeHostInstall), runs __VeVoStartup(NULL) and initialises the
   sub-allocator over KzNativeHostAllocate and KzNativeHostRelease. Returns __VeVoStartup's
   result, the library's version word (KZ_VERSION_WORD). Idempotent: a later call installs the
   same procedures again and changes nothing else (start-up and the sub-allocator run once per
   process). Inline, like KzNativeHostInstall. */
static inline uint32_t KzNativeHostStartLibrary(void) {
    uint32_t version;
    KzNativeHostInstall();
    version = __VeVoStartup(0);
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);
    return version;
}

#ifdef __cplusplus
}
#endif

#endif /* VEVO_NATIVE_HOST_H */

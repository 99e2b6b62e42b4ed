/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/startup.h: Start-up, process facts, atomics, host procedures, string and bit
 * helpers, CPU queries.
 *
 * Threads and start-up: everything here may be called from any thread. Start-up runs once
 * (every caller waits for it to complete); the atomics, string and bit helpers, CPU queries and
 * the host-procedure setters and forwarders work before it. Nothing here allocates or takes a
 * lock of the library's. The setters store plain values: install the procedures once, before
 * __VeVoStartup and before other threads use the library.
 *
 * Logs: nothing; nothing here writes to the log.
 *
 * Fatal: nothing ends the process. The caller's undefined cases (a null target of the atomics,
 * a buffer shorter than the n given, x = 0 for the bit functions) are not checked.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_STARTUP_H
#define VEVO_CORE_STD_CRT_STARTUP_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Start-up and process facts
 * ------------------------------------------------------------------------------------------- */

/* One-time start-up; `module` is this library's module handle or null. Safe from any thread, any
   number of times; every caller returns after start-up has completed. Returns KZ_VERSION_WORD. */
KZ_API uint32_t KZ_CALL __VeVoStartup(void *module);
/* Does nothing; kept for symmetry with __VeVoStartup. */
KZ_API void KZ_CALL __VeVoShutdown(void);
/* The system's processor count, asked anew on every call. */
KZ_API uint32_t KZ_CALL __KzGetNProcs(void);
/* Returns the native page size, asked once and cached. */
KZ_API uint32_t KZ_CALL __KzGetNativePageSize(void);
/* Gives up the rest of the time slice; nonzero when another thread ran. */
KZ_API int32_t KZ_CALL __KzYield(void);
/* A delay of n x 5,000,000 yields (32-bit wrapping product); no clock is read. */
KZ_API void KZ_CALL __KzSleep(int32_t n);

/* ---------------------------------------------------------------------------------------------
 * Atomics: one locked instruction each, full barrier. Each returns the value before the
 * operation, except Increment and Decrement, which return the new value.
 * ------------------------------------------------------------------------------------------- */

/* Stores `exchange` into *target when *target equals `comparand`; returns the value *target held
   before, so the exchange happened when the result equals `comparand`. Usable before start-up. */
KZ_API int32_t KZ_CALL __KzInterlockedCompareExchange(volatile int32_t *target, int32_t exchange,
                                                      int32_t comparand);
/* The same on a 64-bit word (8-byte aligned; one locked instruction on the 32-bit target too):
   stores exchange into *target when it equals comparand, and returns the value before. */
KZ_API int64_t KZ_CALL __KzInterlockedCompareExchange64(volatile int64_t *target, int64_t exchange,
                                                        int64_t comparand);
/* Adds 1 to / subtracts 1 from *target (wrapping) and returns the new value. */
KZ_API int32_t KZ_CALL __KzInterlockedIncrement(volatile int32_t *target);
KZ_API int32_t KZ_CALL __KzInterlockedDecrement(volatile int32_t *target);
/* Adds `addend` to *target (wrapping) and returns the value before the addition. */
KZ_API int32_t KZ_CALL __KzInterlockedExchangeAdd(volatile int32_t *target, int32_t addend);

/* ---------------------------------------------------------------------------------------------
 * Host procedures. The tool installs them on behalf of the framework; each setter stores its
 * argument (null uninstalls) and each forwarder calls the installed procedure or returns its
 * default: 0, or 0xFFFFFFFF for __KzTlsAlloc.
 * ------------------------------------------------------------------------------------------- */

typedef uint32_t(KZ_CALL *KzGetThreadIdProc)(void);
typedef uint32_t(KZ_CALL *KzTlsAllocProc)(void);
typedef int32_t(KZ_CALL *KzTlsFreeProc)(uint32_t slot);
typedef KzAddress(KZ_CALL *KzTlsGetValueProc)(uint32_t slot);
typedef int32_t(KZ_CALL *KzTlsSetValueProc)(uint32_t slot, KzAddress value);

/* The table of installed procedures, in the order the library keeps them. */
typedef struct KzHostProcs {
    KzAddress clientLockFirst;
    KzAddress clientLockSecond;
    KzGetThreadIdProc getCurrentThreadId;
    KzGetThreadIdProc getNativeThreadId;
    KzGetThreadIdProc getNativeParentThreadId;
    KzTlsAllocProc tlsAlloc;
    KzTlsFreeProc tlsFree;
    KzTlsGetValueProc tlsGetValue;
    KzTlsSetValueProc tlsSetValue;
} KzHostProcs;

/* The framework's client-lock hook: two values, first and second, that the library keeps and
   never calls. */
KZ_API void KZ_CALL __KzSetJigClientLockProc(KzAddress first, KzAddress second);
/* Each setter installs proc for its procedure (null uninstalls). */
KZ_API void KZ_CALL __KzSetGetCurrentThreadIdProc(KzGetThreadIdProc proc);
KZ_API void KZ_CALL __KzSetGetNativeThreadIdProc(KzGetThreadIdProc proc);
KZ_API void KZ_CALL __KzSetGetNativeParentThreadIdProc(KzGetThreadIdProc proc);
KZ_API void KZ_CALL __KzSetTlsAllocProc(KzTlsAllocProc proc);
KZ_API void KZ_CALL __KzSetTlsFreeProc(KzTlsFreeProc proc);
KZ_API void KZ_CALL __KzSetTlsGetValueProc(KzTlsGetValueProc proc);
KZ_API void KZ_CALL __KzSetTlsSetValueProc(KzTlsSetValueProc proc);

/* The framework's identifier of the calling thread (not the system's). */
KZ_API uint32_t KZ_CALL __KzGetCurrentThreadId(void);
/* The system's identifier of the calling thread. Every lock asks it. Without an installed
   procedure the library falls back to the system's own thread identifier, so that two threads
   can never both take one lock; the forwarder itself still returns 0 then. */
KZ_API uint32_t KZ_CALL __KzGetNativeThreadId(void);
KZ_API uint32_t KZ_CALL __KzGetNativeParentThreadId(void);
/* The TLS forwarders pass slot (and value) to the installed procedure and return its result:
   a new slot or 0xFFFFFFFF; nonzero for done; the slot's value for the calling thread. */
KZ_API uint32_t KZ_CALL __KzTlsAlloc(void);
KZ_API int32_t KZ_CALL __KzTlsFree(uint32_t slot);
KZ_API KzAddress KZ_CALL __KzTlsGetValue(uint32_t slot);
KZ_API int32_t KZ_CALL __KzTlsSetValue(uint32_t slot, KzAddress value);

/* ---------------------------------------------------------------------------------------------
 * Strings and bits. Copies: strncpy rule, then the last of the n characters is 0 (n > 0).
 * Prints: the result is the length of the whole output even when cut; a result >= n means the
 * buffer holds the first n - 1 characters and a terminator. -1 on a formatting error. A null
 * buffer is allowed with n = 0 (measure only). Formats follow the Microsoft run-time library
 * (msvcrt) on both targets, byte for byte: %p is upper-case hex, zero-padded to the pointer's
 * width; in a 16-bit format %s takes a 16-bit string and %S an 8-bit one; exponents have three
 * digits; infinities and NaNs print as 1.#INF, 1.#QNAN, 1.#IND; no limit on width or precision.
 * %ld and %Id/%zu take the target's long and size_t (64 bits on Linux): for the same text on both
 * targets pass explicitly sized values (%d with int32_t, %lld or %I64d with int64_t). On Linux %n
 * is refused (-1).
 * ------------------------------------------------------------------------------------------- */

/* Copies at most n characters of src into dest (padding with zeros, as strncpy does), then sets
   dest[n - 1] to 0, so dest always ends terminated when n > 0. Returns dest. Needs no start-up. */
KZ_API char *KZ_CALL __KzStrncpy(char *dest, const char *src, size_t n);
/* The same for 16-bit strings: src into dest, n counting 16-bit units; returns dest. */
KZ_API KzWideChar *KZ_CALL __KzStrSCncpy(KzWideChar *dest, const KzWideChar *src, size_t n);
/* Formats into buffer (capacity n bytes): the length of the whole formatted text, the buffer
   holding its first n - 1 bytes and a terminator; -1 on a formatting error. Allocates nothing
   and takes no lock. */
KZ_API int KZ_CALL __KzSnprintf(char *buffer, size_t n, const char *format, ...);
/* __KzSnprintf with the values in args, a va_list (left for the caller to va_end). */
KZ_API int KZ_CALL __KzVsnprintf(char *buffer, size_t n, const char *format, va_list args);
/* __KzSnprintf for 16-bit strings: n, the result and %s count 16-bit units / strings. */
KZ_API int KZ_CALL __KzSCnprintf(KzWideChar *buffer, size_t n, const KzWideChar *format, ...);
/* Bit number (0..31) of the highest / lowest set bit; x must not be 0. */
KZ_API uint32_t KZ_CALL __KzGetMostSignificantOneIndexLong(uint32_t x);
KZ_API uint32_t KZ_CALL __KzGetLeastSignificantOneIndex(uint32_t x);

/* ---------------------------------------------------------------------------------------------
 * CPU queries
 * ------------------------------------------------------------------------------------------- */

/* CPUID with leaf in EAX and subLeaf in ECX; words[0..3] receive EAX, EBX, ECX, EDX. */
KZ_API void KZ_CALL __KzCpuidEx(uint32_t leaf, uint32_t subLeaf, uint32_t words[4]);
/* Returns the bytes an XSAVE of every supported state component can need; at least 512;
   cached. */
KZ_API uint32_t KZ_CALL __KzGetXsaveAreaMaxSize(void);

#endif /* VEVO_CORE_STD_CRT_STARTUP_H */

/*
 * vevo_core_std_crt: run-time support for jigtools.
 *
 * The one header a tool includes. Every exported function of the library is declared here, with
 * the records and constants it takes. Plain C at the boundary; nothing here needs C++.
 *
 * Start-up order: install the host procedures (at least __KzSetGetNativeThreadIdProc), call
 * __VeVoStartup, then __KzInitializeSubAllocator, then everything else.
 */
#ifndef VEVO_CORE_STD_CRT_H
#define VEVO_CORE_STD_CRT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The boundary: exported C names, one calling convention for every exported function and for
   every procedure the tool hands in (__cdecl on 32-bit Windows). */
#if defined(_WIN32)
#  define KZ_CALL __cdecl
#  if defined(VEVO_CORE_STD_CRT_BUILD)
#    define KZ_EXPORT __declspec(dllexport)
#  else
#    define KZ_EXPORT __declspec(dllimport)
#  endif
typedef wchar_t KzWideChar;
#else
#  define KZ_CALL
#  define KZ_EXPORT __attribute__((visibility("default")))
#  ifdef __cplusplus
typedef char16_t KzWideChar;
#  else
typedef uint_least16_t KzWideChar;
#  endif
#endif

#ifdef __cplusplus
#  define KZ_API extern "C" KZ_EXPORT
#else
#  define KZ_API extern KZ_EXPORT
#endif

/* The shared-exclusive lock is 8-byte aligned so that the 64-bit exchange over its first two
   words never straddles a cache line. */
#if defined(_MSC_VER)
#  define KZ_ALIGN8 __declspec(align(8))
#else
#  define KZ_ALIGN8 __attribute__((aligned(8)))
#endif

/* Pointer-sized values: 32 bits on the Windows target, 64 on Linux x86_64. */
typedef uintptr_t KzAddress;

/* The version word __VeVoStartup returns: major 13, minor 7. */
#define KZ_VERSION_WORD 0x0D070000u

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
/* The native page size, asked once and cached. */
KZ_API uint32_t KZ_CALL __KzGetNativePageSize(void);
/* Gives up the rest of the time slice; nonzero when another thread ran. */
KZ_API int32_t KZ_CALL __KzYield(void);
/* A delay of n x 5,000,000 yields (32-bit wrapping product); no clock is read. */
KZ_API void KZ_CALL __KzSleep(int32_t n);

/* ---------------------------------------------------------------------------------------------
 * Atomics: one locked instruction each, full barrier. Each returns the value before the
 * operation, except Increment and Decrement, which return the new value.
 * ------------------------------------------------------------------------------------------- */

KZ_API int32_t KZ_CALL __KzInterlockedCompareExchange(volatile int32_t *target, int32_t exchange,
                                                      int32_t comparand);
KZ_API int64_t KZ_CALL __KzInterlockedCompareExchange64(volatile int64_t *target, int64_t exchange,
                                                        int64_t comparand);
KZ_API int32_t KZ_CALL __KzInterlockedIncrement(volatile int32_t *target);
KZ_API int32_t KZ_CALL __KzInterlockedDecrement(volatile int32_t *target);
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

/* The framework's client-lock hook: two values the library keeps and never calls. */
KZ_API void KZ_CALL __KzSetJigClientLockProc(KzAddress first, KzAddress second);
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
KZ_API uint32_t KZ_CALL __KzTlsAlloc(void);
KZ_API int32_t KZ_CALL __KzTlsFree(uint32_t slot);
KZ_API KzAddress KZ_CALL __KzTlsGetValue(uint32_t slot);
KZ_API int32_t KZ_CALL __KzTlsSetValue(uint32_t slot, KzAddress value);

/* ---------------------------------------------------------------------------------------------
 * Locks. Caller-owned records, no system objects, recursive for the exclusive holder; waiters
 * re-check and yield. Identity is the native thread identifier (or the caller's, in the Tid
 * variants). Results: 1 acquired / yes, 0 not.
 * ------------------------------------------------------------------------------------------- */

typedef struct KzSpinLock {
    volatile uint32_t owner;          /* native id of the holder; 0 when free */
    volatile uint32_t lockWord;       /* 0 free, 1 held */
    volatile uint32_t recursionCount; /* acquisitions not yet released */
    uint32_t spinCount;               /* busy observations before a yield; 0 acts as 1 */
} KzSpinLock;

typedef struct KZ_ALIGN8 KzSharedExclusiveLock {
    volatile uint32_t state;          /* 0 free, 1 shared, 2 exclusive */
    volatile uint32_t readerCount;    /* shared holders and those on their way */
    volatile uint32_t exclusiveOwner; /* native id of the exclusive holder; 0 when none */
    volatile uint32_t writerWaiting;  /* 1 while a writer waits */
    volatile uint32_t exclusiveRecursionCount;
    uint32_t spinCount;
} KzSharedExclusiveLock;

KZ_API void KZ_CALL __KzInitializeSpinLock(KzSpinLock *lock);
KZ_API void KZ_CALL __KzInitializeSpinLockAndSpinCount(KzSpinLock *lock, uint32_t spinCount);
KZ_API void KZ_CALL __KzAcquireSpinLock(KzSpinLock *lock);
KZ_API void KZ_CALL __KzAcquireSpinLockTid(KzSpinLock *lock, uint32_t tid);
KZ_API int32_t KZ_CALL __KzTryToAcquireSpinLock(KzSpinLock *lock, uint32_t attempts);
KZ_API int32_t KZ_CALL __KzTryToAcquireSpinLockTid(KzSpinLock *lock, uint32_t attempts,
                                                   uint32_t tid);
/* Releases one acquisition; a free lock is left as it is. The owner is not compared. */
KZ_API void KZ_CALL __KzReleaseSpinLock(KzSpinLock *lock);
KZ_API int32_t KZ_CALL __KzIsSpinLockInAcquiredState(KzSpinLock *lock);
KZ_API int32_t KZ_CALL __KzIsSpinLockAcquiredByCallingThread(KzSpinLock *lock);

KZ_API void KZ_CALL __KzInitializeSharedExclusiveLock(KzSharedExclusiveLock *lock);
KZ_API void KZ_CALL __KzInitializeSharedExclusiveLockAndSpinCount(KzSharedExclusiveLock *lock,
                                                                  uint32_t spinCount);
/* Shared access. The exclusive holder may take and release it freely (nothing changes); waiting
   writers go before newly arriving readers. No upgrade from shared to exclusive. */
KZ_API void KZ_CALL __KzAcquireSharedLock(KzSharedExclusiveLock *lock);
KZ_API void KZ_CALL __KzAcquireSharedLockTid(KzSharedExclusiveLock *lock, uint32_t tid);
KZ_API void KZ_CALL __KzReleaseSharedLock(KzSharedExclusiveLock *lock);
KZ_API void KZ_CALL __KzReleaseSharedLockTid(KzSharedExclusiveLock *lock, uint32_t tid);
KZ_API void KZ_CALL __KzAcquireExclusiveLock(KzSharedExclusiveLock *lock);
KZ_API void KZ_CALL __KzAcquireExclusiveLockTid(KzSharedExclusiveLock *lock, uint32_t tid);
KZ_API void KZ_CALL __KzReleaseExclusiveLock(KzSharedExclusiveLock *lock);
KZ_API int32_t KZ_CALL __KzTryToAcquireExclusiveLock(KzSharedExclusiveLock *lock,
                                                     uint32_t attempts);
KZ_API int32_t KZ_CALL __KzIsExclusiveLockAcquiredByCallingThread(KzSharedExclusiveLock *lock);

/* ---------------------------------------------------------------------------------------------
 * Strings and bits. Copies: strncpy rule, then the last of the n characters is 0 (n > 0).
 * Prints: the result is the length of the whole output even when cut; a result >= n means the
 * buffer holds the first n - 1 characters and a terminator. -1 on a formatting error. A null
 * buffer is allowed with n = 0 (measure only). Formats follow the Microsoft run-time library on
 * both targets (%p is upper-case hex, zero-padded to the pointer's width; in a 16-bit format %s
 * takes a 16-bit string and %S an 8-bit one).
 * ------------------------------------------------------------------------------------------- */

KZ_API char *KZ_CALL __KzStrncpy(char *dest, const char *src, size_t n);
KZ_API KzWideChar *KZ_CALL __KzStrSCncpy(KzWideChar *dest, const KzWideChar *src, size_t n);
KZ_API int KZ_CALL __KzSnprintf(char *buffer, size_t n, const char *format, ...);
KZ_API int KZ_CALL __KzVsnprintf(char *buffer, size_t n, const char *format, va_list args);
KZ_API int KZ_CALL __KzSCnprintf(KzWideChar *buffer, size_t n, const KzWideChar *format, ...);
/* Bit number (0..31) of the highest / lowest set bit; x must not be 0. */
KZ_API uint32_t KZ_CALL __KzGetMostSignificantOneIndexLong(uint32_t x);
KZ_API uint32_t KZ_CALL __KzGetLeastSignificantOneIndex(uint32_t x);

/* ---------------------------------------------------------------------------------------------
 * CPU queries
 * ------------------------------------------------------------------------------------------- */

/* CPUID with leaf in EAX and sub-leaf in ECX; words[0..3] receive EAX, EBX, ECX, EDX. */
KZ_API void KZ_CALL __KzCpuidEx(uint32_t leaf, uint32_t subLeaf, uint32_t words[4]);
/* Bytes an XSAVE of every supported state component can need; at least 512; cached. */
KZ_API uint32_t KZ_CALL __KzGetXsaveAreaMaxSize(void);

/* ---------------------------------------------------------------------------------------------
 * The log: numbered messages with typed arguments, free text, and the fatal exit.
 * ------------------------------------------------------------------------------------------- */

#define KZ_LOG_ERROR 0
#define KZ_LOG_WARNING 1
#define KZ_LOG_INFO 2

#define KZ_LOG_MSG_COMMENT 0u  /* a bare XML comment: format and values follow */
#define KZ_LOG_MSG_INTERNAL 1u /* a message element carrying the formatted text */

/* Tags that precede each value of a typed message. */
#define KZ_LOG_ARG_POINTER 0x020FB6DEu
#define KZ_LOG_ARG_STRING 0x3EDE9134u
#define KZ_LOG_ARG_INTEGER 0x4AFE0077u

#define KZ_LOG_FLAG_FREE_FORM 1u
#define KZ_LOG_FLAG_AS_COMMENT 2u
#define KZ_LOG_FLAG_NO_DISPLAY 4u

/* Writes one message. For ids 0 and 1 (and any comment or free-form message) `first` is a printf
   format followed by its values; for typed messages the arguments are tag/value pairs, `first`
   being the first tag (pass 0 for a message without arguments). An id that is not registered is
   written as a comment: with `first` as its format, or naming the id when `first` is a tag or 0.
   Severities other than 0..2 are written as numbers. Returns 0 when no log file exists and none
   can be created (before start-up or the sub-allocator), else nonzero. */
KZ_API int32_t KZ_CALL __KzLogInternal(int32_t severity, uint32_t messageId,
                                       int32_t hideFromDisplay, ...);

typedef void(KZ_CALL *KzExitProc)(int32_t code);

/* Logs the formatted text as an INTERNAL error, then the call stack, then ends the process
   through __KzFatalExit(-1). Does not return. */
KZ_API void KZ_CALL __KzLogFatalToolDefect(const char *format, ...);
/* Logs ABNORMAL_TERMINATE, then __KzExitHandler(code). Does not return. */
KZ_API void KZ_CALL __KzFatalExit(int32_t code);
/* Calls the registered exit procedure with the code; when there is none, or it returns, ends
   the process at once with status -1 (no exit handlers, no stream flushing). */
KZ_API void KZ_CALL __KzExitHandler(int32_t code);
/* Registers the exit procedure; null removes it. */
KZ_API void KZ_CALL __KzSetExitHandler(KzExitProc proc);

/* ---------------------------------------------------------------------------------------------
 * Memory: sub-allocator, categories, statistics
 * ------------------------------------------------------------------------------------------- */

/* Memory comes from two procedures the tool hands over once; the sub-allocator never asks the
   system itself. Requests up to 32728 bytes are served from chunks of 2^(16+e) - 16 bytes that
   hold blocks of one size and one category; larger ones go straight to the host. */
typedef void *(KZ_CALL *KzHostAllocateProc)(uint32_t size); /* null when out of memory */
typedef void(KZ_CALL *KzHostReleaseProc)(void *memory);

#define KZ_MAX_MEMORY_CATEGORIES 64
#define KZ_MEMORY_CATEGORY_NAME_SIZE 32
/* The default category, "KZ_MISC", used for all of the library's own memory. */
#define KZ_MEMORY_CATEGORY_MISC 0

/* One line of the memory accounting. Figures count whole chunks (2^(16+e) bytes each) and move
   only while statistics are enabled; large blocks are never counted. */
typedef struct KzMemoryCategory {
    char name[KZ_MEMORY_CATEGORY_NAME_SIZE]; /* cut to 31 characters, zero-terminated */
    uint32_t currentBytes;                   /* bytes of chunks held now */
    uint32_t bytesAtPeak; /* currentBytes when the process-wide total last reached a new peak */
} KzMemoryCategory;

/* Installs the host procedures (neither may be null) and obtains the bucket table from the host.
   Only the first call counts; call it after __VeVoStartup and before any allocation. */
KZ_API void KZ_CALL __KzInitializeSubAllocator(KzHostAllocateProc allocate,
                                               KzHostReleaseProc release);
/* Registers a category; the name is copied (cut to 31 characters). Returns its identifier 1..63,
   or -1 when the name is null (logged) or the table is full (silent). Identifiers are never
   reused; the same name may be registered again. */
KZ_API int32_t KZ_CALL __KzRegisterMemoryCategory(const char *name);
/* At least n bytes, 8-aligned when the host's memory is, charged to `category` (0 or a
   registered identifier) from chunks of exponent 0..15. Never null: when the host and the
   reserves are exhausted it logs OUT_OF_MEMORY and ends the process. An unregistered category,
   an exponent above 15 or a call before __KzInitializeSubAllocator is a fatal tool defect. */
KZ_API void *KZ_CALL __KzMalloc(int32_t category, uint32_t n, uint32_t exponent);
/* Releases memory from __KzMalloc; null is ignored. A block freed twice is reported in the log
   and left alone. */
KZ_API void KZ_CALL __KzFree(void *memory);
/* Starts the accounting of chunks from now on; it cannot be stopped. */
KZ_API void KZ_CALL __KzEnableMemoryStatisticsCollection(void);
/* 1 + the number of registered categories (at most 64). */
KZ_API uint32_t KZ_CALL __KzGetNumMemoryCategories(void);
/* Number of memory collections run while statistics were enabled. */
KZ_API uint32_t KZ_CALL __KzGetTotalTimesMemoryCollected(void);
/* The highest total of all categories reached so far, or the current total while no peak has
   been recorded. */
KZ_API uint32_t KZ_CALL __KzGetPeakTotalMemoryAllocated(void);
/* Copies category `index` into *info. Returns 1, or 0 when info is null or index is not a
   registered category. */
KZ_API int32_t KZ_CALL __KzGetMemoryInfoByCategory(uint32_t index, KzMemoryCategory *info);
/* A copy of s in category 0, released with __KzFree; null for null. */
KZ_API char *KZ_CALL __KzStrdup(const char *s);


/* ---------------------------------------------------------------------------------------------
 * Memory: collectors, reserves, allocation checks
 * ------------------------------------------------------------------------------------------- */

/* A memory collector: releases what memory it can when asked; runs on the thread that triggers
   the collection, holding the allocation lock, and must not wait for another thread. */
typedef void(KZ_CALL *KzMemoryCollector)(void);

#define KZ_MAX_MEMORY_COLLECTORS 16
#define KZ_RESERVE_BLOCK_SIZE 33554416u /* 32 MiB - 16 */

/* Registers a collector (the same one may be registered again and is then called again). 0 on
   success; -1 for a null procedure (logged) or a full table (silent). */
KZ_API int32_t KZ_CALL __KzRegisterMemoryCollector(KzMemoryCollector collector);
/* Same as __KzInitializeMemoryCollectorAndReserveMemory(0). */
KZ_API void KZ_CALL __KzInitializeMemoryCollector(void);
/* The first call zeroes the memory figures and takes up to `reserves` reserve blocks from the
   host (stopping at the first refusal); later calls do nothing. Call after
   __KzInitializeSubAllocator. */
KZ_API void KZ_CALL __KzInitializeMemoryCollectorAndReserveMemory(uint32_t reserves);
/* For the host allocator when it needs `size` bytes: inside a host allocation of the library (on
   the allocating thread) runs the collectors; elsewhere performs __KzPreVirtualAllocCheck. */
KZ_API void KZ_CALL __KzAsynchronousCollectMemory(uint32_t size);
/* Before a large virtual allocation outside the library: probes the host for the size (rounded
   up to whole 64 KiB less 16), retrying once and then giving up reserve blocks; logs
   MEMORY_IS_TIGHT once per process when nothing helps. Skipped after eleven failures reported by
   __KzPostVirtualAllocCheck until a success is reported. */
KZ_API void KZ_CALL __KzPreVirtualAllocCheck(uint32_t size);
/* Reports whether that virtual allocation succeeded (nonzero) or failed (0). */
KZ_API void KZ_CALL __KzPostVirtualAllocCheck(int32_t succeeded);
/* Returns when no allocation check is waiting between its attempts. */
KZ_API void KZ_CALL __KzWaitForPreVirtualAllocThread(void);


/* ---------------------------------------------------------------------------------------------
 * XML writer
 * ------------------------------------------------------------------------------------------- */

/* A streaming XML writer for result files (and the log). The writer keeps only the nesting depth,
   which sets the indentation: every call that starts a line writes a line feed and one tab per
   open element first, so a file never ends with a line feed. Text values and attribute values
   are escaped (& < > ' " become entities, up to 65,535 bytes of output per value; an entity is
   never cut); element names are written as given. Threads sharing a file hold it with
   __KzXMLAcquireFile ... __KzXMLReleaseFile around each group of calls; the release flushes.
   Every call given a null handle does nothing (and returns 0 where it has a result). */
typedef struct KzXmlFile KzXmlFile;

/* Opens `path` (UTF-8). append 0: truncates and writes the XML declaration and the line
   "<!-- DO NOT EDIT THIS FILE -->", depth 0. append nonzero: appends, writes nothing, depth 1
   (the content continues inside an existing root element). Null when the file cannot be opened. */
KZ_API KzXmlFile *KZ_CALL __KzXMLCreateFile(const char *path, int32_t append);
/* Closes the stream; on success frees the record and sets *file to null, on failure leaves both.
   Writes no closing tags. */
KZ_API void KZ_CALL __KzXMLCloseFile(KzXmlFile **file);
/* 1 when the stream still works; otherwise opens the saved path again for appending and returns
   1, or 0 when that fails (the old stream stays). Depth unchanged, no header. */
KZ_API int32_t KZ_CALL __KzXMLReopenFile(KzXmlFile *file);
/* Takes the file's recursive lock for the calling thread. */
KZ_API void KZ_CALL __KzXMLAcquireFile(KzXmlFile *file);
/* Flushes the stream, then releases the lock once. */
KZ_API void KZ_CALL __KzXMLReleaseFile(KzXmlFile *file);
/* Frees the record without touching the stream (for a forked child); sets *file to null. */
KZ_API void KZ_CALL __KzXMLCleanupAfterFork(KzXmlFile **file);

/* New line, "<name>"; depth +1. */
KZ_API void KZ_CALL __KzXMLWriteOpeningTag(KzXmlFile *file, const char *name);
/* New line, "<name" left open for attributes; depth +1. */
KZ_API void KZ_CALL __KzXMLStartWritingOpeningTag(KzXmlFile *file, const char *name);
/* Attributes: " name='value'". Integers in decimal, hexadecimal ones as 0x and lower-case digits
   without leading zeros, strings escaped (a null string is empty). */
KZ_API void KZ_CALL __KzXMLWriteIntegerAttribute(KzXmlFile *file, const char *name, int32_t value);
KZ_API void KZ_CALL __KzXMLWriteLongIntegerAttribute(KzXmlFile *file, const char *name,
                                                     uint64_t value);
KZ_API void KZ_CALL __KzXMLWriteStringAttribute(KzXmlFile *file, const char *name,
                                                const char *value);
KZ_API void KZ_CALL __KzXMLWriteHexadecimalAttribute(KzXmlFile *file, const char *name,
                                                     uint32_t value);
KZ_API void KZ_CALL __KzXMLWriteHexadecimalAddressAttribute(KzXmlFile *file, const char *name,
                                                            KzAddress value);
/* ">" after the attributes. */
KZ_API void KZ_CALL __KzXMLFinishWritingOpeningTag(KzXmlFile *file);
/* "/>": ends the started element as an empty one; depth -1 first. */
KZ_API void KZ_CALL __KzXMLCloseOpeningTag(KzXmlFile *file);
/* The escaped text at the current position. */
KZ_API void KZ_CALL __KzXMLWriteStringValue(KzXmlFile *file, const char *value);
/* Depth -1, then new line, "</name>". */
KZ_API void KZ_CALL __KzXMLWriteClosingTag(KzXmlFile *file, const char *name);
/* Depth -1, then "</name>" at the current position. */
KZ_API void KZ_CALL __KzXMLAppendClosingTag(KzXmlFile *file, const char *name);
/* Whole elements on a new line: "<name>value</name>". */
KZ_API void KZ_CALL __KzXMLWriteDecimalElement(KzXmlFile *file, const char *name, int32_t value);
KZ_API void KZ_CALL __KzXMLWriteLongDecimalElement(KzXmlFile *file, const char *name,
                                                   int64_t value);
KZ_API void KZ_CALL __KzXMLWriteHexadecimalElement(KzXmlFile *file, const char *name,
                                                   uint32_t value);
KZ_API void KZ_CALL __KzXMLWriteHexadecimalAddressElement(KzXmlFile *file, const char *name,
                                                          KzAddress value);
KZ_API void KZ_CALL __KzXMLWriteStringElement(KzXmlFile *file, const char *name,
                                              const char *value);
/* New line, "<!-- text -->" with the formatted text (at most 65,535 bytes) in which every run of
   '-' is reduced to one. */
KZ_API void KZ_CALL __KzXMLWriteComment(KzXmlFile *file, const char *format, ...);
KZ_API void KZ_CALL __KzXMLWriteCommentV(KzXmlFile *file, const char *format, va_list args);


/* ---------------------------------------------------------------------------------------------
 * Logger and message registry (above: severities, ids, tags, __KzLogInternal)
 * ------------------------------------------------------------------------------------------- */

/* The log file (XML; see docs/log.md and its schema docs/log.xsd). Messages are registered once
   and then logged by id through __KzLogInternal; the first message creates "kzlog.log" in the
   current directory when the tool has not created a log. */

#define KZ_LOG_MAX_MESSAGES 128 /* ids 0..127; 0 and 1 are preset, start-up takes the next 12 */
#define KZ_LOG_MAX_SOURCES 16   /* handle 0 is the library ("vevo"); tools get 1..15 */

/* What a caller fills to register a message; read during the call only (everything is copied). */
typedef struct KzLogMessageDesc {
    const char *typeName;       /* written in the message's <type> element */
    const char **argumentNames; /* null-terminated array, or null for no arguments */
    uint32_t flags;             /* KZ_LOG_FLAG_* */
    int32_t source;             /* 0 for the library, else a handle from __KzGetLoggerHandle */
} KzLogMessageDesc;

/* Makes `path` (UTF-8) the log file. append 0: new file with the root element
   <log version='2.0' source='toolName'>; nonzero: continues a log whose root is still open.
   1 on success; 0 for a null argument, before __VeVoStartup or __KzInitializeSubAllocator, or
   when the file cannot be opened (the logger then has no log file until the next creation or
   message). A replaced log file is neither closed nor written again. */
KZ_API int32_t KZ_CALL __KzCreateLogger(const char *toolName, const char *path, int32_t append);
/* Registers a source name (copied) for messages; handle 1..15, or -1 for a null name, before a
   log exists, or when the table is full. Handles are never reissued. */
KZ_API int32_t KZ_CALL __KzGetLoggerHandle(const char *name);
/* Frees a source's name; 1 when released, 0 when there is no log, the handle is not one handed
   out (0 included), already released, or `name` does not begin with the stored name. */
KZ_API int32_t KZ_CALL __KzReleaseLoggerHandle(int32_t handle, const char *name);
/* Registers a message; its id (2..127), or -1: an invalid description (null, no type name, a
   source never handed out: also logged as an INTERNAL error) or a full table (not logged). */
KZ_API int32_t KZ_CALL __KzRegisterLogMessage(const KzLogMessageDesc *desc);
KZ_API int32_t KZ_CALL __KzRegisterLogMessage2(const KzLogMessageDesc *desc);
/* Writes </log> (on a new line) and flushes. The file stays the log file; later messages land
   after the root element. */
KZ_API void KZ_CALL __KzCloseLogger(void);
/* Replaces a log stream that no longer works (appending, no new header); 1 when the log stream
   works afterwards, 0 without a log or when it cannot be opened again. */
KZ_API int32_t KZ_CALL __KzReopenLogger(void);


/* ---------------------------------------------------------------------------------------------
 * Call stacks, thread and image queries
 * ------------------------------------------------------------------------------------------- */

/* Captured call stacks: at most KZ_CALLSTACK_MAX_FRAMES code addresses, innermost first. */
#define KZ_CALLSTACK_MAX_FRAMES 25

/* Captures and logs the current thread's call stack under the name "jigtool". */
KZ_API void KZ_CALL __KzLogCurrentCallstack(void);
/* Logs "Frames of <name> call stack:" and one "=> " line per address (module!offset (address)
   for an address inside a registered module), or "Unable to unwind <name> call stack." for a
   count of 0. */
KZ_API void KZ_CALL __KzLogCallstack(const char *name, const KzAddress *frames, uint16_t count);
/* Fills frames (room for KZ_CALLSTACK_MAX_FRAMES) with an address inside this routine and the
   return addresses of the frame-pointer chain of the calling thread. Returns the count. */
KZ_API uint16_t KZ_CALL __KzCaptureCurrentStackBackTrace(KzAddress *frames);
/* Walks a frame-pointer chain inside the stack [stackBottom, stackTop): entry 0 is codeAddress
   when it is not 0, then the saved return address of each frame. The walk stops at a frame
   pointer of 0, one whose saved words are not inside the stack, one that does not move towards
   the stack top, or after KZ_CALLSTACK_MAX_FRAMES entries. stackPointer is not used. */
KZ_API int32_t KZ_CALL __KzCaptureStackBackTrace(KzAddress stackTop, KzAddress stackBottom,
                                                 KzAddress framePointer, KzAddress codeAddress,
                                                 KzAddress stackPointer, KzAddress *frames);
/* Always null: call stacks are logged with module names and offsets, not symbols. */
KZ_API char **KZ_CALL __KzGetStackBackTraceSymbols(const KzAddress *frames, uint32_t count);
/* Thread identifier of the thread behind a handle, or 0 (always 0 where the system has no such
   query). */
KZ_API uint32_t KZ_CALL __KzGetThreadId(void *thread);
/* Start address of the thread behind a handle, or 0 (always 0 where the system has no such
   query). */
KZ_API KzAddress KZ_CALL __KzGetThreadStartAddress(void *thread);
/* For the base of a loaded PE image: its load address minus its preferred base; 0 for memory
   that does not hold a readable PE header. */
KZ_API KzAddress KZ_CALL __KzGetImageOffsetFromPreferredAddress(KzAddress base);


/* ---------------------------------------------------------------------------------------------
 * Debug dump channels
 * ------------------------------------------------------------------------------------------- */

/* Debug output sorted into channels. A map lists the channels (index = channel id) with their
   bit masks; a channel is on when its mask shares a bit with the enabled mask, which
   __KzParseDbgDumpOption sets. A disabled debug call costs a compare and an and. */

#define KZ_DBG_MAX_CHANNELS 32 /* entries of a map beyond this are not used */

typedef struct KzDbgMapEntry {
    uint64_t mask;    /* the channel's bits; only the low 32 take part */
    const char *name; /* null ends the map */
} KzDbgMapEntry;

/* Makes `map` the current map, used in place (it must stay valid). 0 for null, else 1. The
   default map: NONE, API, CAL, MEM, BUF, MOD, CFG, CHK, QRN, SCR, KZCORE, TRC, IMG, RTN, BBL,
   INS, THR, RTL, TRA, ANT, KZET, DOTNET_GC, DOTNET_API, DOTNET_MEM, DOTNET_JIT, DOTNET_GEN,
   DOTNET, ALL (ids 0..27). */
KZ_API int32_t KZ_CALL __KzDbgRegisterDbgMap(const KzDbgMapEntry *map);
/* Changes the enabled mask from an option text: "0x<hex>" (0 clears, else the bits are added),
   or comma-separated channel names or beginnings of names (case-insensitive; a whole name wins
   over an earlier entry that merely begins with it), each optionally prefixed "no-" to switch
   it off; a channel with mask 0 (NONE) clears everything. 1 when the whole text was used, 0 at
   the first item that names no channel (earlier items stay in effect) or for a null text. */
KZ_API int32_t KZ_CALL __KzParseDbgDumpOption(const char *text);
/* 1 when the channel exists in the current map and is on. */
KZ_API int32_t KZ_CALL __KzIsDbgDumpEnabled(uint32_t channel);
/* When the channel is on, logs "[name] [thread] text" as a comment (text cut at 1,022 bytes). */
KZ_API void KZ_CALL __KzDbgMessageDumpInternal(uint32_t channel, const char *format, ...);


/* ---------------------------------------------------------------------------------------------
 * Options: registry and values
 * ------------------------------------------------------------------------------------------- */

/* A tool asks for a parser handle under its own name, registers its options against it, may
   restrict them to lists of valid arguments, parses its command line (or sets values itself) and
   reads the values back typed. Limits: KZ_MAX_OPTION_PARSERS parsers and KZ_MAX_OPTIONS options
   over all parsers together; handles and ids are handed out from 0 and never reused. Every call
   names the parser and the option: ids that do not belong together, a wrong type or a value that
   is not among the valid arguments is a defect of the tool and ends the process through
   __KzLogFatalToolDefect. No locks: register, set and release on one thread at start-up; read
   from any thread afterwards. Returned texts belong to the library and stay valid until the
   option's value is replaced or its parser is released. */

#define KZ_MAX_OPTION_PARSERS 16u
#define KZ_MAX_OPTIONS 256u

/* Option types. */
#define KZ_OPTION_BOOLEAN 0u
#define KZ_OPTION_INTEGER 1u
#define KZ_OPTION_STRING 2u
#define KZ_OPTION_STRING_ENUM 3u /* text mapped to an integer through its valid arguments */
#define KZ_OPTION_PATH 4u        /* text normalised with __KzSanitizePath */

/* A new parser handle (0 to 15) holding a copy of `name`; -1 when `name` is null or all handles
   have been handed out. */
KZ_API int32_t KZ_CALL __KzGetOptionParser(const char *name);
/* Frees the parser's name and every option of the parser; the handle and the option ids are not
   handed out again. 1 when done; 0 when the handle was never handed out, is already released, or
   `name` (null included) does not begin with the parser's name. */
KZ_API int32_t KZ_CALL __KzReleaseOptionParserHandle(uint32_t parser, const char *name);

/* Registrations return the new option id (0 to 255), or -1 when every id has been handed out.
   `name` must begin with '-'; name, description and defaults are copied. `shownInHelp` 0 lists
   the option in __KzPrintHelp only with its show-all flag. `flags` is only kept for
   __KzGetOptionFlags. A boolean default is kept as 1 or 0; text defaults may be null. */
KZ_API int32_t KZ_CALL __KzRegisterBooleanOption(uint32_t parser, const char *name,
                                                 const char *description, int32_t defaultValue,
                                                 uint32_t flags, int32_t shownInHelp);
KZ_API int32_t KZ_CALL __KzRegisterIntegerOption(uint32_t parser, const char *name,
                                                 const char *description, int32_t defaultValue,
                                                 uint32_t flags, int32_t shownInHelp);
/* `append` non-zero: every value given is collected, in order; otherwise the last one counts. */
KZ_API int32_t KZ_CALL __KzRegisterStringOption(uint32_t parser, const char *name,
                                                const char *description, const char *defaultValue,
                                                uint32_t flags, int32_t append,
                                                int32_t shownInHelp);
KZ_API int32_t KZ_CALL __KzRegisterStringEnumOption(uint32_t parser, const char *name,
                                                    const char *description,
                                                    const char *defaultValue, uint32_t flags,
                                                    int32_t shownInHelp);
KZ_API int32_t KZ_CALL __KzRegisterPathOption(uint32_t parser, const char *name,
                                              const char *description, const char *defaultPath,
                                              uint32_t flags, int32_t append,
                                              int32_t shownInHelp);

/* Valid arguments, kept in registration order; an option without any accepts every value. For
   integer, string and enumeration options that do not append. A text value is accepted when a
   valid argument's text begins with it (abbreviations). Each returns 1. */
KZ_API int32_t KZ_CALL __KzSetValidIntegerOptionArgument(uint32_t parser, uint32_t option,
                                                         int32_t value);
KZ_API int32_t KZ_CALL __KzSetValidStringOptionArgument(uint32_t parser, uint32_t option,
                                                        const char *text);
KZ_API int32_t KZ_CALL __KzSetValidStringOptionArgumentWithEnum(uint32_t parser, uint32_t option,
                                                                const char *text, int32_t value);

/* Setting values; each returns 1. __KzSetStringOption serves string, enumeration and path
   options (paths are normalised); the others need their own type. Booleans are kept unchanged
   (any non-zero integer is true). */
KZ_API int32_t KZ_CALL __KzSetBooleanOption(uint32_t parser, uint32_t option, int32_t value);
KZ_API int32_t KZ_CALL __KzSetIntegerOption(uint32_t parser, uint32_t option, int32_t value);
KZ_API int32_t KZ_CALL __KzSetStringOption(uint32_t parser, uint32_t option, const char *text);
KZ_API int32_t KZ_CALL __KzSetPathOption(uint32_t parser, uint32_t option, const char *path);

/* 1 when a value has been given since registration, else 0. */
KZ_API int32_t KZ_CALL __KzIsOptionSet(uint32_t parser, uint32_t option);
/* The value in force: the last one given, or the default. */
KZ_API int32_t KZ_CALL __KzGetBooleanOptionValue(uint32_t parser, uint32_t option);
KZ_API int32_t KZ_CALL __KzGetIntegerOptionValue(uint32_t parser, uint32_t option);
/* The first text in force of a string, enumeration or path option (null for a missing default). */
KZ_API const char *KZ_CALL __KzGetStringOptionValue(uint32_t parser, uint32_t option);
/* The n-th text (from 1) of an append option; null, with a logged error, for n = 0 or n beyond
   the values given. */
KZ_API const char *KZ_CALL __KzGetStringOptionArgumentValue(uint32_t parser, uint32_t option,
                                                            uint32_t n);
/* The enumeration value of the current text of an enumeration option, or -1. */
KZ_API int32_t KZ_CALL __KzGetStringOptionEnumValue(uint32_t parser, uint32_t option);
KZ_API const char *KZ_CALL __KzGetPathOptionValue(uint32_t parser, uint32_t option);
KZ_API const char *KZ_CALL __KzGetPathOptionArgumentValue(uint32_t parser, uint32_t option,
                                                          uint32_t n);
/* The flags given at registration; 0xFFFFFFFF (-1), with a logged error, for invalid ids. */
KZ_API uint32_t KZ_CALL __KzGetOptionFlags(uint32_t parser, uint32_t option);
/* The option's name, or null for invalid ids. */
KZ_API const char *KZ_CALL __KzGetOptionName(uint32_t parser, uint32_t option);
/* Number of values given so far (0 = never set); the parser is not checked, and an option id
   that was never handed out gives 0. */
KZ_API uint32_t KZ_CALL __KzGetOptionNumberOfArguments(uint32_t parser, uint32_t option);

typedef void(KZ_CALL *KzOptionValueProc)(const char *value, KzAddress user);
/* Calls proc(value, user) once per value given to a string or path append option, in order (not
   for its default). A null proc is not called. */
KZ_API void KZ_CALL __KzProcessAppendOptionValues(uint32_t parser, uint32_t option,
                                                  KzOptionValueProc proc, KzAddress user);


/* ---------------------------------------------------------------------------------------------
 * Options: command-line parsing, help and report
 * ------------------------------------------------------------------------------------------- */

/* Parses a tool's own arguments (argv[0] is already an option): -name for a boolean, -no-name to
   set it false, -name value for the others (integers in decimal, 0x hexadecimal or 0 octal, not
   negative). 1 when every argument was used; 0 at the first that cannot be, reported in the log
   as BAD_OPTION or BAD_ARGUMENT with an explaining comment (options set before it keep their
   values). __KzParseOptions2 is the same function. */
KZ_API int32_t KZ_CALL __KzParseOptions(uint32_t parser, uint32_t argc, const char *const *argv);
KZ_API int32_t KZ_CALL __KzParseOptions2(uint32_t parser, uint32_t argc, const char *const *argv);
/* Prints the options of one parser, or of every parser, with their defaults on standard output;
   `showAll` non-zero includes the options registered as not shown in help. */
KZ_API void KZ_CALL __KzPrintHelp(uint32_t parser, int32_t showAll);
KZ_API void KZ_CALL __KzPrintHelpAll(int32_t showAll);
/* Writes the values in force of one parser's options into the log, one comment line each. */
KZ_API void KZ_CALL __KzLogToolOptionValues(uint32_t parser);


/* ---------------------------------------------------------------------------------------------
 * Containers: hash table
 * ------------------------------------------------------------------------------------------- */

/* A concurrent map from pointer-sized keys to non-zero pointer-sized items, optionally split into
   up to three levels of sub-tables (only level-0 tables hold entries and grow, by doubling when a
   new key arrives while they hold more entries than buckets). Readers share the table lock and a
   bucket lock; writers take the table lock exclusively only for the change itself. 0 stands for
   absence in every result. Lock order: table lock before bucket or entry lock. */

#define KZ_HASH_NO_LOCKING 0x02      /* no lock is taken; the caller serialises every call */
#define KZ_HASH_SHIFT_9 0x08         /* 512 initial buckets instead of 256 */
#define KZ_HASH_SHIFT_10 0x10        /* 1,024 initial buckets; ignored with KZ_HASH_SHIFT_9 */
#define KZ_HASH_CALLBACK_KEYS 0x80   /* keys are matched and released through caller procedures */
#define KZ_HASH_MAX_LEVELS 3

typedef struct KzHashTable KzHashTable;

/* Bucket selection of one level: the result is masked with the table's bucket count - 1. The
   table is passed so that the procedure can read its current shift. */
typedef KzAddress(KZ_CALL *KzHashLevelProc)(KzHashTable *table, KzAddress key);
/* Non-zero when the stored key equals the searched key (KZ_HASH_CALLBACK_KEYS only). */
typedef int32_t(KZ_CALL *KzHashKeyCompareProc)(KzAddress storedKey, KzAddress searchedKey);
/* Key release (KZ_HASH_CALLBACK_KEYS) and the item procedure of destroy. */
typedef void(KZ_CALL *KzHashValueProc)(KzAddress value);
/* Called with a found item while it cannot leave the table; its result is the call's result. */
typedef int32_t(KZ_CALL *KzHashAcquireProc)(KzAddress item);
typedef int32_t(KZ_CALL *KzHashAcquireTidProc)(KzAddress item, uint32_t tid);
/* Scans: visit selects an entry (non-zero); release lets a selected entry go (non-zero) or keeps
   it (0). Both run with the table and the entry locked exclusively: they may read the table but
   must not insert into it or remove from it. */
typedef int32_t(KZ_CALL *KzHashVisitProc)(KzAddress item, void *context);
typedef int32_t(KZ_CALL *KzHashReleaseProc)(KzAddress item);

typedef struct KZ_ALIGN8 KzHashBucket {
    KzSharedExclusiveLock lock; /* initialised only when the table locks */
    void *head;                 /* level 0: first entry or null; above: 0 empty, 1 claimed,
                                   otherwise the sub-table */
} KzHashBucket;

/* One record per table and per sub-table. Read-only for the tool (a level procedure may read the
   shift); the library changes it only under the table lock. */
struct KZ_ALIGN8 KzHashTable {
    KzSharedExclusiveLock lock;     /* initialised only when the table locks */
    KzHashLevelProc levelProcs[KZ_HASH_MAX_LEVELS];
    KzHashKeyCompareProc keyCompare;
    KzHashValueProc keyRelease;
    KzHashBucket *buckets;
    int32_t bucketCount;            /* 1 << shift */
    int32_t shift;
    int32_t count;                  /* entries of a level-0 table */
    int32_t level;                  /* 0 holds entries; levels - 1 at the top */
    uint32_t flags;                 /* caller's bits 0-7 and 20-31, category in bits 8-15,
                                       chunk-size exponent in bits 16-19 */
};

/* A new table of `levels` (1-3) levels. levelProcs may be null, and so may any of its first
   `levels` entries, to keep the default of that level (0: the key; 1: key >> shift; 2: key >>
   3 * shift). Entries are allocated with the chunk-size exponent, everything else with 0, all
   charged to the category. Null when levels is not 1-3, the category not 0-63 or the exponent not
   0-15. */
KZ_API KzHashTable *KZ_CALL __KzCreateHashTable(int32_t flags, const KzHashLevelProc *levelProcs,
                                                int32_t levels, KzHashKeyCompareProc keyCompare,
                                                KzHashValueProc keyRelease, int32_t category,
                                                int32_t chunkExponent);
/* Hands every item to itemProc (when not null), then its key to the key release procedure
   (callback keys), and frees the whole tree. Null is ignored. Must not overlap any other call. */
KZ_API void KZ_CALL __KzDestroyHashTable(KzHashTable *table, KzHashValueProc itemProc);
/* Stores item under key unless the key is present. Returns the item stored under the key after
   the call: the earlier one when the key was present (item is then dropped, and a callback key
   stays the caller's). An item of 0 stores nothing. */
KZ_API KzAddress KZ_CALL __KzInsertHashTableEntry(KzHashTable *table, KzAddress key,
                                                  KzAddress item);
/* The item stored under key, or 0. Allocates nothing; takes only shared locks. */
KZ_API KzAddress KZ_CALL __KzLookupHashTable(KzHashTable *table, KzAddress key);
/* Like lookup, and calls acquire(item) while the item cannot leave the table: the result is
   acquire's result. Absent key: *item = 0, result 1, acquire not called. A null acquire counts
   as returning 1. */
KZ_API int32_t KZ_CALL __KzLookupAndAcquireHashTableDataItem(KzHashTable *table, KzAddress key,
                                                             KzHashAcquireProc acquire,
                                                             KzAddress *item);
/* The same with the caller's thread identifier for every lock, passed on to acquire. */
KZ_API int32_t KZ_CALL __KzLookupAndAcquireHashTableDataItemTid(KzHashTable *table, KzAddress key,
                                                                KzHashAcquireTidProc acquire,
                                                                KzAddress *item, uint32_t tid);
/* Takes the key's entry out (releasing a callback key) and returns its item, or 0. */
KZ_API KzAddress KZ_CALL __KzRemoveHashTableEntry(KzHashTable *table, KzAddress key);
/* Calls visit(item, context) for every entry it can lock; when remove is non-zero, a selected
   entry is removed unless release (when not null) returns 0 for it. Never waits: a level-0 table
   that is busy, or held exclusively by the caller, is passed over. *count receives the number of
   entries at the start. Returns the number removed. A null visit selects nothing. */
KZ_API int32_t KZ_CALL __KzScanHashTable(KzHashTable *table, KzHashVisitProc visit, void *context,
                                         int32_t remove, KzHashReleaseProc release,
                                         int32_t *count);
/* The scan with every entry selected for removal. */
KZ_API int32_t KZ_CALL __KzScanAndEmptyHashTable(KzHashTable *table, KzHashReleaseProc release,
                                                 int32_t *count);


/* ---------------------------------------------------------------------------------------------
 * Containers: red-black tree
 * ------------------------------------------------------------------------------------------- */

/* An ordered map from 32-bit keys to pointer-sized items: a red-black tree whose nodes are also
   threaded in key order, so that a node handle steps to its neighbours in O(1). Equal keys keep
   their insertion order. A node handle stays valid until that node itself is removed. No locks:
   the caller serialises every call on one tree, reads included. Ranges [lo, hi] are inclusive. */
typedef struct KzRedBlackTree KzRedBlackTree;
typedef struct KzRedBlackNode KzRedBlackNode;

/* Negative when a orders before b, 0 when equal, positive after; a total order. The searched or
   inserted key (or a range bound) is always passed first, a node's key second. */
typedef int32_t(KZ_CALL *KzRedBlackCompareProc)(uint32_t a, uint32_t b);
/* Receive the item and then the key of every node that destroy or destroy-range takes out. */
typedef void(KZ_CALL *KzRedBlackItemProc)(KzAddress item);
typedef void(KZ_CALL *KzRedBlackKeyProc)(uint32_t key);

struct KzRedBlackNode {
    KzRedBlackTree *tree;     /* the owning tree */
    KzRedBlackNode *left;     /* the tree's sentinel stands for every missing link */
    KzRedBlackNode *right;
    KzRedBlackNode *parent;
    KzRedBlackNode *previous; /* in-order neighbours; the sentinel at either end */
    KzRedBlackNode *next;
    uint32_t key;
    KzAddress item;
    int32_t colour;           /* 1 red, 0 black */
};

struct KzRedBlackTree {
    KzRedBlackNode *root;     /* the sentinel when empty */
    KzRedBlackNode *sentinel; /* the tree's own black leaf */
    KzRedBlackCompareProc compare;
    KzRedBlackItemProc itemProc;
    KzRedBlackKeyProc keyProc;
    int32_t category;         /* memory category of the record, the sentinel and every node */
    int32_t count;            /* nodes, the sentinel excluded */
};

/* New empty tree charged to `category`. A null compare procedure orders keys as unsigned numbers;
   item and key procedures may be null. Released with __KzDestroyRedBlackTree. */
KZ_API KzRedBlackTree *KZ_CALL __KzCreateRedBlackTree(int32_t category,
                                                     KzRedBlackCompareProc compare,
                                                     KzRedBlackItemProc itemProc,
                                                     KzRedBlackKeyProc keyProc);
/* Adds a node; after every node with an equal key. A null tree is ignored. */
KZ_API void KZ_CALL __KzInsertRedBlackEntry(KzRedBlackTree *tree, uint32_t key, KzAddress item);
/* Removes and frees one node (null, or a tree's sentinel, is ignored). Hands nothing to the item
   or key procedure; every other node keeps its handle. */
KZ_API void KZ_CALL __KzRemoveRedBlackEntry(KzRedBlackNode *node);
/* Removes every node with lo <= key <= hi in ascending order, handing each item and then each key
   to the tree's procedures. A null tree is ignored. */
KZ_API void KZ_CALL __KzDestroyRedBlackRange(KzRedBlackTree *tree, uint32_t lo, uint32_t hi);
/* Hands every item and key to the procedures, frees every node and the tree. Null is ignored. */
KZ_API void KZ_CALL __KzDestroyRedBlackTree(KzRedBlackTree *tree);
/* First node in order with lo <= key <= hi; null when there is none (or lo orders after hi). */
KZ_API KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeStart(KzRedBlackTree *tree, uint32_t lo,
                                                        uint32_t hi);
/* Last node in order with key <= `key`; null when there is none. */
KZ_API KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeEnd(KzRedBlackTree *tree, uint32_t key);
/* The node's successor when its key <= hi, else null (also for a null node or the sentinel). */
KZ_API KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeNext(KzRedBlackNode *node, uint32_t hi);
/* The node's predecessor when its key >= lo, else null (also for a null node or the sentinel). */
KZ_API KzRedBlackNode *KZ_CALL __KzGetRedBlackRangePrev(KzRedBlackNode *node, uint32_t lo);
/* Store the node's item or key in *out and return 1; 0 (out untouched) for a null node, the
   sentinel or a null out. */
KZ_API int32_t KZ_CALL __KzGetRedBlackItem(KzRedBlackNode *node, KzAddress *out);
KZ_API int32_t KZ_CALL __KzGetRedBlackKey(KzRedBlackNode *node, uint32_t *out);
/* 1 when no red node has a red child, every root-to-leaf path has the same black count, the
   in-order links are sorted and the count matches; else 0 (also for a null tree). */
KZ_API int32_t KZ_CALL __KzValidateRedBlack(KzRedBlackTree *tree);


/* ---------------------------------------------------------------------------------------------
 * Containers: range table
 * ------------------------------------------------------------------------------------------- */

/* Non-overlapping half-open address ranges [start, end) mapped to non-zero values, found for
   any address with at most one hash lookup per level (granules of 32 bytes up to 128 MiB). No
   locks: the caller serialises every call, lookups included. */

#define KZ_RANGE_ONE_PER_GRANULE 0x1 /* no two ranges touch one 32-byte granule: lookups answer
                                        at granule precision */

typedef struct KzRangeTable KzRangeTable;
typedef void(KZ_CALL *KzRangeValueProc)(KzAddress value);

/* A table for ranges up to largestRangeSize (its top granule is the largest power of two not
   above it, from 32 bytes to 128 MiB; larger ranges are still held). release (may be null) is
   called once with a range's value when destroy-entry, the span destruction or scan-and-empty
   takes it out. Null when the category is not 0-63 or the exponent not 0-15. */
KZ_API KzRangeTable *KZ_CALL __KzCreateRangeTable(KzAddress largestRangeSize, int32_t category,
                                                  int32_t chunkExponent, int32_t flags,
                                                  KzRangeValueProc release);
/* Frees the table. Ranges still held are neither freed nor released: empty it first with
   __KzScanAndEmptyRangeTable. Null is ignored. */
KZ_API void KZ_CALL __KzDestroyRangeTable(KzRangeTable *table);
/* Adds [start, end) with value. Nothing is stored when end <= start, value is 0 or the table is
   null; blocks that another range already holds stay that range's. */
KZ_API void KZ_CALL __KzInsertRangeTableEntry(KzRangeTable *table, KzAddress start, KzAddress end,
                                              KzAddress value);
/* The value of the range holding address, its bounds in the outs (each may be null); 0 and
   both outs 0 when none does. */
KZ_API KzAddress KZ_CALL __KzLookupRangeTable(KzRangeTable *table, KzAddress address,
                                              KzAddress *outStart, KzAddress *outEnd);
/* Takes out the range inserted as [start, end) and releases its value; other bounds do nothing. */
KZ_API void KZ_CALL __KzDestroyRangeTableEntry(KzRangeTable *table, KzAddress start,
                                               KzAddress end);
/* Takes out and releases every range overlapping [address, address + size); the outs receive
   the extent of the span and the destroyed ranges together. A span that would run past the top
   of the address space ends there. */
KZ_API void KZ_CALL __KzDestroyRangeTableSpan(KzRangeTable *table, KzAddress address,
                                              KzAddress size, KzAddress *outStart,
                                              KzAddress *outEnd);
/* Takes out one range found in [lo, hi), lowest first, without releasing its value, and returns
   the value; 0 when none is left. */
KZ_API KzAddress KZ_CALL __KzRemoveFirstRangeTableEntry(KzRangeTable *table, KzAddress lo,
                                                        KzAddress hi);
/* Takes out every range, releasing each value once; the table stays usable. */
KZ_API void KZ_CALL __KzScanAndEmptyRangeTable(KzRangeTable *table);


/* ---------------------------------------------------------------------------------------------
 * Containers: queue
 * ------------------------------------------------------------------------------------------- */

/* A FIFO queue of non-zero pointer-sized items. Created with KZ_QUEUE_THREAD_SAFE it takes a head
   lock for the front and a tail lock for the back (always head before tail), so one producer and
   one consumer rarely meet; without it it takes no lock and the caller serialises calls. */
#define KZ_QUEUE_THREAD_SAFE 0x2u

typedef struct KzQueueNode {
    KzAddress item;
    struct KzQueueNode *next;
} KzQueueNode;

typedef struct KzQueue {
    KzQueueNode *head;     /* always &sentinel */
    KzQueueNode *tail;     /* the last node, or &sentinel when empty */
    KzQueueNode sentinel;  /* its next is the first node, or null when empty */
    KzSpinLock headLock;
    KzSpinLock tailLock;
    uint32_t flags;        /* 0x2 thread-safe; bits 4-11 memory category; other bits kept */
    uint32_t queueFlag;    /* the caller's word; no operation reads it */
} KzQueue;

/* Returns exactly 1 when `item` matches. Runs under the head lock: must not use the same queue. */
typedef int32_t(KZ_CALL *KzQueueMatchProc)(KzAddress first, KzAddress second, KzAddress item);

/* New empty queue; the record and every node are charged to `category`. */
KZ_API KzQueue *KZ_CALL __KzCreateQueue(int32_t flags, int32_t category);
/* Appends an item. Items must be non-zero (0 means "no item" to dequeue and peek): an item of 0
   is refused and nothing is queued. */
KZ_API void KZ_CALL __KzEnqueue(KzQueue *queue, KzAddress item);
/* Removes and returns the oldest item; 0 when empty. */
KZ_API KzAddress KZ_CALL __KzDequeue(KzQueue *queue);
/* The first item from the front that `match` accepts (a null match accepts the first item), or 0.
   With `remove` non-zero that item also leaves the queue. */
KZ_API KzAddress KZ_CALL __KzPeekQueue(KzQueue *queue, KzQueueMatchProc match, KzAddress first,
                                       KzAddress second, int32_t remove);
/* Frees every node (items are the caller's). Takes no lock and must not overlap other calls. The
   record itself stays: release it with __KzFree; the queue must not be used afterwards. */
KZ_API void KZ_CALL __KzDestroyQueue(KzQueue *queue);
/* 1 when empty, else 0: an unlocked snapshot. */
KZ_API int32_t KZ_CALL __KzIsQueueEmpty(KzQueue *queue);
/* Stores the caller's word; no queue operation depends on it. */
KZ_API void KZ_CALL __KzSetQueueFlag(KzQueue *queue, uint32_t value);


/* ---------------------------------------------------------------------------------------------
 * Containers: vector
 * ------------------------------------------------------------------------------------------- */

/* A sparse array of 131,072 unsigned 32-bit elements, zero until written. Storage comes in
   chunks of 256 elements where something is written; the first chunk is inside the record. No
   locks: the caller serialises calls that touch one vector. */
#define KZ_VECTOR_CHUNK_ELEMENTS 256u
#define KZ_VECTOR_CHUNKS 512u
#define KZ_VECTOR_MAX_ELEMENTS 0x20000u /* indices 0 .. 0x1FFFF */

typedef struct KzVector {
    uint32_t *chunks[KZ_VECTOR_CHUNKS];          /* slot k: elements 256k .. 256k + 255 */
    uint32_t embedded[KZ_VECTOR_CHUNK_ELEMENTS]; /* elements 0 .. 255; chunks[0] points here */
    uint32_t sizeWord; /* bits 0-23: length (one past the highest index written); 24-31: category */
} KzVector;

#define KZ_VECTOR_LENGTH(v) ((v)->sizeWord & 0x00FFFFFFu)

/* New empty vector charged to `category`; released with __KzDestroyVector. */
KZ_API KzVector *KZ_CALL __KzCreateVector(int32_t category);
/* Makes caller storage an empty vector and returns it. Destroy it only when the storage came
   from __KzMalloc, since destroy frees the record. */
KZ_API KzVector *KZ_CALL __KzInitializeVector(KzVector *vector, int32_t category);
/* Frees every chunk and then the record. */
KZ_API void KZ_CALL __KzDestroyVector(KzVector *vector);
/* The element, or 0 for an index never written or out of range. */
KZ_API uint32_t KZ_CALL __KzGetVectorElement(KzVector *vector, uint32_t index);
/* Store or add 1 (wrapping); both return the previous element. An index of 0x20000 or more
   changes nothing and returns 0. */
KZ_API uint32_t KZ_CALL __KzSetVectorElement(KzVector *vector, uint32_t index, uint32_t value);
KZ_API uint32_t KZ_CALL __KzIncrementVectorElement(KzVector *vector, uint32_t index);
/* dst[i] = max(dst[i], src[i]) (unsigned) for every index; dst's length becomes the larger. */
KZ_API void KZ_CALL __KzMaxVector(KzVector *dst, KzVector *src);
/* A new vector equal to src, charged to `category`. */
KZ_API KzVector *KZ_CALL __KzDuplicateVector(KzVector *src, int32_t category);
/* dst becomes equal to src and keeps its own category; its chunks are reused. */
KZ_API void KZ_CALL __KzCopyVector(KzVector *dst, KzVector *src);


/* ---------------------------------------------------------------------------------------------
 * Containers: sets and multisets
 * ------------------------------------------------------------------------------------------- */

/* Sets of unsigned 32-bit elements as sorted chains of 64-element bit blocks; multisets add a
   32-bit multiplicity per element. The two-field records belong to the caller, who initialises
   one as empty with KZ_SET_INIT(category) (or count 0, its category, blocks null); every call
   keeps `count`, the number of distinct elements, and leaves `category` alone. No locks.
   Destination and source may be the same record in every call that takes two or three.

   Limits: `count` has 24 bits. It saturates at KZ_SET_MAX_COUNT: a record holding more distinct
   elements still holds all of them exactly, and its `count` reads 16,777,215 until removals take
   it below that again (a removal from a saturated record recounts it). Multiplicities saturate at
   0xFFFFFFFF: further additions leave them there. */
#define KZ_SET_MAX_COUNT 0x00FFFFFFu
#define KZ_SET_INIT(category) {0u, (uint32_t)(category), 0}

typedef struct KzSetBlock {
    struct KzSetBlock *next;
    uint32_t index;   /* covers elements 64 * index .. 64 * index + 63 */
    uint32_t bits[2]; /* bit j of word w: element 64 * index + 32 * w + j */
} KzSetBlock;

typedef struct KzMultiSetBlock {
    struct KzMultiSetBlock *next;
    uint32_t index;
    uint32_t bits[2];           /* set exactly where the multiplicity is non-zero */
    uint32_t multiplicities[64];
} KzMultiSetBlock;

typedef struct KzSet {
    uint32_t count : 24;   /* distinct elements, saturating */
    uint32_t category : 8; /* memory category of the blocks */
    KzSetBlock *blocks;    /* ascending index; null when empty */
} KzSet;

typedef struct KzMultiSet {
    uint32_t count : 24;
    uint32_t category : 8;
    KzMultiSetBlock *blocks;
} KzMultiSet;

/* Called for every element in increasing order; its result is ignored. */
typedef int32_t(KZ_CALL *KzSetScanProc)(uint32_t element, KzAddress userData);

/* Free every block; the record stays usable and empty (the four are one operation). */
KZ_API void KZ_CALL __KzDestroySet(KzSet *set);
KZ_API void KZ_CALL __KzDestroyMultiSet(KzMultiSet *set);
KZ_API void KZ_CALL __KzEmptySet(KzSet *set);
KZ_API void KZ_CALL __KzEmptyMultiSet(KzMultiSet *set);
/* dst becomes a copy of src, reusing dst's blocks. */
KZ_API void KZ_CALL __KzConstructSet(KzSet *dst, KzSet *src);
KZ_API void KZ_CALL __KzConstructMultiSet(KzMultiSet *dst, KzMultiSet *src);
/* dst takes over src's blocks; src is left empty (its category unchanged). */
KZ_API void KZ_CALL __KzConstructSetAndDestroy(KzSet *dst, KzSet *src);
KZ_API void KZ_CALL __KzConstructMultiSetAndDestroy(KzMultiSet *dst, KzMultiSet *src);
KZ_API int32_t KZ_CALL __KzIsMultiSetEmpty(KzMultiSet *set);
KZ_API int32_t KZ_CALL __KzAreSetsEqual(KzSet *a, KzSet *b);
KZ_API int32_t KZ_CALL __KzAreMultiSetsEqual(KzMultiSet *a, KzMultiSet *b);
/* Non-zero (the element's bit within its word) when present, else 0. */
KZ_API uint32_t KZ_CALL __KzIsAnElementOfSet(KzSet *set, uint32_t element);
KZ_API void KZ_CALL __KzAddAnElementToSet(KzSet *set, uint32_t element);
KZ_API void KZ_CALL __KzAddAnElementToMultiSet(KzMultiSet *set, uint32_t element);
KZ_API void KZ_CALL __KzDeleteAnElementFromSet(KzSet *set, uint32_t element);
/* Takes one instance away. */
KZ_API void KZ_CALL __KzDeleteAnElementFromMultiSet(KzMultiSet *set, uint32_t element);
KZ_API void KZ_CALL __KzDeleteAllInstancesOfAnElementFromMultiSet(KzMultiSet *set,
                                                                   uint32_t element);
/* 1 when no element is in both; 0 for the same record, even an empty one. */
KZ_API int32_t KZ_CALL __KzAreSetsDisjoint(KzSet *a, KzSet *b);
KZ_API void KZ_CALL __KzUnionSet(KzSet *dst, KzSet *src);
/* Multiplicities add (so a union with itself doubles them). */
KZ_API void KZ_CALL __KzUnionMultiSet(KzMultiSet *dst, KzMultiSet *src);
/* Every element of the set adds one instance. */
KZ_API void KZ_CALL __KzUnionMultiSetSet(KzMultiSet *dst, KzSet *src);
/* dst = a intersected with b (multiplicities: the smaller); dst may be a or b. */
KZ_API void KZ_CALL __KzIntersectSet(KzSet *dst, KzSet *a, KzSet *b);
KZ_API void KZ_CALL __KzIntersectMultiSet(KzMultiSet *dst, KzMultiSet *a, KzMultiSet *b);
/* dst minus src (multiplicities subtract, stopping at 0); with itself, dst is emptied. */
KZ_API void KZ_CALL __KzDifferenceSet(KzSet *dst, KzSet *src);
KZ_API void KZ_CALL __KzDifferenceMultiSet(KzMultiSet *dst, KzMultiSet *src);
/* 1 when every element of a is in b. */
KZ_API int32_t KZ_CALL __KzIsASubsetOfSet(KzSet *a, KzSet *b);
/* 0 when absent. */
KZ_API uint32_t KZ_CALL __KzGetElementMultiplicity(KzMultiSet *set, uint32_t element);
/* Print nothing and have no effect. */
KZ_API void KZ_CALL __KzPrintOutSet(KzSet *set);
KZ_API void KZ_CALL __KzPrintOutMultiSet(KzMultiSet *set);
/* Calls proc(element, userData) for every element in increasing order. Do not change the set
   meanwhile. */
KZ_API void KZ_CALL __KzScanSet(KzSet *set, KzSetScanProc proc, KzAddress userData);
/* 0 when equal; a.count - b.count when the counts differ; 1 for different sets of equal count. */
KZ_API int32_t KZ_CALL __KzCompareSets(KzSet *a, KzSet *b);


/* ---------------------------------------------------------------------------------------------
 * Containers: dynamic strings
 * ------------------------------------------------------------------------------------------- */

/* Growable zero-terminated 8-bit strings; the caller reads `text` and `length` directly. The
   buffer grows geometrically and never shrinks. No locks. */
typedef struct KzString {
    uint32_t length;   /* bytes of text, without the terminating zero */
    uint32_t capacity; /* bytes of the buffer; length + 1 <= capacity */
    int32_t category;  /* memory category of the record and the buffer */
    char *text;
} KzString;

/* New string with a buffer of `capacity` bytes (more if `initial` needs it) holding `initial`
   (null reads as empty). Released with __KzStrDestroy. */
KZ_API KzString *KZ_CALL __KzStrAlloc(int32_t category, uint32_t capacity, const char *initial);
/* Replaces the text (null leaves the string as it is); returns the string. */
KZ_API KzString *KZ_CALL __KzStrSet(KzString *string, const char *text);
/* Appends text; a null string or text changes nothing. */
KZ_API void KZ_CALL __KzStrAppend(KzString *string, const char *text);
/* Frees the buffer and the record; null is ignored. */
KZ_API void KZ_CALL __KzStrDestroy(KzString *string);


/* ---------------------------------------------------------------------------------------------
 * Modules: registry and address queries
 * ------------------------------------------------------------------------------------------- */

/* The registry of loaded modules, kept in ascending order of start address (a skip list). It
   takes no lock: the tool makes its load and unload calls one at a time and not while another
   thread looks modules up. */

#define KZ_MODULE_MAX_LEVELS 11

/* One registered module. A record is allocated with exactly as many links as it has levels
   (1 to KZ_MODULE_MAX_LEVELS); next[i] is the following record at level i. */
typedef struct KzModule {
    char *name;      /* the library's copy of the registered name; may be null */
    KzAddress start; /* the module's start address, the registry's key */
    KzAddress end;   /* one past its last byte */
    struct KzModule *next[1];
} KzModule;

/* Registers a module over [start, end). A start that is already registered is ignored (the
   existing record stays). The name is copied; null stays null. */
KZ_API void KZ_CALL __KzLoadModule(const char *name, KzAddress start, KzAddress end);
/* Removes the module registered with exactly this start; anything else does nothing. */
KZ_API void KZ_CALL __KzUnloadModule(KzAddress start);
/* The module with start < address < end (both bounds strict), or null. The record stays valid
   until that module is unloaded. */
KZ_API KzModule *KZ_CALL __KzFindModuleByAddress(KzAddress address);
/* The holding module's start, its name stored through nameOut; 0 (nothing stored) when no module
   holds the address. */
KZ_API KzAddress KZ_CALL __KzGetModuleForVariable(KzAddress address, char **nameOut);

/* Address queries answered by the system's virtual-memory query; they keep no state. */
/* Allocation base of the region holding the address (an image's load address for an address in
   it), the region's end stored through endOut. 0 when endOut is null or the query fails. */
KZ_API KzAddress KZ_CALL __KzGetModuleAddressRange(KzAddress address, KzAddress *endOut);
/* The library's own load address and the end of the region holding its data. Nothing is written
   when either pointer is null or the query fails. */
KZ_API void KZ_CALL __KzGetVEVOAddressRange(KzAddress *startOut, KzAddress *endOut);
/* For an address inside a thread's stack: the stack's size from its lowest reserved address to
   its base (highest address, exclusive), the base stored through baseOut (not null). 0 and a base
   of 0 when the query fails. */
KZ_API KzAddress KZ_CALL __KzGetThreadStackBaseAndSize(KzAddress address, KzAddress *baseOut);


/* ---------------------------------------------------------------------------------------------
 * Modules: annotation parser and definitions
 * ------------------------------------------------------------------------------------------- */

/* (annotations: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Command channel
 * ------------------------------------------------------------------------------------------- */

/* (command: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Platform: streams, paths, counter
 * ------------------------------------------------------------------------------------------- */

/* Stream wrappers over the library's own run-time library: a stream opened here is only ever
   handed to these functions, never to another run-time library's. Each returns what the
   run-time function it wraps returns. */

/* Opens a file by UTF-8 path and UTF-8 mode (_wfopen after conversion to UTF-16). Returns the
   stream or null. Path or mode null, or not valid UTF-8: null, and *errorNumber is not written.
   Otherwise, when errorNumber is not null, it receives errno as read right after the open (on
   success, whatever errno held). */
KZ_API FILE *KZ_CALL __KzFopen(const char *path, const char *mode, int *errorNumber);
/* The same with a UTF-16 path and mode. */
KZ_API FILE *KZ_CALL __KzWFopen(const KzWideChar *path, const KzWideChar *mode, int *errorNumber);
KZ_API int KZ_CALL __KzFclose(FILE *stream);
KZ_API char *KZ_CALL __KzFgets(char *buffer, int size, FILE *stream);
KZ_API int KZ_CALL __KzFseek(FILE *stream, int32_t offset, int origin);
KZ_API size_t KZ_CALL __KzFread(void *buffer, size_t elementSize, size_t count, FILE *stream);
KZ_API size_t KZ_CALL __KzFwrite(const void *data, size_t elementSize, size_t count, FILE *stream);
/* The position, or -1 (also when it does not fit 32 bits: errno EOVERFLOW). */
KZ_API int32_t KZ_CALL __KzFtell(FILE *stream);
KZ_API int KZ_CALL __KzFflush(FILE *stream);
/* vfprintf with the Microsoft run-time library's conventions on both targets; returns the
   characters written or a negative value. */
KZ_API int KZ_CALL __KzFprintf(FILE *stream, const char *format, ...);

/* Rewrites a path in place: every run of backslashes and slashes becomes one backslash (a
   leading pair of backslashes keeps both), and a drive letter is upper-cased. Null is left
   alone. */
KZ_API void KZ_CALL __KzSanitizePath(char *path);
/* The file name of a path without its directory and last extension, newly allocated (free with
   __KzFree); null for an empty or null path. A leading dot is not an extension. */
KZ_API char *KZ_CALL __KzGetBaseName(const char *path);
KZ_API KzWideChar *KZ_CALL __KzGetSCBaseName(const KzWideChar *path);
/* Cuts trailing white space off in place and returns a pointer past the leading white space;
   null for null. */
KZ_API char *KZ_CALL __KzStripWhiteSpaces(char *s);
/* Adds delta (1 when delta is 0; negative decreases) to the process-wide 64-bit counter, which
   starts at 0, and returns the new value. Any number of threads at once. */
KZ_API uint64_t KZ_CALL __KzUpdateTimestamp(int32_t delta);


/* ---------------------------------------------------------------------------------------------
 * Platform: text encodings
 * ------------------------------------------------------------------------------------------- */

/* Conversions between UTF-16 (Wstring) and UTF-8, the ANSI code page and the OEM code page, with
   MultiByteToWideChar / WideCharToMultiByte semantics: the source is zero-terminated and the
   terminator is converted too; malformed input is replaced (U+FFFD, or '?' and best-fit
   characters in the single-byte code pages), never rejected. ANSI in the caller-buffer family and
   in the Ansi<->Wstring allocating pair is the calling thread's ANSI code page; in the
   Ansi<->Utf8 pair it is the system's. On Linux see docs/encodings.md for the code pages. */

/* Caller-buffer family: units written including the terminator; 0 on failure (null source,
   buffer too short); with capacity 0 nothing is written and the size needed is returned.
   Capacities count UTF-16 units or bytes, as the destination is. */
KZ_API int KZ_CALL __KzUtf8ToWstring(KzWideChar *dst, int capacity, const char *src);
KZ_API int KZ_CALL __KzWstringToUtf8(char *dst, int capacity, const KzWideChar *src);
KZ_API int KZ_CALL __KzAnsiToWstring(KzWideChar *dst, int capacity, const char *src);
KZ_API int KZ_CALL __KzWstringToAnsi(char *dst, int capacity, const KzWideChar *src);
KZ_API int KZ_CALL __KzOEMToWstring(KzWideChar *dst, int capacity, const char *src);
KZ_API int KZ_CALL __KzWstringToOEM(char *dst, int capacity, const KzWideChar *src);

/* Allocating family: a new zero-terminated string, or null when the conversion fails (a null
   source). Free 16-bit results with __KzFreeWstring and 8-bit ones with __KzFreeMbString. */
KZ_API KzWideChar *KZ_CALL __KzAllocateAndConvertUtf8ToWstring(const char *src);
KZ_API KzWideChar *KZ_CALL __KzAllocateAndConvertAnsiToWstring(const char *src);
KZ_API KzWideChar *KZ_CALL __KzAllocateAndConvertOEMToWstring(const char *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertWstringToUtf8(const KzWideChar *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertWstringToAnsi(const KzWideChar *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertWstringToOEM(const KzWideChar *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertOEMToUtf8(const char *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertAnsiToUtf8(const char *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertUtf8ToOEM(const char *src);
KZ_API char *KZ_CALL __KzAllocateAndConvertUtf8ToAnsi(const char *src);
/* Release a result of the allocating family through __KzFree. */
KZ_API void KZ_CALL __KzFreeMbString(char *s);
KZ_API void KZ_CALL __KzFreeWstring(KzWideChar *s);



/* ---------------------------------------------------------------------------------------------
 * Platform: lock files and child processes
 * ------------------------------------------------------------------------------------------- */

/* (lockfiles: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Platform: managed applications and runtime images
 * ------------------------------------------------------------------------------------------- */

/* (managed: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Platform: guarded conversions and case folding
 * ------------------------------------------------------------------------------------------- */

/* UTF-16 to UTF-8 into a buffer of `capacity` bytes that always ends terminated: bytes written
   including the terminator, or with capacity 0 the size needed (nothing written or logged). On
   failure (buffer too short, null source) logs "Failed to convert Wide Char to MultiByte" as an
   INTERNAL warning, leaves an empty string and returns 0. */
KZ_API int KZ_CALL __KzConvertWideCharToUtf8(const KzWideChar *src, char *dst, int capacity);
/* UTF-8 to UTF-16 the same way, rejecting malformed UTF-8; the failure text is "Failed to convert
   Utf8 to Wide Char". */
KZ_API int KZ_CALL __KzConvertUtf8ToWideChar(const char *src, KzWideChar *dst, int capacity);
/* Lower-case in place up to the terminator (towlower / tolower of the run-time library, so in the
   default locale only A to Z change in the 8-bit variant). Null does nothing. */
KZ_API void KZ_CALL __KzConvertWideCharToLowerCase(KzWideChar *s);
KZ_API void KZ_CALL __KzConvertUtf8ToLowerCase(char *s);


#endif /* VEVO_CORE_STD_CRT_H */

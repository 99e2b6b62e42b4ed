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

/* Lock records are 8-byte aligned so that the 64-bit exchange over two adjacent words of the
   shared-exclusive lock never straddles a cache line. */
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

typedef struct KZ_ALIGN8 KzSpinLock {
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
   being the first tag (pass 0 for a message without arguments). Returns 0 when no log file exists
   and none can be created, else nonzero. */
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

/* (memory-pressure: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * XML writer
 * ------------------------------------------------------------------------------------------- */

/* (xml: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Logger and message registry (above: severities, ids, tags, __KzLogInternal)
 * ------------------------------------------------------------------------------------------- */

/* (logger: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Call stacks, thread and image queries
 * ------------------------------------------------------------------------------------------- */

/* (callstacks: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Debug dump channels
 * ------------------------------------------------------------------------------------------- */

/* (debug: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Options: registry and values
 * ------------------------------------------------------------------------------------------- */

/* (options: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Options: command-line parsing, help and report
 * ------------------------------------------------------------------------------------------- */

/* (options-parse: declarations go here) */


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

/* (rbtree: declarations go here) */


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

/* (queue: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Containers: vector
 * ------------------------------------------------------------------------------------------- */

/* (vector: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Containers: sets and multisets
 * ------------------------------------------------------------------------------------------- */

/* (sets: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Containers: dynamic strings
 * ------------------------------------------------------------------------------------------- */

/* (strings: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Modules: registry and address queries
 * ------------------------------------------------------------------------------------------- */

/* (modules: declarations go here) */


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

/* (streams: declarations go here) */


/* ---------------------------------------------------------------------------------------------
 * Platform: text encodings
 * ------------------------------------------------------------------------------------------- */

/* (encodings: declarations go here) */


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

/* (guarded: declarations go here) */


#endif /* VEVO_CORE_STD_CRT_H */

/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/memory.h: The sub-allocator: memory categories, statistics, collectors,
 * reserves, allocation checks.
 *
 * Threads and start-up: allocation and release may be called from any thread and take the
 * bucket's lock of (category, size class) and, for host requests, the allocation lock; the
 * statistics lock is innermost (docs/memory.md). __KzInitializeSubAllocator comes after
 * __VeVoStartup; an allocation before it is a fatal tool defect, while the queries answer from
 * the figures so far. Memory from __KzMalloc is the caller's until __KzFree. Registrations
 * (categories, collectors) and the collector set-up may run on any thread; the checks of virtual
 * allocations are for the host's allocator, on the thread that allocates.
 *
 * Logs: __KzMalloc logs OUT_OF_MEMORY before it ends the process; __KzFree reports a block
 * freed twice; __KzRegisterMemoryCategory and __KzRegisterMemoryCollector log a null argument
 * (an INTERNAL error); __KzPreVirtualAllocCheck logs MEMORY_IS_TIGHT once per process. The
 * fatal ends log their text and call stack. Nothing else here logs.
 *
 * Fatal: __KzMalloc and __KzStrdup end the process when the host and the reserves are exhausted
 * (OUT_OF_MEMORY), and as a fatal tool defect for an unregistered category, an exponent above
 * 15 or a call before __KzInitializeSubAllocator. __KzInitializeSubAllocator is a fatal tool
 * defect with a null procedure, and exhausted memory when the host refuses its table. The
 * queries, registrations, collectors and checks never end the process.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_MEMORY_H
#define VEVO_CORE_STD_CRT_MEMORY_H

#include "vevo_core_std_crt/base.h"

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

/* Installs the host procedures allocate and release (neither may be null) and obtains the
   bucket table from the host.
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
/* Returns the number of memory collections run while statistics were enabled. */
KZ_API uint32_t KZ_CALL __KzGetTotalTimesMemoryCollected(void);
/* Returns the highest total of all categories reached so far, or the current total while no
   peak has been recorded. */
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

#endif /* VEVO_CORE_STD_CRT_MEMORY_H */

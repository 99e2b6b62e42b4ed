/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/locks.h: Spin locks and shared-exclusive locks: caller-owned records,
 * recursive for their holder.
 *
 * Threads and start-up: a lock record belongs to the tool that embeds it; the library keeps
 * nothing about it. Locks work before start-up, but until __VeVoStartup records the processor
 * count every busy observation yields. Identity comes from __KzGetNativeThreadId (or the
 * system's thread id when no procedure is installed), or from the caller in the Tid variants.
 * Any thread may call any of these on any lock at any time; a lock is released by the thread
 * (or the tid) that holds it, and initialising a lock that another thread uses is undefined.
 *
 * Logs: nothing; no lock function ever logs or allocates.
 *
 * Fatal: nothing ends the process. A null or uninitialised record, or a release by a thread that
 * does not hold the lock, is a tool defect these functions do not check.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_LOCKS_H
#define VEVO_CORE_STD_CRT_LOCKS_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Locks. Caller-owned records, no system objects, recursive for the exclusive holder; waiters
 * re-check and yield. Identity is the native thread identifier (or the caller's, in the Tid
 * variants). Results: 1 acquired / yes, 0 not. Arguments: `lock` is the caller's record,
 * initialised by an Initialize function (or zeroed); `tid` is the holder's identity in the Tid
 * variants (nonzero); `spinCount` is the number of busy observations before a wait yields (0
 * acts as 1); `attempts` bounds a try.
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

/* Makes the record a free lock (all fields 0, or the spin count given). A lock needs no
   destruction: the record simply stops being used. No start-up needed. */
KZ_API void KZ_CALL __KzInitializeSpinLock(KzSpinLock *lock);
KZ_API void KZ_CALL __KzInitializeSpinLockAndSpinCount(KzSpinLock *lock, uint32_t spinCount);
/* Takes the lock for the calling thread (its native identifier) or for `tid`, waiting as long as
   it takes; the holder taking it again only raises the recursion count. */
KZ_API void KZ_CALL __KzAcquireSpinLock(KzSpinLock *lock);
KZ_API void KZ_CALL __KzAcquireSpinLockTid(KzSpinLock *lock, uint32_t tid);
/* Tries `attempts` times without yielding (once when attempts is 0 or there is one processor):
   1 when acquired (or already held by the caller, whose count rises), 0 when not. */
KZ_API int32_t KZ_CALL __KzTryToAcquireSpinLock(KzSpinLock *lock, uint32_t attempts);
KZ_API int32_t KZ_CALL __KzTryToAcquireSpinLockTid(KzSpinLock *lock, uint32_t attempts,
                                                   uint32_t tid);
/* Releases one acquisition; a free lock is left as it is. The owner is not compared. */
KZ_API void KZ_CALL __KzReleaseSpinLock(KzSpinLock *lock);
KZ_API int32_t KZ_CALL __KzIsSpinLockInAcquiredState(KzSpinLock *lock);
KZ_API int32_t KZ_CALL __KzIsSpinLockAcquiredByCallingThread(KzSpinLock *lock);

/* Makes the record a free shared-exclusive lock (all fields 0, or the spin count given). */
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

#endif /* VEVO_CORE_STD_CRT_LOCKS_H */

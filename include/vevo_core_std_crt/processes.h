/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/processes.h: Lock files shared between processes, child processes and the
 * process number.
 *
 * Threads and start-up: every function may be called from any thread and takes no lock of the
 * library's; a lock file's locks are the system's own. Opening a lock file and starting a process
 * allocate or log, so they need __KzInitializeSubAllocator first (and a log created by the tool
 * for their messages to land in it); the process-number procedure is installed once, before any
 * thread asks for the number.
 *
 * Logs: __KzCreateProcess logs an INTERNAL error when it starts nothing (its text says which);
 * the fatal ends below log their text and call stack through __KzLogFatalToolDefect. Nothing
 * else logs.
 *
 * Fatal: a lock file that cannot be opened (__KzCreateLockFile), read (__KzReadLockFile) or
 * written (__KzWriteLockFile) is a fatal tool defect. __KzLockFile, __KzUnlockFile,
 * __KzCloseLockFile, __KzCreateProcess and the process number never end the process.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_PROCESSES_H
#define VEVO_CORE_STD_CRT_PROCESSES_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Platform: lock files and child processes
 * ------------------------------------------------------------------------------------------- */

/* A lock file lets the processes of one run take turns over a small shared record at offset 0:
   writers store 2 bytes there, readers read up to 4. Locks always cover bytes [0, n) and belong to
   the handle, not to the process or the thread: two handles exclude each other even inside one
   process, and while one handle holds a lock no other locking call through it succeeds (a thread
   that locks the same handle twice waits for ever). On Windows the handle is the system's file
   handle; on Linux it is the library's own record, valid until __KzCloseLockFile. */
typedef void *KzLockFileHandle;

/* Opens the lock file at `path` (UTF-16) for reading and writing, shared for both with every other
   opener, hidden, never inherited by child processes. create nonzero: created anew (an existing
   file is emptied); zero: opened, or created when missing, with its content kept. Never fails:
   when the file cannot be opened the tool ends as a fatal tool defect ("Could not open lock file
   <path in UTF-8> (error <system error code>)"). Release the handle with __KzCloseLockFile. */
KZ_API KzLockFileHandle KZ_CALL __KzCreateLockFile(const KzWideChar *path, int32_t create);
/* In the calls below, `file` is a handle from __KzCreateLockFile that is not yet closed; any
   other value is undefined. */

/* Locks bytes [0, n), waiting (yielding the processor between attempts, no time-out) until no
   other handle holds any of them. Returns nonzero. */
KZ_API int32_t KZ_CALL __KzLockFile(KzLockFileHandle file, uint32_t n);
/* Releases the lock of bytes [0, n) that this handle took with the same n: nonzero, or 0 when it
   holds no such lock. */
KZ_API int32_t KZ_CALL __KzUnlockFile(KzLockFileHandle file, uint32_t n);
/* Reads up to 4 bytes from offset 0 into buffer (room for 4): the count read, fewer than 4 when the
   file is shorter. Reads and writes name offset 0 themselves, so threads sharing the handle never
   move each other's. A failed read ends the tool as a fatal tool defect ("failed to read from lock
   file"); on Windows that includes reading bytes that another handle holds locked. */
KZ_API int32_t KZ_CALL __KzReadLockFile(KzLockFileHandle file, void *buffer);
/* Writes the first 2 bytes of buffer at offset 0. Returns nonzero; a failed write ends the tool as
   a fatal tool defect ("Failed to write to lock file"). */
KZ_API int32_t KZ_CALL __KzWriteLockFile(KzLockFileHandle file, const void *buffer);
/* Closes the handle, releasing its locks: nonzero on success, 0 on failure. */
KZ_API int32_t KZ_CALL __KzCloseLockFile(KzLockFileHandle file);

/* ---------------------------------------------------------------------------------------------
 * The process number
 * ------------------------------------------------------------------------------------------- */

/* The host's procedure for the number of this process. */
typedef int(KZ_CALL *KzGetPidProc)(void);
/* Installs proc as the procedure (null uninstalls); returns the stored pointer narrowed to an
   int. A plain
   variable: install it once, before any thread calls __KzGetPid. */
KZ_API int KZ_CALL __KzSetGetPidProc(KzGetPidProc proc);
/* The installed procedure's result, or -1 when none is installed. */
KZ_API int KZ_CALL __KzGetPid(void);

/* ---------------------------------------------------------------------------------------------
 * Child processes
 * ------------------------------------------------------------------------------------------- */

/* Starts a program and does not wait for it. argv is a null-terminated array of UTF-8 strings,
   argv[0] naming the program (searched for as the system does: on Windows as CreateProcessW looks
   for the first word of a command line, on Linux along PATH unless it holds a '/'). Each string
   reaches the child as exactly one argument, unchanged: on Windows they are written into one
   command line, each between double quotes followed by a space, with an embedded double quote
   written as \" and the backslashes before a double quote or the closing quote doubled; on Linux
   the child gets the array itself. The child inherits the environment and the current directory,
   no handles or descriptors beyond the standard ones; on Linux it starts with no signal blocked
   and every signal at its default action, and the result does not depend on what the caller
   does with SIGCHLD or its other children. Returns nonzero when the child was
   started; 0 otherwise, with an INTERNAL error in the log: the command line (terminator
   included) does not fit in 1024 bytes, it is not valid UTF-8, or the system could not start the
   program ("failed to launch process <command line> with error: <system error code>"); a line
   that does not fit names the program cut to 256 bytes. A null
   argv counts as an empty array, which starts nothing. No handle or process id is returned. */
KZ_API int32_t KZ_CALL __KzCreateProcess(const char *const *argv);

#endif /* VEVO_CORE_STD_CRT_PROCESSES_H */

/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/command.h: The command channel from a controlling process, with a heartbeat.
 *
 * Threads and start-up: one channel per process, driven from one thread: __KzSetThreadProcs
 * (usable before start-up), registration after __VeVoStartup, __KzShutdownCommandHandler and
 * __KzUnregisterCommandHandler are called in that order by the tool, not at the same time as each
 * other. The channel takes no lock of the library's and needs no sub-allocator. The handler runs
 * on the channel's worker thread, one call at a time; the tool's data it touches there is the
 * tool's to guard.
 *
 * Logs: registration that is refused because a channel object already exists (another process
 * made it first), is a link or another user's, or because the worker was stopped before, logs an
 * INTERNAL error naming the reason; everything else reports through its result value.
 *
 * Fatal: nothing here ends the process; a missing procedure, a null argument or a system object
 * that cannot be made gives 0.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_COMMAND_H
#define VEVO_CORE_STD_CRT_COMMAND_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Command channel
 * ------------------------------------------------------------------------------------------- */

/* A controlling process sends commands to the running tool: it finds the command file
   "tvqcmds.dat" in the directory given at registration, reads the names of a 2708-byte shared
   region and of an auto-reset event from it, writes up to five records into the region under an
   exclusive lock on byte 0 of the file and signals the event. A worker thread, started through
   the framework's thread procedures, takes the records and calls the tool's handler once per
   record; with a heartbeat period it calls the handler with KZ_COMMAND_HEARTBEAT after every
   period without a signal. A pending count outside 0..5 left in the region is taken as 0 when
   below and 5 when above, and reset to 0, so nothing outside the region is read.
   docs/command_channel.md gives the layout a controller follows. Only a refused registration logs
   (see above); every other report is a result value. */

/* The command code of the heartbeat calls; it never passes through the region. */
#define KZ_COMMAND_HEARTBEAT 0x11010u
/* Room in the region: five records of 540 bytes after two 32-bit words (ready, count). */
#define KZ_COMMAND_RECORDS 5
#define KZ_COMMAND_PAYLOAD_BYTES 520
#define KZ_COMMAND_RECORD_BYTES 540
#define KZ_COMMAND_REGION_BYTES 2708

/* The tool's handler: the record's command code and four arguments, a pointer to the library's
   copy of its 520-byte payload (valid during the call only) and the registration's user data.
   A heartbeat passes four zero arguments and a null payload. Runs on the worker thread, one call
   at a time, never while the channel's lock is held. */
typedef void(KZ_CALL *KzCommandHandlerProc)(uint32_t command, uint32_t argument1,
                                            uint32_t argument2, uint32_t argument3,
                                            uint32_t argument4, const uint8_t *payload,
                                            KzAddress userData);

/* The framework's thread procedures (see also vevo_native_host.h for a stand-in). */
typedef void(KZ_CALL *KzThreadProc)(KzAddress argument);
/* Starts `proc(argument)` on an internal thread (stack size 0: the default) and fills *uid with a
   nonzero identifier; nonzero when a thread was started, 0 otherwise. */
typedef int32_t(KZ_CALL *KzSpawnThreadProc)(KzThreadProc proc, KzAddress argument,
                                            uint32_t stackSize, uint64_t *uid);
/* Ends the calling internal thread with the exit code; does not return. */
typedef void(KZ_CALL *KzExitThreadProc)(int32_t exitCode);
/* Waits until the thread *uid has ended or timeoutMs has passed, storing its exit code through
   exitCode when that is not null; the result is handed back unchanged by
   __KzShutdownCommandHandler. */
typedef int32_t(KZ_CALL *KzWaitForThreadProc)(uint64_t *uid, uint32_t timeoutMs,
                                              int32_t *exitCode);
/* Arranges for `proc(value)` to be called once when the run ends. */
typedef int32_t(KZ_CALL *KzAddEndOfRunProc)(KzThreadProc proc, KzAddress value);

/* Stores the four thread procedures the channel uses: spawnThread, exitThread, waitForThread
   and addEndOfRun (null uninstalls one); no check. Result 1.
   Call it before registering a handler; usable before start-up. */
KZ_API int32_t KZ_CALL __KzSetThreadProcs(KzSpawnThreadProc spawnThread,
                                          KzExitThreadProc exitThread,
                                          KzWaitForThreadProc waitForThread,
                                          KzAddEndOfRunProc addEndOfRun);

/* Starts the worker, installs the end-of-run procedure that stops it, and opens the channel:
   creates "tvqcmds.dat" anew in `directory` (UTF-8; "" for the current directory; normalised
   with __KzSanitizePath), the region "TVQCmdShm<pid>" and the event "TVQCmdEvent<pid>".
   `heartbeatSeconds` is the heartbeat period, 0 for none; `userData` goes to every handler call.
   Result 1 when the channel is open; 0 when a thread procedure is missing, the worker cannot be
   started, `directory` or `handler` is null, the directory and file name need more than 260
   characters, or any system object cannot be made (what was made is closed and the file deleted;
   a started worker ends on its own). Once per process: a second registration while the channel is
   open is not supported. Takes no lock of the library's; call after start-up. */
KZ_API int32_t KZ_CALL __KzRegisterCommandHandlerWithHeartbeat(const char *directory,
                                                               KzCommandHandlerProc handler,
                                                               KzAddress userData,
                                                               uint32_t heartbeatSeconds);
/* The same without a heartbeat: directory, handler and userData as above, the same result. */
KZ_API int32_t KZ_CALL __KzRegisterCommandHandler(const char *directory,
                                                  KzCommandHandlerProc handler,
                                                  KzAddress userData);

/* Stops the worker: sets the stop flag for good, signals the event and waits up to 1000 ms for
   the worker through the wait procedure. Result 0 when no worker is known (never started, or
   already stopped), otherwise the wait procedure's result; the worker is forgotten either way. */
KZ_API int32_t KZ_CALL __KzShutdownCommandHandler(void);

/* Closes the channel's view, region, event and file. With `keepFile` 0 and a handler registered
   the command file is deleted and the result is the deletion's (nonzero on success); otherwise
   the result is that of closing the file, or 0 when no file was open. Does not stop the worker:
   call __KzShutdownCommandHandler first. */
KZ_API int32_t KZ_CALL __KzUnregisterCommandHandler(int32_t keepFile);

#endif /* VEVO_CORE_STD_CRT_COMMAND_H */

/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/managed.h: Managed (.NET) executables, the profiling switch and runtime image
 * loading.
 *
 * Threads and start-up: every function may be called from any thread and takes no lock of the
 * library's. __KzIsManagedApplication and __KzSetClrProfEnvVars allocate and log, so they need
 * __VeVoStartup and __KzInitializeSubAllocator first; loading a library and looking up a symbol
 * work at any time. The environment is the process's: change it while no other thread reads it.
 *
 * Logs: __KzIsManagedApplication and __KzSetClrProfEnvVars log each failure as an error (their
 * texts below); loading a library and looking up a symbol log nothing.
 *
 * Fatal: __KzIsManagedApplication and __KzSetClrProfEnvVars allocate, so exhausted memory ends
 * the process (OUT_OF_MEMORY); nothing else here is fatal, whatever the arguments.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_MANAGED_H
#define VEVO_CORE_STD_CRT_MANAGED_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Platform: managed applications and runtime images
 * ------------------------------------------------------------------------------------------- */

/* Whether the executable at `path` (UTF-16, fewer than 260 units; ".exe" is appended unless the
   path ends in exactly ".exe", so "x.EXE" names "x.EXE.exe") is a managed (.NET) program: its PE
   header, 32-bit or 64-bit, has more than 14 data directories and a CLR runtime header with a
   nonzero address and size. 1 when managed; 0 when native or when it cannot be examined, with an
   error in the log: "Failed to copy module full path" (path too long or null), FAIL_OPEN_FILE,
   FAIL_SEEK_FILE or FAIL_READ_FILE_VERBOSE (a short file or malformed header, or on Linux
   something that is not a regular file, such as a FIFO, which is never waited on), each naming
   the given path in UTF-8. Needs start-up for the named messages. */
KZ_API int32_t KZ_CALL __KzIsManagedApplication(const KzWideChar *path);
/* Switches the .NET profiling interface for processes started from now on. enable 0: sets
   COR_ENABLE_PROFILING to "0" in this process's environment, loading nothing; 1 when that
   worked. Otherwise loads the helper library at `helper` (UTF-16), calls its exported
   int __DnClrSetClrProfEnvironmentVariables(int enable) (KZ_CALL convention) and unloads it
   again; 1 only when the procedure returned nonzero. Failures return 0 with an INTERNAL error in
   the log: "Handle for <helper in UTF-8> is invalid", "Failed to find
   DnClrSetClrProfEnvironmentVariables" or "Failed to set CLR Profiling environment variables". */
KZ_API int32_t KZ_CALL __KzSetClrProfEnvVars(const KzWideChar *helper, int32_t enable);
/* Loads a library by 8-bit name or path (LoadLibraryA on Windows, dlopen with immediate binding
   elsewhere): its module handle, or null (also for a null or empty name). The library stays
   loaded. */
KZ_API void *KZ_CALL __VeVoLoadImage(const char *name);
/* The address of the exported symbol `name` of the library `module` (a handle from
   __VeVoLoadImage or the system), or null when module or name is null (the system is not asked)
   or the symbol is missing. */
KZ_API void *KZ_CALL __VeVoGetSymbol(void *module, const char *name);
/* The same as __VeVoGetSymbol(module, name): returns the symbol's address or null. */
KZ_API void *KZ_CALL __VeVoGetSymbolWinRT(void *module, const char *name);

#endif /* VEVO_CORE_STD_CRT_MANAGED_H */

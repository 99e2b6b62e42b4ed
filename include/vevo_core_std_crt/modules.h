/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/modules.h: The module registry and address, region and stack queries.
 *
 * Threads and start-up: the module registry takes no lock (the caller serialises registration
 * against look-ups) and allocates its records, so it needs __KzInitializeSubAllocator first. The
 * address, region and stack queries read the operating system's tables and allocate nothing.
 *
 * Logs: nothing; an address no module or region holds is a result (null or 0).
 *
 * Fatal: __KzLoadModule allocates its record and its copy of the name through __KzMalloc, so
 * exhausted memory ends the process (OUT_OF_MEMORY), as does a call before
 * __KzInitializeSubAllocator. No other function here ends the process.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_MODULES_H
#define VEVO_CORE_STD_CRT_MODULES_H

#include "vevo_core_std_crt/base.h"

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
/* Returns the start of the module holding the address, its name stored through nameOut; 0
   (nothing stored) when no module holds the address. */
KZ_API KzAddress KZ_CALL __KzGetModuleForVariable(KzAddress address, char **nameOut);

/* Address queries answered by the system's virtual-memory query; they keep no state. */
/* Allocation base of the region holding the address (an image's load address for an address in
   it, its zero-filled data included), the region's end stored through endOut. For free memory
   the base is 0 and the end that of the free region (up to the next allocation). 0 and nothing
   stored when endOut is null or the system gives no answer. */
KZ_API KzAddress KZ_CALL __KzGetModuleAddressRange(KzAddress address, KzAddress *endOut);
/* Stores the library's own load address through startOut and the end of the region holding its
   data through endOut. Nothing is written when either pointer is null or the query fails. */
KZ_API void KZ_CALL __KzGetVEVOAddressRange(KzAddress *startOut, KzAddress *endOut);
/* For an address inside a thread's stack: the stack's size from its lowest reserved address to
   its base (highest address, exclusive), the base stored through baseOut (not null). 0 and a base
   of 0 when the query fails. */
KZ_API KzAddress KZ_CALL __KzGetThreadStackBaseAndSize(KzAddress address, KzAddress *baseOut);

#endif /* VEVO_CORE_STD_CRT_MODULES_H */

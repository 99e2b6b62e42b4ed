/*
 * vevo_core_std_crt/managed.h: Managed (.NET) executables, the profiling switch and runtime image
 * loading.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_MANAGED_H
#define VEVO_CORE_STD_CRT_MANAGED_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Platform: managed applications and runtime images
 * ------------------------------------------------------------------------------------------- */

/* (managed: declarations go here) */

#endif /* VEVO_CORE_STD_CRT_MANAGED_H */

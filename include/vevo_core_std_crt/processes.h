/*
 * vevo_core_std_crt/processes.h: Lock files shared between processes, child processes and the
 * process number.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_PROCESSES_H
#define VEVO_CORE_STD_CRT_PROCESSES_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Platform: lock files and child processes
 * ------------------------------------------------------------------------------------------- */

/* (lockfiles: declarations go here) */

#endif /* VEVO_CORE_STD_CRT_PROCESSES_H */

/*
 * vevo_core_std_crt/command.h: The command channel from a controlling process, with a heartbeat.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_COMMAND_H
#define VEVO_CORE_STD_CRT_COMMAND_H

#include "vevo_core_std_crt/base.h"

/* ---------------------------------------------------------------------------------------------
 * Command channel
 * ------------------------------------------------------------------------------------------- */

/* (command: declarations go here) */

#endif /* VEVO_CORE_STD_CRT_COMMAND_H */

/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt: run-time support for jigtools.
 *
 * The one header a tool includes: it includes one header per subsystem, in
 * include/vevo_core_std_crt/, which together declare every exported function with the records
 * and constants it takes. Plain C at the boundary; nothing here needs C++.
 *
 * Start-up order: install the host procedures (at least __KzSetGetNativeThreadIdProc), call
 * __VeVoStartup, then __KzInitializeSubAllocator, then everything else.
 */
#ifndef VEVO_CORE_STD_CRT_H
#define VEVO_CORE_STD_CRT_H

#include "vevo_core_std_crt/base.h"
#include "vevo_core_std_crt/startup.h"
#include "vevo_core_std_crt/locks.h"
#include "vevo_core_std_crt/log.h"
#include "vevo_core_std_crt/memory.h"
#include "vevo_core_std_crt/options.h"
#include "vevo_core_std_crt/containers.h"
#include "vevo_core_std_crt/modules.h"
#include "vevo_core_std_crt/annotations.h"
#include "vevo_core_std_crt/command.h"
#include "vevo_core_std_crt/streams.h"
#include "vevo_core_std_crt/encodings.h"
#include "vevo_core_std_crt/processes.h"
#include "vevo_core_std_crt/managed.h"

#endif /* VEVO_CORE_STD_CRT_H */

// SPDX-License-Identifier: Apache-2.0
// What the module registry lets tests see: its top level, so that the shape of the skip list can
// be checked against its rules.
#pragma once

#include "vevo_core_std_crt.h"

namespace kz::modules {

// The skip list's head (null before the first registration) and its top level T (0 to 10).
KzModule *registry_head();
int top_level();

}  // namespace kz::modules

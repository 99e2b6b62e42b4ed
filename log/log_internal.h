// SPDX-License-Identifier: Apache-2.0
// What the logger shares with the rest of the library: its names for the built-in messages that
// other modules log by name, and their registration at start-up.
#pragma once

#include <cstdint>

#include "core/core_internal.h"

namespace kz::log {

// The built-in messages' identities and the last word on standard error live in the runtime
// core, so that the memory paths below the logger can use them too; these are the logger's names
// for them.
using Builtin = kz::core::Builtin;
using kz::core::builtin_id;
using kz::core::report_to_stderr;

// Registers the twelve built-in messages, all or nothing, and publishes their ids to the core's
// table; called once by start-up. True when all were registered.
bool register_builtin_messages();

}  // namespace kz::log

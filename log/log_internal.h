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

// The logger across a fork (docs/locking.md, "Fork"). fork_prepare takes the creation guard, the
// log file's lock and the clock lock, so no message is half written, nothing of one is staged
// (the log file has no run-time buffer: each message reaches the file as it is released) and no
// thread is inside the C library's local-time conversion. fork_parent
// gives them back. fork_child gives them back and leaves the log file to the parent: the child's
// first message makes a log of its own beside it, the parent's path with the child's process id
// before its extension ("kzlog.log" -> "kzlog.4242.log"), under the parent's tool name, numbered
// on from the parent's last message; a log the tool creates in the child replaces that.
void fork_prepare();
void fork_parent();
void fork_child();

}  // namespace kz::log

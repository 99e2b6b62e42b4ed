// SPDX-License-Identifier: Apache-2.0
// What the start-up unit's two files share: the start-up guard and the fork handlers, which take
// that guard first (docs/locking.md, "Fork").
#ifndef VEVO_STARTUP_INTERNAL_H
#define VEVO_STARTUP_INTERNAL_H

#include <atomic>
#include <cstdint>

namespace kz::startup {

// Lock order (docs/locking.md): "start-up guard". Held while start-up runs.
extern std::atomic<uint32_t> g_startup_guard;

// Has the library's fork handlers (startup/fork.cpp) run around every fork of the process;
// start-up calls it once, outside its guard.
void register_fork_handlers();

}  // namespace kz::startup

#endif  // VEVO_STARTUP_INTERNAL_H

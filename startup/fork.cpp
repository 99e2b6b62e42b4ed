// SPDX-License-Identifier: Apache-2.0
// The library across fork (Linux): the prepare handler takes every process-wide lock of the
// library in the order of docs/locking.md, so that no other thread is inside one of them when the
// process is copied; the parent and child handlers give them back, last taken first. The child
// then has the parent's memory, figures and tables in a consistent state, and threads of its own:
// its log, its command channel and its thread identifier are its own (each subsystem's handler
// says how). Locks in records the tool owns (its own locks, containers, XML files) are the tool's
// to take around a fork, as its own mutexes are.
#include "command/command_internal.h"
#include "core/core_internal.h"
#include "log/log_internal.h"
#include "memory/memory_internal.h"
#include "os/os.h"
#include "startup/startup_internal.h"

namespace kz::startup {
namespace {

using kz::core::release_guard;
using kz::core::take_guard;

std::atomic<uint32_t> g_fork_handlers{0};

// The startup guard, the sub-allocator's guard and locks, the logger's guard and file lock, and
// the figures' guard and lock, in this order.
void prepare() {
    take_guard(g_startup_guard);
    memory::fork_prepare();
    log::fork_prepare();
    memory::fork_prepare_statistics();
}

void parent() {
    memory::fork_release_statistics();
    log::fork_parent();
    memory::fork_parent();
    release_guard(g_startup_guard);
}

void child() {
    memory::fork_release_statistics();
    memory::fork_child();
    log::fork_child();  // allocates: after the sub-allocator's locks are free
    command::fork_child();
    release_guard(g_startup_guard);
}

}  // namespace

void register_fork_handlers() {
    if (g_fork_handlers.exchange(1) == 0) os::call_around_fork(prepare, parent, child);
}

}  // namespace kz::startup

// SPDX-License-Identifier: Apache-2.0
// The built-in messages' ids as the logger registered them, the flag that stops log creation when
// the process is ending for lack of memory, and the last word on standard error: what every layer
// needs in order to report by name, kept below the memory paths and the logger that use it.
#include <cstring>

#include "core/core_internal.h"
#include "os/os.h"

namespace kz::core {
namespace {
uint32_t g_builtin_ids[kBuiltinCount];
std::atomic<uint32_t> g_builtins_ready{0};
std::atomic<uint32_t> g_creation_stopped{0};
}  // namespace

uint32_t builtin_id(Builtin message) {
    return g_builtins_ready.load(std::memory_order_acquire)
               ? g_builtin_ids[static_cast<size_t>(message)]
               : kNoBuiltinId;
}

void set_builtin_ids(const uint32_t (&ids)[kBuiltinCount]) {
    std::memcpy(g_builtin_ids, ids, sizeof ids);
    g_builtins_ready.store(1, std::memory_order_release);
}

void stop_creating_logs() { g_creation_stopped.store(1); }
bool creating_logs_stopped() { return g_creation_stopped.load() != 0; }

void report_to_stderr(const char *reason) {
    static constexpr char kPrefix[] = "vevo: ";
    kz::os::write_stderr(kPrefix, sizeof kPrefix - 1);
    kz::os::write_stderr(reason, std::strlen(reason));
    kz::os::write_stderr("\n", 1);
}

}  // namespace kz::core

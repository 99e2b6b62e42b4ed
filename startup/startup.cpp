// SPDX-License-Identifier: Apache-2.0
// Start-up of the library: the one place that reaches into every subsystem it starts (the
// runtime core's process facts and CPU features, the system entry points of the thread queries,
// the logger's built-in messages), so that no subsystem below has to reach up into another.
#include "core/core_internal.h"
#include "log/log_internal.h"
#include "os/os.h"
#include "startup/startup_internal.h"

namespace kz::startup {
std::atomic<uint32_t> g_startup_guard{0};
}  // namespace kz::startup

using namespace kz::core;
using kz::startup::g_startup_guard;

extern "C" {

KZ_EXPORT uint32_t KZ_CALL __VeVoStartup(void *module) {
    take_guard(g_startup_guard);
    if (!g_started.load(std::memory_order_relaxed)) {
        g_processor_count.store(kz::os::processor_count(), std::memory_order_relaxed);
        detect_cpu_features();
        if (module) kz::os::disable_thread_notifications(module);
        if (void *kernel = kz::os::module_handle(L"kernel32"))
            g_get_thread_id_entry = kz::os::module_symbol(kernel, "GetThreadId");
        if (void *ntdll = kz::os::module_handle(L"ntdll"))
            g_query_information_thread_entry =
                kz::os::module_symbol(ntdll, "NtQueryInformationThread");
        kz::log::register_builtin_messages();  // a failure leaves logging by name to comments
        g_started.store(1, std::memory_order_release);
    }
    release_guard(g_startup_guard);
    kz::startup::register_fork_handlers();  // outside the guard, which the fork handlers take
    return KZ_VERSION_WORD;
}

KZ_EXPORT void KZ_CALL __VeVoShutdown(void) {}

}  // extern "C"

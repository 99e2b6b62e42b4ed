// SPDX-License-Identifier: Apache-2.0
// Start-up of the library and the process facts other modules read.
#include "core/core_internal.h"
#include "log/log_internal.h"
#include "os/os.h"

namespace kz::core {

std::atomic<uint32_t> g_processor_count{1};
std::atomic<uint32_t> g_started{0};
void *g_get_thread_id_entry = nullptr;
void *g_query_information_thread_entry = nullptr;

std::atomic<uint32_t> g_startup_guard{0};

namespace {
std::atomic<uint32_t> g_page_size{0};
std::atomic<int32_t> g_sleep_scratch{0};
}  // namespace

void take_guard(std::atomic<uint32_t> &guard) {
    uint32_t expected = 0;
    while (!guard.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        __KzYield();
    }
}

}  // namespace kz::core

using namespace kz::core;

extern "C" {

KZ_EXPORT uint32_t KZ_CALL __VeVoStartup(void *module) {
    take_guard(g_startup_guard);
    if (!g_started.load(std::memory_order_relaxed)) {
        g_processor_count.store(kz::os::processor_count(), std::memory_order_relaxed);
        kz::core::detect_cpu_features();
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
    // Outside the guard, which the fork handlers take.
    register_fork_handlers();
    return KZ_VERSION_WORD;
}

KZ_EXPORT void KZ_CALL __VeVoShutdown(void) {}

KZ_EXPORT uint32_t KZ_CALL __KzGetNProcs(void) { return kz::os::processor_count(); }

KZ_EXPORT uint32_t KZ_CALL __KzGetNativePageSize(void) {
    uint32_t size = g_page_size.load(std::memory_order_relaxed);
    if (size == 0) {
        size = kz::os::page_size();
        g_page_size.store(size, std::memory_order_relaxed);
    }
    return size;
}

KZ_EXPORT int32_t KZ_CALL __KzYield(void) { return kz::os::yield(); }

KZ_EXPORT void KZ_CALL __KzSleep(int32_t n) {
    // The delay is a number of yields, not a time: no clock is read.
    for (uint32_t r = static_cast<uint32_t>(n) * 5000000u; r != 0; --r) {
        kz::os::yield();
        g_sleep_scratch.fetch_add(1);
        g_sleep_scratch.store(0, std::memory_order_relaxed);
    }
}

}  // extern "C"

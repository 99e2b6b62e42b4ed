// SPDX-License-Identifier: Apache-2.0
// The process facts other modules read (processor count, page size, whether start-up has run),
// the one-time guard word, the yield and the yield-based delay. Start-up itself, which also
// reaches the logger, is startup/startup.cpp, above every subsystem it starts.
#include "core/core_internal.h"
#include "os/os.h"

namespace kz::core {

std::atomic<uint32_t> g_processor_count{1};
std::atomic<uint32_t> g_started{0};
void *g_get_thread_id_entry = nullptr;
void *g_query_information_thread_entry = nullptr;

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

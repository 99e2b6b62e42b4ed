// SPDX-License-Identifier: Apache-2.0
// Processor queries: raw CPUID and the size of a full XSAVE area.
#include <cpuid.h>

#include "core/core_internal.h"

namespace kz::core {

uint32_t xsave_area_size(CpuidFn cpuid) {
    uint32_t words[4];
    cpuid(0, 0, words);
    uint32_t size = 512;  // the legacy x87 and SSE save area
    if (words[0] >= 13) {
        cpuid(13, 0, words);
        // ECX: the largest area for every component the processor supports, enabled or not.
        if (words[2] != 0) size = words[2];
    }
    return size;
}

namespace {
std::atomic<uint32_t> g_xsave_size{0};
}

std::atomic<uint32_t> g_cpu_popcnt{0};

void detect_cpu_features() {
    uint32_t words[4];
    __KzCpuidEx(0, 0, words);
    if (words[0] < 1) return;
    __KzCpuidEx(1, 0, words);
    g_cpu_popcnt.store((words[2] >> 23) & 1u, std::memory_order_relaxed);
}

}  // namespace kz::core

extern "C" {

KZ_EXPORT void KZ_CALL __KzCpuidEx(uint32_t leaf, uint32_t subLeaf, uint32_t words[4]) {
    __cpuid_count(leaf, subLeaf, words[0], words[1], words[2], words[3]);
}

KZ_EXPORT uint32_t KZ_CALL __KzGetXsaveAreaMaxSize(void) {
    using kz::core::g_xsave_size;
    uint32_t cached = g_xsave_size.load();
    if (cached != 0) return cached;
    uint32_t size = kz::core::xsave_area_size(__KzCpuidEx);
    uint32_t expected = 0;
    g_xsave_size.compare_exchange_strong(expected, size);  // a concurrent first caller may win
    return size;
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// Memory pressure: collectors that release memory on request, reserve blocks given back as a
// last resort, and the checks a tool makes around a large virtual allocation outside the library.
#include "memory/memory_internal.h"

namespace kz::memory {
namespace {

constexpr int32_t kMaxCollectors = KZ_MAX_MEMORY_COLLECTORS;
constexpr int32_t kSkipChecksAbove = 10;  // consecutive failed virtual allocations
constexpr uint64_t kProbeGranule = 65536;

KzMemoryCollector g_collectors[kMaxCollectors];
std::atomic<int32_t> g_collector_count{0};
std::atomic<uint32_t> g_collector_initialised{0};
int32_t g_failure_count = 0;  // under g_allocation_check_lock
std::atomic<uint32_t> g_check_waiting{0};

// Runs every collector; returns the bytes the figures say were freed (0 with statistics off).
uint32_t collect() {
    if (g_collection_reported_flag.load() == 0) {
        log_builtin(KZ_LOG_WARNING, kz::core::Builtin::kCollectMemory);
        g_collection_reported_flag.store(1);
    }
    drain_parked_blocks();  // what was freed before the collection counts as freed already
    uint32_t before = g_total_memory_allocated.load();
    bool statistics = g_statistics_enabled.load() != 0;
    if (statistics) {
        g_collection_count.fetch_add(1);
        log_comment(KZ_LOG_INFO, "Start collecting memory: __kzTotalMemoryAllocated=%llu",
                    static_cast<unsigned long long>(before));
        log_category_lines("MemoryAllocated by %-25s:%15u");
    }
    int32_t n = g_collector_count.load();
    if (n > kMaxCollectors) n = kMaxCollectors;  // a registration being refused
    for (int32_t i = 0; i < n; ++i)
        if (KzMemoryCollector c = g_collectors[i]) c();
    drain_parked_blocks();  // what the collectors freed counts in this collection
    uint32_t now = g_total_memory_allocated.load();
    if (statistics) {
        log_comment(KZ_LOG_INFO, "Stop collecting memory: __kzTotalMemoryAllocated=%llu",
                    static_cast<unsigned long long>(now));
        log_category_lines("MemoryAllocated by %-25s:%15u");
    }
    return before - now;
}

// The probe size: the size plus 15 cut down to whole 64 KiB, plus 64 KiB, less 16. A size whose
// probe does not fit in 32 bits counts as a failed probe: wrapped, it would be a tiny request
// that succeeds and hides a real shortage.
bool probe_size(uint32_t size, uint32_t &probe) {
    uint64_t p = kProbeGranule * ((uint64_t{size} + 15) / kProbeGranule + 1) - 16;
    probe = static_cast<uint32_t>(p);
    return p <= 0xFFFFFFFFu;
}

// One attempt: a host request for the probe under the allocation lock, with the collection flag
// as given; returns the block (or null) and leaves the flag as the host left it in `reported`.
void *attempt(bool valid, uint32_t probe, uint32_t flag_before, uint32_t &reported) {
    __KzAcquireSpinLock(&g_allocation_lock);
    g_collection_reported_flag.store(flag_before);
    void *block = valid ? g_host_allocate(probe) : nullptr;
    reported = g_collection_reported_flag.load();
    if (block) g_collection_reported_flag.store(0);
    __KzReleaseSpinLock(&g_allocation_lock);
    return block;
}

}  // namespace
}  // namespace kz::memory

using namespace kz::memory;

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzRegisterMemoryCollector(KzMemoryCollector collector) {
    if (!collector) {
        log_internal(KZ_LOG_ERROR,
                     "A valid memory collector hook must be specified to register it with VEVO");
        return -1;
    }
    int32_t n = g_collector_count.fetch_add(1) + 1;
    if (n > kMaxCollectors) {
        g_collector_count.fetch_sub(1);
        return -1;
    }
    g_collectors[n - 1] = collector;
    return 0;
}

KZ_EXPORT void KZ_CALL __KzInitializeMemoryCollectorAndReserveMemory(uint32_t reserves) {
    kz::core::take_guard(g_init_guard);
    if (!g_collector_initialised.load()) {
        g_total_memory_allocated.store(0);
        g_peak_total.store(0);
        g_collection_count.store(0);
        for (KzMemoryCategory &c : g_categories) {
            figure(c.currentBytes).store(0);
            figure(c.bytesAtPeak).store(0);
        }
        // Straight from the host: no lock, no fallback; a refusal ends the reserving.
        for (uint32_t i = 0; i < reserves && g_host_allocate; ++i) {
            void *block = g_host_allocate(kReserveBlockSize);
            if (!block) break;
            *static_cast<void **>(block) = g_reserve_list;
            g_reserve_list = block;
        }
        g_collector_initialised.store(1);
    }
    kz::core::release_guard(g_init_guard);
}

KZ_EXPORT void KZ_CALL __KzInitializeMemoryCollector(void) {
    __KzInitializeMemoryCollectorAndReserveMemory(0);
}

KZ_EXPORT void KZ_CALL __KzAsynchronousCollectMemory(uint32_t size) {
    if (!g_collector_initialised.load() || g_reserve_release_flag.load()) return;
    if (!__KzIsSpinLockAcquiredByCallingThread(&g_allocation_lock)) {
        __KzPreVirtualAllocCheck(size);
        return;
    }
    if (g_statistics_enabled.load()) {
        log_comment(KZ_LOG_INFO, "Jig requested at least %llu bytes",
                    static_cast<unsigned long long>(size));
        uint32_t freed = collect();
        log_comment(KZ_LOG_INFO, "We freed %llu bytes", static_cast<unsigned long long>(freed));
    } else {
        collect();
    }
}

KZ_EXPORT void KZ_CALL __KzPreVirtualAllocCheck(uint32_t size) {
    // Before the sub-allocator is initialised there is no host procedure to probe with.
    if (!g_initialised.load()) return;
    uint32_t probe = 0;
    bool valid = probe_size(size, probe);
    __KzAcquireSpinLock(&g_allocation_check_lock);
    if (g_failure_count > kSkipChecksAbove) {
        __KzReleaseSpinLock(&g_allocation_check_lock);
        return;
    }
    uint32_t after_first = 0, after_second = 0;
    drain_parked_blocks();  // the probe must find the memory that every free so far gave back
    void *block = attempt(valid, probe, 0, after_first);
    if (!block) {
        log_comment(KZ_LOG_INFO, "Memory collection %i failed.  Retrying after a few seconds...", 1);
        g_check_waiting.store(1);
        __KzSleep(1);
        drain_parked_blocks();
        block = attempt(valid, probe, after_first, after_second);
    }
    if (!block) {
        // Last resort: the reserves, one at a time, probing after each.
        __KzAcquireSpinLock(&g_allocation_lock);
        block = retry_with_reserves(probe, valid);
        g_collection_reported_flag.store(after_second);
        __KzReleaseSpinLock(&g_allocation_lock);
        if (!block) out_of_memory_report(OutOfMemoryMode::kTight);
    }
    if (block) g_host_release(block);
    g_check_waiting.store(0);
    __KzReleaseSpinLock(&g_allocation_check_lock);
}

KZ_EXPORT void KZ_CALL __KzPostVirtualAllocCheck(int32_t succeeded) {
    kz::core::SpinGuard hold(g_allocation_check_lock);
    if (succeeded)
        g_failure_count = 0;
    else
        ++g_failure_count;
}

KZ_EXPORT void KZ_CALL __KzWaitForPreVirtualAllocThread(void) {
    kz::core::wait_until([] { return g_check_waiting.load() == 0; });
}

}  // extern "C"

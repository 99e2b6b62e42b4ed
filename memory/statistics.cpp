// SPDX-License-Identifier: Apache-2.0
// Memory categories and their figures, the status lines, the out-of-memory report, and the one
// place where the memory subsystem's messages meet the log.
#include <cstdarg>

#include "memory/memory_internal.h"
#include "os/os.h"

static_assert(sizeof(KzMemoryCategory) == 40, "KzMemoryCategory is 32 name bytes and two words");

namespace kz::memory {

KzMemoryCategory g_categories[kMaxCategories] = {{"KZ_MISC", 0, 0}};
std::atomic<uint32_t> g_category_count{1};
std::atomic<uint32_t> g_categories_named{1};
std::atomic<uint32_t> g_statistics_enabled{0};
// Lock order (docs/locking.md): "statistics lock".
KzSpinLock g_statistics_lock{};
std::atomic<uint32_t> g_peak_total{0};
std::atomic<uint32_t> g_collection_count{0};
std::atomic<uint32_t> g_chunk_counter{0};
std::atomic<uint32_t> g_total_memory_allocated{0};
std::atomic<uint32_t> g_out_of_memory_report_pending[2] = {1, 1};
std::atomic<MessageTap> g_message_tap{nullptr};

namespace {

// Lock order (docs/locking.md): "statistics guard".
std::atomic<uint32_t> g_statistics_guard{0};
// The thread making the fatal report; a report that needs memory itself comes back here.
std::atomic<uint32_t> g_fatal_reporter{0};

const char *builtin_name(kz::core::Builtin message) {
    switch (message) {
        case kz::core::Builtin::kOutOfMemory: return "OUT_OF_MEMORY";
        case kz::core::Builtin::kCollectMemory: return "COLLECT_MEMORY";
        case kz::core::Builtin::kMemoryIsTight: return "MEMORY_IS_TIGHT";
        case kz::core::Builtin::kFreeingReserves: return "FREEING_RESERVES";
        default: return "BUILTIN";
    }
}

void tap(int32_t severity, uint32_t id, const char *text) {
    if (MessageTap observer = g_message_tap.load(std::memory_order_acquire))
        observer(severity, id, text);
}

}  // namespace

// --- messages -----------------------------------------------------------------------------------

void log_comment(int32_t severity, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    __KzVsnprintf(text, sizeof text, format, args);
    va_end(args);
    tap(severity, KZ_LOG_MSG_COMMENT, text);
    __KzLogInternal(severity, KZ_LOG_MSG_COMMENT, 0, "%s", text);
}

void log_internal(int32_t severity, const char *text) {
    tap(severity, KZ_LOG_MSG_INTERNAL, text);
    __KzLogInternal(severity, KZ_LOG_MSG_INTERNAL, 0, "%s", text);
}

int32_t log_builtin(int32_t severity, kz::core::Builtin message) {
    const uint32_t id = kz::core::builtin_id(message);
    tap(severity, id, builtin_name(message));
    return __KzLogInternal(severity, id, 0, 0);
}

void log_builtin(int32_t severity, kz::core::Builtin message, int32_t value) {
    const uint32_t id = kz::core::builtin_id(message);
    char text[64];
    __KzSnprintf(text, sizeof text, "%s %d", builtin_name(message), value);
    tap(severity, id, text);
    __KzLogInternal(severity, id, 0, KZ_LOG_ARG_INTEGER, value);
}

// --- figures ------------------------------------------------------------------------------------

// The registered categories are 1 and up: the default category 0 (KZ_MISC) is present from the
// start and never registered, so the lines leave it out.
void log_category_lines(const char *format, const uint32_t *figures, uint32_t count) {
    const uint32_t n = figures ? count : registered_categories();
    for (uint32_t i = 1; i < n; ++i) {
        const uint32_t bytes =
            figures ? figures[i] : figure(g_categories[i].currentBytes).load(std::memory_order_relaxed);
        log_comment(KZ_LOG_INFO, format, g_categories[i].name, bytes);
    }
}

void charge(uint32_t category, uint32_t bytes) {
    // The periodic dump is logged after the statistics lock is released: the lock is innermost,
    // and the log may need memory or wait for a thread that is itself allocating a chunk.
    uint32_t snapshot[kMaxCategories];
    uint32_t dump_count = 0;
    {
        kz::core::SpinGuard guard(g_statistics_lock);
        figure(g_categories[category].currentBytes).fetch_add(bytes, std::memory_order_relaxed);
        const uint32_t total = g_total_memory_allocated.load(std::memory_order_relaxed) + bytes;
        g_total_memory_allocated.store(total, std::memory_order_relaxed);
        if (total > g_peak_total.load(std::memory_order_relaxed)) {
            for (KzMemoryCategory &entry : g_categories)
                figure(entry.bytesAtPeak)
                    .store(figure(entry.currentBytes).load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
            g_peak_total.store(total, std::memory_order_relaxed);
        }
        const uint32_t chunks = g_chunk_counter.load(std::memory_order_relaxed) + 1;
        g_chunk_counter.store(chunks, std::memory_order_relaxed);
        if (chunks % kDumpEveryChunks == 0) {
            dump_count = registered_categories();
            for (uint32_t i = 0; i < dump_count; ++i)
                snapshot[i] = figure(g_categories[i].currentBytes).load(std::memory_order_relaxed);
        }
    }
    if (dump_count != 0) {
        log_comment(KZ_LOG_INFO, "Periodic allocation status dump");
        log_category_lines("Allocation status for %-25s:%15u", snapshot, dump_count);
    }
}

void credit(uint32_t category, uint32_t bytes) {
    kz::core::SpinGuard guard(g_statistics_lock);
    figure(g_categories[category].currentBytes).fetch_sub(bytes, std::memory_order_relaxed);
    g_total_memory_allocated.fetch_sub(bytes, std::memory_order_relaxed);
}

// --- out of memory ------------------------------------------------------------------------------

void out_of_memory_report(OutOfMemoryMode mode) {
    if (mode == OutOfMemoryMode::kFatal) out_of_memory_fatal();
    // Each mode reports once per process, also when two threads get here together.
    if (g_out_of_memory_report_pending[int(mode)].exchange(0) == 0) return;
    if (g_statistics_enabled.load()) log_category_lines("Allocation status for %-25s:%15u");
    log_builtin(KZ_LOG_WARNING, kz::core::Builtin::kMemoryIsTight);
}

void out_of_memory_fatal() {
    if (g_out_of_memory_report_pending[int(OutOfMemoryMode::kFatal)].exchange(0) == 1) {
        g_fatal_reporter.store(kz::core::native_tid());
        if (g_statistics_enabled.load()) log_category_lines("Allocation status for %-25s:%15u");
        if (!log_builtin(KZ_LOG_ERROR, kz::core::Builtin::kOutOfMemory))
            kz::core::report_to_stderr("OUT_OF_MEMORY");
        __KzFatalExit(-1);
        kz::os::exit_now(-1);
    }
    // The report ran out of memory itself (making the log file, say): the reason goes to standard
    // error, and the process ends through the fatal exit like any other, the tool's exit
    // procedure included, without another attempt at a log file. Another thread's report: that
    // thread ends the process.
    if (g_fatal_reporter.load() == kz::core::native_tid()) {
        kz::core::stop_creating_logs();
        kz::core::report_to_stderr("OUT_OF_MEMORY");
        __KzFatalExit(-1);
        kz::os::exit_now(-1);
    }
    for (;;) __KzYield();
}

// --- fork ---------------------------------------------------------------------------------------

void fork_prepare_statistics() {
    kz::core::take_guard(g_statistics_guard);
    kz::core::acquire_spin(g_statistics_lock, kz::core::native_tid());
}

void fork_release_statistics() {
    kz::core::release_spin(g_statistics_lock);
    kz::core::release_guard(g_statistics_guard);
}

}  // namespace kz::memory

using namespace kz::memory;

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzRegisterMemoryCategory(const char *name) {
    if (!name) {
        log_internal(KZ_LOG_ERROR, "A name must be specified when registering memory categories");
        return -1;
    }
    // Under the allocation lock: the name is written before readers of the table count the
    // category (g_categories_named), and no registration is half done across a fork (the fork
    // handlers hold that lock).
    uint32_t id;
    {
        kz::core::SpinGuard hold(g_allocation_lock);
        id = g_category_count.fetch_add(1);
        if (id >= kMaxCategories) {
            g_category_count.fetch_sub(1);
            return -1;
        }
        __KzStrncpy(g_categories[id].name, name, kNameCapacity);
        g_categories_named.store(id + 1, std::memory_order_release);
    }
    if (g_initialised.load()) accept_categories(id + 1);
    return static_cast<int32_t>(id);
}

KZ_EXPORT void KZ_CALL __KzEnableMemoryStatisticsCollection(void) {
    // The lock is initialised once only: a second call must not reset it under a holder.
    kz::core::take_guard(g_statistics_guard);
    if (!g_statistics_enabled.load()) {
        __KzInitializeSpinLock(&g_statistics_lock);
        g_statistics_enabled.store(1);
    }
    kz::core::release_guard(g_statistics_guard);
}

KZ_EXPORT uint32_t KZ_CALL __KzGetNumMemoryCategories(void) { return registered_categories(); }

KZ_EXPORT uint32_t KZ_CALL __KzGetTotalTimesMemoryCollected(void) {
    return g_collection_count.load();
}

KZ_EXPORT uint32_t KZ_CALL __KzGetPeakTotalMemoryAllocated(void) {
    drain_parked_blocks();
    const uint32_t peak = g_peak_total.load();
    return peak != 0 ? peak : g_total_memory_allocated.load();
}

KZ_EXPORT int32_t KZ_CALL __KzGetMemoryInfoByCategory(uint32_t index, KzMemoryCategory *info) {
    if (!info || index >= registered_categories()) return 0;
    drain_parked_blocks();  // the figures as every free so far left them
    const KzMemoryCategory &entry = g_categories[index];
    __KzStrncpy(info->name, entry.name, kNameCapacity);
    info->currentBytes = figure(const_cast<uint32_t &>(entry.currentBytes)).load(std::memory_order_relaxed);
    info->bytesAtPeak = figure(const_cast<uint32_t &>(entry.bytesAtPeak)).load(std::memory_order_relaxed);
    return 1;
}

}  // extern "C"

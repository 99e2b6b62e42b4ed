// SPDX-License-Identifier: Apache-2.0
// The fault hook of the file operations, shared by both systems' implementations: what tests set
// with set_io_faults, and how each operation asks it whether to fail.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "os/os.h"

namespace kz::os::faults {

inline std::atomic<bool> g_active{false};
inline std::atomic<int64_t> g_write_budget{-1};
inline std::atomic<bool> g_short_writes{false};
inline std::atomic<int32_t> g_failing_opens{0};
inline std::atomic<int32_t> g_failing_closes{0};

inline void set(const IoFaults &f) {
    g_write_budget.store(f.write_budget);
    g_short_writes.store(f.short_writes);
    g_failing_opens.store(f.failing_opens);
    g_failing_closes.store(f.failing_closes);
    g_active.store(f.write_budget >= 0 || f.failing_opens != 0 || f.failing_closes != 0);
}

// How many of length bytes a write may deliver.
inline size_t admit(size_t length) {
    if (!g_active.load(std::memory_order_relaxed)) return length;
    int64_t budget = g_write_budget.load();
    for (;;) {
        if (budget < 0) return length;
        int64_t take = static_cast<int64_t>(length) <= budget ? static_cast<int64_t>(length)
                       : g_short_writes.load()                ? budget
                                                              : 0;
        if (g_write_budget.compare_exchange_weak(budget, budget - take))
            return static_cast<size_t>(take);
    }
}

// True when the next operation of this kind is to fail.
inline bool take(std::atomic<int32_t> &count) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    int32_t n = count.load();
    while (n != 0) {
        if (n < 0) return true;
        if (count.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

// fwrite of what the hook admits, pushed to the system; true when all length bytes got there.
inline bool write(std::FILE *stream, const void *data, size_t length) {
    size_t allowed = admit(length);
    size_t written = allowed ? std::fwrite(data, 1, allowed, stream) : 0;
    if (written == allowed && allowed == length) return std::fflush(stream) == 0;
    if (allowed < length) errno = ENOSPC;
    return false;
}

// fclose, failing when the hook says so: the stream is gone either way, as with a real failure.
inline int close(std::FILE *stream) {
    bool fail = take(g_failing_closes);
    int result = std::fclose(stream);
    return fail ? EOF : result;
}

}  // namespace kz::os::faults

// SPDX-License-Identifier: Apache-2.0
// What the memory tests share: a started library whose sub-allocator takes its memory from the
// recording test host.
#pragma once

#include <atomic>
#include <cstring>

#include "test_host_allocator.h"
#include "test_support.h"

namespace kz_test {

// Bytes of the one host request that holds the bucket table: 64 x 2046 buckets of 32 bytes and
// room to align it to a cache line.
constexpr uint32_t kBucketTableRequest = 64u * 2046u * 32u + 64u;
constexpr uint32_t kChunkRequest0 = 65536u - 16u;  // a chunk of exponent 0
constexpr bool kPointers64 = sizeof(void *) == 8;
// Blocks of class k in a chunk of exponent e: the chunk header is two 16-byte units on the
// 32-bit target and three with 64-bit pointers.
constexpr uint32_t blocks_per_chunk(uint32_t k, uint32_t e = 0) {
    return ((1u << (12 + e)) - 1u - (kPointers64 ? 3u : 2u)) / k;
}

// Host requests made before the test's own: the bucket table, and the log's if created below.
inline size_t g_setup_requests = 1;

inline void start_allocator() {
    start_library();
    __KzInitializeSubAllocator(TestHost::allocate, TestHost::release);
}

// Creates the library's log up front, for tests whose counts must not include the log file's
// record that the first message would otherwise allocate in the middle of them. No test reads
// it: the null device on Windows, a scratch file on Linux. The short name keeps the copies of
// the path in the smallest block class, away from the classes the tests count.
inline void create_log_up_front() {
    __KzCreateLogger("memory_test", "NUL", 0);
    g_setup_requests = TestHost::get().request_count();
}

// The first word of a block's header.
inline uintptr_t header_word(const void *memory) {
    uintptr_t word;
    std::memcpy(&word, static_cast<const char *>(memory) - 8, sizeof word);
    return word;
}

}  // namespace kz_test

namespace kz_test {

// The status of a process ended by the fatal exit (_exit(-1)) as the death tests see it.
#ifdef _WIN32
constexpr int kFatalStatus = -1;
#else
constexpr int kFatalStatus = 255;
#endif
inline ::testing::ExitedWithCode fatal_exit() { return ::testing::ExitedWithCode(kFatalStatus); }

}  // namespace kz_test

#include <map>
#include <set>

namespace kz_test {

// What each category should hold, worked out from the host's records alone: every chunk the
// host handed out and has not had back (the table and the large blocks aside), charged at
// 2^(16+e) to the category of the blocks seen in it. `chunk_category` maps each chunk address
// the test saw in a block header to that block's category; `large` holds the host addresses of
// large blocks still live.
inline std::map<int, uint64_t> expected_category_bytes(const std::map<uintptr_t, int> &chunk_category,
                                                       const std::set<uintptr_t> &large) {
    std::multiset<uintptr_t> released;
    for (void *p : TestHost::get().releases()) released.insert(reinterpret_cast<uintptr_t>(p));
    std::map<int, uint64_t> bytes;
    size_t index = 0;
    for (const TestHost::Request &r : TestHost::get().requests()) {
        // The bucket table and the log's setup come first; they are never released.
        if (index++ < g_setup_requests) continue;
        const uintptr_t address = reinterpret_cast<uintptr_t>(r.result);
        if (!r.result || large.count(address)) continue;
        auto again = released.find(address);
        if (again != released.end()) {  // given back (its address may be handed out again later)
            released.erase(again);
            continue;
        }
        auto seen = chunk_category.find(address);
        EXPECT_NE(seen, chunk_category.end()) << "a host block the test never saw in use";
        if (seen != chunk_category.end()) bytes[seen->second] += uint64_t(r.size) + 16;
    }
    return bytes;
}

}  // namespace kz_test

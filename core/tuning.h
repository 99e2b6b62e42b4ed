// SPDX-License-Identifier: Apache-2.0
// Tuning parameters of the library's internal locks and lists, in one place. Each value was chosen
// by the benchmarks in bench/ (figures in bench/README.md, "Tuning parameters"); change one only
// with a run of the suite that measures it.
#pragma once

#include <cstdint>

namespace kz::tuning {

// Sub-allocator: the chunk lists of one (category, class) are split into this many shards, each
// with its own lock; a thread always uses the shard its identifier selects, so threads that share
// one category mostly take different locks. Shard 0 is the bucket itself. A power of two.
constexpr uint32_t kAllocatorShards = 16;
// Classes 1..kAllocatorShardedClasses (requests up to 1000 bytes) are sharded; larger classes use
// their bucket alone, which keeps the table's one host request small.
constexpr uint32_t kAllocatorShardedClasses = 64;
// Blocks a thread gathers, freeing them into another shard's chunk, before it hands them to the
// chunk under one acquisition of that shard's lock (bench/memory producer_consumer).
constexpr uint32_t kAllocatorRemoteBatch = 32;
// Busy observations of a bucket or shard lock before the waiter yields (0 acts as 1).
constexpr uint32_t kAllocatorSpinCount = 0;

// Hash table: busy observations of a slot whose sub-table another thread is creating before the
// waiter yields (a creation takes one allocation and a few stores).
constexpr uint32_t kHashTablePublishSpinCount = 500;

}  // namespace kz::tuning

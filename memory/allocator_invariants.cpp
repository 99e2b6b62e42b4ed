// SPDX-License-Identifier: Apache-2.0
// The checker of the sub-allocator's written invariants (the list at the top of allocator.cpp),
// built into the internal archive for tests and fuzzers only (KZ_CHECK_INVARIANTS).
#include <atomic>

#include "memory/memory_internal.h"

namespace kz::memory {
namespace {

bool in_chunk(const Chunk *chunk, const uintptr_t *header) {
    const auto *first = reinterpret_cast<const char *>(chunk) + kHeaderUnits * kUnit;
    const auto *p = reinterpret_cast<const char *>(header);
    const size_t stride = size_t{chunk->sizeClass} * kUnit;
    return p >= first && size_t(p - first) % stride == 0 &&
           size_t(p - first) / stride < chunk->blockCount;
}

// A parked block: its header holds its chunk's address with bit 0 set, the chunk carries the
// marker, the block is one of the chunk's, and it is in no free list.
const char *check_parked(uintptr_t *header) {
    const uintptr_t word = std::atomic_ref<uintptr_t>(*header).load(std::memory_order_relaxed);
    auto *chunk = reinterpret_cast<Chunk *>(word & ~uintptr_t{1});
    if ((word & 1) == 0 || chunk->marker != kMarker || !in_chunk(chunk, header))
        return "a parked block does not hold its chunk's address with bit 0 set";
    Bucket &b = bucket(chunk->category, chunk->sizeClass);
    kz::core::SpinGuard hold(b.lock);
    for (uintptr_t *free = chunk->firstFree; free;
         free = reinterpret_cast<uintptr_t *>(*free & ~uintptr_t{1}))
        if (free == header) return "a parked block is in a free list";
    return nullptr;
}
}  // namespace

const char *check_bucket(uint32_t category, uint32_t k) {
    // Every thread's parked blocks, taken as a drain takes them (the only way to look at one
    // while its thread runs) and handed back once checked.
    if (const char *broken = take_parked_blocks(check_parked)) return broken;
    Bucket &b = bucket(category, k);
    kz::core::SpinGuard hold(b.lock);
    size_t listed = 0, entirely_free = 0;
    for (Chunk *chunk = b.head, *previous = nullptr; chunk; previous = chunk, chunk = chunk->next) {
        if (++listed > (size_t{1} << 24)) return "the bucket's list does not end";
        if (chunk->marker != kMarker || chunk->category != category || chunk->sizeClass != k)
            return "a listed chunk does not carry its bucket's marker, category and class";
        if (chunk->previous != previous) return "a listed chunk's previous link is wrong";
        if (chunk->blockCount != blocks_per_chunk(k, chunk->exponent))
            return "a listed chunk's block count does not match its class and exponent";
        if (chunk->freeCount == 0) return "a full chunk is listed";
        if (chunk->freeCount > chunk->blockCount)
            return "a chunk counts more free blocks than it has";
        uint32_t free_blocks = 0;
        for (uintptr_t *block = chunk->firstFree; block;
             block = reinterpret_cast<uintptr_t *>(*block & ~uintptr_t{1})) {
            if (!in_chunk(chunk, block)) return "a free list leaves its chunk's blocks";
            if ((*block & 1) == 0) return "a block in a free list lacks bit 0";
            if (++free_blocks > chunk->freeCount)
                return "a chunk's free list holds more blocks than its free count";
        }
        if (free_blocks != chunk->freeCount)
            return "a chunk's free list holds fewer blocks than its free count";
        if (chunk->freeCount == chunk->blockCount && ++entirely_free > 1)
            return "a bucket lists more than one entirely free chunk";
    }
    return nullptr;
}

const char *check_all_buckets() {
    for (uint32_t c = 0; c < registered_categories(); ++c)
        for (uint32_t k = 1; k <= kMaxClass; ++k)
            if (const char *broken = check_bucket(c, k)) return broken;
    return nullptr;
}

}  // namespace kz::memory

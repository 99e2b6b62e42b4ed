// SPDX-License-Identifier: Apache-2.0
// The sub-allocator: size classes served from per-(category, class) chunk lists under one bucket
// lock each (for the small classes, one per shard of the bucket), large blocks straight from the
// host, and the guarded host allocation that falls back on the reserve blocks before giving up.
//
// Invariants (per bucket or shard, under its lock):
// - every listed chunk has at least one free block; a full chunk is in no list;
// - a chunk's free list holds exactly freeCount blocks, each with bit 0 of its first word set;
// - a block in use holds its chunk's address (even) in its first word;
// - an entirely free chunk stays only while it is the bucket's only listed chunk;
// - a chunk's shard field names the list it belongs to, from its creation to its release;
// - a block in a thread's cache (below) holds its chunk's address with bit 0 set and is counted
//   as in use by its chunk: it is in no free list.
#include <cstring>

#include "memory/memory_internal.h"
#include "os/os.h"

namespace kz::memory {

KzHostAllocateProc g_host_allocate = nullptr;
KzHostReleaseProc g_host_release = nullptr;
Bucket *g_buckets = nullptr;
ShardBucket *g_shards = nullptr;
std::atomic<uint32_t> g_accepted_categories{0};
std::atomic<uint32_t> g_initialised{0};
std::atomic<uint32_t> g_init_guard{0};
KzSpinLock g_allocation_lock{};
KzSpinLock g_allocation_check_lock{};
void *g_reserve_list = nullptr;
std::atomic<uint32_t> g_reserve_release_flag{0};
std::atomic<uint32_t> g_collection_reported_flag{0};

// Under the allocation lock, so that a fork, which takes the buckets of the accepted categories
// while it holds that lock, never misses a category in use.
void accept_categories(uint32_t limit) {
    if (limit > kMaxCategories) limit = kMaxCategories;
    kz::core::SpinGuard hold(g_allocation_lock);
    uint32_t seen = g_accepted_categories.load();
    while (seen < limit && !g_accepted_categories.compare_exchange_weak(seen, limit)) {
    }
}

void *retry_with_reserves(uint32_t m, bool ask) {
    void *memory = nullptr;
    g_reserve_release_flag.store(1);
    while (!memory && g_reserve_list) {
        void *reserve = g_reserve_list;
        g_reserve_list = *static_cast<void **>(reserve);
        g_host_release(reserve);
        log_builtin(KZ_LOG_WARNING, kz::log::Builtin::kFreeingReserves,
                    static_cast<int32_t>(kReserveBlockSize));
        if (ask) memory = g_host_allocate(m);
    }
    g_reserve_release_flag.store(0);
    return memory;
}

void *guarded_host_allocate(uint32_t m) {
    __KzAcquireSpinLock(&g_allocation_lock);
    g_collection_reported_flag.store(0);
    void *memory = g_host_allocate(m);
    if (!memory) memory = retry_with_reserves(m, true);
    if (!memory) {
        __KzReleaseSpinLock(&g_allocation_lock);
        out_of_memory_fatal();
    }
    g_collection_reported_flag.store(0);
    __KzReleaseSpinLock(&g_allocation_lock);
    return memory;
}

namespace {

inline uintptr_t *block_header(void *memory) {
    return reinterpret_cast<uintptr_t *>(static_cast<char *>(memory) - kBlockHeader);
}
// A block header's first word, read and written atomically (plain moves on x86): a caller that
// frees one block on two threads at once must get the double-free comment, not a torn word.
inline uintptr_t load_word(uintptr_t *header) {
    return std::atomic_ref<uintptr_t>(*header).load(std::memory_order_relaxed);
}
inline void store_word(uintptr_t *header, uintptr_t word) {
    std::atomic_ref<uintptr_t>(*header).store(word, std::memory_order_relaxed);
}
inline void *caller_memory(uintptr_t *header) {
    return reinterpret_cast<char *>(header) + kBlockHeader;
}

// The list links and free counts are read without the lock by the thread cache's checks below,
// so they are written (under the lock) and read through atomic references: plain moves on x86.
inline Chunk *list_head(Bucket &b) {
    return std::atomic_ref<Chunk *>(b.head).load(std::memory_order_relaxed);
}
inline Chunk *link(Chunk *&field) {
    return std::atomic_ref<Chunk *>(field).load(std::memory_order_relaxed);
}
inline void set_link(Chunk *&field, Chunk *chunk) {
    std::atomic_ref<Chunk *>(field).store(chunk, std::memory_order_relaxed);
}
inline void set_head(Bucket &b, Chunk *chunk) {
    std::atomic_ref<Chunk *>(b.head).store(chunk, std::memory_order_relaxed);
}
inline std::atomic_ref<uint32_t> free_count(Chunk *chunk) {
    return std::atomic_ref<uint32_t>(chunk->freeCount);
}
// Of a chunk that is listed (it has a free block): whether it heads its list, and whether it is
// the only chunk there (the one an entirely free chunk stays as). Its own links tell, without
// the bucket: only the head has no previous chunk.
inline bool heads_list(Chunk *chunk) { return link(chunk->previous) == nullptr; }
inline bool alone_in_list(Chunk *chunk) {
    return link(chunk->previous) == nullptr && link(chunk->next) == nullptr;
}

inline void push_head(Bucket &b, Chunk *chunk) {
    set_link(chunk->previous, nullptr);
    set_link(chunk->next, b.head);
    if (b.head) set_link(b.head->previous, chunk);
    set_head(b, chunk);
}

inline void unlink(Bucket &b, Chunk *chunk) {
    if (chunk->previous)
        set_link(chunk->previous->next, chunk->next);
    else
        set_head(b, chunk->next);
    if (chunk->next) set_link(chunk->next->previous, chunk->previous);
    set_link(chunk->next, nullptr);
    set_link(chunk->previous, nullptr);
}

[[gnu::cold, gnu::noinline]] void report_double_free() {
    log_comment(KZ_LOG_INFO, "Tried to free a memory chunk that has already been freed");
}

// A chunk that has had `count` blocks back (it had `before` free ones), under its list's lock:
// a full chunk rejoins the list at its head; an entirely free one stays while it is its list's
// only chunk, so one block allocated and freed again and again does not take a chunk from the
// host and give it back each time, and otherwise goes back to the host with its bytes credited.
// Blocks handed back together (a thread's batch, below) may empty a full chunk at once: it then
// becomes the list's only chunk or goes back, as one block after another would have left it.
void blocks_returned(Bucket &b, Chunk *chunk, uint32_t before, uint32_t count) {
    if (__builtin_expect(before + count == chunk->blockCount, 0)) {
        if (before == 0 ? list_head(b) == nullptr : alone_in_list(chunk)) {
            if (before == 0) push_head(b, chunk);
            return;
        }
        if (before != 0) unlink(b, chunk);
        if (g_statistics_enabled.load(std::memory_order_relaxed))
            credit(chunk->category, chunk_charge(chunk->exponent));
        g_host_release(chunk);
    } else if (before == 0) {
        push_head(b, chunk);  // was full and in no list
    }
}

// Puts blocks first .. last, linked through their first words (last's is overwritten), into
// their chunk's free list in front of what it holds, under the lock of the list holding the
// chunk. For one block (first == last), `expected` is the header word it must still hold once the
// lock is taken (its chunk's address from a caller's free, that address with bit 0 set from the
// thread cache); anything else means another thread freed it first: a double free.
void return_blocks(uintptr_t *first, uintptr_t *last, uint32_t count, Chunk *chunk,
                   uintptr_t expected) {
    Bucket &b = bucket(chunk->category, chunk->sizeClass, chunk->shard);
    kz::core::acquire_spin(b.lock, kz::core::native_tid());
    // Seen again under the lock: two threads freeing one block at once must not both list it.
    if (__builtin_expect(count == 1 && load_word(first) != expected, 0)) {
        kz::core::release_spin(b.lock);
        return report_double_free();
    }
    const uint32_t before = free_count(chunk).load(std::memory_order_relaxed);
    free_count(chunk).store(before + count, std::memory_order_relaxed);
    store_word(last, reinterpret_cast<uintptr_t>(chunk->firstFree) | 1);
    chunk->firstFree = first;
    blocks_returned(b, chunk, before, count);
    kz::core::release_spin(b.lock);
}

inline void return_block(uintptr_t *header, Chunk *chunk, uintptr_t expected) {
    return_blocks(header, header, 1, chunk, expected);
}

// --- the thread cache ----------------------------------------------------------------------------
//
// Each thread keeps at most one free block of a sharded class in words of its own
// (kz::os::allocator_thread_words): word 0 the block's header or 0, word 1 the thread's shard + 1
// (0 until the thread first frees, kNoCache once it has ended or where no end-of-thread notice
// comes). A free that would change nothing but its chunk's free count and free list puts the
// block there instead; the next call of that thread that touches the block's bucket (a malloc of
// its category and class, any free of a sharded class) takes it back or hands it to its chunk
// first. So one thread's calls change the lists, the chunks kept and given back and every figure
// exactly when and as they did without the cache, and a malloc after a free is served without a
// lock.
//
// - Only blocks of the thread's own shard are cached: a block another shard's thread allocated
//   goes straight back to its chunk, so the cache never holds what another thread waits for.
// - Only when the chunk was not full (a full chunk rejoins its list) and the free does not empty
//   it, unless it is its list's only chunk (an emptied chunk goes back to the host otherwise):
//   the count and the list are read without the lock, which for one thread is exact; with other
//   threads on the shard a chunk is at worst kept a little longer, and the cached block returns
//   to it under the lock like any other.
// - A cached block's header is its chunk with bit 0 set, taken by one compare-exchange: a second
//   free of it (also from another thread at the same moment) is a double free and logged as such.
// - A malloc takes the cached block only while its chunk heads the list, since the list would
//   hand out exactly that block then (the most recently freed block first).
// - When the thread ends, its block goes back to its chunk (on systems without the notice the
//   words are absent and nothing is cached).
//
// Blocks of another shard's chunks (a consumer freeing what a producer allocated) are gathered
// in a batch instead: up to kRemoteBatch blocks of one chunk, linked through their first words
// like a free list (bit 0 set, so a second free of one is a double free), handed to the chunk in
// one acquisition of its list's lock when the batch is full, when a block of another chunk comes,
// when the thread ends and after a collection. The order is the one single frees would give. One
// thread on its own never frees into another shard, so its figures are untouched; the producer's
// lock is taken by the consumer once per batch instead of once per block.
constexpr uintptr_t kNoCache = ~uintptr_t{0};
constexpr uint32_t kRemoteBatch = kz::tuning::kAllocatorRemoteBatch;
enum : size_t { kCached = 0, kShardWord = 1, kBatchChunk = 2, kBatchFirst = 3, kBatchLast = 4,
                kBatchCount = 5 };

inline Chunk *cached_chunk(uintptr_t *header) {
    return reinterpret_cast<Chunk *>(load_word(header) & ~uintptr_t{1});
}

// Hands the thread's cached block, if any, back to its chunk.
inline void flush_cache(uintptr_t *words) {
    if (uintptr_t cached = words[0]) {
        words[0] = 0;
        auto *header = reinterpret_cast<uintptr_t *>(cached);
        return_block(header, cached_chunk(header), load_word(header));
    }
}

// Hands the thread's batch, if any, to its chunk.
void flush_batch(uintptr_t *words) {
    if (uintptr_t chunk = words[kBatchChunk]) {
        const auto count = static_cast<uint32_t>(words[kBatchCount]);
        auto *first = reinterpret_cast<uintptr_t *>(words[kBatchFirst]);
        auto *last = reinterpret_cast<uintptr_t *>(words[kBatchLast]);
        words[kBatchChunk] = words[kBatchFirst] = words[kBatchLast] = words[kBatchCount] = 0;
        return_blocks(first, last, count, reinterpret_cast<Chunk *>(chunk), load_word(first));
    }
}

void thread_ended(uintptr_t *words) {
    words[kShardWord] = kNoCache;  // frees made later on this thread go straight to their chunks
    flush_cache(words);
    flush_batch(words);
}

// The calling thread's shard + 1, once it is asked to be told of the thread's end. Asking may
// allocate (a thread key's storage), and an allocator that calls back into this one may free on
// the way: those frees find the thread uncached and take the locked path.
[[gnu::noinline]] uintptr_t arm_cache(uintptr_t *words) {
    words[kShardWord] = kNoCache;
    if (kz::os::call_at_thread_end(thread_ended))
        words[kShardWord] = uintptr_t{shard_of(kz::core::native_tid())} + 1;
    return words[kShardWord];
}

}  // namespace

void flush_thread_blocks() {
    if (uintptr_t *words = kz::os::allocator_thread_words()) {
        flush_cache(words);
        flush_batch(words);
    }
}

namespace {

// A fresh chunk for bucket (category, k), listed at its head. The bucket lock is held on entry
// and on return, but not during the host call, so that collectors running inside it can free
// blocks of this very bucket. The header and free list are written before the chunk is listed:
// until then no other thread can see it.
[[gnu::noinline]] Chunk *acquire_chunk(Bucket &b, uint32_t category, uint32_t k, uint32_t e,
                                       uint32_t shard, uint32_t tid) {
    kz::core::release_spin(b.lock);
    auto *chunk = static_cast<Chunk *>(guarded_host_allocate(chunk_request(e)));
    if (g_statistics_enabled.load(std::memory_order_relaxed)) charge(category, chunk_charge(e));

    const uint32_t count = blocks_per_chunk(k, e);
    const uintptr_t stride = uintptr_t{k} * kUnit;
    char *first = reinterpret_cast<char *>(chunk) + kHeaderUnits * kUnit;
    // Built from the last block down, so the list runs in ascending address order.
    uintptr_t next = 1;
    for (uint32_t i = count; i-- > 0;) {
        auto *header = reinterpret_cast<uintptr_t *>(first + i * stride);
        *header = next;
        next = reinterpret_cast<uintptr_t>(header) | 1;
    }
    chunk->firstFree = reinterpret_cast<uintptr_t *>(first);
    chunk->freeCount = count;
    chunk->sizeClass = k;
    chunk->blockCount = count;
    chunk->marker = static_cast<uint16_t>(kMarker);
    chunk->category = static_cast<uint8_t>(category);
    chunk->exponent = static_cast<uint8_t>(e);
    chunk->shard = shard;

    kz::core::acquire_spin(b.lock, tid);
    push_head(b, chunk);
    return chunk;
}

[[gnu::noinline]] void *allocate_large(uint32_t n) {
    // n + 8 would wrap around to a tiny request: such a block can never be had.
    if (n > UINT32_MAX - kBlockHeader) out_of_memory_fatal();
    auto *header = static_cast<uintptr_t *>(guarded_host_allocate(n + kBlockHeader));
    header[0] = kMarker;
    return caller_memory(header);
}

// A request the allocator cannot serve without writing outside its table. Reported as a tool
// defect; if reporting it needs memory again, the process ends at once.
[[noreturn, gnu::cold, gnu::noinline]] void refuse(int32_t category, uint32_t e) {
    static std::atomic<uint32_t> refusing{0};
    if (refusing.exchange(1) != 0) kz::os::exit_now(-1);
    char text[160];
    if (!g_initialised.load())
        __KzSnprintf(text, sizeof text, "__KzMalloc called before __KzInitializeSubAllocator");
    else if (e > kMaxExponent)
        __KzSnprintf(text, sizeof text,
                     "__KzMalloc called with chunk-size exponent %u; it must be 0 to 15", e);
    else
        __KzSnprintf(text, sizeof text,
                     "__KzMalloc called with memory category %d, which is not registered",
                     category);
    if (MessageTap tap = g_message_tap.load()) tap(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, text);
    __KzLogFatalToolDefect("%s", text);
    kz::os::exit_now(-1);
}

// Whether freeing a block of this chunk would change nothing but the chunk's count and free list:
// the chunk is listed (not full) and stays partly used, or is its list's only chunk (kept).
inline bool cacheable(Chunk *chunk) {
    const uint32_t count = free_count(chunk).load(std::memory_order_relaxed);
    return count != 0 && (count + 1 < chunk->blockCount || alone_in_list(chunk));
}

// Puts a block into the thread's (empty) cache: its header becomes its chunk with bit 0 set, in
// one compare-exchange, so that of two threads freeing it at once one finds it already free.
inline void cache_block(uintptr_t *header, uintptr_t word, uintptr_t *words) {
    uintptr_t expected = word;
    if (__builtin_expect(std::atomic_ref<uintptr_t>(*header).compare_exchange_strong(
                             expected, word | 1, std::memory_order_acq_rel),
                         1)) {
        words[0] = reinterpret_cast<uintptr_t>(header);
        return;
    }
    report_double_free();
}

// Adds a block of another shard's chunk to the thread's batch (its header, by one
// compare-exchange, the batch's previous first block with bit 0 set), handing the batch over
// first when it holds another chunk's blocks and afterwards when it is full.
inline void batch_block(uintptr_t *header, uintptr_t word, uintptr_t *words) {
    if (words[kBatchChunk] != word) flush_batch(words);
    uintptr_t expected = word;
    if (!std::atomic_ref<uintptr_t>(*header).compare_exchange_strong(
            expected, words[kBatchFirst] | 1, std::memory_order_acq_rel))
        return report_double_free();
    if (words[kBatchCount]++ == 0) {
        words[kBatchChunk] = word;
        words[kBatchLast] = reinterpret_cast<uintptr_t>(header);
    }
    words[kBatchFirst] = reinterpret_cast<uintptr_t>(header);
    if (words[kBatchCount] == kRemoteBatch) flush_batch(words);
}

// __KzMalloc without a usable cached block: the block comes from the thread's list of the bucket
// under its lock. A cached block of this very bucket goes back to its chunk first (the list hands
// out another one), so the thread sees the lists as if it had never been cached.
[[gnu::noinline]] void *allocate_listed(uint32_t c, uint32_t k, uint32_t exponent,
                                        uintptr_t *words) {
    if (words && words[kCached] && k <= kShardedClasses) {
        Chunk *cached = cached_chunk(reinterpret_cast<uintptr_t *>(words[kCached]));
        if (cached->category == c && cached->sizeClass == k) flush_cache(words);
    }
    const uint32_t tid = kz::core::native_tid();
    const uint32_t shard = k <= kShardedClasses ? shard_of(tid) : 0;
    Bucket &b = bucket(c, k, shard);
    kz::core::acquire_spin(b.lock, tid);
    Chunk *chunk = b.head;
    if (__builtin_expect(chunk == nullptr, 0)) chunk = acquire_chunk(b, c, k, exponent, shard, tid);
    uintptr_t *header = chunk->firstFree;
    chunk->firstFree = reinterpret_cast<uintptr_t *>(load_word(header) & ~uintptr_t{1});
    store_word(header, reinterpret_cast<uintptr_t>(chunk));
    const uint32_t left = free_count(chunk).load(std::memory_order_relaxed) - 1;
    free_count(chunk).store(left, std::memory_order_relaxed);
    if (left == 0) {  // full: out of the list until a block comes back
        set_head(b, chunk->next);
        if (b.head) set_link(b.head->previous, nullptr);
        set_link(chunk->next, nullptr);
    }
    kz::core::release_spin(b.lock);
    return caller_memory(header);
}

// __KzFree past the empty-cache case: the thread's cached block goes back first (frees keep
// their order), then this one is cached or goes back to its chunk under the lock.
[[gnu::noinline]] void free_listed(uintptr_t *header, Chunk *chunk, uintptr_t *words) {
    const uintptr_t word = reinterpret_cast<uintptr_t>(chunk);
    if (words && chunk->sizeClass <= kShardedClasses) {
        uintptr_t me = words[kShardWord];
        if (__builtin_expect(me == 0, 0)) me = arm_cache(words);
        if (me != kNoCache && me != uintptr_t{chunk->shard} + 1)
            return batch_block(header, word, words);
        flush_cache(words);
        if (me == uintptr_t{chunk->shard} + 1 && cacheable(chunk))
            return cache_block(header, word, words);
    }
    return_block(header, chunk, word);
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_initialisation(const char *text) {
    if (MessageTap tap = g_message_tap.load()) tap(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, text);
    __KzLogFatalToolDefect("%s", text);
    kz::os::exit_now(-1);
}

// Every bucket and shard lock of the first `categories` categories, in one fixed order: taken
// by fork_prepare, given back by fork_parent and fork_child.
template <typename Step>
void for_each_bucket(uint32_t categories, Step step) {
    if (!g_buckets) return;
    for (uint32_t c = 0; c < categories; ++c)
        for (uint32_t k = 1; k <= kMaxClass; ++k) {
            step(bucket(c, k));
            if (k <= kShardedClasses)
                for (uint32_t s = 1; s < kShards; ++s) step(bucket(c, k, s));
        }
}

uint32_t g_fork_categories = 0;  // the categories whose buckets fork_prepare took

void fork_release() {
    for_each_bucket(g_fork_categories, [](Bucket &b) { kz::core::release_spin(b.lock); });
    kz::core::release_spin(g_allocation_lock);
    kz::core::release_spin(g_allocation_check_lock);
    kz::core::release_guard(g_init_guard);
}

}  // namespace

void fork_prepare() {
    flush_thread_blocks();
    kz::core::take_guard(g_init_guard);
    const uint32_t tid = kz::core::native_tid();
    kz::core::acquire_spin(g_allocation_check_lock, tid);
    kz::core::acquire_spin(g_allocation_lock, tid);
    g_fork_categories = g_accepted_categories.load();
    for_each_bucket(g_fork_categories, [tid](Bucket &b) { kz::core::acquire_spin(b.lock, tid); });
}

void fork_parent() { fork_release(); }

// The other threads' cached blocks and batches stay with threads the child does not have; the
// locks those threads may have been waiting for are free.
void fork_child() { fork_release(); }

}  // namespace kz::memory

using namespace kz::memory;

extern "C" {

KZ_EXPORT void KZ_CALL __KzInitializeSubAllocator(KzHostAllocateProc allocate,
                                                  KzHostReleaseProc release) {
    kz::core::take_guard(g_init_guard);
    if (g_initialised.load()) {
        kz::core::release_guard(g_init_guard);
        return;
    }
    if (!allocate || !release) {
        kz::core::release_guard(g_init_guard);
        refuse_initialisation(
            "__KzInitializeSubAllocator needs both a host allocation and a host release "
            "procedure");
    }
    g_host_allocate = allocate;
    g_host_release = release;
    __KzInitializeSpinLock(&g_allocation_lock);
    __KzInitializeSpinLock(&g_allocation_check_lock);
    // Without its table the sub-allocator cannot serve anything: that is running out of memory.
    void *raw = allocate(kTableRequest);
    if (!raw) {
        kz::core::release_guard(g_init_guard);
        out_of_memory_fatal();
    }
    uintptr_t aligned =
        (reinterpret_cast<uintptr_t>(raw) + kTableAlignment - 1) & ~uintptr_t{kTableAlignment - 1};
    auto *table = reinterpret_cast<Bucket *>(aligned);
    for (size_t i = 0; i < kBucketCount; ++i) {
        __KzInitializeSpinLockAndSpinCount(&table[i].lock, kz::tuning::kAllocatorSpinCount);
        table[i].head = nullptr;
    }
    auto *shards = reinterpret_cast<ShardBucket *>(table + kBucketCount);
    for (size_t i = 0; i < kShardCount; ++i) {
        __KzInitializeSpinLockAndSpinCount(&shards[i].bucket.lock, kz::tuning::kAllocatorSpinCount);
        shards[i].bucket.head = nullptr;
    }
    g_buckets = table;
    g_shards = shards;
    g_initialised.store(1);
    accept_categories(g_category_count.load());
    kz::core::release_guard(g_init_guard);
}

KZ_EXPORT void *KZ_CALL __KzMalloc(int32_t category, uint32_t n, uint32_t exponent) {
    const uint32_t c = static_cast<uint32_t>(category);
    // One test refuses unregistered and out-of-table categories, bad exponents and calls before
    // initialisation (where no category is accepted).
    if (__builtin_expect((c >= g_accepted_categories.load(std::memory_order_acquire)) |
                             (exponent > kMaxExponent),
                         0))
        refuse(category, exponent);
    if (__builtin_expect(n > kLargestSmallRequest, 0)) return allocate_large(n);
    const uint32_t k = size_class(n);
    // The thread's cached block, when it is what the list would hand out: no lock, no call.
    uintptr_t *words = kz::os::allocator_thread_words();
    if (words && words[0] && k <= kShardedClasses) {
        auto *header = reinterpret_cast<uintptr_t *>(words[0]);
        Chunk *cached = cached_chunk(header);
        // Its chunk heads its list when it is listed (has a free block) with no chunk before it.
        if (cached->category == c && cached->sizeClass == k &&
            __builtin_expect(free_count(cached).load(std::memory_order_relaxed) != 0 &&
                                 heads_list(cached),
                             1)) {
            words[0] = 0;
            store_word(header, reinterpret_cast<uintptr_t>(cached));
            return caller_memory(header);
        }
    }
    return allocate_listed(c, k, exponent, words);
}

KZ_EXPORT void KZ_CALL __KzFree(void *memory) {
    if (!memory) return;
    uintptr_t *header = block_header(memory);
    const uintptr_t word = load_word(header);
    if (word == kMarker) {
        g_host_release(header);
        return;
    }
    if (__builtin_expect(word & 1, 0)) return report_double_free();
    // Into an empty thread cache when the free would change nothing but its chunk's count and
    // free list; everything else (an occupied cache first) on the locked path.
    auto *chunk = reinterpret_cast<Chunk *>(word);
    uintptr_t *words = kz::os::allocator_thread_words();
    if (words && words[0] == 0 && chunk->sizeClass <= kShardedClasses &&
        words[1] == uintptr_t{chunk->shard} + 1 && cacheable(chunk))
        return cache_block(header, word, words);
    free_listed(header, chunk, words);
}

KZ_EXPORT char *KZ_CALL __KzStrdup(const char *s) {
    if (!s) return nullptr;
    const size_t length = std::strlen(s);
    // A string too long for a 32-bit request cannot be copied: out of memory, as for any such size.
    if (length >= UINT32_MAX) out_of_memory_fatal();
    auto *copy = static_cast<char *>(
        __KzMalloc(KZ_MEMORY_CATEGORY_MISC, static_cast<uint32_t>(length + 1), 0));
    std::memcpy(copy, s, length + 1);
    return copy;
}

}  // extern "C"

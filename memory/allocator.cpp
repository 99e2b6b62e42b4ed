// The sub-allocator: size classes served from per-(category, class) chunk lists under one bucket
// lock each (for the small classes, one per shard of the bucket), large blocks straight from the
// host, and the guarded host allocation that falls back on the reserve blocks before giving up.
//
// Invariants (per bucket or shard, under its lock):
// - every listed chunk has at least one free block; a full chunk is in no list;
// - a chunk's free list holds exactly freeCount blocks, each with bit 0 of its first word set;
// - a block in use holds its chunk's address (even) in its first word;
// - an entirely free chunk stays only while it is the bucket's only listed chunk;
// - a chunk's shard field names the list it belongs to, from its creation to its release.
#include <cstring>

#include "memory/memory_internal.h"
#include "platform/os/os.h"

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

void accept_categories(uint32_t limit) {
    if (limit > kMaxCategories) limit = kMaxCategories;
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
inline void *caller_memory(uintptr_t *header) {
    return reinterpret_cast<char *>(header) + kBlockHeader;
}

inline void push_head(Bucket &b, Chunk *chunk) {
    chunk->previous = nullptr;
    chunk->next = b.head;
    if (b.head) b.head->previous = chunk;
    b.head = chunk;
}

inline void unlink(Bucket &b, Chunk *chunk) {
    if (chunk->previous)
        chunk->previous->next = chunk->next;
    else
        b.head = chunk->next;
    if (chunk->next) chunk->next->previous = chunk->previous;
    chunk->next = chunk->previous = nullptr;
}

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

[[noreturn, gnu::cold, gnu::noinline]] void refuse_initialisation(const char *text) {
    if (MessageTap tap = g_message_tap.load()) tap(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, text);
    __KzLogFatalToolDefect("%s", text);
    kz::os::exit_now(-1);
}

}  // namespace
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
    const uint32_t tid = kz::core::native_tid();
    const uint32_t shard = k <= kShardedClasses ? shard_of(tid) : 0;
    Bucket &b = bucket(c, k, shard);
    kz::core::acquire_spin(b.lock, tid);
    Chunk *chunk = b.head;
    if (__builtin_expect(chunk == nullptr, 0)) chunk = acquire_chunk(b, c, k, exponent, shard, tid);
    uintptr_t *header = chunk->firstFree;
    chunk->firstFree = reinterpret_cast<uintptr_t *>(*header & ~uintptr_t{1});
    *header = reinterpret_cast<uintptr_t>(chunk);
    if (--chunk->freeCount == 0) {  // full: out of the list until a block comes back
        b.head = chunk->next;
        if (b.head) b.head->previous = nullptr;
        chunk->next = nullptr;
    }
    kz::core::release_spin(b.lock);
    return caller_memory(header);
}

KZ_EXPORT void KZ_CALL __KzFree(void *memory) {
    if (!memory) return;
    uintptr_t *header = block_header(memory);
    const uintptr_t word = *header;
    if (word == kMarker) {
        g_host_release(header);
        return;
    }
    if (__builtin_expect(word & 1, 0)) {
        log_comment(KZ_LOG_INFO, "Tried to free a memory chunk that has already been freed");
        return;
    }
    auto *chunk = reinterpret_cast<Chunk *>(word);
    Bucket &b = bucket(chunk->category, chunk->sizeClass, chunk->shard);
    kz::core::acquire_spin(b.lock, kz::core::native_tid());
    // Seen again under the lock: two threads freeing one block at once must not both list it.
    if (__builtin_expect(*header != word, 0)) {
        kz::core::release_spin(b.lock);
        log_comment(KZ_LOG_INFO, "Tried to free a memory chunk that has already been freed");
        return;
    }
    const uint32_t before = chunk->freeCount++;
    *header = reinterpret_cast<uintptr_t>(chunk->firstFree) | 1;
    chunk->firstFree = header;
    if (__builtin_expect(chunk->freeCount == chunk->blockCount, 0)) {
        // Entirely free (so it was listed: no chunk holds a single block). The bucket keeps it
        // while it is its only chunk, so one block allocated and freed again and again does not
        // take a chunk from the host and give it back each time.
        if (b.head != chunk || chunk->next != nullptr) {
            unlink(b, chunk);
            if (g_statistics_enabled.load(std::memory_order_relaxed))
                credit(chunk->category, chunk_charge(chunk->exponent));
            g_host_release(chunk);
        }
    } else if (before == 0) {
        push_head(b, chunk);  // was full and in no list
    }
    kz::core::release_spin(b.lock);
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

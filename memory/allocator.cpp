// SPDX-License-Identifier: Apache-2.0
// The sub-allocator: size classes served from per-(category, class) chunk lists under one bucket
// lock each, large blocks straight from the host, and the guarded host allocation that falls
// back on the reserve blocks before giving up.
//
// Invariants (per bucket, under its lock; check_bucket tests them where KZ_INVARIANTS is set):
// - every listed chunk has at least one free block; a full chunk is in no list;
// - a chunk's free list holds exactly freeCount blocks, each with bit 0 of its first word set;
// - a block in use holds its chunk's address (even) in its first word;
// - a bucket lists at most one entirely free chunk (a free that empties a chunk keeps it only
//   while it is the list's only chunk; a chunk listed later may join it there);
// - a listed chunk carries the marker, the category and the class of its bucket, and its
//   neighbours' links point back at it;
// - a block parked in a thread's words (below) holds its chunk's address with bit 0 set and is
//   counted as in use by its chunk: it is in no free list.
#include <cstring>

#include "memory/memory_internal.h"
#include "os/os.h"

namespace kz::memory {

KzHostAllocateProc g_host_allocate = nullptr;
KzHostReleaseProc g_host_release = nullptr;
Bucket *g_buckets = nullptr;
std::atomic<uint32_t> g_accepted_categories{0};
std::atomic<uint32_t> g_initialised{0};
bool initialised() { return g_initialised.load() != 0; }
// Lock order (docs/locking.md): "initialisation guard".
std::atomic<uint32_t> g_init_guard{0};
// Lock order (docs/locking.md): "allocation lock".
KzSpinLock g_allocation_lock{};
// Lock order (docs/locking.md): "allocation-check lock".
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
        log_builtin(KZ_LOG_WARNING, kz::core::Builtin::kFreeingReserves,
                    static_cast<int32_t>(kReserveBlockSize));
        if (ask) memory = g_host_allocate(m);
    }
    g_reserve_release_flag.store(0);
    return memory;
}

namespace {
// Chunks given back to the host so far: tells whether handing the parked blocks back freed any.
std::atomic<uint32_t> g_chunks_released{0};
bool drain_released_chunks() {
    const uint32_t before = g_chunks_released.load(std::memory_order_relaxed);
    drain_parked_blocks();
    return g_chunks_released.load(std::memory_order_relaxed) != before;
}
}  // namespace

void *guarded_host_allocate(uint32_t m) {
    __KzAcquireSpinLock(&g_allocation_lock);
    g_collection_reported_flag.store(0);
    void *memory = g_host_allocate(m);
    if (!memory && drain_released_chunks()) memory = g_host_allocate(m);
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

// The list links and free counts are read without the lock by the parking checks below,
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
void blocks_returned(Bucket &b, Chunk *chunk, uint32_t before, uint32_t count) {
    if (__builtin_expect(before + count == chunk->blockCount, 0)) {
        if (before == 0 ? list_head(b) == nullptr : alone_in_list(chunk)) {
            if (before == 0) push_head(b, chunk);
            return;
        }
        if (before != 0) unlink(b, chunk);
        if (g_statistics_enabled.load(std::memory_order_relaxed))
            credit(chunk->category, chunk_charge(chunk->exponent));
        g_chunks_released.fetch_add(1, std::memory_order_relaxed);
        g_host_release(chunk);
    } else if (before == 0) {
        push_head(b, chunk);  // was full and in no list
    }
}

// Puts a block at the front of its chunk's free list under its bucket's lock. `expected` is the
// header word it must still hold once the lock is taken (its chunk's address from a caller's
// free, that address with bit 0 set for a parked block); anything else means another thread
// freed it first: a double free.
void return_block(uintptr_t *header, Chunk *chunk, uintptr_t expected) {
    Bucket &b = bucket(chunk->category, chunk->sizeClass);
    kz::core::acquire_spin(b.lock, kz::core::native_tid());
    // Seen again under the lock: two threads freeing one block at once must not both list it.
    if (__builtin_expect(load_word(header) != expected, 0)) {
        kz::core::release_spin(b.lock);
        return report_double_free();
    }
    const uint32_t before = free_count(chunk).load(std::memory_order_relaxed);
    free_count(chunk).store(before + 1, std::memory_order_relaxed);
    store_word(header, reinterpret_cast<uintptr_t>(chunk->firstFree) | 1);
    chunk->firstFree = header;
    blocks_returned(b, chunk, before, 1);
    kz::core::release_spin(b.lock);
}

// --- parked frees --------------------------------------------------------------------------------
//
// Each thread may keep one freed block parked in words of its own
// (kz::os::allocator_thread_words), so that a malloc after a free is served without a lock.
// A free parks its block only when handing it to its chunk would change nothing but the chunk's
// free count and free list: the chunk is listed (not full) and the free does not empty it,
// unless it is its list's only chunk (kept anyway). A malloc of the block's category and class
// takes it back while its chunk heads the list, since the list would hand out exactly that block
// then; any other call of the thread that touches a bucket's lists (a malloc of that bucket
// otherwise, any free that does not park) hands it to its chunk first. So one thread's calls
// change the lists, the chunks kept and given back and every figure exactly as without parking.
//
// Other threads must see the same: a parked block counts as freed for every statistic read,
// collection, exhaustion check, fork and thread or library end. The threads' words are therefore
// listed in a registry, and drain_parked_blocks hands every parked block back to its chunk
// before any of those paths looks (and before a chunk is acquired, so that a block parked by one
// thread is found by another instead of costing a chunk).
//
// The parked word (kParked) is the block's header, bit 0 set while its own thread moves it. The
// thread and a drainer never both take one block:
// - the thread parks into an empty word (a drainer never writes a word that is 0);
// - a malloc takes its block back without a locked instruction: it raises its in-allocator word
//   (kInFast), and only if no drain is under way (g_draining) and the block is still parked does
//   it clear the word and hand the block out. A drainer raises g_draining, then makes every
//   running thread execute a full barrier (kz::os::process_barrier), then waits for each
//   thread's kInFast to fall before it looks at its parked word: either the thread's raised
//   kInFast is visible to the drainer, or the thread sees g_draining raised and keeps off;
// - otherwise (a drain under way, or the thread's other calls) the thread moves the word from
//   block to block | kBusy by compare-exchange, uses the block or hands it to its chunk, then
//   clears the word; a drainer that finds kBusy waits for that to end;
// - a drainer takes a block by moving the word from block to 0, then hands it to its chunk.
// A parked block's header is its chunk's address with bit 0 set, written by a compare-exchange
// from the in-use word: a second free of it (also from another thread at the same moment) is a
// double free and logged as such.
//
// Where the system gives no such words (the Windows DLL: thread notifications off, thread_local
// emulated), nothing is parked and nothing needs draining.
constexpr uintptr_t kNoCache = ~uintptr_t{0};
constexpr uintptr_t kArmed = 1;
constexpr uintptr_t kBusy = 1;
// The words: the thread's state, its registry links, its in-allocator word, then kSlots slots of
// three words (the parked block, its bucket's key, its chunk); a block of class k may be parked
// in slot k mod kSlots, so each thread keeps at most one block per slot.
enum : size_t { kState = 0, kNext = 1, kPrevious = 2, kInFast = 3, kFirstSlot = 4 };
enum : size_t { kParked = 0, kKey = 1, kParkedChunk = 2, kSlotWords = 3 };
constexpr size_t kSlots = kz::tuning::kAllocatorParkingSlots;
static_assert(kSlots >= 1 && (kSlots & (kSlots - 1)) == 0, "a power of two");
static_assert(kz::os::kAllocatorThreadWords == kFirstSlot + kSlots * kSlotWords);

inline uintptr_t *slot(uintptr_t *words, uint32_t k) {
    return words + kFirstSlot + (k & (kSlots - 1)) * kSlotWords;
}
inline std::atomic_ref<uintptr_t> parked(uintptr_t *slot) {
    return std::atomic_ref<uintptr_t>(slot[kParked]);
}
inline std::atomic_ref<uintptr_t> in_fast(uintptr_t *words) {
    return std::atomic_ref<uintptr_t>(words[kInFast]);
}
// 1 while a drainer may take parked blocks (drainers hold the registry lock, so one at a time).
std::atomic<uint32_t> g_draining{0};
// What a parked block's bucket is, for a malloc to compare without touching the block.
inline uintptr_t bucket_key(uint32_t category, uint32_t k) {
    return uintptr_t{category} * (kMaxClass + 1) + k;
}

// The registry: every thread whose words may hold a parked block, linked through kNext and
// kPrevious under its lock. Lock order: after the allocation lock, before every bucket lock.
KzSpinLock g_registry_lock{};
uintptr_t *g_registry = nullptr;
// Read without the lock by the drains' quick look whether anyone is enrolled at all.
inline void set_registry(uintptr_t *words) {
    std::atomic_ref<uintptr_t *>(g_registry).store(words, std::memory_order_release);
}

void enrol(uintptr_t *words) {
    kz::core::SpinGuard hold(g_registry_lock);
    words[kPrevious] = 0;
    words[kNext] = reinterpret_cast<uintptr_t>(g_registry);
    if (g_registry) g_registry[kPrevious] = reinterpret_cast<uintptr_t>(words);
    set_registry(words);
}

void leave(uintptr_t *words) {
    auto *next = reinterpret_cast<uintptr_t *>(words[kNext]);
    auto *previous = reinterpret_cast<uintptr_t *>(words[kPrevious]);
    if (previous)
        previous[kNext] = words[kNext];
    else
        set_registry(next);
    if (next) next[kPrevious] = words[kPrevious];
    words[kNext] = words[kPrevious] = 0;
}

// A drain's start and end, under the registry lock: after begin_drain no thread takes a parked
// block without a compare-exchange, once quiet(words) has seen that thread leave its fast path.
void begin_drain() {
    g_draining.store(1, std::memory_order_seq_cst);
    kz::os::process_barrier();
}
void end_drain() { g_draining.store(0, std::memory_order_release); }
void quiet(uintptr_t *words) {
    while (in_fast(words).load(std::memory_order_acquire) != 0) __KzYield();
}

// The thread's own parked block of a slot back to its chunk (not on its fast paths: those take
// it inline).
void unpark(uintptr_t *s) {
    uintptr_t block = parked(s).load(std::memory_order_relaxed);
    if (block == 0 ||
        !parked(s).compare_exchange_strong(block, block | kBusy, std::memory_order_acquire))
        return;  // nothing parked, or a drainer took it
    auto *chunk = reinterpret_cast<Chunk *>(s[kParkedChunk]);
    return_block(reinterpret_cast<uintptr_t *>(block), chunk, s[kParkedChunk] | 1);
    parked(s).store(0, std::memory_order_release);
}
void unpark_own(uintptr_t *words) {
    for (size_t i = 0; i < kSlots; ++i) unpark(words + kFirstSlot + i * kSlotWords);
}

// Another thread's parked blocks back to their chunks; the registry lock is held.
void drain_words(uintptr_t *words) {
    for (size_t i = 0; i < kSlots; ++i) {
        uintptr_t *s = words + kFirstSlot + i * kSlotWords;
        for (;;) {
            uintptr_t block = parked(s).load(std::memory_order_acquire);
            if (block == 0) break;
            if (block & kBusy) {  // its thread is moving it: a few instructions and one lock
                __KzYield();
                continue;
            }
            if (!parked(s).compare_exchange_strong(block, 0, std::memory_order_acquire)) continue;
            auto *header = reinterpret_cast<uintptr_t *>(block);
            const uintptr_t word = load_word(header);  // the chunk with bit 0 set; ours now
            return_block(header, reinterpret_cast<Chunk *>(word & ~uintptr_t{1}), word);
            break;
        }
    }
}

void thread_ended(uintptr_t *words) {
    if (words[kState] == kArmed) {
        kz::core::SpinGuard hold(g_registry_lock);
        leave(words);
    }
    words[kState] = kNoCache;  // frees made later on this thread go straight to their chunks
    unpark_own(words);
}

// Asks once per thread to be told of its end, and enrols its words. Asking may allocate (a
// thread key's storage), and an allocator that calls back into this one may free on the way:
// those frees find the thread not armed and take the locked path.
[[gnu::noinline]] uintptr_t arm_parking(uintptr_t *words) {
    words[kState] = kNoCache;
    if (kz::os::process_barrier_available() && kz::os::call_at_thread_end(thread_ended)) {
        enrol(words);
        words[kState] = kArmed;
    }
    return words[kState];
}

// Whether freeing a block of this chunk would change nothing but the chunk's count and free list:
// the chunk is listed (not full) and stays partly used, or is its list's only chunk (kept). Read
// without the lock: exact for one thread; with others at the same bucket a block may be parked
// whose free would now do more, which the drains make right before anyone looks.
inline bool parkable(Chunk *chunk) {
    const uint32_t count = free_count(chunk).load(std::memory_order_relaxed);
    return count != 0 && (count + 1 < chunk->blockCount || alone_in_list(chunk));
}

// Parks a block into the thread's empty slot: its header becomes its chunk with bit 0 set, in
// one compare-exchange, so that of two threads freeing it at once one finds it already free.
inline void park(uintptr_t *header, Chunk *chunk, uintptr_t word, uintptr_t *s) {
    uintptr_t expected = word;
    if (__builtin_expect(std::atomic_ref<uintptr_t>(*header).compare_exchange_strong(
                             expected, word | 1, std::memory_order_acq_rel),
                         1)) {
        s[kKey] = bucket_key(chunk->category, chunk->sizeClass);
        s[kParkedChunk] = word;
        parked(s).store(reinterpret_cast<uintptr_t>(header), std::memory_order_release);
        return;
    }
    report_double_free();
}

// A fresh chunk for bucket (category, k), listed at its head. The bucket lock is held on entry
// and on return, but not during the host call, so that collectors running inside it can free
// blocks of this very bucket. Parked blocks go back first: one of them may be what the list
// lacks. The header and free list are written before the chunk is listed: until then no other
// thread can see it.
[[gnu::noinline]] Chunk *acquire_chunk(Bucket &b, uint32_t category, uint32_t k, uint32_t e,
                                       uint32_t tid) {
    kz::core::release_spin(b.lock);
    if (std::atomic_ref<uintptr_t *>(g_registry).load(std::memory_order_relaxed)) {
        drain_parked_blocks();
        kz::core::acquire_spin(b.lock, tid);
        if (Chunk *listed = b.head) return listed;
        kz::core::release_spin(b.lock);
    }
    auto *chunk = static_cast<Chunk *>(guarded_host_allocate(chunk_request(e)));
    if (g_statistics_enabled.load(std::memory_order_relaxed)) charge(category, chunk_charge(e));
    // A collector run inside the host call on this thread may have parked a block; it goes back
    // before the new chunk changes the list it would have gone back to.
    if (uintptr_t *words = kz::os::allocator_thread_words()) unpark_own(words);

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
    chunk->unused = 0;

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


// __KzMalloc from the bucket's list under its lock.
[[gnu::noinline]] void *allocate_listed(uint32_t c, uint32_t k, uint32_t exponent) {
    const uint32_t tid = kz::core::native_tid();
    Bucket &b = bucket(c, k);
    kz::core::acquire_spin(b.lock, tid);
    Chunk *chunk = b.head;
    if (__builtin_expect(chunk == nullptr, 0)) chunk = acquire_chunk(b, c, k, exponent, tid);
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

// __KzMalloc when the thread's parked block is of this bucket: taken back (kBusy), and handed
// out when its chunk heads the list (the list would hand out exactly that block), else given to
// its chunk before the list serves the request.
[[gnu::noinline]] void *allocate_parked(uint32_t c, uint32_t k, uint32_t exponent, uintptr_t *s,
                                        uintptr_t block) {
    if (parked(s).compare_exchange_strong(block, block | kBusy, std::memory_order_acquire)) {
        auto *header = reinterpret_cast<uintptr_t *>(block);
        auto *chunk = reinterpret_cast<Chunk *>(s[kParkedChunk]);
        if (free_count(chunk).load(std::memory_order_relaxed) != 0 && heads_list(chunk)) {
            store_word(header, s[kParkedChunk]);
            parked(s).store(0, std::memory_order_release);
            return caller_memory(header);
        }
        return_block(header, chunk, s[kParkedChunk] | 1);
        parked(s).store(0, std::memory_order_release);
    }
    return allocate_listed(c, k, exponent);
}

// __KzFree past the fast case: the thread's parked block goes back first (frees keep their
// order), then this one is parked or goes back to its chunk under the lock.
[[gnu::noinline]] void free_listed(uintptr_t *header, Chunk *chunk, uintptr_t *words) {
    const uintptr_t word = reinterpret_cast<uintptr_t>(chunk);
    if (words) {
        uintptr_t state = words[kState];
        if (__builtin_expect(state == 0, 0)) state = arm_parking(words);
        if (state == kArmed) {
            uintptr_t *s = slot(words, chunk->sizeClass);
            unpark(s);
            if (parked(s).load(std::memory_order_relaxed) == 0 && parkable(chunk))
                return park(header, chunk, word, s);
        }
    }
    return_block(header, chunk, word);
}

}  // namespace

void drain_parked_blocks() {
    if (!std::atomic_ref<uintptr_t *>(g_registry).load(std::memory_order_acquire)) return;
    kz::core::SpinGuard hold(g_registry_lock);
    begin_drain();
    for (uintptr_t *words = g_registry; words;
         words = reinterpret_cast<uintptr_t *>(words[kNext])) {
        quiet(words);
        drain_words(words);
    }
    end_drain();
}

namespace {
// At library end (unload, or process exit) the parked blocks count as freed like any other.
struct DrainAtEnd {
    ~DrainAtEnd() { drain_parked_blocks(); }
} g_drain_at_end;

void release_all_locks() {
    for (size_t i = kBucketCount; g_buckets && i-- > 0;) kz::core::release_spin(g_buckets[i].lock);
    end_drain();
    kz::core::release_spin(g_registry_lock);
    __KzReleaseSpinLock(&g_allocation_lock);
    __KzReleaseSpinLock(&g_allocation_check_lock);
    kz::core::release_guard(g_init_guard);
}
}  // namespace

void fork_prepare() {
    kz::core::take_guard(g_init_guard);  // no initialisation half done across the fork
    const uint32_t tid = kz::core::native_tid();
    __KzAcquireSpinLockTid(&g_allocation_check_lock, tid);
    __KzAcquireSpinLockTid(&g_allocation_lock, tid);
    kz::core::acquire_spin(g_registry_lock, tid);
    // No thread takes a parked block on its fast path across the fork: the child then finds each
    // block either parked or handed out.
    begin_drain();
    for (uintptr_t *words = g_registry; words; words = reinterpret_cast<uintptr_t *>(words[kNext]))
        quiet(words);
    for (size_t i = 0; g_buckets && i < kBucketCount; ++i)
        kz::core::acquire_spin(g_buckets[i].lock, tid);
    // The statistics guard and lock are innermost: the library's handlers take them after the
    // logger's locks (fork_prepare_statistics).
}

void fork_parent() { release_all_locks(); }

void fork_child() {
    release_all_locks();
    // The threads of the parent are gone; their words are still mapped here. A block one of them
    // had parked, or was moving (kBusy) while still parked, comes back to its chunk; one it was
    // handing out (its header already its chunk) stays in use, as the malloc was done.
    uintptr_t *own = kz::os::allocator_thread_words();
    kz::core::SpinGuard hold(g_registry_lock);
    for (uintptr_t *words = g_registry, *next; words; words = next) {
        next = reinterpret_cast<uintptr_t *>(words[kNext]);
        if (words == own) continue;
        leave(words);
        for (size_t i = 0; i < kSlots; ++i) {
            uintptr_t *s = words + kFirstSlot + i * kSlotWords;
            const uintptr_t block = s[kParked] & ~kBusy;
            if (block == 0) continue;
            s[kParked] = 0;
            auto *header = reinterpret_cast<uintptr_t *>(block);
            if (load_word(header) == (s[kParkedChunk] | 1))
                return_block(header, reinterpret_cast<Chunk *>(s[kParkedChunk]),
                             s[kParkedChunk] | 1);
        }
    }
}


const char *take_parked_blocks(const char *(*check)(uintptr_t *header)) {
    kz::core::SpinGuard registry(g_registry_lock);
    begin_drain();
    const char *broken = nullptr;
    for (uintptr_t *w = g_registry; w && !broken; w = reinterpret_cast<uintptr_t *>(w[kNext])) {
        quiet(w);
        for (size_t i = 0; i < kSlots && !broken; ++i) {
            uintptr_t *s = w + kFirstSlot + i * kSlotWords;
            uintptr_t block = parked(s).load(std::memory_order_acquire);
            if (block == 0 || (block & kBusy) ||
                !parked(s).compare_exchange_strong(block, 0, std::memory_order_acquire))
                continue;  // nothing parked, or its thread is moving it
            auto *header = reinterpret_cast<uintptr_t *>(block);
            broken = check(header);
            if (!broken) {
                const uintptr_t word = load_word(header);
                return_block(header, reinterpret_cast<Chunk *>(word & ~uintptr_t{1}), word);
            }
        }
    }
    end_drain();
    return broken;
}

namespace {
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
    g_buckets = table;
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
    // The thread's parked block, when it is of this bucket and its chunk heads the list: no lock,
    // no locked instruction, no call (the protocol with the drains is above).
    if (uintptr_t *words = kz::os::allocator_thread_words()) {
        uintptr_t *s = slot(words, k);
        const uintptr_t block = parked(s).load(std::memory_order_relaxed);
        if (block != 0 && s[kKey] == bucket_key(c, k)) {
            in_fast(words).store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (__builtin_expect(g_draining.load(std::memory_order_acquire) == 0, 1) &&
                parked(s).load(std::memory_order_relaxed) == block) {
                auto *chunk = reinterpret_cast<Chunk *>(s[kParkedChunk]);
                if (__builtin_expect(free_count(chunk).load(std::memory_order_relaxed) != 0 &&
                                         heads_list(chunk),
                                     1)) {
                    auto *header = reinterpret_cast<uintptr_t *>(block);
                    parked(s).store(0, std::memory_order_relaxed);
                    store_word(header, s[kParkedChunk]);
                    in_fast(words).store(0, std::memory_order_release);
                    return caller_memory(header);
                }
            }
            in_fast(words).store(0, std::memory_order_release);
            return allocate_parked(c, k, exponent, s, block);
        }
    }
    return allocate_listed(c, k, exponent);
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
    // Parked in the thread's empty word when the free would change nothing but its chunk's count
    // and free list; everything else (a parked block first) on the locked path.
    auto *chunk = reinterpret_cast<Chunk *>(word);
    uintptr_t *words = kz::os::allocator_thread_words();
    if (words && words[kState] == kArmed) {
        uintptr_t *s = slot(words, chunk->sizeClass);
        if (parked(s).load(std::memory_order_relaxed) == 0 && parkable(chunk))
            return park(header, chunk, word, s);
    }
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

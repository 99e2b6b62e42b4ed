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

// Puts a block at the front of its chunk's free list; its bucket's lock is held.
void give_back_locked(Bucket &b, uintptr_t *header, Chunk *chunk) {
    const uint32_t before = free_count(chunk).load(std::memory_order_relaxed);
    free_count(chunk).store(before + 1, std::memory_order_relaxed);
    store_word(header, reinterpret_cast<uintptr_t>(chunk->firstFree) | 1);
    chunk->firstFree = header;
    blocks_returned(b, chunk, before, 1);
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
    give_back_locked(b, header, chunk);
    kz::core::release_spin(b.lock);
}

// --- parked frees --------------------------------------------------------------------------------
//
// Each thread may keep freed blocks parked in words of its own
// (kz::os::allocator_thread_words), so that a malloc after a free is served without a lock: up to
// kDepth blocks of one bucket per slot, the most recent on top. A free parks its block only when
// handing it to its chunk would change nothing but the chunk's free count and free list: the
// chunk is listed (not full) and stays partly used even were every block of the slot of that
// chunk, unless it is its list's only chunk (kept anyway). A malloc of the slot's category and
// class takes the top block back while its chunk heads the list: the list would hand out exactly
// that block then, since the frees of the slot's blocks would have put the last one at the front
// of its chunk's free list. Any other call of the thread that touches a slot's bucket (a malloc
// of that bucket otherwise, a free that does not park) hands the slot's blocks to their chunks
// first, oldest first, under one lock; a free that finds the slot full hands back its older half,
// which the frees would have put behind the rest. So one thread's calls change the lists, the
// chunks kept and given back and every figure exactly as without parking.
//
// Other threads must see the same: a parked block counts as freed for every statistic read,
// collection, exhaustion check, fork and thread or library end. The threads' words are therefore
// listed in a registry, and drain_parked_blocks hands every parked block back to its chunk
// before any of those paths looks (and before a chunk is acquired, so that a block parked by one
// thread is found by another instead of costing a chunk).
//
// A slot's top word (kTop) holds its count, a generation and a busy bit that only its own thread
// sets while it moves the slot's blocks. The thread and a drainer never both take one block:
// - a free's push into an empty slot is plain stores: a drainer never moves an empty top word;
// - a malloc's pop and a free's push change the slot with plain stores: the thread raises its
//   in-allocator word (kInFast), and only if no drain is under way (g_draining) and the top word
//   is as it read it does it change the slot. A drainer raises g_draining, then makes every
//   running thread execute a full barrier (kz::os::process_barrier), then waits for each
//   thread's kInFast to fall before it looks at its slots: either the thread's raised kInFast is
//   visible to the drainer, or the thread sees g_draining raised and keeps off;
// - otherwise (a drain under way, or the thread's other calls) the thread pushes by writing the
//   header above the count and moving the top word by compare-exchange, and pops or hands blocks
//   back after setting kBusy by compare-exchange; a drainer that finds kBusy waits for that to
//   end;
// - a drainer reads a slot's headers, then takes them all by moving the top word to a count of 0
//   by compare-exchange (the generation makes it fail if the slot changed meanwhile), then hands
//   them to their chunks.
// A parked block's header is its chunk's address with bit 0 set, written by a compare-exchange
// from the in-use word: a second free of it (also from another thread at the same moment) is a
// double free and logged as such.
//
// Where the system gives no such words (the Windows DLL: thread notifications off, thread_local
// emulated), nothing is parked and nothing needs draining.
constexpr uintptr_t kNoCache = ~uintptr_t{0};
constexpr uintptr_t kArmed = 1;
// The words: the thread's state, its registry links, its in-allocator word, then kSlots slots;
// a block of class k may be parked in slot k mod kSlots. A slot holds up to kDepth blocks of one
// bucket: its top word (kTop), its bucket's key, then the blocks' headers, oldest first.
enum : size_t { kState = 0, kNext = 1, kPrevious = 2, kInFast = 3, kFirstSlot = 4 };
enum : size_t { kTop = 0, kKey = 1, kEntries = 2 };
constexpr size_t kSlots = kz::tuning::kAllocatorParkingSlots;
constexpr size_t kDepth = kz::tuning::kAllocatorParkingDepth;
constexpr size_t kSlotWords = kEntries + kDepth;
static_assert(kSlots >= 1 && (kSlots & (kSlots - 1)) == 0, "a power of two");
static_assert(kDepth >= 2 && kDepth < 128);
static_assert(kz::os::kAllocatorThreadWords == kFirstSlot + kSlots * kSlotWords);
// The top word: bit 0 busy (its thread is moving the slot's blocks), bits 1 to 7 the count, and
// above them a generation that every change raises, so that a drainer's compare-exchange fails
// whenever the slot changed after it read the headers.
constexpr uintptr_t kBusy = 1;
constexpr uintptr_t kGeneration = 256;
inline size_t count_of(uintptr_t top) { return (top >> 1) & 127; }
inline uintptr_t with_count(uintptr_t top, size_t n) {
    return ((top & ~uintptr_t{255}) + kGeneration) | (uintptr_t(n) << 1);
}

inline uintptr_t *slot(uintptr_t *words, uint32_t k) {
    return words + kFirstSlot + (k & (kSlots - 1)) * kSlotWords;
}
inline std::atomic_ref<uintptr_t> top(uintptr_t *slot) {
    return std::atomic_ref<uintptr_t>(slot[kTop]);
}
inline std::atomic_ref<uintptr_t> entry(uintptr_t *slot, size_t i) {
    return std::atomic_ref<uintptr_t>(slot[kEntries + i]);
}
inline uintptr_t *entry_header(uintptr_t *slot, size_t i) {
    return reinterpret_cast<uintptr_t *>(entry(slot, i).load(std::memory_order_relaxed));
}
// A parked block's chunk, from its header (the chunk's address with bit 0 set).
inline Chunk *parked_chunk(uintptr_t *header) {
    return reinterpret_cast<Chunk *>(load_word(header) & ~uintptr_t{1});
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
// kPrevious under its lock.
// Lock order (docs/locking.md): "registry of threads' words".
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

// A drain's start and end, under the registry lock: after begin_drain no thread changes a slot
// without a compare-exchange, once quiet(words) has seen that thread leave its fast path.
void begin_drain() {
    g_draining.store(1, std::memory_order_seq_cst);
    kz::os::process_barrier();
}
void end_drain() { g_draining.store(0, std::memory_order_release); }
void quiet(uintptr_t *words) {
    while (in_fast(words).load(std::memory_order_acquire) != 0) __KzYield();
}

// The thread's own slot, claimed (busy): unless it is empty, returns the top word it claimed
// (busy clear); a count of 0 when nothing is parked (nothing claimed then).
uintptr_t claim(uintptr_t *s) {
    uintptr_t w = top(s).load(std::memory_order_relaxed);
    while (count_of(w) != 0 &&
           !top(s).compare_exchange_weak(w, w | kBusy, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
    }
    return w;
}

// Of the thread's own claimed slot (top word `w`): the oldest `h` blocks go back to their chunks,
// oldest first, under their bucket's one lock, the others move down, and the slot is released
// with the count left. All of it under that lock, so that a forked child finds every block of
// the slot either parked or back in its chunk.
void flush_claimed(uintptr_t *s, uintptr_t w, size_t h) {
    const size_t n = count_of(w);
    Chunk *first = parked_chunk(entry_header(s, 0));
    Bucket &b = bucket(first->category, first->sizeClass);
    kz::core::acquire_spin(b.lock, kz::core::native_tid());
    for (size_t i = 0; i < h; ++i) {
        uintptr_t *header = entry_header(s, i);
        entry(s, i).store(0, std::memory_order_relaxed);
        give_back_locked(b, header, parked_chunk(header));
    }
    for (size_t i = h; i < n; ++i) {
        entry(s, i - h).store(entry(s, i).load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
        entry(s, i).store(0, std::memory_order_relaxed);
    }
    top(s).store(with_count(w, n - h), std::memory_order_release);
    kz::core::release_spin(b.lock);
}

// The thread's own parked blocks of a slot back to their chunks.
void unpark(uintptr_t *s) {
    const uintptr_t w = claim(s);
    if (count_of(w) != 0) flush_claimed(s, w, count_of(w));
}
void unpark_own(uintptr_t *words) {
    for (size_t i = 0; i < kSlots; ++i) unpark(words + kFirstSlot + i * kSlotWords);
}

// Takes every block of another thread's slot (or of the thread's own, on its way out): the
// headers are read, then the top word moved to an empty count by compare-exchange, which fails
// if the thread changed the slot meanwhile. A busy slot is waited for (a few instructions and
// one lock). Returns the count taken, the headers in `taken`, oldest first.
size_t take_slot(uintptr_t *s, uintptr_t *taken) {
    for (;;) {
        uintptr_t w = top(s).load(std::memory_order_acquire);
        const size_t n = count_of(w);
        if (n == 0) return 0;
        if (w & kBusy) {
            __KzYield();
            continue;
        }
        for (size_t i = 0; i < n; ++i) taken[i] = entry(s, i).load(std::memory_order_relaxed);
        if (top(s).compare_exchange_strong(w, with_count(w, 0), std::memory_order_acq_rel))
            return n;
    }
}

// Another thread's parked blocks back to their chunks; the registry lock is held.
void drain_words(uintptr_t *words) {
    for (size_t i = 0; i < kSlots; ++i) {
        uintptr_t taken[kDepth];
        const size_t n = take_slot(words + kFirstSlot + i * kSlotWords, taken);
        if (n == 0) continue;
        Chunk *first = parked_chunk(reinterpret_cast<uintptr_t *>(taken[0]));
        Bucket &b = bucket(first->category, first->sizeClass);
        kz::core::acquire_spin(b.lock, kz::core::native_tid());
        for (size_t j = 0; j < n; ++j) {
            auto *header = reinterpret_cast<uintptr_t *>(taken[j]);
            give_back_locked(b, header, parked_chunk(header));
        }
        kz::core::release_spin(b.lock);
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

// Whether freeing a block of this chunk, with `parked` blocks of its bucket parked already (any
// of them maybe of this chunk), would change nothing but the chunk's count and free list: the
// chunk is listed (not full) and stays partly used, or is its list's only chunk (kept). Read
// without the lock: exact for one thread; with others at the same bucket a block may be parked
// whose free would now do more, which the drains make right before anyone looks.
inline bool parkable(Chunk *chunk, size_t parked) {
    const uint32_t count = free_count(chunk).load(std::memory_order_relaxed);
    return count != 0 && (count + parked + 1 < chunk->blockCount || alone_in_list(chunk));
}

// A freed block's header becomes its chunk with bit 0 set, in one compare-exchange, so that of
// two threads freeing it at once one finds it already free (reported).
inline bool take_for_parking(uintptr_t *header, uintptr_t word) {
    uintptr_t expected = word;
    if (__builtin_expect(std::atomic_ref<uintptr_t>(*header).compare_exchange_strong(
                             expected, word | 1, std::memory_order_acq_rel),
                         1))
        return true;
    report_double_free();
    return false;
}

// Pushes a block taken for parking on the thread's slot, which holds fewer than kDepth blocks,
// all of bucket `key`, or none; by compare-exchange, as a drainer may take the slot meanwhile.
void push_slow(uintptr_t *s, uintptr_t *header, uintptr_t key) {
    uintptr_t w = top(s).load(std::memory_order_relaxed);
    for (;;) {
        const size_t n = count_of(w);
        entry(s, n).store(reinterpret_cast<uintptr_t>(header), std::memory_order_relaxed);
        if (n == 0) s[kKey] = key;
        if (top(s).compare_exchange_weak(w, with_count(w, n + 1), std::memory_order_release,
                                         std::memory_order_relaxed))
            return;
    }
}

// Parks a block on the thread's slot, whose top word was `w` (fewer than kDepth blocks of this
// bucket, or none): without a locked instruction beyond the header's into an empty slot or
// while no drain is under way (the protocol above), else by compare-exchange.
inline void park(uintptr_t *header, uintptr_t word, uintptr_t *s, uintptr_t *words,
                 uintptr_t w, uintptr_t key) {
    if (!take_for_parking(header, word)) return;
    if (count_of(w) == 0) {  // a drainer never moves an empty top word: plain stores suffice
        entry(s, 0).store(reinterpret_cast<uintptr_t>(header), std::memory_order_relaxed);
        s[kKey] = key;
        top(s).store(with_count(w, 1), std::memory_order_release);
        return;
    }
    in_fast(words).store(1, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (__builtin_expect(g_draining.load(std::memory_order_acquire) == 0, 1) &&
        top(s).load(std::memory_order_relaxed) == w) {
        const size_t n = count_of(w);
        entry(s, n).store(reinterpret_cast<uintptr_t>(header), std::memory_order_relaxed);
        s[kKey] = key;
        top(s).store(with_count(w, n + 1), std::memory_order_relaxed);
        in_fast(words).store(0, std::memory_order_release);
        return;
    }
    in_fast(words).store(0, std::memory_order_release);
    push_slow(s, header, key);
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

// __KzMalloc when the thread's slot holds blocks of this bucket: the last one parked is handed
// out when its chunk heads the list (the list would hand out exactly that block), else the slot
// goes back to the chunks before the list serves the request.
[[gnu::noinline]] void *allocate_parked(uint32_t c, uint32_t k, uint32_t exponent, uintptr_t *s) {
    const uintptr_t w = claim(s);
    if (const size_t n = count_of(w)) {
        uintptr_t *header = entry_header(s, n - 1);
        Chunk *chunk = parked_chunk(header);
        if (s[kKey] == bucket_key(c, k) && free_count(chunk).load(std::memory_order_relaxed) != 0 &&
            heads_list(chunk)) {
            store_word(header, reinterpret_cast<uintptr_t>(chunk));
            top(s).store(with_count(w, n - 1), std::memory_order_release);
            return caller_memory(header);
        }
        flush_claimed(s, w, n);
    }
    return allocate_listed(c, k, exponent);
}

// __KzFree past the fast case. Frees keep their order: a slot that holds blocks of another
// bucket, or whose bucket this free would change beyond a count and a free list, goes back to
// the chunks first; a full slot gives its older half back under one lock. Then the block is
// parked or goes back to its chunk under the lock.
[[gnu::noinline]] void free_listed(uintptr_t *header, Chunk *chunk, uintptr_t *words) {
    const uintptr_t word = reinterpret_cast<uintptr_t>(chunk);
    if (words) {
        uintptr_t state = words[kState];
        if (__builtin_expect(state == 0, 0)) state = arm_parking(words);
        if (state == kArmed) {
            uintptr_t *s = slot(words, chunk->sizeClass);
            const uintptr_t key = bucket_key(chunk->category, chunk->sizeClass);
            const uintptr_t w = claim(s);
            size_t n = count_of(w);
            if (n != 0) {
                const bool keep_half = s[kKey] == key && n == kDepth;
                const size_t h = keep_half ? n / 2 : n;
                flush_claimed(s, w, h);
                n -= h;
            }
            if (n != 0 && !parkable(chunk, n)) {
                unpark(s);
                n = 0;
            }
            if (parkable(chunk, n)) {
                if (take_for_parking(header, word)) push_slow(s, header, key);
                return;
            }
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
            const size_t n = count_of(s[kTop]);
            s[kTop] = 0;
            for (size_t j = 0; j < n; ++j) {
                auto *header = reinterpret_cast<uintptr_t *>(s[kEntries + j]);
                s[kEntries + j] = 0;
                if (header && (load_word(header) & 1))
                    return_block(header, parked_chunk(header), load_word(header));
            }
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
            uintptr_t taken[kDepth];
            const size_t n = take_slot(w + kFirstSlot + i * kSlotWords, taken);
            for (size_t j = 0; j < n && !broken; ++j) {
                auto *header = reinterpret_cast<uintptr_t *>(taken[j]);
                broken = check(header);
                if (!broken) return_block(header, parked_chunk(header), load_word(header));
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
    // The thread's last parked block, when its slot is of this bucket and its chunk heads the
    // list: no lock, no locked instruction, no call (the protocol with the drains is above).
    if (uintptr_t *words = kz::os::allocator_thread_words()) {
        uintptr_t *s = slot(words, k);
        const uintptr_t w = top(s).load(std::memory_order_relaxed);
        if (count_of(w) != 0 && s[kKey] == bucket_key(c, k)) {
            in_fast(words).store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (__builtin_expect(g_draining.load(std::memory_order_acquire) == 0, 1) &&
                top(s).load(std::memory_order_relaxed) == w) {
                uintptr_t *header = entry_header(s, count_of(w) - 1);
                Chunk *chunk = parked_chunk(header);
                if (__builtin_expect(free_count(chunk).load(std::memory_order_relaxed) != 0 &&
                                         heads_list(chunk),
                                     1)) {
                    top(s).store(with_count(w, count_of(w) - 1), std::memory_order_relaxed);
                    store_word(header, reinterpret_cast<uintptr_t>(chunk));
                    in_fast(words).store(0, std::memory_order_release);
                    return caller_memory(header);
                }
            }
            in_fast(words).store(0, std::memory_order_release);
            return allocate_parked(c, k, exponent, s);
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
        const uintptr_t w = top(s).load(std::memory_order_relaxed);
        const size_t n = count_of(w);
        const uintptr_t key = bucket_key(chunk->category, chunk->sizeClass);
        if ((n == 0 || (n < kDepth && s[kKey] == key)) && parkable(chunk, n))
            return park(header, word, s, words, w, key);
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

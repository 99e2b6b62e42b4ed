// SPDX-License-Identifier: Apache-2.0
// What the memory subsystem shares inside itself: the sub-allocator's process-wide state (host
// procedures, locks, the category table and its figures), the guarded host allocation, and the
// hooks the memory-pressure machinery (collectors, reserve blocks, allocation checks) builds on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/core_internal.h"
#include "core/tuning.h"
#include "vevo_core_std_crt.h"

namespace kz::memory {

// --- sizes and limits ---------------------------------------------------------------------------

constexpr uint32_t kMaxCategories = 64;    // category table entries; identifiers 0..63
constexpr uint32_t kMaxClass = 2046;       // classes 1..2046, blocks of k x 16 bytes
constexpr uint32_t kMaxExponent = 15;      // chunk-size exponents 0..15
constexpr uint32_t kUnit = 16;             // chunks and blocks are counted in 16-byte units
constexpr uint32_t kBlockHeader = 8;       // bytes in front of the caller's memory
constexpr uint32_t kMarker = 0xBEEF;       // chunk marker and first word of a large block
// The largest request served from a chunk: class 2046 holds 32736 bytes, 8 of them header.
constexpr uint32_t kLargestSmallRequest = kMaxClass * kUnit - kBlockHeader;  // 32728
constexpr uint32_t kNameCapacity = 32;     // category names, terminator included
constexpr uint32_t kReserveBlockSize = 33554416;  // 0x1FFFFF0: 32 MiB - 16
constexpr uint32_t kDumpEveryChunks = 100;        // periodic status dump interval

// Bytes a chunk of exponent e takes from the host, and what it is charged at.
constexpr uint32_t chunk_request(uint32_t e) { return (uint32_t{1} << (16 + e)) - kUnit; }
constexpr uint32_t chunk_charge(uint32_t e) { return uint32_t{1} << (16 + e); }
// Class of a request of n bytes (n <= kLargestSmallRequest, so nothing wraps): a shift, since
// (n + 8 + 15) / 16 is the smallest k with k x 16 >= n + 8.
constexpr uint32_t size_class(uint32_t n) { return (n + kBlockHeader + kUnit - 1) >> 4; }

// --- chunks and buckets ---------------------------------------------------------------------------

// The header at the start of every chunk; the blocks follow it without a gap. On the 32-bit
// target the fields fill exactly two 16-byte units, the last word unused. With 64-bit pointers
// the three links need more room, so the header takes three units there and each chunk holds
// correspondingly fewer blocks (kHeaderUnits below); every other number stays the same.
struct Chunk {
    Chunk *next;           // next chunk in the bucket's list
    Chunk *previous;       // previous chunk; null at the head
    uintptr_t *firstFree;  // header of the first free block; null when none is free
    uint32_t freeCount;
    uint32_t sizeClass;    // k
    uint32_t blockCount;   // (units of the allocation - header units) / k
    uint16_t marker;       // kMarker
    uint8_t category;
    uint8_t exponent;
    uint32_t unused;
};
constexpr uint32_t kHeaderUnits = (sizeof(Chunk) + kUnit - 1) / kUnit;
static_assert(sizeof(void *) != 4 || (kHeaderUnits == 2 && sizeof(Chunk) == 32),
              "the 32-bit chunk header is two 16-byte units");
static_assert(sizeof(void *) != 8 || kHeaderUnits == 3);

// Blocks of class k in a chunk of exponent e: 4093 / k on the 32-bit target for e = 0.
constexpr uint32_t blocks_per_chunk(uint32_t k, uint32_t e) {
    return ((uint32_t{1} << (12 + e)) - 1 - kHeaderUnits) / k;
}
static_assert(sizeof(void *) != 4 ||
              (blocks_per_chunk(1, 0) == 4093 && blocks_per_chunk(kMaxClass, 0) == 2));
static_assert(blocks_per_chunk(kMaxClass, 0) >= 2, "a free chunk is never also a full one");

// One bucket per (category, class): its lock and the chunks that have a free block, most recently
// listed first. Padded to 32 bytes and the table aligned to 64, so a cache line holds exactly two
// neighbouring classes of one category and nothing of another category.
struct alignas(32) Bucket {
    KzSpinLock lock;  // lock order (docs/locking.md): "bucket locks"
    Chunk *head;
};
static_assert(sizeof(Bucket) == 32);
constexpr size_t kBucketCount = size_t{kMaxCategories} * kMaxClass;
constexpr size_t kTableAlignment = 64;
// The one host request for the table: room to align it to a cache line.
constexpr uint32_t kTableRequest = uint32_t(kBucketCount * sizeof(Bucket) + kTableAlignment);

// --- process-wide state -------------------------------------------------------------------------

// Host procedures, stored once by the initialisation.
extern KzHostAllocateProc g_host_allocate;
extern KzHostReleaseProc g_host_release;

// The table of 64 x 2046 buckets (category-major), null until initialised.
extern Bucket *g_buckets;
inline Bucket &bucket(uint32_t category, uint32_t k) {
    return g_buckets[category * kMaxClass + (k - 1)];
}

// Categories accepted by __KzMalloc: 0 until the sub-allocator is initialised, then the count of
// registered categories (never above 64). One compare against it refuses an identifier that was
// never handed out, one beyond the table, and every call before initialisation.
extern std::atomic<uint32_t> g_accepted_categories;
// Raises g_accepted_categories to at least `limit` (capped at the table size).
void accept_categories(uint32_t limit);

// Set by the first __KzInitializeSubAllocator.
extern std::atomic<uint32_t> g_initialised;
// Whether __KzInitializeSubAllocator has run: the logger's one question to the sub-allocator
// (the logger allocates its records only once the answer is yes).
bool initialised();
// Guards both the sub-allocator's and the collectors' one-time initialisation.
extern std::atomic<uint32_t> g_init_guard;
// Held around every host allocation made for chunks, large blocks and the allocation checks.
extern KzSpinLock g_allocation_lock;
// Serialises the allocation checks (initialised with the sub-allocator).
extern KzSpinLock g_allocation_check_lock;

// Reserve blocks, linked through their first word; filled by the collector initialisation and
// emptied, front first, when the host runs dry. Changed only under g_allocation_lock once the
// sub-allocator is running.
extern void *g_reserve_list;
// 1 while reserve blocks are being given back (a collection requested meanwhile is ignored).
extern std::atomic<uint32_t> g_reserve_release_flag;
// 1 once COLLECT_MEMORY has been logged during the current host allocation; every guarded host
// allocation resets it.
extern std::atomic<uint32_t> g_collection_reported_flag;

// The out-of-memory report: fatal (logs OUT_OF_MEMORY and ends the process) or tight (logs
// MEMORY_IS_TIGHT once per process and returns). Each mode reports at most once.
enum class OutOfMemoryMode : int { kFatal = 0, kTight = 1 };
extern std::atomic<uint32_t> g_out_of_memory_report_pending[2];  // 1 at load
void out_of_memory_report(OutOfMemoryMode mode);
// The fatal report, for callers that cannot go on: never returns, also when another thread is
// already making the report (it waits for that thread to end the process).
[[noreturn]] void out_of_memory_fatal();

// Parked frees. On systems that give it cheap per-thread words, each thread may keep its last
// freed block in them instead of handing it to its chunk at once (allocator.cpp says when). Every
// path that reads the figures, collects, checks or runs out of memory, forks, or ends a thread or
// the library first hands every thread's parked block back to its chunk, so what it sees is what
// the frees would have left had each one completed when it returned. Safe against the threads'
// own calls at the same time; takes the registry of threads' words and bucket locks, so it is
// never called with a bucket lock held.
void drain_parked_blocks();

// Fork (Linux; installed around fork by the library's fork handlers, docs/locking.md "Fork").
// fork_prepare takes the sub-allocator's locks in one order: the initialisation guard, the
// allocation-check lock, the allocation lock, the registry of threads' words, every bucket lock
// (category, then class); the statistics guard and lock come after the logger's
// (fork_prepare_statistics).
// fork_parent releases them. fork_child releases them too and takes back, into the child's
// chunks, the blocks parked by threads the child does not have; it forgets those threads.
void fork_prepare();
void fork_parent();
void fork_child();

// Takes every thread's parked blocks as a drain does and hands each to `check`; a block it passes
// (null) goes back to its chunk, the first failure stops the walk and is returned (that block
// stays taken). For the invariant checker.
const char *take_parked_blocks(const char *(*check)(uintptr_t *header));

// Checks the written invariants of bucket (category, k) (the list at the top of allocator.cpp),
// under its lock: null when they hold, else a sentence naming the first one broken. Built only
// with KZ_CHECK_INVARIANTS (allocator_invariants.cpp), for tests and fuzzers (#if KZ_INVARIANTS).
const char *check_bucket(uint32_t category, uint32_t k);
// check_bucket over every bucket of the registered categories; null or the first failure.
const char *check_all_buckets();

// --- fork ---------------------------------------------------------------------------------------
// The figures across a fork: the statistics guard and lock, taken last (they are innermost) and
// given back first.
void fork_prepare_statistics();
void fork_release_statistics();

// Guarded host allocation of m bytes: under the allocation lock, falling back on the reserve
// blocks one by one; never returns null (out of memory is fatal).
void *guarded_host_allocate(uint32_t m);
// Gives the reserve blocks back one at a time, each logged as FREEING_RESERVES, and (when `ask`)
// asks the host for m bytes after each, until it delivers or no reserve is left. The caller holds
// the allocation lock. Returns the host's memory or null.
void *retry_with_reserves(uint32_t m, bool ask);

// --- categories and statistics ------------------------------------------------------------------

extern KzMemoryCategory g_categories[kMaxCategories];
// 1 + the categories whose ids are handed out (may pass 64 briefly): a registration reserves
// its id here, writes its name, then publishes it in g_categories_named, all under the
// allocation lock.
extern std::atomic<uint32_t> g_category_count;
// 1 + the categories whose names are written: what readers of the table (the figures, the
// reports) take as registered, so that none reads a name while it is being written.
extern std::atomic<uint32_t> g_categories_named;
inline uint32_t registered_categories() {
    uint32_t n = g_categories_named.load(std::memory_order_acquire);
    return n < kMaxCategories ? n : kMaxCategories;
}

extern std::atomic<uint32_t> g_statistics_enabled;
extern KzSpinLock g_statistics_lock;  // innermost: nothing is logged or locked while it is held
extern std::atomic<uint32_t> g_peak_total;
extern std::atomic<uint32_t> g_collection_count;  // collections run while statistics are on
extern std::atomic<uint32_t> g_chunk_counter;     // chunks acquired while statistics are on

// Figures of the table are plain fields of the public record; these give them atomic access.
inline std::atomic_ref<uint32_t> figure(uint32_t &field) { return std::atomic_ref<uint32_t>(field); }

// Charge or credit a chunk's bytes to a category (statistics on).
void charge(uint32_t category, uint32_t bytes);
void credit(uint32_t category, uint32_t bytes);

// Logs one comment line per registered category (1 and up: not KZ_MISC), in identifier order,
// with `format` taking the name and the current bytes ("%-25s:%15u"). The figures are read now, or
// taken from `figures` (count entries, indexed by identifier) when given.
void log_category_lines(const char *format, const uint32_t *figures = nullptr,
                        uint32_t count = 0);

// --- messages -----------------------------------------------------------------------------------

// Every message of the memory subsystem goes through these, and they go to __KzLogInternal.
// A bare comment (KZ_LOG_MSG_COMMENT) with a printf format.
void log_comment(int32_t severity, const char *format, ...);
// An INTERNAL message (KZ_LOG_MSG_INTERNAL) carrying the text.
void log_internal(int32_t severity, const char *text);
// One of the built-in messages, without arguments or with one integer argument. The first gives
// __KzLogInternal's result (0: the message did not reach the log).
int32_t log_builtin(int32_t severity, kz::core::Builtin message);
void log_builtin(int32_t severity, kz::core::Builtin message, int32_t value);

// Test observer: when set, sees every message above as it is logged (severity, message id,
// the text: the formatted comment or INTERNAL text, or the built-in's type name with its value).
using MessageTap = void (*)(int32_t severity, uint32_t message_id, const char *text);
extern std::atomic<MessageTap> g_message_tap;

// The sum of all categories' current bytes (statistics on); the collection comments print it as
// "__kzTotalMemoryAllocated", the name those texts keep.
extern std::atomic<uint32_t> g_total_memory_allocated;

}  // namespace kz::memory

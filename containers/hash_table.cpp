// SPDX-License-Identifier: Apache-2.0
// The concurrent multi-level hash table.
//
// Invariants:
// - A level-0 table's chains, count, shift and bucket array change only under its exclusive table
//   lock, except that remove unlinks an entry under the shared table lock plus the exclusive
//   bucket lock. Readers hold the table lock and the bucket lock shared, so they see neither
//   half-done change. Growth therefore never races with a lookup: it needs the table exclusively.
// - An upper slot goes empty -> claimed (1) -> sub-table exactly once, by compare-exchange, and
//   the sub-table lives until destroy; that is why the descent needs no lock.
// - count is written only under the exclusive table lock; the scans may read it without the lock
//   when they refuse a table, so it is always accessed atomically (plain moves on x86).
#include <atomic>
#include <cstring>

#include "containers/hash_table_internal.h"
#include "core/core_internal.h"
#include "core/tuning.h"
#include "os/os.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KzHashBucket) == 32 && offsetof(KzHashBucket, head) == 24);
static_assert(offsetof(KzHashTable, levelProcs) == 24 && offsetof(KzHashTable, keyCompare) == 36 &&
              offsetof(KzHashTable, keyRelease) == 40 && offsetof(KzHashTable, buckets) == 44 &&
              offsetof(KzHashTable, bucketCount) == 48 && offsetof(KzHashTable, shift) == 52 &&
              offsetof(KzHashTable, count) == 56 && offsetof(KzHashTable, level) == 60 &&
              offsetof(KzHashTable, flags) == 64);
#endif

namespace kz::hash {
namespace {

constexpr int32_t kBaseShift = 8;
// Growth stops here so that a bucket array stays well inside one 32-bit allocation request.
constexpr int32_t kMaxBuckets = int32_t{1} << 25;

inline bool locks(const KzHashTable *t) { return (t->flags & KZ_HASH_NO_LOCKING) == 0; }
inline bool compares_by_callback(const KzHashTable *t) {
    return (t->flags & KZ_HASH_CALLBACK_KEYS) != 0 && t->keyCompare != nullptr;
}
inline KzHashValueProc key_release_of(const KzHashTable *t) {
    return (t->flags & KZ_HASH_CALLBACK_KEYS) != 0 ? t->keyRelease : nullptr;
}

inline KzAddress shift_right(KzAddress key, int32_t bits) {
    return bits >= static_cast<int32_t>(sizeof(KzAddress) * 8) ? 0 : key >> bits;
}
KzAddress KZ_CALL default_level0(KzHashTable *, KzAddress key) { return key; }
KzAddress KZ_CALL default_level1(KzHashTable *t, KzAddress key) {
    return shift_right(key, t->shift);
}
KzAddress KZ_CALL default_level2(KzHashTable *t, KzAddress key) {
    return shift_right(key, 3 * t->shift);
}

// The defaults are recognised and inlined; any other procedure is called.
inline KzHashBucket &bucket_for(KzHashTable *t, KzAddress key) {
    KzHashLevelProc proc = t->levelProcs[t->level];
    KzAddress h;
    if (proc == default_level0)
        h = key;
    else if (proc == default_level1)
        h = shift_right(key, t->shift);
    else if (proc == default_level2)
        h = shift_right(key, 3 * t->shift);
    else
        h = proc(t, key);
    return t->buckets[h & static_cast<KzAddress>(t->bucketCount - 1)];
}

inline std::atomic_ref<void *> slot(KzHashBucket &b) { return std::atomic_ref<void *>(b.head); }
inline std::atomic_ref<int32_t> count_of(KzHashTable *t) {
    return std::atomic_ref<int32_t>(t->count);
}
inline KzHashTable *as_table(void *head) {
    return reinterpret_cast<uintptr_t>(head) > kClaimed ? static_cast<KzHashTable *>(head)
                                                        : nullptr;
}
inline Entry *&chain(KzHashBucket &b) { return reinterpret_cast<Entry *&>(b.head); }

// A lookup of a table that locks meets two misses, its bucket's line and then its entry's, and
// every lock operation between them is a full barrier that waits for the loads before it. So the
// bucket's line is requested before the table lock is taken (a prefetch is not held up by the
// barrier) and the first entry before the bucket lock: the misses overlap the lock operations.
// The bucket is guessed from the array and size read without the lock, only for a level-0
// procedure that is the key itself (any other is called once, under the lock); a guess made
// stale by growth only prefetches a useless line, and a prefetch never faults. Insert and remove
// do not guess: their writers dirty the record's fields line often enough that reading it before
// the table lock costs a second miss of it after (insert-heavy, 8 threads: 15-30% slower).
inline void prefetch_bucket(KzHashTable *t, KzAddress key) {
    if (t->levelProcs[0] != default_level0) return;
    auto *buckets = std::atomic_ref<KzHashBucket *>(t->buckets).load(std::memory_order_relaxed);
    auto n = std::atomic_ref<int32_t>(t->bucketCount).load(std::memory_order_relaxed);
    __builtin_prefetch(&buckets[key & static_cast<KzAddress>(n - 1)], 1);
}
// The head is read without the bucket lock; only remove changes it while the table lock is held
// shared, and it stores it atomically.
inline void prefetch_chain(KzHashBucket &b) {
    __builtin_prefetch(slot(b).load(std::memory_order_relaxed));
}

// Every lookup writes the table lock and then reads the fields after it. The record is placed so
// that the lock ends a cache line and the fields fill the next one (and four bytes of a third):
// the readers' writes to the lock then leave the fields in every reader's cache. All three lines
// belong to this block alone, so that no other table's lock (the level-0 tables of one tree are
// allocated one after another) shares a line with these fields. The block's own start is kept in
// the word in front of the record, for destroy.
constexpr uintptr_t kCacheLine = 64;
static_assert(offsetof(KzHashTable, lock) == 0);
static_assert(sizeof(KzHashTable) - sizeof(KzSharedExclusiveLock) <= 2 * kCacheLine);
inline uintptr_t line_up(uintptr_t at) { return (at + kCacheLine - 1) & ~(kCacheLine - 1); }
KzHashTable *allocate_record(int32_t category) {
    constexpr uint32_t kBytes = uint32_t(kCacheLine - 1 + 3 * kCacheLine);
    auto *raw = static_cast<char *>(__KzMalloc(category, kBytes, 0));
    uintptr_t first_line = line_up(reinterpret_cast<uintptr_t>(raw));
    auto *t = reinterpret_cast<KzHashTable *>(first_line + kCacheLine -
                                              sizeof(KzSharedExclusiveLock));
    reinterpret_cast<void **>(t)[-1] = raw;
    return t;
}
void free_record(KzHashTable *t) { __KzFree(reinterpret_cast<void **>(t)[-1]); }

inline void *allocate(const KzHashTable *t, size_t bytes, int32_t exponent) {
    return __KzMalloc(category_of(t->flags), static_cast<uint32_t>(bytes), exponent);
}

// Bucket arrays start on a cache line, so that no bucket straddles two lines and a lookup touches
// one line of the array. The block's start is kept in the word in front of the array.
KzHashBucket *allocate_buckets(const KzHashTable *t, int32_t n) {
    auto *raw = static_cast<char *>(
        allocate(t, sizeof(KzHashBucket) * n + kCacheLine - 1 + sizeof(void *), 0));
    auto *buckets = reinterpret_cast<KzHashBucket *>(
        line_up(reinterpret_cast<uintptr_t>(raw) + sizeof(void *)));
    reinterpret_cast<void **>(buckets)[-1] = raw;
    KzHashBucket fresh;
    std::memset(&fresh, 0, sizeof fresh);
    if (locks(t)) __KzInitializeSharedExclusiveLock(&fresh.lock);
    for (int32_t i = 0; i < n; ++i) buckets[i] = fresh;
    return buckets;
}
void free_buckets(KzHashBucket *buckets) { __KzFree(reinterpret_cast<void **>(buckets)[-1]); }

// Link to the matching entry's pointer (the bucket head or a predecessor's next), or to the
// chain's terminating null.
inline Entry **find_link(const KzHashTable *t, KzHashBucket &b, KzAddress key) {
    Entry **link = &chain(b);
    if (compares_by_callback(t)) {
        KzHashKeyCompareProc compare = t->keyCompare;
        while (*link && !compare((*link)->key, key)) link = &(*link)->next;
    } else {
        while (*link && (*link)->key != key) link = &(*link)->next;
    }
    return link;
}
inline Entry *find(const KzHashTable *t, KzHashBucket &b, KzAddress key) {
    return *find_link(t, b, key);
}

// Doubles a level-0 table; the caller holds it exclusively (or it does not lock).
void grow(KzHashTable *t) {
    if (t->bucketCount >= kMaxBuckets) return;
    KzHashBucket *old = t->buckets;
    int32_t old_count = t->bucketCount;
    // Stored atomically: lookups read these two before they take the table lock, to prefetch.
    std::atomic_ref<KzHashBucket *>(t->buckets).store(allocate_buckets(t, old_count * 2),
                                                      std::memory_order_relaxed);
    t->shift += 1;
    std::atomic_ref<int32_t>(t->bucketCount).store(old_count * 2, std::memory_order_relaxed);
    for (int32_t i = 0; i < old_count; ++i) {
        for (Entry *e = chain(old[i]), *next; e; e = next) {
            next = e->next;
            Entry *&head = chain(bucket_for(t, e->key));
            e->next = head;
            head = e;
        }
    }
    free_buckets(old);
}

KzHashTable *create_sub_table(KzHashTable *parent) {
    KzHashTable *sub = create(parent->flags, parent->levelProcs, parent->level, parent->keyCompare,
                              parent->keyRelease);
    for (int i = 0; i < KZ_HASH_MAX_LEVELS; ++i) sub->levelProcs[i] = parent->levelProcs[i];
    return sub;
}

// The level-0 table that holds key, or null when an upper slot on the way is not published.
inline KzHashTable *descend(KzHashTable *t, KzAddress key) {
    while (t && t->level > 0) t = as_table(slot(bucket_for(t, key)).load(std::memory_order_acquire));
    return t;
}

// The level-0 table for key, creating the sub-tables on the way.
KzHashTable *descend_creating(KzHashTable *t, KzAddress key) {
    while (t->level > 0) {
        KzHashBucket &b = bucket_for(t, key);
        if (!locks(t)) {
            if (!b.head) b.head = create_sub_table(t);
            t = static_cast<KzHashTable *>(b.head);
            continue;
        }
        auto head = slot(b);
        void *found = head.load(std::memory_order_acquire);
        if (KzHashTable *sub = as_table(found)) {
            t = sub;
            continue;
        }
        void *expected = nullptr;
        if (found == nullptr &&
            head.compare_exchange_strong(expected, reinterpret_cast<void *>(kClaimed))) {
            KzHashTable *sub = create_sub_table(t);
            void *marker = reinterpret_cast<void *>(kClaimed);
            head.compare_exchange_strong(marker, sub, std::memory_order_release);
            t = sub;
            continue;
        }
        // Another thread is creating the sub-table: wait for it to be published.
        KzHashTable *sub = nullptr;
        kz::core::wait_until([&] { return (sub = as_table(head.load(std::memory_order_acquire))); },
                             kz::tuning::kHashTablePublishSpinCount);
        t = sub;
    }
    return t;
}

// An entry of a table without locking never has its lock read or written, so its block ends
// before the lock: 24 bytes instead of 48 on x86_64 (12 instead of 36 on x86), which the
// allocator serves from its 32-byte class instead of its 64-byte (48-byte) one.
constexpr size_t kUnlockedEntryBytes = offsetof(Entry, lock);
static_assert(offsetof(Entry, next) == 0 && offsetof(Entry, key) < offsetof(Entry, item) &&
              offsetof(Entry, item) < offsetof(Entry, lock));

Entry *new_entry(const KzHashTable *t, KzAddress key, KzAddress item) {
    const bool locked = locks(t);
    auto *e = static_cast<Entry *>(
        allocate(t, locked ? sizeof(Entry) : kUnlockedEntryBytes, exponent_of(t->flags)));
    e->next = nullptr;
    e->key = key;
    e->item = item;
    if (locked) __KzInitializeSharedExclusiveLock(&e->lock);
    return e;
}

// Growth check, link at the chain's front, count; under the exclusive table lock.
void link_new(KzHashTable *t, KzHashBucket *b, Entry *e, KzAddress key) {
    if (t->count > t->bucketCount) {
        grow(t);
        b = &bucket_for(t, key);
    }
    e->next = chain(*b);
    chain(*b) = e;
    count_of(t).store(t->count + 1, std::memory_order_relaxed);
}

// Unlinks and frees the entry at *link, releasing a callback key; returns its item.
KzAddress unlink_entry(const KzHashTable *t, Entry **link) {
    Entry *e = *link;
    std::atomic_ref<Entry *>(*link).store(e->next, std::memory_order_relaxed);  // prefetch_chain
    if (KzHashValueProc release = key_release_of(t)) release(e->key);
    KzAddress item = e->item;
    __KzFree(e);
    return item;
}

// Shared by both lookup-and-acquire calls: every lock through the Tid operations with `tid`.
template <class Acquire>
int32_t lookup_and_acquire(KzHashTable *t, KzAddress key, KzAddress *out, uint32_t tid,
                           Acquire acquire) {
    t = descend(t, key);
    KzAddress item = 0;
    int32_t result = 1;
    if (t && !locks(t)) {
        if (t->count > 0)
            if (Entry *e = find(t, bucket_for(t, key), key)) {
                item = e->item;
                result = acquire(item);
            }
    } else if (t) {
        prefetch_bucket(t, key);
        __KzAcquireSharedLockTid(&t->lock, tid);
        if (t->count > 0) {
            KzHashBucket &b = bucket_for(t, key);
            prefetch_chain(b);
            __KzAcquireSharedLockTid(&b.lock, tid);
            if (Entry *e = find(t, b, key)) {
                item = e->item;
                result = acquire(item);
            }
            __KzReleaseSharedLockTid(&b.lock, tid);
        }
        __KzReleaseSharedLockTid(&t->lock, tid);
    }
    if (out) *out = item;
    return result;
}

// What a scan does with each entry it holds.
struct ScanRule {
    KzHashVisitProc visit;  // null with select_all
    void *context;
    bool remove;
    bool select_all;
    KzHashReleaseProc release;
};

int32_t scan(KzHashTable *t, const ScanRule &rule, int32_t *count) {
    if (t->level > 0) {
        int32_t removed = 0, total = 0;
        for (int32_t i = 0; i < t->bucketCount; ++i) {
            KzHashTable *sub = as_table(slot(t->buckets[i]).load(std::memory_order_acquire));
            if (!sub) continue;
            int32_t sub_count = 0;
            removed += scan(sub, rule, &sub_count);
            total += sub_count;
        }
        *count = total;
        return removed;
    }
    bool locked = locks(t);
    if (locked && (__KzIsExclusiveLockAcquiredByCallingThread(&t->lock) ||
                   !__KzTryToAcquireExclusiveLock(&t->lock, 0))) {
        *count = count_of(t).load(std::memory_order_relaxed);
        return 0;
    }
    *count = t->count;
    KzHashValueProc key_release = key_release_of(t);
    int32_t removed = 0;
    for (int32_t i = 0; i < t->bucketCount; ++i) {
        Entry **link = &chain(t->buckets[i]);
        while (Entry *e = *link) {
            if (locked && !__KzTryToAcquireExclusiveLock(&e->lock, 0)) {
                link = &e->next;
                continue;
            }
            bool selected = rule.select_all ||
                            (rule.visit && rule.visit(e->item, rule.context) != 0 && rule.remove);
            if (selected && (!rule.release || rule.release(e->item) != 0)) {
                *link = e->next;
                if (key_release) key_release(e->key);
                count_of(t).store(t->count - 1, std::memory_order_relaxed);
                __KzFree(e);
                ++removed;
            } else {
                if (locked) __KzReleaseExclusiveLock(&e->lock);
                link = &e->next;
            }
        }
    }
    if (locked) __KzReleaseExclusiveLock(&t->lock);
    return removed;
}

}  // namespace

[[noreturn]] void refuse_creation(const char *format, const char *who, int32_t value) {
    __KzLogFatalToolDefect(format, who, value);
    kz::os::exit_now(-1);
}

void check_creation(const char *who, int32_t category, int32_t exponent) {
    if (!valid_category(category))
        refuse_creation("%s called with memory category %d; it must be 0 to 63", who, category);
    if (!valid_exponent(exponent))
        refuse_creation("%s called with chunk-size exponent %d; it must be 0 to 15", who, exponent);
}

KzHashTable *create(uint32_t flags_word, const KzHashLevelProc *procs, int32_t levels,
                    KzHashKeyCompareProc compare, KzHashValueProc release) {
    if (levels < 1 || levels > KZ_HASH_MAX_LEVELS) return nullptr;
    KzHashTable *t = allocate_record(category_of(flags_word));
    std::memset(t, 0, sizeof *t);
    t->flags = flags_word;
    t->shift = kBaseShift + ((flags_word & KZ_HASH_SHIFT_9)    ? 1
                             : (flags_word & KZ_HASH_SHIFT_10) ? 2
                                                               : 0);
    t->bucketCount = int32_t{1} << t->shift;
    t->levelProcs[0] = default_level0;
    t->levelProcs[1] = default_level1;
    t->levelProcs[2] = default_level2;
    for (int32_t i = 0; procs && i < levels; ++i)
        if (procs[i]) t->levelProcs[i] = procs[i];
    t->keyCompare = compare;
    t->keyRelease = release;
    if (locks(t)) __KzInitializeSharedExclusiveLock(&t->lock);
    t->count = 0;
    t->level = levels - 1;
    t->buckets = allocate_buckets(t, t->bucketCount);
    return t;
}

void destroy(KzHashTable *t, KzHashValueProc item_proc) {
    if (!t) return;
    if (t->level > 0) {
        for (int32_t i = 0; i < t->bucketCount; ++i) destroy(as_table(t->buckets[i].head), item_proc);
    } else {
        KzHashValueProc key_release = key_release_of(t);
        for (int32_t i = 0; i < t->bucketCount; ++i) {
            for (Entry *e = chain(t->buckets[i]), *next; e; e = next) {
                next = e->next;
                if (item_proc) item_proc(e->item);
                if (key_release) key_release(e->key);
                __KzFree(e);
            }
        }
    }
    free_buckets(t->buckets);
    free_record(t);
}

KzAddress insert(KzHashTable *t, KzAddress key, KzAddress item) {
    if (!t) return 0;
    if (item == 0) return lookup(t, key);  // 0 means absent: it cannot be stored
    t = descend_creating(t, key);
    if (!locks(t)) {
        KzHashBucket &b = bucket_for(t, key);
        if (Entry *e = find(t, b, key)) return e->item;
        link_new(t, &b, new_entry(t, key, item), key);
        return item;
    }
    uint32_t tid = kz::core::native_tid();
    __KzAcquireSharedLockTid(&t->lock, tid);
    KzHashBucket &b = bucket_for(t, key);
    __KzAcquireExclusiveLockTid(&b.lock, tid);
    Entry *e = find(t, b, key);
    KzAddress found = e ? e->item : 0;
    __KzReleaseExclusiveLock(&b.lock);
    __KzReleaseSharedLockTid(&t->lock, tid);
    if (found) return found;

    // The entry is made before the exclusive lock is taken, so that readers of this table never
    // wait on the allocator; it is given back if another thread stored the key meanwhile.
    Entry *fresh = new_entry(t, key, item);
    __KzAcquireExclusiveLockTid(&t->lock, tid);
    KzHashBucket *bucket = &bucket_for(t, key);
    if ((e = find(t, *bucket, key))) {
        found = e->item;
        __KzReleaseExclusiveLock(&t->lock);
        __KzFree(fresh);
        return found;
    }
    link_new(t, bucket, fresh, key);
    __KzReleaseExclusiveLock(&t->lock);
    return item;
}

KzAddress lookup(KzHashTable *t, KzAddress key) {
    t = descend(t, key);
    if (!t) return 0;
    if (!locks(t)) {
        if (t->count <= 0) return 0;
        Entry *e = find(t, bucket_for(t, key), key);
        return e ? e->item : 0;
    }
    prefetch_bucket(t, key);
    uint32_t tid = kz::core::native_tid();
    KzAddress item = 0;
    __KzAcquireSharedLockTid(&t->lock, tid);
    if (t->count > 0) {
        KzHashBucket &b = bucket_for(t, key);
        prefetch_chain(b);
        __KzAcquireSharedLockTid(&b.lock, tid);
        if (Entry *e = find(t, b, key)) item = e->item;
        __KzReleaseSharedLockTid(&b.lock, tid);
    }
    __KzReleaseSharedLockTid(&t->lock, tid);
    return item;
}

KzAddress remove(KzHashTable *t, KzAddress key) {
    t = descend(t, key);
    if (!t) return 0;
    if (!locks(t)) {
        Entry **link = find_link(t, bucket_for(t, key), key);
        if (!*link) return 0;
        KzAddress item = unlink_entry(t, link);
        t->count -= 1;
        return item;
    }
    uint32_t tid = kz::core::native_tid();
    __KzAcquireSharedLockTid(&t->lock, tid);
    KzHashBucket &b = bucket_for(t, key);
    __KzAcquireExclusiveLockTid(&b.lock, tid);
    Entry **link = find_link(t, b, key);
    KzAddress item = *link ? unlink_entry(t, link) : 0;
    __KzReleaseExclusiveLock(&b.lock);
    __KzReleaseSharedLockTid(&t->lock, tid);
    if (item == 0) return 0;
    __KzAcquireExclusiveLockTid(&t->lock, tid);
    count_of(t).store(t->count - 1, std::memory_order_relaxed);
    __KzReleaseExclusiveLock(&t->lock);
    return item;
}

int32_t scan_and_empty(KzHashTable *t, KzHashReleaseProc release, int32_t *count) {
    int32_t ignored = 0;
    if (!count) count = &ignored;
    if (!t) return *count = 0;
    return scan(t, ScanRule{nullptr, nullptr, true, true, release}, count);
}

}  // namespace kz::hash

extern "C" {

KZ_EXPORT KzHashTable *KZ_CALL __KzCreateHashTable(int32_t flags, const KzHashLevelProc *levelProcs,
                                                   int32_t levels, KzHashKeyCompareProc keyCompare,
                                                   KzHashValueProc keyRelease, int32_t category,
                                                   int32_t chunkExponent) {
    using namespace kz::hash;
    check_creation("__KzCreateHashTable", category, chunkExponent);
    if (levels < 1 || levels > KZ_HASH_MAX_LEVELS)
        refuse_creation("%s called with %d levels; it must be 1 to 3", "__KzCreateHashTable", levels);
    return create(pack_flags(flags, category, chunkExponent), levelProcs, levels, keyCompare,
                  keyRelease);
}

KZ_EXPORT void KZ_CALL __KzDestroyHashTable(KzHashTable *table, KzHashValueProc itemProc) {
    kz::hash::destroy(table, itemProc);
}

KZ_EXPORT KzAddress KZ_CALL __KzInsertHashTableEntry(KzHashTable *table, KzAddress key,
                                                     KzAddress item) {
    return kz::hash::insert(table, key, item);
}

KZ_EXPORT KzAddress KZ_CALL __KzLookupHashTable(KzHashTable *table, KzAddress key) {
    return kz::hash::lookup(table, key);
}

KZ_EXPORT int32_t KZ_CALL __KzLookupAndAcquireHashTableDataItem(KzHashTable *table, KzAddress key,
                                                                KzHashAcquireProc acquire,
                                                                KzAddress *item) {
    return kz::hash::lookup_and_acquire(table, key, item, kz::core::native_tid(),
                                        [acquire](KzAddress found) {
                                            return acquire ? acquire(found) : 1;
                                        });
}

KZ_EXPORT int32_t KZ_CALL __KzLookupAndAcquireHashTableDataItemTid(KzHashTable *table,
                                                                   KzAddress key,
                                                                   KzHashAcquireTidProc acquire,
                                                                   KzAddress *item, uint32_t tid) {
    return kz::hash::lookup_and_acquire(table, key, item, tid, [acquire, tid](KzAddress found) {
        return acquire ? acquire(found, tid) : 1;
    });
}

KZ_EXPORT KzAddress KZ_CALL __KzRemoveHashTableEntry(KzHashTable *table, KzAddress key) {
    return kz::hash::remove(table, key);
}

KZ_EXPORT int32_t KZ_CALL __KzScanHashTable(KzHashTable *table, KzHashVisitProc visit,
                                            void *context, int32_t remove,
                                            KzHashReleaseProc release, int32_t *count) {
    int32_t ignored = 0;
    if (!count) count = &ignored;
    if (!table) return *count = 0;
    return kz::hash::scan(table, kz::hash::ScanRule{visit, context, remove != 0, false, release},
                          count);
}

KZ_EXPORT int32_t KZ_CALL __KzScanAndEmptyHashTable(KzHashTable *table, KzHashReleaseProc release,
                                                    int32_t *count) {
    return kz::hash::scan_and_empty(table, release, count);
}

}  // extern "C"

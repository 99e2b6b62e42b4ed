/* SPDX-License-Identifier: Apache-2.0 */
/*
 * vevo_core_std_crt/containers.h: Containers: hash table, red-black tree, range table, queue,
 * vector, sets, strings.
 *
 * Threads and start-up: every container allocates through __KzMalloc in the category given at
 * creation, so it needs __KzInitializeSubAllocator first. The hash table (when created
 * thread-safe) and the queue take their own locks and may be used from any thread; the red-black
 * tree, range table, vector, sets and strings take none, so the caller serialises calls on one of
 * them. A container is the caller's until its destroy call.
 *
 * Logs: nothing; a container reports through its results, never through the log (the fatal
 * ends below log their text and call stack).
 *
 * Fatal: every call that allocates (creation, insertion, growth, set and vector writes, string
 * changes) ends the process when memory is exhausted (OUT_OF_MEMORY) or the category is not
 * registered, as __KzMalloc does. Creating a hash or range table with a category outside 0-63,
 * a chunk-size exponent outside 0-15 or a hash table with a level count outside 1-3, and a
 * dynamic string beyond 4294967294 bytes, are fatal tool defects. Nothing else here ends the
 * process; a null container is ignored where a function says so.
 *
 * One of the public headers; a tool includes the umbrella header vevo_core_std_crt.h.
 */
#ifndef VEVO_CORE_STD_CRT_CONTAINERS_H
#define VEVO_CORE_STD_CRT_CONTAINERS_H

#include "vevo_core_std_crt/base.h"
#include "vevo_core_std_crt/locks.h"

/* ---------------------------------------------------------------------------------------------
 * Containers: hash table
 * ------------------------------------------------------------------------------------------- */

/* A concurrent map from pointer-sized keys to non-zero pointer-sized items, optionally split into
   up to three levels of sub-tables (only level-0 tables hold entries and grow, by doubling when a
   new key arrives while they hold more entries than buckets). Readers share the table lock and a
   bucket lock; writers take the table lock exclusively only for the change itself. 0 stands for
   absence in every result. Lock order: table lock before bucket or entry lock.

   Arguments: `table` is a handle from __KzCreateHashTable; `key` and `item` the entry's key and
   non-zero item (*item receives a found one); `flags` are KZ_HASH_* bits; `keyCompare` and
   `keyRelease` the callback-key procedures (KZ_HASH_CALLBACK_KEYS); `category` and
   `chunkExponent` the memory category and chunk-size exponent of the entries; `tid` the
   caller's thread identifier in the Tid variant; visit, release, context and remove steer the
   scans, and *count receives the entries at a scan's start. */

#define KZ_HASH_NO_LOCKING 0x02      /* no lock is taken; the caller serialises every call */
#define KZ_HASH_SHIFT_9 0x08         /* 512 initial buckets instead of 256 */
#define KZ_HASH_SHIFT_10 0x10        /* 1,024 initial buckets; ignored with KZ_HASH_SHIFT_9 */
#define KZ_HASH_CALLBACK_KEYS 0x80   /* keys are matched and released through caller procedures */
#define KZ_HASH_MAX_LEVELS 3

typedef struct KzHashTable KzHashTable;

/* Bucket selection of one level: the result is masked with the table's bucket count - 1. The
   table is passed so that the procedure can read its current shift. */
typedef KzAddress(KZ_CALL *KzHashLevelProc)(KzHashTable *table, KzAddress key);
/* Non-zero when the stored key equals the searched key (KZ_HASH_CALLBACK_KEYS only). */
typedef int32_t(KZ_CALL *KzHashKeyCompareProc)(KzAddress storedKey, KzAddress searchedKey);
/* Key release (KZ_HASH_CALLBACK_KEYS) and the item procedure of destroy. */
typedef void(KZ_CALL *KzHashValueProc)(KzAddress value);
/* Called with a found item while it cannot leave the table; its result is the call's result. */
typedef int32_t(KZ_CALL *KzHashAcquireProc)(KzAddress item);
typedef int32_t(KZ_CALL *KzHashAcquireTidProc)(KzAddress item, uint32_t tid);
/* Scans: visit selects an entry (non-zero); release lets a selected entry go (non-zero) or keeps
   it (0). Both run with the table and the entry locked exclusively: they may read the table but
   must not insert into it or remove from it. */
typedef int32_t(KZ_CALL *KzHashVisitProc)(KzAddress item, void *context);
typedef int32_t(KZ_CALL *KzHashReleaseProc)(KzAddress item);

typedef struct KZ_ALIGN8 KzHashBucket {
    /* Lock order (docs/locking.md): "hash bucket lock". */
    KzSharedExclusiveLock lock; /* initialised only when the table locks */
    void *head;                 /* level 0: first entry or null; above: 0 empty, 1 claimed,
                                   otherwise the sub-table */
} KzHashBucket;

/* One record per table and per sub-table. Read-only for the tool (a level procedure may read the
   shift); the library changes it only under the table lock. */
struct KZ_ALIGN8 KzHashTable {
    /* Lock order (docs/locking.md): "hash table lock". */
    KzSharedExclusiveLock lock;     /* initialised only when the table locks */
    KzHashLevelProc levelProcs[KZ_HASH_MAX_LEVELS];
    KzHashKeyCompareProc keyCompare;
    KzHashValueProc keyRelease;
    KzHashBucket *buckets;
    int32_t bucketCount;            /* 1 << shift */
    int32_t shift;
    int32_t count;                  /* entries of a level-0 table */
    int32_t level;                  /* 0 holds entries; levels - 1 at the top */
    uint32_t flags;                 /* caller's bits 0-7 and 20-31, category in bits 8-15,
                                       chunk-size exponent in bits 16-19 */
};

/* A new table of `levels` (1-3) levels. levelProcs may be null, and so may any of its first
   `levels` entries, to keep the default of that level (0: the key; 1: key >> shift; 2: key >>
   3 * shift). Entries are allocated with the chunk-size exponent, everything else with 0, all
   charged to the category. A level count other than 1-3, a category outside 0-63 or an exponent
   outside 0-15 is a fatal tool defect; an unregistered category is refused by __KzMalloc, as
   for every container. */
KZ_API KzHashTable *KZ_CALL __KzCreateHashTable(int32_t flags, const KzHashLevelProc *levelProcs,
                                                int32_t levels, KzHashKeyCompareProc keyCompare,
                                                KzHashValueProc keyRelease, int32_t category,
                                                int32_t chunkExponent);
/* Hands every item to itemProc (when not null), then its key to the key release procedure
   (callback keys), and frees the whole tree. Null is ignored. Must not overlap any other call. */
KZ_API void KZ_CALL __KzDestroyHashTable(KzHashTable *table, KzHashValueProc itemProc);
/* Stores item under key unless the key is present. Returns the item stored under the key after
   the call: the earlier one when the key was present (item is then dropped, and a callback key
   stays the caller's). An item of 0 stores nothing. */
KZ_API KzAddress KZ_CALL __KzInsertHashTableEntry(KzHashTable *table, KzAddress key,
                                                  KzAddress item);
/* The item stored under key, or 0. Allocates nothing; takes only shared locks. */
KZ_API KzAddress KZ_CALL __KzLookupHashTable(KzHashTable *table, KzAddress key);
/* Like lookup, and calls acquire(item) while the item cannot leave the table: the result is
   acquire's result. Absent key: *item = 0, result 1, acquire not called. A null acquire counts
   as returning 1. */
KZ_API int32_t KZ_CALL __KzLookupAndAcquireHashTableDataItem(KzHashTable *table, KzAddress key,
                                                             KzHashAcquireProc acquire,
                                                             KzAddress *item);
/* The same with the caller's thread identifier for every lock, passed on to acquire. */
KZ_API int32_t KZ_CALL __KzLookupAndAcquireHashTableDataItemTid(KzHashTable *table, KzAddress key,
                                                                KzHashAcquireTidProc acquire,
                                                                KzAddress *item, uint32_t tid);
/* Takes the key's entry out (releasing a callback key) and returns its item, or 0. */
KZ_API KzAddress KZ_CALL __KzRemoveHashTableEntry(KzHashTable *table, KzAddress key);
/* Calls visit(item, context) for every entry it can lock; when remove is non-zero, a selected
   entry is removed unless release (when not null) returns 0 for it. Never waits: a level-0 table
   that is busy, or held exclusively by the caller, is passed over. *count receives the number of
   entries at the start. Returns the number removed. A null visit selects nothing. */
KZ_API int32_t KZ_CALL __KzScanHashTable(KzHashTable *table, KzHashVisitProc visit, void *context,
                                         int32_t remove, KzHashReleaseProc release,
                                         int32_t *count);
/* The scan with every entry selected for removal. */
KZ_API int32_t KZ_CALL __KzScanAndEmptyHashTable(KzHashTable *table, KzHashReleaseProc release,
                                                 int32_t *count);

/* ---------------------------------------------------------------------------------------------
 * Containers: red-black tree
 * ------------------------------------------------------------------------------------------- */

/* An ordered map from 32-bit keys to pointer-sized items: a red-black tree whose nodes are also
   threaded in key order, so that a node handle steps to its neighbours in O(1). Equal keys keep
   their insertion order. A node handle stays valid until that node itself is removed. No locks:
   the caller serialises every call on one tree, reads included. Ranges [lo, hi] are inclusive.

   Arguments: `tree` is a handle from __KzCreateRedBlackTree, `node` a node handle, `key` and
   `item` a node's key and item; compare, itemProc and keyProc are the tree's procedures (each
   may be null), `category` its memory category; lo and hi bound a range. */

typedef struct KzRedBlackTree KzRedBlackTree;
typedef struct KzRedBlackNode KzRedBlackNode;

/* Negative when a orders before b, 0 when equal, positive after; a total order. The searched or
   inserted key (or a range bound) is always passed first, a node's key second. */
typedef int32_t(KZ_CALL *KzRedBlackCompareProc)(uint32_t a, uint32_t b);
/* Receive the item and then the key of every node that destroy or destroy-range takes out. */
typedef void(KZ_CALL *KzRedBlackItemProc)(KzAddress item);
typedef void(KZ_CALL *KzRedBlackKeyProc)(uint32_t key);

struct KzRedBlackNode {
    KzRedBlackTree *tree;     /* the owning tree */
    KzRedBlackNode *left;     /* the tree's sentinel stands for every missing link */
    KzRedBlackNode *right;
    KzRedBlackNode *parent;
    KzRedBlackNode *previous; /* in-order neighbours; the sentinel at either end */
    KzRedBlackNode *next;
    uint32_t key;
    KzAddress item;
    int32_t colour;           /* 1 red, 0 black */
};

struct KzRedBlackTree {
    KzRedBlackNode *root;     /* the sentinel when empty */
    KzRedBlackNode *sentinel; /* the tree's own black leaf */
    KzRedBlackCompareProc compare;
    KzRedBlackItemProc itemProc;
    KzRedBlackKeyProc keyProc;
    int32_t category;         /* memory category of the record, the sentinel and every node */
    int32_t count;            /* nodes, the sentinel excluded */
};

/* New empty tree charged to `category`. A null compare procedure orders keys as unsigned numbers;
   item and key procedures may be null. Released with __KzDestroyRedBlackTree. */
KZ_API KzRedBlackTree *KZ_CALL __KzCreateRedBlackTree(int32_t category,
                                                     KzRedBlackCompareProc compare,
                                                     KzRedBlackItemProc itemProc,
                                                     KzRedBlackKeyProc keyProc);
/* Adds a node; after every node with an equal key. A null tree is ignored. */
KZ_API void KZ_CALL __KzInsertRedBlackEntry(KzRedBlackTree *tree, uint32_t key, KzAddress item);
/* Removes and frees one node (null, or a tree's sentinel, is ignored). Hands nothing to the item
   or key procedure; every other node keeps its handle. */
KZ_API void KZ_CALL __KzRemoveRedBlackEntry(KzRedBlackNode *node);
/* Removes every node with lo <= key <= hi in ascending order, handing each item and then each key
   to the tree's procedures. A null tree is ignored. */
KZ_API void KZ_CALL __KzDestroyRedBlackRange(KzRedBlackTree *tree, uint32_t lo, uint32_t hi);
/* Hands every item and key to the procedures, frees every node and the tree. Null is ignored. */
KZ_API void KZ_CALL __KzDestroyRedBlackTree(KzRedBlackTree *tree);
/* First node in order with lo <= key <= hi; null when there is none (or lo orders after hi). */
KZ_API KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeStart(KzRedBlackTree *tree, uint32_t lo,
                                                        uint32_t hi);
/* Last node in order with key <= `key`; null when there is none. */
KZ_API KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeEnd(KzRedBlackTree *tree, uint32_t key);
/* The node's successor when its key <= hi, else null (also for a null node or the sentinel). */
KZ_API KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeNext(KzRedBlackNode *node, uint32_t hi);
/* The node's predecessor when its key >= lo, else null (also for a null node or the sentinel). */
KZ_API KzRedBlackNode *KZ_CALL __KzGetRedBlackRangePrev(KzRedBlackNode *node, uint32_t lo);
/* Store the node's item or key in *out and return 1; 0 (out untouched) for a null node, the
   sentinel or a null out. */
KZ_API int32_t KZ_CALL __KzGetRedBlackItem(KzRedBlackNode *node, KzAddress *out);
KZ_API int32_t KZ_CALL __KzGetRedBlackKey(KzRedBlackNode *node, uint32_t *out);
/* 1 when no red node has a red child, every root-to-leaf path has the same black count, the
   in-order links are sorted and the count matches; else 0 (also for a null tree). */
KZ_API int32_t KZ_CALL __KzValidateRedBlack(KzRedBlackTree *tree);

/* ---------------------------------------------------------------------------------------------
 * Containers: range table
 * ------------------------------------------------------------------------------------------- */

/* Non-overlapping half-open address ranges [start, end) mapped to non-zero values, found for
   any address with at most one hash lookup per level (granules of 32 bytes up to 128 MiB). No
   locks: the caller serialises every call, lookups included.

   Arguments: `table` is a handle from __KzCreateRangeTable; start and end bound a range, address
   (and size) the addresses asked about, lo and hi the window of a removal; `outStart` and
   `outEnd` receive bounds (each may be null); `category`, `chunkExponent` and `flags` are the
   table's memory category, chunk-size exponent and the caller's bits. */

#define KZ_RANGE_ONE_PER_GRANULE 0x1 /* no two ranges touch one 32-byte granule: lookups answer
                                        at granule precision */

typedef struct KzRangeTable KzRangeTable;
typedef void(KZ_CALL *KzRangeValueProc)(KzAddress value);

/* A table for ranges up to largestRangeSize (its top granule is the largest power of two not
   above it, from 32 bytes to 128 MiB; larger ranges are still held). release (may be null) is
   called once with a range's value when destroy-entry, the span destruction or scan-and-empty
   takes it out. A category outside 0-63 or an exponent outside 0-15 is a fatal tool defect, as
   for the hash table. */
KZ_API KzRangeTable *KZ_CALL __KzCreateRangeTable(KzAddress largestRangeSize, int32_t category,
                                                  int32_t chunkExponent, int32_t flags,
                                                  KzRangeValueProc release);
/* Frees the table. Ranges still held are neither freed nor released: empty it first with
   __KzScanAndEmptyRangeTable. Null is ignored. */
KZ_API void KZ_CALL __KzDestroyRangeTable(KzRangeTable *table);
/* Adds [start, end) with value. Nothing is stored when end <= start, value is 0 or the table is
   null; blocks that another range already holds stay that range's. */
KZ_API void KZ_CALL __KzInsertRangeTableEntry(KzRangeTable *table, KzAddress start, KzAddress end,
                                              KzAddress value);
/* The value of the range holding address, its bounds in the outs (each may be null); 0 and
   both outs 0 when none does. */
KZ_API KzAddress KZ_CALL __KzLookupRangeTable(KzRangeTable *table, KzAddress address,
                                              KzAddress *outStart, KzAddress *outEnd);
/* Takes out the range inserted as [start, end) and releases its value; other bounds do nothing. */
KZ_API void KZ_CALL __KzDestroyRangeTableEntry(KzRangeTable *table, KzAddress start,
                                               KzAddress end);
/* Takes out and releases every range overlapping [address, address + size); the outs receive
   the extent of the span and the destroyed ranges together. A span that would run past the top
   of the address space ends there. */
KZ_API void KZ_CALL __KzDestroyRangeTableSpan(KzRangeTable *table, KzAddress address,
                                              KzAddress size, KzAddress *outStart,
                                              KzAddress *outEnd);
/* Takes out one range found in [lo, hi), lowest first, without releasing its value, and returns
   the value; 0 when none is left. */
KZ_API KzAddress KZ_CALL __KzRemoveFirstRangeTableEntry(KzRangeTable *table, KzAddress lo,
                                                        KzAddress hi);
/* Takes out every range, releasing each value once; the table stays usable. */
KZ_API void KZ_CALL __KzScanAndEmptyRangeTable(KzRangeTable *table);

/* ---------------------------------------------------------------------------------------------
 * Containers: queue
 * ------------------------------------------------------------------------------------------- */

/* A FIFO queue of non-zero pointer-sized items. Created with KZ_QUEUE_THREAD_SAFE it takes a head
   lock for the front and a tail lock for the back (always head before tail), so one producer and
   one consumer rarely meet; without it it takes no lock and the caller serialises calls.

   Arguments: `queue` is a handle from __KzCreateQueue; `item` a non-zero item; `flags` holds
   KZ_QUEUE_THREAD_SAFE or 0; match, `first` and `second` select an item in a peek (first and
   second are passed to match unchanged), remove takes it out; `value` is the caller's word. The
   create call returns the new queue. */

#define KZ_QUEUE_THREAD_SAFE 0x2u

typedef struct KzQueueNode {
    KzAddress item;
    struct KzQueueNode *next;
} KzQueueNode;

typedef struct KzQueue {
    KzQueueNode *head;     /* always &sentinel */
    KzQueueNode *tail;     /* the last node, or &sentinel when empty */
    KzQueueNode sentinel;  /* its next is the first node, or null when empty */
    KzSpinLock headLock;   /* lock order (docs/locking.md): "queue head lock" */
    KzSpinLock tailLock;   /* lock order (docs/locking.md): "queue tail lock" */
    uint32_t flags;        /* 0x2 thread-safe; bits 4-11 memory category; other bits kept */
    uint32_t queueFlag;    /* the caller's word; no operation reads it */
} KzQueue;

/* Returns exactly 1 when `item` matches. Runs under the head lock: must not use the same queue. */
typedef int32_t(KZ_CALL *KzQueueMatchProc)(KzAddress first, KzAddress second, KzAddress item);

/* New empty queue; the record and every node are charged to `category`. */
KZ_API KzQueue *KZ_CALL __KzCreateQueue(int32_t flags, int32_t category);
/* Appends an item. Items must be non-zero (0 means "no item" to dequeue and peek): an item of 0
   is refused and nothing is queued. */
KZ_API void KZ_CALL __KzEnqueue(KzQueue *queue, KzAddress item);
/* Removes and returns the oldest item; 0 when empty. */
KZ_API KzAddress KZ_CALL __KzDequeue(KzQueue *queue);
/* The first item from the front that `match` accepts (a null match accepts the first item), or 0.
   With `remove` non-zero that item also leaves the queue. */
KZ_API KzAddress KZ_CALL __KzPeekQueue(KzQueue *queue, KzQueueMatchProc match, KzAddress first,
                                       KzAddress second, int32_t remove);
/* Frees every node (items are the caller's). Takes no lock and must not overlap other calls. The
   record itself stays: release it with __KzFree; the queue must not be used afterwards. */
KZ_API void KZ_CALL __KzDestroyQueue(KzQueue *queue);
/* 1 when empty, else 0: an unlocked snapshot. */
KZ_API int32_t KZ_CALL __KzIsQueueEmpty(KzQueue *queue);
/* Stores the caller's word; no queue operation depends on it. */
KZ_API void KZ_CALL __KzSetQueueFlag(KzQueue *queue, uint32_t value);

/* ---------------------------------------------------------------------------------------------
 * Containers: vector
 * ------------------------------------------------------------------------------------------- */

/* A sparse array of 131,072 unsigned 32-bit elements, zero until written. Storage comes in
   chunks of 256 elements where something is written; the first chunk is inside the record. No
   locks: the caller serialises calls that touch one vector.

   Arguments: `vector` (dst, src) is a vector from __KzCreateVector, __KzInitializeVector or
   __KzDuplicateVector; `index` an element's index (0 to 0x1FFFF); `value` an element's value;
   `category` the memory category of a new vector's chunks. Create and duplicate return the new
   vector. */

#define KZ_VECTOR_CHUNK_ELEMENTS 256u
#define KZ_VECTOR_CHUNKS 512u
#define KZ_VECTOR_MAX_ELEMENTS 0x20000u /* indices 0 .. 0x1FFFF */

typedef struct KzVector {
    uint32_t *chunks[KZ_VECTOR_CHUNKS];          /* slot k: elements 256k .. 256k + 255 */
    uint32_t embedded[KZ_VECTOR_CHUNK_ELEMENTS]; /* elements 0 .. 255; chunks[0] points here */
    uint32_t sizeWord; /* bits 0-23: length (one past the highest index written); 24-31: category */
} KzVector;

#define KZ_VECTOR_LENGTH(v) ((v)->sizeWord & 0x00FFFFFFu)

/* New empty vector charged to `category`; released with __KzDestroyVector. */
KZ_API KzVector *KZ_CALL __KzCreateVector(int32_t category);
/* Makes caller storage an empty vector and returns it. Destroy it only when the storage came
   from __KzMalloc, since destroy frees the record. */
KZ_API KzVector *KZ_CALL __KzInitializeVector(KzVector *vector, int32_t category);
/* Frees every chunk and then the record. */
KZ_API void KZ_CALL __KzDestroyVector(KzVector *vector);
/* The element, or 0 for an index never written or out of range. */
KZ_API uint32_t KZ_CALL __KzGetVectorElement(KzVector *vector, uint32_t index);
/* Store or add 1 (wrapping); both return the previous element. An index of 0x20000 or more
   changes nothing and returns 0. */
KZ_API uint32_t KZ_CALL __KzSetVectorElement(KzVector *vector, uint32_t index, uint32_t value);
KZ_API uint32_t KZ_CALL __KzIncrementVectorElement(KzVector *vector, uint32_t index);
/* dst[i] = max(dst[i], src[i]) (unsigned) for every index; dst's length becomes the larger. */
KZ_API void KZ_CALL __KzMaxVector(KzVector *dst, KzVector *src);
/* A new vector equal to src, charged to `category`. */
KZ_API KzVector *KZ_CALL __KzDuplicateVector(KzVector *src, int32_t category);
/* dst becomes equal to src and keeps its own category; its chunks are reused. */
KZ_API void KZ_CALL __KzCopyVector(KzVector *dst, KzVector *src);

/* ---------------------------------------------------------------------------------------------
 * Containers: sets and multisets
 * ------------------------------------------------------------------------------------------- */

/* Sets of unsigned 32-bit elements as sorted chains of 64-element bit blocks; multisets add a
   32-bit multiplicity per element. The two-field records belong to the caller, who initialises
   one as empty with KZ_SET_INIT(category) (or count 0, its category, blocks null); every call
   keeps `count`, the number of distinct elements, and leaves `category` alone. No locks.
   Destination and source may be the same record in every call that takes two or three.

   Limits: `count` has 24 bits. It saturates at KZ_SET_MAX_COUNT: a record holding more distinct
   elements still holds all of them exactly, and its `count` reads 16,777,215 until removals take
   it below that again (a removal from a saturated record recounts it). Multiplicities saturate at
   0xFFFFFFFF: further additions leave them there.

   Arguments: `set` (a, b, dst, src) is an initialised set or multiset record; `element` an
   element. The predicates (__KzIsMultiSetEmpty, __KzAreSetsEqual, __KzAreMultiSetsEqual,
   __KzAreSetsDisjoint, __KzIsASubsetOfSet) return 1 for yes and 0 for no. */

#define KZ_SET_MAX_COUNT 0x00FFFFFFu
#define KZ_SET_INIT(category) {0u, (uint32_t)(category), 0}

typedef struct KzSetBlock {
    struct KzSetBlock *next;
    uint32_t index;   /* covers elements 64 * index .. 64 * index + 63 */
    uint32_t bits[2]; /* bit j of word w: element 64 * index + 32 * w + j */
} KzSetBlock;

typedef struct KzMultiSetBlock {
    struct KzMultiSetBlock *next;
    uint32_t index;
    uint32_t bits[2];           /* set exactly where the multiplicity is non-zero */
    uint32_t multiplicities[64];
} KzMultiSetBlock;

typedef struct KzSet {
    uint32_t count : 24;   /* distinct elements, saturating */
    uint32_t category : 8; /* memory category of the blocks */
    KzSetBlock *blocks;    /* ascending index; null when empty */
} KzSet;

typedef struct KzMultiSet {
    uint32_t count : 24;
    uint32_t category : 8;
    KzMultiSetBlock *blocks;
} KzMultiSet;

/* Called for every element in increasing order; its result is ignored. */
typedef int32_t(KZ_CALL *KzSetScanProc)(uint32_t element, KzAddress userData);

/* Free every block; the record stays usable and empty (the four are one operation). */
KZ_API void KZ_CALL __KzDestroySet(KzSet *set);
KZ_API void KZ_CALL __KzDestroyMultiSet(KzMultiSet *set);
KZ_API void KZ_CALL __KzEmptySet(KzSet *set);
KZ_API void KZ_CALL __KzEmptyMultiSet(KzMultiSet *set);
/* dst becomes a copy of src, reusing dst's blocks. */
KZ_API void KZ_CALL __KzConstructSet(KzSet *dst, KzSet *src);
KZ_API void KZ_CALL __KzConstructMultiSet(KzMultiSet *dst, KzMultiSet *src);
/* dst takes over src's blocks; src is left empty (its category unchanged). */
KZ_API void KZ_CALL __KzConstructSetAndDestroy(KzSet *dst, KzSet *src);
KZ_API void KZ_CALL __KzConstructMultiSetAndDestroy(KzMultiSet *dst, KzMultiSet *src);
KZ_API int32_t KZ_CALL __KzIsMultiSetEmpty(KzMultiSet *set);
KZ_API int32_t KZ_CALL __KzAreSetsEqual(KzSet *a, KzSet *b);
KZ_API int32_t KZ_CALL __KzAreMultiSetsEqual(KzMultiSet *a, KzMultiSet *b);
/* Non-zero (the element's bit within its word) when present, else 0. */
KZ_API uint32_t KZ_CALL __KzIsAnElementOfSet(KzSet *set, uint32_t element);
KZ_API void KZ_CALL __KzAddAnElementToSet(KzSet *set, uint32_t element);
KZ_API void KZ_CALL __KzAddAnElementToMultiSet(KzMultiSet *set, uint32_t element);
KZ_API void KZ_CALL __KzDeleteAnElementFromSet(KzSet *set, uint32_t element);
/* Takes one instance away. */
KZ_API void KZ_CALL __KzDeleteAnElementFromMultiSet(KzMultiSet *set, uint32_t element);
KZ_API void KZ_CALL __KzDeleteAllInstancesOfAnElementFromMultiSet(KzMultiSet *set,
                                                                   uint32_t element);
/* 1 when no element is in both; 0 for the same record, even an empty one. */
KZ_API int32_t KZ_CALL __KzAreSetsDisjoint(KzSet *a, KzSet *b);
KZ_API void KZ_CALL __KzUnionSet(KzSet *dst, KzSet *src);
/* Multiplicities add (so a union with itself doubles them). */
KZ_API void KZ_CALL __KzUnionMultiSet(KzMultiSet *dst, KzMultiSet *src);
/* Every element of the set adds one instance. */
KZ_API void KZ_CALL __KzUnionMultiSetSet(KzMultiSet *dst, KzSet *src);
/* dst = a intersected with b (multiplicities: the smaller); dst may be a or b. */
KZ_API void KZ_CALL __KzIntersectSet(KzSet *dst, KzSet *a, KzSet *b);
KZ_API void KZ_CALL __KzIntersectMultiSet(KzMultiSet *dst, KzMultiSet *a, KzMultiSet *b);
/* dst minus src (multiplicities subtract, stopping at 0); with itself, dst is emptied. */
KZ_API void KZ_CALL __KzDifferenceSet(KzSet *dst, KzSet *src);
KZ_API void KZ_CALL __KzDifferenceMultiSet(KzMultiSet *dst, KzMultiSet *src);
/* 1 when every element of a is in b. */
KZ_API int32_t KZ_CALL __KzIsASubsetOfSet(KzSet *a, KzSet *b);
/* 0 when absent. */
KZ_API uint32_t KZ_CALL __KzGetElementMultiplicity(KzMultiSet *set, uint32_t element);
/* Print nothing and have no effect. */
KZ_API void KZ_CALL __KzPrintOutSet(KzSet *set);
KZ_API void KZ_CALL __KzPrintOutMultiSet(KzMultiSet *set);
/* Calls proc(element, userData) for every element in increasing order. Do not change the set
   meanwhile. */
KZ_API void KZ_CALL __KzScanSet(KzSet *set, KzSetScanProc proc, KzAddress userData);
/* 0 when equal; a.count - b.count when the counts differ; 1 for different sets of equal count. */
KZ_API int32_t KZ_CALL __KzCompareSets(KzSet *a, KzSet *b);

/* ---------------------------------------------------------------------------------------------
 * Containers: dynamic strings
 * ------------------------------------------------------------------------------------------- */

/* Growable zero-terminated 8-bit strings; the caller reads `text` and `length` directly. The
   buffer grows geometrically and never shrinks. No locks.

   Arguments: `string` is a string from __KzStrAlloc; `text` and `initial` 8-bit texts;
   `category` the memory category of the record and its buffer. */

typedef struct KzString {
    uint32_t length;   /* bytes of text, without the terminating zero */
    uint32_t capacity; /* bytes of the buffer; length + 1 <= capacity */
    int32_t category;  /* memory category of the record and the buffer */
    char *text;
} KzString;

/* New string with a buffer of `capacity` bytes (more if `initial` needs it) holding `initial`
   (null reads as empty). Released with __KzStrDestroy. */
KZ_API KzString *KZ_CALL __KzStrAlloc(int32_t category, uint32_t capacity, const char *initial);
/* Replaces the text (null leaves the string as it is); returns the string. */
KZ_API KzString *KZ_CALL __KzStrSet(KzString *string, const char *text);
/* Appends text; a null string or text changes nothing. */
KZ_API void KZ_CALL __KzStrAppend(KzString *string, const char *text);
/* Frees the buffer and the record; null is ignored. */
KZ_API void KZ_CALL __KzStrDestroy(KzString *string);

#endif /* VEVO_CORE_STD_CRT_CONTAINERS_H */

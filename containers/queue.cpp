// SPDX-License-Identifier: Apache-2.0
// FIFO queue with a sentinel node inside the record and two spin locks: the head lock guards the
// front (dequeue, peek), the tail lock the back. Lock order is head before tail everywhere; an
// enqueuer that holds the tail lock and finds the queue empty only tries the head lock once and
// otherwise backs off and takes both in order.
//
// Links that one side writes while the other may read them (the tail pointer, every next link,
// the sentinel's next) are accessed atomically: release on store, acquire on load. An enqueuer
// stores the node's link before the new tail, so a dequeuer that sees the new tail also sees the
// link to it.
#include <atomic>

#include "containers/container_memory.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KzQueueNode) == 8 && sizeof(KzQueue) == 56);
#endif
static_assert(offsetof(KzQueue, sentinel) == 2 * sizeof(void *), "fields in order");

namespace {

using Node = KzQueueNode;
using kz::containers::allocate;
using kz::containers::release;

constexpr uint32_t kCategoryShift = 4;
constexpr uint32_t kCategoryBits = 0xFFu << kCategoryShift;

inline Node *load(Node *&link) {
    return std::atomic_ref<Node *>(link).load(std::memory_order_acquire);
}
inline void store(Node *&link, Node *value) {
    std::atomic_ref<Node *>(link).store(value, std::memory_order_release);
}

inline int32_t category_of(const KzQueue *q) {
    return static_cast<int32_t>((q->flags & kCategoryBits) >> kCategoryShift);
}

// One of the queue's locks, held for a scope when the queue is thread-safe; release() lets it
// go early.
class MaybeLock {
public:
    MaybeLock(KzSpinLock &lock, bool take) : lock_(take ? &lock : nullptr) {
        if (lock_) __KzAcquireSpinLock(lock_);
    }
    ~MaybeLock() { release(); }
    void release() {
        if (lock_) __KzReleaseSpinLock(lock_);
        lock_ = nullptr;
    }
    MaybeLock(const MaybeLock &) = delete;
    MaybeLock &operator=(const MaybeLock &) = delete;

private:
    KzSpinLock *lock_;
};

inline bool thread_safe(const KzQueue *q) { return (q->flags & KZ_QUEUE_THREAD_SAFE) != 0; }

// Links a node after the tail (the tail lock held): the link first, then the new tail.
void append(KzQueue *q, Node *node) {
    store(load(q->tail)->next, node);
    store(q->tail, node);
}

// Unlinks `node`, whose predecessor is `pred`, with the head lock held. When it is the tail, the
// tail moves back under the tail lock, and pred's link is rewritten under it too: an enqueuer may
// append after pred the moment pred is the tail.
void unlink(KzQueue *q, Node *pred, Node *node) {
    if (node == load(q->tail)) {
        MaybeLock tail(q->tailLock, thread_safe(q));
        if (node == load(q->tail)) store(q->tail, pred);
        store(pred->next, load(node->next));
    } else {
        store(pred->next, load(node->next));
    }
}

}  // namespace

extern "C" {

KZ_EXPORT KzQueue *KZ_CALL __KzCreateQueue(int32_t flags, int32_t category) {
    KzQueue *q = allocate<KzQueue>(category);
    q->head = &q->sentinel;
    q->tail = &q->sentinel;
    q->sentinel.item = 0;
    q->sentinel.next = nullptr;
    __KzInitializeSpinLock(&q->headLock);
    __KzInitializeSpinLock(&q->tailLock);
    q->flags = (static_cast<uint32_t>(flags) & ~kCategoryBits) |
               ((static_cast<uint32_t>(category) << kCategoryShift) & kCategoryBits);
    q->queueFlag = 0;
    return q;
}

KZ_EXPORT void KZ_CALL __KzEnqueue(KzQueue *q, KzAddress item) {
    if (!q || item == 0) return;
    Node *node = allocate<Node>(category_of(q));
    node->item = item;
    node->next = nullptr;

    if (!thread_safe(q)) {
        append(q, node);
        return;
    }
    __KzAcquireSpinLock(&q->tailLock);
    bool took_head = false;
    if (load(q->tail) == &q->sentinel) {
        // The first node also changes the front.
        took_head = true;
        if (!__KzTryToAcquireSpinLock(&q->headLock, 0)) {
            __KzReleaseSpinLock(&q->tailLock);
            __KzAcquireSpinLock(&q->headLock);
            __KzAcquireSpinLock(&q->tailLock);
        }
    }
    append(q, node);
    if (took_head) __KzReleaseSpinLock(&q->headLock);
    __KzReleaseSpinLock(&q->tailLock);
}

KZ_EXPORT KzAddress KZ_CALL __KzDequeue(KzQueue *q) {
    if (!q) return 0;
    MaybeLock head(q->headLock, thread_safe(q));
    Node *first = load(q->sentinel.next);
    if (!first) return 0;
    unlink(q, &q->sentinel, first);
    KzAddress item = first->item;
    release(first);
    return item;
}

KZ_EXPORT KzAddress KZ_CALL __KzPeekQueue(KzQueue *q, KzQueueMatchProc match, KzAddress first,
                                          KzAddress second, int32_t remove) {
    if (!q) return 0;
    MaybeLock head(q->headLock, thread_safe(q));
    Node *pred = &q->sentinel;
    Node *node = load(pred->next);
    for (; node; pred = node, node = load(node->next))
        if (!match || match(first, second, node->item) == 1) break;
    if (!node) return 0;
    KzAddress item = node->item;
    if (remove) {
        unlink(q, pred, node);
        release(node);
    }
    return item;
}

KZ_EXPORT void KZ_CALL __KzDestroyQueue(KzQueue *q) {
    if (!q) return;
    for (Node *node = q->sentinel.next; node;) {
        Node *next = node->next;
        release(node);
        node = next;
    }
    q->sentinel.next = nullptr;
    // The tail pointed at a freed node; an empty queue's tail is the sentinel.
    q->tail = &q->sentinel;
}

KZ_EXPORT int32_t KZ_CALL __KzIsQueueEmpty(KzQueue *q) {
    return !q || load(q->sentinel.next) == nullptr ? 1 : 0;
}

KZ_EXPORT void KZ_CALL __KzSetQueueFlag(KzQueue *q, uint32_t value) {
    if (q) q->queueFlag = value;
}

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
// Several producers and consumers on one thread-safe queue: every item is delivered exactly
// once, and each consumer sees each producer's items in the order they were queued.
#include <algorithm>
#include <atomic>
#include <vector>

#include "containers_fixture.h"

namespace {

using kz_test::ContainerTest;

class QueueStress : public ContainerTest {};

constexpr uint32_t kProducers = 4;
constexpr uint32_t kConsumers = 4;
constexpr uint32_t kPerProducer = 20000;

// Item = producer << 24 | sequence + 1: never 0.
inline KzAddress item_of(uint32_t producer, uint32_t seq) {
    return (static_cast<KzAddress>(producer) << 24) | (seq + 1);
}
int32_t KZ_CALL from_producer(KzAddress producer, KzAddress, KzAddress item) {
    return (item >> 24) == producer ? 1 : 0;
}

TEST_F(QueueStress, EveryItemExactlyOnce) {
    KzQueue *q = __KzCreateQueue(KZ_QUEUE_THREAD_SAFE, 0);
    std::atomic<uint32_t> consumed{0};
    constexpr uint32_t kTotal = kProducers * kPerProducer;
    std::vector<std::vector<KzAddress>> got(kConsumers);

    kz_test::run_threads(kProducers + kConsumers, [&](int i) {
        uint32_t id = static_cast<uint32_t>(i);
        if (id < kProducers) {
            for (uint32_t s = 0; s < kPerProducer; ++s) __KzEnqueue(q, item_of(id, s));
            return;
        }
        uint32_t c = id - kProducers;
        std::vector<KzAddress> &mine = got[c];
        for (uint32_t n = 0; consumed.load() < kTotal; ++n) {
            // Mix plain dequeues, peeks that remove the first item, peeks that only look, and
            // peeks that take the first item of one producer (possibly the tail).
            KzAddress item;
            switch (n % 4) {
            case 0: item = __KzDequeue(q); break;
            case 1: item = __KzPeekQueue(q, nullptr, 0, 0, 1); break;
            case 2:
                __KzPeekQueue(q, nullptr, 0, 0, 0);
                item = __KzDequeue(q);
                break;
            default: item = __KzPeekQueue(q, from_producer, c % kProducers, 0, 1); break;
            }
            if (item) {
                mine.push_back(item);
                consumed.fetch_add(1);
            } else {
                __KzYield();
            }
        }
    });

    EXPECT_EQ(__KzIsQueueEmpty(q), 1);
    EXPECT_EQ(__KzDequeue(q), 0u);
    std::vector<uint32_t> seen(kTotal, 0);
    for (const auto &mine : got) {
        std::vector<uint32_t> last(kProducers, 0);
        for (KzAddress item : mine) {
            uint32_t p = static_cast<uint32_t>(item >> 24), s = static_cast<uint32_t>(item & 0xFFFFFF);
            ASSERT_LT(p, kProducers);
            ASSERT_GE(s, 1u);
            ASSERT_LE(s, kPerProducer);
            ++seen[p * kPerProducer + s - 1];
            ASSERT_GT(s, last[p]) << "a consumer saw producer " << p << " out of order";
            last[p] = s;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), static_cast<long>(kTotal));
    EXPECT_FALSE(__KzIsSpinLockInAcquiredState(&q->headLock));
    EXPECT_FALSE(__KzIsSpinLockInAcquiredState(&q->tailLock));
    __KzDestroyQueue(q);
    __KzFree(q);
}

// One producer and one consumer, the queue hovering around empty, where both locks meet.
TEST_F(QueueStress, ProducerAndConsumerAtTheEmptyQueue) {
    KzQueue *q = __KzCreateQueue(KZ_QUEUE_THREAD_SAFE, 0);
    constexpr uint32_t kItems = 100000;
    std::vector<KzAddress> got;
    kz_test::run_threads(2, [&](int i) {
        if (i == 0) {
            for (uint32_t s = 1; s <= kItems; ++s) __KzEnqueue(q, s);
            return;
        }
        while (got.size() < kItems) {
            KzAddress item = (got.size() & 1) ? __KzDequeue(q) : __KzPeekQueue(q, nullptr, 0, 0, 1);
            if (item) got.push_back(item);
        }
    });
    ASSERT_EQ(got.size(), kItems);
    for (uint32_t s = 1; s <= kItems; ++s) ASSERT_EQ(got[s - 1], s);
    EXPECT_EQ(__KzIsQueueEmpty(q), 1);
    __KzDestroyQueue(q);
    __KzFree(q);
}

}  // namespace

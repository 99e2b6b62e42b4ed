// SPDX-License-Identifier: Apache-2.0
// The queue: the listed edge cases on both kinds of queue, and a model-based run against
// std::deque with peek-and-remove.
#include <deque>

#include "containers_fixture.h"

namespace {

using kz_test::ContainerTest;
using kz_test::Random;

// Both kinds: without locks and thread-safe.
class Queue : public ContainerTest, public ::testing::WithParamInterface<int32_t> {
protected:
    KzQueue *q = nullptr;
    void SetUp() override {
        ContainerTest::SetUp();
        q = __KzCreateQueue(GetParam(), 0);
    }
    void TearDown() override {
        __KzDestroyQueue(q);
        __KzFree(q);
    }
    std::deque<KzAddress> drain() {
        std::deque<KzAddress> out;
        while (KzAddress item = __KzDequeue(q)) out.push_back(item);
        return out;
    }
};

// Accepts the item equal to the first context.
int32_t KZ_CALL equals_first(KzAddress first, KzAddress, KzAddress item) { return item == first; }
// Accepts items whose remainder modulo the first context is the second.
int32_t KZ_CALL remainder_is(KzAddress first, KzAddress second, KzAddress item) {
    return item % first == second;
}
// Non-zero but not 1: never a match.
int32_t KZ_CALL always_two(KzAddress, KzAddress, KzAddress) { return 2; }

TEST_P(Queue, FirstInFirstOut) {
    EXPECT_EQ(__KzIsQueueEmpty(q), 1);
    for (KzAddress i : {1, 2, 3}) __KzEnqueue(q, i);
    EXPECT_EQ(__KzIsQueueEmpty(q), 0);
    EXPECT_EQ(__KzDequeue(q), 1u);
    EXPECT_EQ(__KzDequeue(q), 2u);
    EXPECT_EQ(__KzDequeue(q), 3u);
    EXPECT_EQ(__KzDequeue(q), 0u);
    EXPECT_EQ(__KzIsQueueEmpty(q), 1);
    EXPECT_EQ(q->tail, &q->sentinel);
    // Usable again after running empty.
    __KzEnqueue(q, 9);
    EXPECT_EQ(__KzIsQueueEmpty(q), 0);
    EXPECT_EQ(__KzDequeue(q), 9u);
    EXPECT_EQ(__KzIsQueueEmpty(q), 1);
}

TEST_P(Queue, PeekCases) {
    struct Case {
        KzQueueMatchProc match;
        KzAddress first, second;
        int32_t remove;
        KzAddress result;
        std::deque<KzAddress> left;
    } cases[] = {
        {equals_first, 2, 0, 1, 2, {1, 3}},
        {equals_first, 2, 0, 0, 2, {1, 2, 3}},
        {equals_first, 3, 0, 1, 3, {1, 2}},  // the tail
        {equals_first, 1, 0, 1, 1, {2, 3}},  // the first
        {equals_first, 7, 0, 1, 0, {1, 2, 3}},
        {always_two, 0, 0, 1, 0, {1, 2, 3}},
        {remainder_is, 2, 1, 1, 1, {2, 3}},
        {remainder_is, 2, 1, 0, 1, {1, 2, 3}},
        {nullptr, 0, 0, 1, 1, {2, 3}},  // a dequeue
        {nullptr, 0, 0, 0, 1, {1, 2, 3}},
    };
    for (const Case &c : cases) {
        for (KzAddress i : {1, 2, 3}) __KzEnqueue(q, i);
        EXPECT_EQ(__KzPeekQueue(q, c.match, c.first, c.second, c.remove), c.result);
        EXPECT_EQ(drain(), c.left);
    }
    EXPECT_EQ(__KzPeekQueue(q, nullptr, 0, 0, 1), 0u);  // empty
}

TEST_P(Queue, RemovingTheTailKeepsAppending) {
    for (KzAddress i : {1, 2, 3}) __KzEnqueue(q, i);
    EXPECT_EQ(__KzPeekQueue(q, equals_first, 3, 0, 1), 3u);
    __KzEnqueue(q, 4);
    EXPECT_EQ(drain(), (std::deque<KzAddress>{1, 2, 4}));
    // The only node, taken by peek: the queue is empty and takes new items.
    __KzEnqueue(q, 5);
    EXPECT_EQ(__KzPeekQueue(q, equals_first, 5, 0, 1), 5u);
    EXPECT_EQ(__KzIsQueueEmpty(q), 1);
    __KzEnqueue(q, 6);
    EXPECT_EQ(drain(), (std::deque<KzAddress>{6}));
}

TEST_P(Queue, FlagWordsAndTheZeroItem) {
    __KzSetQueueFlag(q, 0xABCD);
    EXPECT_EQ(q->queueFlag, 0xABCDu);
    __KzEnqueue(q, 1);
    __KzEnqueue(q, 0);  // refused: 0 is "no item"
    __KzEnqueue(q, 2);
    EXPECT_EQ(drain(), (std::deque<KzAddress>{1, 2}));
    EXPECT_EQ(q->queueFlag, 0xABCDu);
    // Destroy frees the nodes and leaves an empty queue behind.
    for (KzAddress i : {7, 8}) __KzEnqueue(q, i);
    __KzDestroyQueue(q);
    EXPECT_EQ(__KzIsQueueEmpty(q), 1);
    EXPECT_EQ(q->tail, &q->sentinel);
}

TEST_P(Queue, MatchesDequeWithPeekAndRemove) {
    Random rng(static_cast<uint32_t>(GetParam()) + 11);
    std::deque<KzAddress> model;
    for (int step = 0; step < 20000; ++step) {
        uint32_t op = rng.below(100);
        if (op < 45) {
            KzAddress item = 1 + rng.below(1000);
            __KzEnqueue(q, item);
            model.push_back(item);
        } else if (op < 70) {
            KzAddress expect = 0;
            if (!model.empty()) {
                expect = model.front();
                model.pop_front();
            }
            ASSERT_EQ(__KzDequeue(q), expect);
        } else {
            KzAddress m = 2 + rng.below(7), r = rng.below(static_cast<uint32_t>(m));
            int32_t remove = rng.chance(60) ? 1 : 0;
            KzAddress expect = 0;
            for (auto it = model.begin(); it != model.end(); ++it)
                if (*it % m == r) {
                    expect = *it;
                    if (remove) model.erase(it);
                    break;
                }
            ASSERT_EQ(__KzPeekQueue(q, remainder_is, m, r, remove), expect) << "step " << step;
        }
        ASSERT_EQ(__KzIsQueueEmpty(q), model.empty() ? 1 : 0);
    }
    EXPECT_EQ(drain(), model);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Queue, ::testing::Values(0, KZ_QUEUE_THREAD_SAFE),
                         [](const ::testing::TestParamInfo<int32_t> &info) {
                             return info.param ? std::string("ThreadSafe") : std::string("Unlocked");
                         });

class QueueRecord : public ContainerTest {};

TEST_F(QueueRecord, FlagsWordCarriesTheCategory) {
    int32_t category = __KzRegisterMemoryCategory("queue test");
    ASSERT_GT(category, 0);
    KzQueue *q = __KzCreateQueue(static_cast<int32_t>(0xF000F00Fu), category);
    EXPECT_EQ(q->flags, 0xF000F00Fu | (static_cast<uint32_t>(category) << 4));
    EXPECT_EQ(q->head, &q->sentinel);
    EXPECT_EQ(q->queueFlag, 0u);
    // Bit 0x2 is set in those flags: the queue is thread-safe and still works.
    __KzEnqueue(q, 5);
    EXPECT_EQ(__KzDequeue(q), 5u);
    EXPECT_FALSE(__KzIsSpinLockInAcquiredState(&q->headLock));
    EXPECT_FALSE(__KzIsSpinLockInAcquiredState(&q->tailLock));
    __KzDestroyQueue(q);
    __KzFree(q);
}

}  // namespace

// Fixture and helpers shared by the hash and range table tests.
#pragma once

#include "test_support.h"

namespace kz_hash_test {

// The library started and its allocator running over the system's memory, as a tool does it.
inline void start() {
    kz_test::start_library();
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);
}

class Fixture : public ::testing::Test {
protected:
    void SetUp() override { start(); }
};

// The level-0 table that holds key (the table itself for one level), or null.
inline KzHashTable *leaf_for(KzHashTable *t, KzAddress key) {
    while (t && t->level > 0) {
        KzAddress h = t->levelProcs[t->level](t, key) & static_cast<KzAddress>(t->bucketCount - 1);
        void *head = t->buckets[h].head;
        t = reinterpret_cast<uintptr_t>(head) > 1 ? static_cast<KzHashTable *>(head) : nullptr;
    }
    return t;
}

}  // namespace kz_hash_test

// SPDX-License-Identifier: Apache-2.0
// The red-black tree against a std::multimap: fuzzed inserts (equal keys keep their order),
// removals through node handles, range destruction, and walks over key ranges in both directions;
// the tree validates and agrees with the model after every step.
#include <map>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("red_black_tree");
    kz_fuzz::Bytes in(data, size);
    KzRedBlackTree *tree = __KzCreateRedBlackTree(0, nullptr, nullptr, nullptr);
    std::multimap<uint32_t, KzAddress> model;
    KzAddress next_item = 1;
    auto walk = [&](uint32_t lo, uint32_t hi) {
        std::vector<KzAddress> forward, backward, expected;
        for (auto it = model.lower_bound(lo); it != model.end() && it->first <= hi; ++it)
            expected.push_back(it->second);
        for (KzRedBlackNode *n = __KzGetRedBlackRangeStart(tree, lo, hi); n;
             n = __KzGetRedBlackRangeNext(n, hi)) {
            KzAddress item = 0;
            KZ_FUZZ_CHECK(__KzGetRedBlackItem(n, &item) == 1);
            forward.push_back(item);
        }
        KZ_FUZZ_CHECK(forward == expected);
        // Backwards: from the last node at or below hi, while keys stay at or above lo.
        KzRedBlackNode *n = __KzGetRedBlackRangeEnd(tree, hi);
        uint32_t key = 0;
        if (n && __KzGetRedBlackKey(n, &key) && key < lo) n = nullptr;
        for (; n; n = __KzGetRedBlackRangePrev(n, lo)) {
            KzAddress item = 0;
            __KzGetRedBlackItem(n, &item);
            backward.insert(backward.begin(), item);
        }
        KZ_FUZZ_CHECK(backward == expected);
    };
    while (in.more()) {
        const uint8_t op = in.u8();
        const uint32_t key = in.u8() % 64 * (op & 0x80 ? 0x4000000u : 1u);
        switch (op % 4) {
        case 0:
        case 1:
            __KzInsertRedBlackEntry(tree, key, next_item);
            model.emplace(key, next_item++);
            break;
        case 2: {
            // Remove the first node of the key, found through the tree.
            KzRedBlackNode *n = __KzGetRedBlackRangeStart(tree, key, key);
            auto it = model.find(key);
            KZ_FUZZ_CHECK((n != nullptr) == (it != model.end()));
            if (n) {
                __KzRemoveRedBlackEntry(n);
                model.erase(it);
            }
            break;
        }
        case 3: {
            uint32_t hi = key + in.u8() % 16;
            if (in.u8() & 1) {
                __KzDestroyRedBlackRange(tree, key, hi);
                model.erase(model.lower_bound(key), model.upper_bound(hi));
            } else {
                walk(key, hi);
            }
            break;
        }
        }
        KZ_FUZZ_CHECK(__KzValidateRedBlack(tree) == 1);
        KZ_FUZZ_CHECK(tree->count == static_cast<int32_t>(model.size()));
    }
    walk(0, 0xFFFFFFFFu);
    __KzDestroyRedBlackTree(tree);
    return 0;
}

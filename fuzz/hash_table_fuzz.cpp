// SPDX-License-Identifier: Apache-2.0
// The hash table against a std::map: a fuzzed table shape (levels, locking, initial size) and a
// fuzzed sequence of inserts, lookups, removals and removing scans over a small key space, so
// that keys collide in buckets and sub-tables; the two must agree after every step.
#include <map>

#include "fuzz_support.h"

#if KZ_INVARIANTS
#  include "containers/hash_table_internal.h"
#endif

namespace {

std::map<KzAddress, KzAddress> *g_model;
int32_t KZ_CALL odd_items(KzAddress item, void *) { return item & 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("hash_table");
    kz_fuzz::Bytes in(data, size);
    const uint8_t shape = in.u8();
    const int32_t levels = 1 + shape % 3;
    const int32_t flags = (shape & 4 ? KZ_HASH_NO_LOCKING : 0) | (shape & 8 ? KZ_HASH_SHIFT_9 : 0);
    KzHashTable *table = __KzCreateHashTable(flags, nullptr, levels, nullptr, nullptr, 0, 0);
    KZ_FUZZ_CHECK(table != nullptr);
    std::map<KzAddress, KzAddress> model;
    g_model = &model;
    while (in.more()) {
        const uint8_t op = in.u8();
        // Keys from a few clusters: small numbers, and numbers far apart in the upper levels.
        KzAddress key = in.u16();
        if (op & 0x80) key <<= 18;
        switch (op % 5) {
        case 0:
        case 1: {
            KzAddress item = in.u16();
            KzAddress got = __KzInsertHashTableEntry(table, key, item);
            if (item != 0) model.emplace(key, item);
            auto it = model.find(key);
            KZ_FUZZ_CHECK(got == (it == model.end() ? 0 : it->second));
            break;
        }
        case 2: {
            auto it = model.find(key);
            KZ_FUZZ_CHECK(__KzLookupHashTable(table, key) == (it == model.end() ? 0 : it->second));
            break;
        }
        case 3: {
            auto it = model.find(key);
            KzAddress expected = it == model.end() ? 0 : it->second;
            if (it != model.end()) model.erase(it);
            KZ_FUZZ_CHECK(__KzRemoveHashTableEntry(table, key) == expected);
            break;
        }
        case 4: {
            int32_t count = -1;
            int32_t removed = __KzScanHashTable(table, odd_items, nullptr, 1, nullptr, &count);
            KZ_FUZZ_CHECK(count == static_cast<int32_t>(model.size()));
            int32_t expected = 0;
            for (auto it = model.begin(); it != model.end();)
                if (it->second & 1) {
                    it = model.erase(it);
                    ++expected;
                } else {
                    ++it;
                }
            KZ_FUZZ_CHECK(removed == expected);
            break;
        }
        }
#if KZ_INVARIANTS
        int32_t entries = -1;
        KZ_FUZZ_INVARIANTS(kz::hash::check_table(table, &entries));
        KZ_FUZZ_CHECK(entries == static_cast<int32_t>(model.size()));
#endif
    }
    for (const auto &[key, item] : model) KZ_FUZZ_CHECK(__KzLookupHashTable(table, key) == item);
    __KzDestroyHashTable(table, nullptr);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Long random sequences of operations checked against std::unordered_map, for every shape of
// table: one to three levels, with and without locking, keys by value or through callbacks.
#include <algorithm>
#include <deque>
#include <random>
#include <unordered_map>

#include "hash_test_support.h"

#if KZ_INVARIANTS
#  include "containers/hash_table_internal.h"
#endif

namespace {

// Callback keys are pointers to these; equal values are equal keys even at different addresses.
struct KeyObject {
    uint32_t value;
};
KeyObject *object(KzAddress key) { return reinterpret_cast<KeyObject *>(key); }

int32_t KZ_CALL compare_objects(KzAddress stored, KzAddress searched) {
    return object(stored)->value == object(searched)->value;
}
std::unordered_map<KzAddress, int> g_key_releases;
void KZ_CALL release_object(KzAddress key) { ++g_key_releases[key]; }
KzAddress KZ_CALL object_level0(KzHashTable *, KzAddress key) { return object(key)->value; }
KzAddress KZ_CALL object_level1(KzHashTable *t, KzAddress key) {
    return object(key)->value >> t->shift;
}
KzAddress KZ_CALL object_level2(KzHashTable *t, KzAddress key) {
    return object(key)->value >> (3 * t->shift);
}

int g_acquired = 0;
int32_t KZ_CALL acquire_count(KzAddress item) {
    ++g_acquired;
    return static_cast<int32_t>(item & 0x7FFF) + 2;
}
int32_t KZ_CALL select_multiple_of_3(KzAddress item, void *context) {
    ++*static_cast<int *>(context);
    return item % 3 == 0;
}
int32_t KZ_CALL let_odd_go(KzAddress item) { return item % 2 == 1; }
std::vector<KzAddress> g_destroyed_items;
void KZ_CALL record_destroyed(KzAddress item) { g_destroyed_items.push_back(item); }

struct Shape {
    int32_t levels;
    bool locking;
    bool callback_keys;
};
std::string shape_name(const ::testing::TestParamInfo<Shape> &info) {
    return "Levels" + std::to_string(info.param.levels) +
           (info.param.locking ? "Locking" : "Unlocked") +
           (info.param.callback_keys ? "CallbackKeys" : "ValueKeys");
}

class HashTableModel : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override { kz_hash_test::start(); }
};

TEST_P(HashTableModel, AgreesWithUnorderedMap) {
    const Shape shape = GetParam();
    int32_t flags = (shape.locking ? 0 : KZ_HASH_NO_LOCKING) |
                    (shape.callback_keys ? KZ_HASH_CALLBACK_KEYS : 0);
    KzHashLevelProc object_procs[3] = {object_level0, object_level1, object_level2};
    KzHashTable *t = __KzCreateHashTable(
        flags, shape.callback_keys ? object_procs : nullptr, shape.levels,
        shape.callback_keys ? compare_objects : nullptr,
        shape.callback_keys ? release_object : nullptr, 0, 2);
    ASSERT_NE(t, nullptr);

    // Key values spread over a few slots of every level and many low bits, so that sub-tables
    // are created and leaves grow several times.
    std::mt19937 rng(20240611u + shape.levels * 4 + shape.locking * 2 + shape.callback_keys);
    std::vector<uint32_t> values;
    for (uint32_t top : {0x01u, 0x7Fu, 0xFEu})
        for (uint32_t mid : {0x00u, 0x42u})
            for (uint32_t low = 0; low < 700; ++low)
                values.push_back(top << 24 | (rng() & 0xFF) << 16 | mid << 8 | (low * 37 & 0xFF) |
                                 (low >> 8) << 16);
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());

    // Each operation on a callback key uses a fresh key object, so the table must compare
    // through the procedure; the oracle remembers which object was stored.
    std::deque<KeyObject> objects;
    auto key_for = [&](uint32_t value) -> KzAddress {
        if (!shape.callback_keys) return value;
        objects.push_back(KeyObject{value});
        return reinterpret_cast<KzAddress>(&objects.back());
    };
    struct Stored {
        KzAddress item;
        KzAddress key;
    };
    std::unordered_map<uint32_t, Stored> model;
    std::unordered_map<KzAddress, int> expected_releases;
    g_key_releases.clear();
    KzAddress next_item = 1;

    for (int op = 0; op < 30000; ++op) {
        uint32_t value = values[rng() % values.size()];
        auto it = model.find(value);
        KzAddress key = key_for(value);
        int kind = static_cast<int>(rng() % 100);
        if (kind < 40) {
            KzAddress item = next_item++;
            KzAddress got = __KzInsertHashTableEntry(t, key, item);
            if (it == model.end()) {
                EXPECT_EQ(got, item);
                model[value] = Stored{item, key};
            } else {
                EXPECT_EQ(got, it->second.item);
            }
        } else if (kind < 65) {
            EXPECT_EQ(__KzLookupHashTable(t, key), it == model.end() ? 0 : it->second.item);
        } else if (kind < 75) {
            KzAddress out = 12345;
            int before = g_acquired;
            int32_t result = __KzLookupAndAcquireHashTableDataItem(t, key, acquire_count, &out);
            if (it == model.end()) {
                EXPECT_EQ(result, 1);
                EXPECT_EQ(out, 0u);
                EXPECT_EQ(g_acquired, before);
            } else {
                EXPECT_EQ(out, it->second.item);
                EXPECT_EQ(result, static_cast<int32_t>(out & 0x7FFF) + 2);
                EXPECT_EQ(g_acquired, before + 1);
            }
        } else if (kind < 98) {
            KzAddress got = __KzRemoveHashTableEntry(t, key);
            if (it == model.end()) {
                EXPECT_EQ(got, 0u);
            } else {
                EXPECT_EQ(got, it->second.item);
                ++expected_releases[it->second.key];
                model.erase(it);
            }
        } else {
            // Removes the selected entries that the release procedure lets go.
            int visits = 0;
            int32_t count = -1;
            bool remove = rng() % 2 == 0;
            int32_t removed =
                __KzScanHashTable(t, select_multiple_of_3, &visits, remove, let_odd_go, &count);
            EXPECT_EQ(count, static_cast<int32_t>(model.size()));
            EXPECT_EQ(visits, static_cast<int>(model.size()));
            int32_t expected_removed = 0;
            for (auto m = model.begin(); m != model.end();) {
                if (remove && m->second.item % 3 == 0 && m->second.item % 2 == 1) {
                    ++expected_removed;
                    ++expected_releases[m->second.key];
                    m = model.erase(m);
                } else {
                    ++m;
                }
            }
            EXPECT_EQ(removed, expected_removed);
        }
        if (shape.levels == 1) {
            ASSERT_EQ(t->count, static_cast<int32_t>(model.size()));
        }
#if KZ_INVARIANTS
        if (op % 128 == 127) {
            int32_t entries = -1;
            KZ_EXPECT_INVARIANTS(kz::hash::check_table(t, &entries));
            ASSERT_EQ(entries, static_cast<int32_t>(model.size())) << "after operation " << op;
        }
#endif
    }
    if (shape.callback_keys) {
        EXPECT_EQ(g_key_releases, expected_releases);
    }

    // Every key still finds its item, and destroy hands over each remaining item once.
    for (auto &[value, stored] : model) EXPECT_EQ(__KzLookupHashTable(t, key_for(value)), stored.item);
    g_destroyed_items.clear();
    __KzDestroyHashTable(t, record_destroyed);
    std::vector<KzAddress> expected_items;
    for (auto &[value, stored] : model) {
        expected_items.push_back(stored.item);
        ++expected_releases[stored.key];
    }
    std::sort(expected_items.begin(), expected_items.end());
    std::sort(g_destroyed_items.begin(), g_destroyed_items.end());
    EXPECT_EQ(g_destroyed_items, expected_items);
    if (shape.callback_keys) {
        EXPECT_EQ(g_key_releases, expected_releases);
    }
}

std::vector<Shape> all_shapes() {
    std::vector<Shape> shapes;
    for (int32_t levels = 1; levels <= 3; ++levels)
        for (bool locking : {true, false})
            for (bool callback_keys : {false, true}) shapes.push_back({levels, locking, callback_keys});
    return shapes;
}

INSTANTIATE_TEST_SUITE_P(AllShapes, HashTableModel, ::testing::ValuesIn(all_shapes()), shape_name);

}  // namespace

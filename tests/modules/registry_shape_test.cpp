// SPDX-License-Identifier: Apache-2.0
// The registry's skip list against its rules and against a std::map oracle.
#include <map>
#include <random>
#include <string>

#include "modules/modules_internal.h"
#include "test_support.h"

namespace {

using kz::modules::registry_head;
using kz::modules::top_level;

class RegistryShape : public ::testing::Test {
protected:
    void SetUp() override {
        KzNativeHostStartLibrary();
    }
};

// Checks every invariant of the skip list against the oracle: level 0 holds exactly the oracle's
// records in order; each higher level is an ordered subsequence of the level below; every chain
// comes back to the head; levels above the top are empty links to the head; no record is linked
// at a level it was not given (a record of h levels is linked at levels 0..h-1 only, which the
// subsequence rule implies given that level i is built from records reachable at level i - 1).
void check_shape(const std::map<KzAddress, std::pair<KzAddress, std::string>> &oracle) {
    KzModule *head = registry_head();
    ASSERT_NE(head, nullptr);
    int top = top_level();
    ASSERT_GE(top, 0);
    ASSERT_LE(top, KZ_MODULE_MAX_LEVELS - 1);
    std::vector<KzModule *> below;
    auto it = oracle.begin();
    for (KzModule *m = head->next[0]; m != head; m = m->next[0], ++it) {
        ASSERT_NE(it, oracle.end()) << "level 0 has more records than registered";
        ASSERT_EQ(m->start, it->first);
        ASSERT_EQ(m->end, it->second.first);
        ASSERT_STREQ(m->name, it->second.second.c_str());
        below.push_back(m);
    }
    ASSERT_EQ(it, oracle.end()) << "level 0 lost records";
    for (int level = 1; level <= top; ++level) {
        std::vector<KzModule *> here;
        size_t j = 0;
        for (KzModule *m = head->next[level]; m != head; m = m->next[level]) {
            while (j < below.size() && below[j] != m) ++j;
            ASSERT_LT(j, below.size()) << "level " << level << " is not a subsequence";
            here.push_back(m);
            ++j;
        }
        below = here;
    }
    // The top level is in use (unless the registry is empty and back at level 0).
    if (top > 0) {
        EXPECT_NE(head->next[top], head);
    }
    for (int level = top + 1; level < KZ_MODULE_MAX_LEVELS; ++level) EXPECT_EQ(head->next[level], head);
}

TEST_F(RegistryShape, RemovingEveryRecordBringsTheTopBackToZero) {
    EXPECT_EQ(registry_head(), nullptr);
    std::map<KzAddress, std::pair<KzAddress, std::string>> oracle;
    for (KzAddress i = 0; i < 2000; ++i) {
        __KzLoadModule("m", 0x10000 * (i + 1), 0x10000 * (i + 1) + 0x100);
        oracle[0x10000 * (i + 1)] = {0x10000 * (i + 1) + 0x100, "m"};
    }
    EXPECT_GT(top_level(), 0);  // 2000 insertions open new levels (just under 1 in 10 each)
    check_shape(oracle);
    for (KzAddress i = 0; i < 2000; ++i) __KzUnloadModule(0x10000 * (i + 1));
    EXPECT_EQ(top_level(), 0);
    KzModule *head = registry_head();
    for (int level = 0; level < KZ_MODULE_MAX_LEVELS; ++level) EXPECT_EQ(head->next[level], head);
    EXPECT_EQ(__KzFindModuleByAddress(0x10001), nullptr);
}

TEST_F(RegistryShape, TopNeverPassesTenAndRisesByAtMostOnePerRegistration) {
    int previous = 0;
    for (KzAddress i = 0; i < 20000; ++i) {
        __KzLoadModule(nullptr, 0x100 * (i + 1), 0x100 * (i + 1) + 0x10);
        int top = top_level();
        ASSERT_LE(top, previous + 1);
        ASSERT_LE(top, 10);
        previous = top;
    }
    EXPECT_GE(previous, 3);
}

// Thousands of loads and unloads of random, non-overlapping ranges; after each step the lookups
// at, inside and just outside every range agree with the oracle, and the shape holds.
TEST_F(RegistryShape, RandomLoadsAndUnloadsMatchAMapOracle) {
    std::mt19937 rng(20240611);
    // Slots of 0x1000 bytes; a module occupies [slot, slot + len) with 2 <= len < 0x1000 so that
    // distinct slots never overlap.
    constexpr KzAddress kSlot = 0x1000;
    constexpr int kSlots = 600;
    std::map<KzAddress, std::pair<KzAddress, std::string>> oracle;
    auto lookup_oracle = [&](KzAddress a) -> const std::string * {
        auto it = oracle.lower_bound(a);  // first start >= a; the holder starts below a
        if (it == oracle.begin()) return nullptr;
        --it;
        return it->first < a && a < it->second.first ? &it->second.second : nullptr;
    };
    auto check_address = [&](KzAddress a) {
        const std::string *expect = lookup_oracle(a);
        KzModule *m = __KzFindModuleByAddress(a);
        char *name = nullptr;
        KzAddress start = __KzGetModuleForVariable(a, &name);
        if (!expect) {
            ASSERT_EQ(m, nullptr) << std::hex << a;
            ASSERT_EQ(start, 0u);
        } else {
            ASSERT_NE(m, nullptr) << std::hex << a;
            ASSERT_EQ(*expect, m->name);
            ASSERT_EQ(start, m->start);
            ASSERT_EQ(name, m->name);
        }
    };
    for (int step = 0; step < 6000; ++step) {
        KzAddress slot = kSlot * (1 + rng() % kSlots);
        int op = static_cast<int>(rng() % 10);
        if (op < 6) {
            KzAddress end = slot + 2 + rng() % (kSlot - 2);
            std::string name = "mod" + std::to_string(step);
            __KzLoadModule(name.c_str(), slot, end);
            oracle.emplace(slot, std::make_pair(end, name));  // an existing start keeps its record
        } else if (op < 9) {
            __KzUnloadModule(slot);
            oracle.erase(slot);
        } else {
            __KzUnloadModule(slot + 1);  // inside a module, never a start: nothing happens
        }
        if (step % 50 == 0 || step > 5900) {
            ASSERT_NO_FATAL_FAILURE(check_shape(oracle));
            for (const auto &[start, value] : oracle) {
                KzAddress end = value.first;
                for (KzAddress a : {start - 1, start, start + 1, (start + end) / 2, end - 1, end,
                                    end + 1})
                    ASSERT_NO_FATAL_FAILURE(check_address(a));
            }
        } else {
            for (int probe = 0; probe < 8; ++probe)
                ASSERT_NO_FATAL_FAILURE(check_address(kSlot * (1 + rng() % kSlots) + rng() % kSlot));
        }
    }
    for (auto it = oracle.begin(); it != oracle.end();) {
        __KzUnloadModule(it->first);
        it = oracle.erase(it);
    }
    check_shape(oracle);
    EXPECT_EQ(top_level(), 0);
}

}  // namespace

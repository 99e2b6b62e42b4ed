// SPDX-License-Identifier: Apache-2.0
// The range table against an interval map: fuzzed non-overlapping ranges of every size (up to
// four times the table's largest), lookups anywhere (inside, at both bounds, between), destruction of
// entries with their own bounds and with bounds that match nothing, span destruction (with its
// reported extent) and
// remove-first, and every released value counted once; the two agree after every step.
#include <algorithm>
#include <map>
#include <set>

#include "fuzz_support.h"

#if KZ_INVARIANTS
#  include "containers/hash_table_internal.h"
#  include "containers/range_table_internal.h"
#endif

namespace {

std::multiset<KzAddress> g_released;
void KZ_CALL release(KzAddress value) { g_released.insert(value); }

struct Range {
    KzAddress end, value;
};
using Model = std::map<KzAddress, Range>;

Model::iterator holding(Model &m, KzAddress a) {
    auto it = m.upper_bound(a);
    if (it == m.begin()) return m.end();
    --it;
    return a < it->second.end ? it : m.end();
}

bool free_for(Model &m, KzAddress start, KzAddress end) {
    auto it = m.lower_bound(start);
    if (it != m.end() && it->first < end) return false;
    return it == m.begin() || std::prev(it)->second.end <= start;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("range_table");
    kz_fuzz::Bytes in(data, size);
    const KzAddress largest = KzAddress{32} << (in.u8() % 16);
    KzRangeTable *table = __KzCreateRangeTable(largest, 0, 0, 0, release);
    KZ_FUZZ_CHECK(table != nullptr);
    Model model;
    std::multiset<KzAddress> released;
    g_released.clear();
    KzAddress next_value = 1;
    const KzAddress base = 0x10000000;
    auto address = [&] { return base + (KzAddress{in.u16()} << (in.u8() % 8)); };
    while (in.more()) {
        const uint8_t op = in.u8();
        switch (op % 6) {
        case 0:
        case 1: {
            KzAddress start = address();
            // Up to four times the table's largest: a longer range is held too, but costs a
            // registration per top granule, which would only slow the fuzzer down.
            KzAddress length = 1 + in.u32() % (4 * largest);
            if (!free_for(model, start, start + length)) break;
            __KzInsertRangeTableEntry(table, start, start + length, next_value);
            model[start] = {start + length, next_value++};
            break;
        }
        case 2: {
            // Near a known range's bounds as often as anywhere.
            KzAddress a = address();
            if (!model.empty() && (op & 0x40)) {
                auto it = model.lower_bound(a);
                if (it == model.end()) --it;
                a = (op & 0x80 ? it->second.end : it->first) - (in.u8() % 3);
            }
            KzAddress s = 7, e = 7;
            KzAddress v = __KzLookupRangeTable(table, a, &s, &e);
            auto it = holding(model, a);
            KZ_FUZZ_CHECK(v == (it == model.end() ? 0 : it->second.value));
            KZ_FUZZ_CHECK(s == (it == model.end() ? 0 : it->first));
            KZ_FUZZ_CHECK(e == (it == model.end() ? 0 : it->second.end));
            break;
        }
        case 3: {
            if (model.empty()) break;
            auto it = model.lower_bound(address());
            if (it == model.end()) it = model.begin();
            KzAddress start = it->first, end = it->second.end;
            if (op & 0x80) end += 1 + in.u8();  // bounds that match nothing: nothing happens
            __KzDestroyRangeTableEntry(table, start, end);
            if (end == it->second.end) {
                released.insert(it->second.value);
                model.erase(it);
            }
            break;
        }
        case 4: {
            // Every range overlapping [a, a + length), and the range holding a even when the
            // length is 0; the outs reach over all of them.
            KzAddress a = address(), length = in.u16();  // the scan steps by 32 bytes
            KzAddress s = 0, e = 0;
            __KzDestroyRangeTableSpan(table, a, length, &s, &e);
            KzAddress want_s = a, want_e = a + length;
            for (auto it = model.begin(); it != model.end();) {
                bool holds = it->first <= a && a < it->second.end;
                if (holds || (it->first < a + length && a < it->second.end)) {
                    want_s = std::min(want_s, it->first);
                    want_e = std::max(want_e, it->second.end);
                    released.insert(it->second.value);
                    it = model.erase(it);
                } else {
                    ++it;
                }
            }
            KZ_FUZZ_CHECK(s == want_s && e == want_e);
            break;
        }
        case 5: {
            // One of the ranges that meet [lo, hi) (the probe starts at lo rounded down to a
            // granule, so a range ending in that granule counts too). 0 only when no range lies
            // wholly inside the window: the probe looks at the levels the window's size reaches,
            // so a range much larger than the window that merely covers it may go unseen.
            KzAddress lo = address(), hi = lo + in.u16();
            KzAddress v = __KzRemoveFirstRangeTableEntry(table, lo, hi);
            const KzAddress from = lo & ~KzAddress{31};
            bool inside = false;
            for (const auto &[start, r] : model) inside = inside || (lo <= start && r.end <= hi);
            if (v == 0) {
                KZ_FUZZ_CHECK(!inside);
                break;
            }
            auto it = model.begin();
            while (it != model.end() && it->second.value != v) ++it;
            KZ_FUZZ_CHECK(it != model.end());
            KZ_FUZZ_CHECK(it->first < hi && from < it->second.end);
            model.erase(it);
            break;
        }
        }
        KZ_FUZZ_CHECK(g_released == released);
#if KZ_INVARIANTS
        // The level tables the ranges are registered in keep the hash table's rules.
        for (int32_t level = table->lowest; level <= table->highest; ++level)
            KZ_FUZZ_INVARIANTS(kz::hash::check_table(table->levels[level - table->lowest]));
#endif
    }
    __KzScanAndEmptyRangeTable(table);
    for (const auto &[start, r] : model) released.insert(r.value);
    KZ_FUZZ_CHECK(g_released == released);
    __KzDestroyRangeTable(table);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The vector, the sets and multisets, the queue and the growable strings against their std::
// models, under one fuzzed sequence of operations: the first byte of each step picks the
// container and the operation.
#include <deque>
#include <map>
#include <set>
#include <string>

#include "fuzz_support.h"

namespace {

using kz_fuzz::Bytes;

struct Vectors {
    KzVector *v[2] = {__KzCreateVector(0), __KzCreateVector(0)};
    std::map<uint32_t, uint32_t> m[2];
    uint32_t get(int k, uint32_t i) {
        auto it = m[k].find(i);
        return it == m[k].end() ? 0 : it->second;
    }
    void step(Bytes &in) {
        uint8_t op = in.u8();
        int k = op >> 7;
        uint32_t i = in.u8() & 0x80 ? in.u32() % (KZ_VECTOR_MAX_ELEMENTS + 8) : in.u16() % 600;
        bool inside = i < KZ_VECTOR_MAX_ELEMENTS;
        switch (op % 5) {
        case 0: {
            uint32_t value = in.u32();
            KZ_FUZZ_CHECK(__KzSetVectorElement(v[k], i, value) == (inside ? get(k, i) : 0));
            if (inside) m[k][i] = value;
            break;
        }
        case 1:
            KZ_FUZZ_CHECK(__KzIncrementVectorElement(v[k], i) == (inside ? get(k, i) : 0));
            if (inside) m[k][i] = get(k, i) + 1;
            break;
        case 2:
            KZ_FUZZ_CHECK(__KzGetVectorElement(v[k], i) == (inside ? get(k, i) : 0));
            break;
        case 3:
            __KzMaxVector(v[k], v[1 - k]);
            for (const auto &[j, x] : m[1 - k]) m[k][j] = std::max(get(k, j), x);
            break;
        case 4:
            __KzCopyVector(v[k], v[1 - k]);
            m[k] = m[1 - k];
            break;
        }
        for (int j = 0; j < 2; ++j) {
            uint32_t length = 0;
            for (const auto &[index, x] : m[j]) length = index + 1;  // written, even with 0
            KZ_FUZZ_CHECK(KZ_VECTOR_LENGTH(v[j]) == length);
        }
    }
    ~Vectors() {
        for (int k = 0; k < 2; ++k) {
            for (const auto &[i, x] : m[k]) KZ_FUZZ_CHECK(__KzGetVectorElement(v[k], i) == x);
            __KzDestroyVector(v[k]);
        }
    }
};

struct Sets {
    KzSet s[3] = {};
    std::set<uint32_t> m[3];
    KzMultiSet ms = {};
    std::multiset<uint32_t> mm;
    static uint32_t element(Bytes &in) {
        uint8_t b = in.u8();
        return b & 0x80 ? in.u32() : b * 3u;  // mostly dense, sometimes anywhere
    }
    void check(int k) {
        KZ_FUZZ_CHECK(s[k].count == std::min<size_t>(m[k].size(), 0xFFFFFF));
        uint32_t last = 0;
        bool first = true;
        size_t n = 0;
        for (const KzSetBlock *b = s[k].blocks; b; b = b->next) {
            KZ_FUZZ_CHECK(first || b->index > last);
            KZ_FUZZ_CHECK(b->bits[0] | b->bits[1]);  // no empty block is kept
            first = false;
            last = b->index;
            n += __builtin_popcount(b->bits[0]) + __builtin_popcount(b->bits[1]);
        }
        KZ_FUZZ_CHECK(n == m[k].size());
    }
    void step(Bytes &in) {
        uint8_t op = in.u8();
        int a = op >> 6 & 1, b = op >> 7;
        int c = 2;
        switch (op % 9) {
        case 0: {
            uint32_t e = element(in);
            __KzAddAnElementToSet(&s[a], e);
            m[a].insert(e);
            break;
        }
        case 1: {
            uint32_t e = element(in);
            __KzDeleteAnElementFromSet(&s[a], e);
            m[a].erase(e);
            break;
        }
        case 2: {
            uint32_t e = element(in);
            KZ_FUZZ_CHECK((__KzIsAnElementOfSet(&s[a], e) != 0) == (m[a].count(e) != 0));
            break;
        }
        case 3:
            __KzUnionSet(&s[a], &s[b]);
            m[a].insert(m[b].begin(), m[b].end());
            break;
        case 4: {
            __KzIntersectSet(&s[c], &s[a], &s[b]);
            std::set<uint32_t> r;
            for (uint32_t e : m[a])
                if (m[b].count(e)) r.insert(e);
            m[c] = r;
            break;
        }
        case 5: {
            __KzDifferenceSet(&s[a], &s[b]);
            if (a == b) m[a].clear();
            for (uint32_t e : m[b]) m[a].erase(e);
            break;
        }
        case 6: {
            bool subset = true, disjoint = true;
            for (uint32_t e : m[a]) {
                if (!m[b].count(e)) subset = false;
                else disjoint = false;
            }
            KZ_FUZZ_CHECK((__KzIsASubsetOfSet(&s[a], &s[b]) != 0) == subset);
            // The same record is never disjoint from itself, even when empty.
            KZ_FUZZ_CHECK((__KzAreSetsDisjoint(&s[a], &s[b]) != 0) == (a != b && disjoint));
            KZ_FUZZ_CHECK((__KzAreSetsEqual(&s[a], &s[b]) != 0) == (m[a] == m[b]));
            break;
        }
        case 7: {
            uint32_t e = element(in) % 512;
            if (in.u8() & 1) {
                __KzAddAnElementToMultiSet(&ms, e);
                mm.insert(e);
            } else {
                __KzDeleteAnElementFromMultiSet(&ms, e);
                auto it = mm.find(e);
                if (it != mm.end()) mm.erase(it);
            }
            KZ_FUZZ_CHECK(__KzGetElementMultiplicity(&ms, e) == mm.count(e));
            break;
        }
        case 8:
            __KzConstructSet(&s[c], &s[a]);
            m[c] = m[a];
            break;
        }
        for (int k = 0; k < 3; ++k) check(k);
    }
    ~Sets() {
        for (KzSet &x : s) __KzDestroySet(&x);
        __KzDestroyMultiSet(&ms);
    }
};

struct Queue {
    KzQueue *q = __KzCreateQueue(0x2, 0);
    std::deque<KzAddress> m;
    static int32_t KZ_CALL equal(KzAddress first, KzAddress, KzAddress item) {
        return item == first;
    }
    void step(Bytes &in) {
        uint8_t op = in.u8();
        KzAddress item = in.u8() % 8;
        switch (op % 3) {
        case 0:
            __KzEnqueue(q, item);
            if (item) m.push_back(item);
            break;
        case 1: {
            KzAddress expected = m.empty() ? 0 : m.front();
            if (!m.empty()) m.pop_front();
            KZ_FUZZ_CHECK(__KzDequeue(q) == expected);
            break;
        }
        case 2: {
            bool remove = op & 0x80;
            KzAddress expected = 0;
            for (auto it = m.begin(); it != m.end(); ++it)
                if (*it == item) {
                    expected = item;
                    if (remove) m.erase(it);
                    break;
                }
            KZ_FUZZ_CHECK(__KzPeekQueue(q, equal, item, 0, remove) == expected);
            break;
        }
        }
        KZ_FUZZ_CHECK((__KzIsQueueEmpty(q) != 0) == m.empty());
    }
    ~Queue() {
        __KzDestroyQueue(q);
        __KzFree(q);
    }
};

struct Strings {
    KzString *s = __KzStrAlloc(0, 1, "");
    std::string m;
    void step(Bytes &in) {
        std::string text = in.text(64);
        if (in.u8() & 1) {
            __KzStrAppend(s, text.c_str());
            m += text;
        } else {
            __KzStrSet(s, text.c_str());
            m = text;
        }
        KZ_FUZZ_CHECK(m == s->text);
    }
    ~Strings() { __KzStrDestroy(s); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("containers");
    Bytes in(data, size);
    Vectors vectors;
    Sets sets;
    Queue queue;
    Strings strings;
    while (in.more()) {
        switch (in.u8() % 4) {
        case 0: vectors.step(in); break;
        case 1: sets.step(in); break;
        case 2: queue.step(in); break;
        case 3: strings.step(in); break;
        }
    }
    return 0;
}

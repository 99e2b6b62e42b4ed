// SPDX-License-Identifier: Apache-2.0
// The sparse vector: the listed edge cases, then a model-based run against a plain array.
#include <algorithm>
#include <cstring>
#include <vector>

#include "containers_fixture.h"

namespace {

using kz_test::ContainerTest;
using kz_test::Random;

class Vector : public ContainerTest {};

constexpr uint32_t kMax = KZ_VECTOR_MAX_ELEMENTS;

uint32_t allocated_chunks(const KzVector *v) {
    uint32_t n = 0;
    for (uint32_t k = 1; k < KZ_VECTOR_CHUNKS; ++k) n += v->chunks[k] != nullptr;
    return n;
}

TEST_F(Vector, NewVectorIsEmpty) {
    KzVector *v = __KzCreateVector(0);
    EXPECT_EQ(KZ_VECTOR_LENGTH(v), 0u);
    EXPECT_EQ(v->chunks[0], v->embedded);
    for (uint32_t i : {0u, 1u, 255u, 256u, 0x1FFFFu, 0x20000u, 0xFFFFFFFFu})
        EXPECT_EQ(__KzGetVectorElement(v, i), 0u) << i;
    EXPECT_EQ(allocated_chunks(v), 0u);
    __KzDestroyVector(v);
}

TEST_F(Vector, SetGetAndLength) {
    KzVector *v = __KzCreateVector(0);
    EXPECT_EQ(__KzSetVectorElement(v, 5, 7), 0u);
    EXPECT_EQ(__KzGetVectorElement(v, 5), 7u);
    EXPECT_EQ(__KzGetVectorElement(v, 4), 0u);
    EXPECT_EQ(__KzGetVectorElement(v, 6), 0u);
    EXPECT_EQ(KZ_VECTOR_LENGTH(v), 6u);
    EXPECT_EQ(__KzSetVectorElement(v, 5, 9), 7u);
    EXPECT_EQ(__KzSetVectorElement(v, 2, 1), 0u);  // below the length: the length stays
    EXPECT_EQ(KZ_VECTOR_LENGTH(v), 6u);
    EXPECT_EQ(allocated_chunks(v), 0u);  // all in the embedded chunk
    __KzDestroyVector(v);
}

TEST_F(Vector, HighestIndexAndBeyond) {
    KzVector *v = __KzCreateVector(0);
    EXPECT_EQ(__KzSetVectorElement(v, 0x1FFFF, 3), 0u);
    EXPECT_EQ(__KzIncrementVectorElement(v, 0x1FFFF), 3u);
    EXPECT_EQ(__KzGetVectorElement(v, 0x1FFFF), 4u);
    EXPECT_EQ(KZ_VECTOR_LENGTH(v), kMax);
    for (uint32_t i : {0x20000u, 0x20001u, 0xFFFFFFFFu}) {
        EXPECT_EQ(__KzSetVectorElement(v, i, 5), 0u);
        EXPECT_EQ(__KzIncrementVectorElement(v, i), 0u);
        EXPECT_EQ(KZ_VECTOR_LENGTH(v), kMax);
    }
    KzVector *w = __KzCreateVector(0);
    __KzSetVectorElement(w, 0x20000, 5);
    EXPECT_EQ(KZ_VECTOR_LENGTH(w), 0u);
    EXPECT_EQ(allocated_chunks(w), 0u);
    __KzDestroyVector(w);
    __KzDestroyVector(v);
}

TEST_F(Vector, IncrementReturnsThePreviousValueAndWraps) {
    KzVector *v = __KzCreateVector(0);
    EXPECT_EQ(__KzIncrementVectorElement(v, 300), 0u);
    EXPECT_EQ(__KzIncrementVectorElement(v, 300), 1u);
    EXPECT_EQ(__KzGetVectorElement(v, 300), 2u);
    EXPECT_EQ(KZ_VECTOR_LENGTH(v), 301u);
    __KzSetVectorElement(v, 7, 0xFFFFFFFF);
    EXPECT_EQ(__KzIncrementVectorElement(v, 7), 0xFFFFFFFFu);
    EXPECT_EQ(__KzGetVectorElement(v, 7), 0u);
    __KzDestroyVector(v);
}

TEST_F(Vector, MaxMergesElementwiseAsUnsigned) {
    KzVector *dst = __KzCreateVector(0);
    KzVector *src = __KzCreateVector(0);
    __KzSetVectorElement(dst, 0, 5);
    __KzSetVectorElement(dst, 1, 1);
    __KzSetVectorElement(src, 1, 9);
    __KzSetVectorElement(src, 600, 3);
    __KzSetVectorElement(src, 2, 0xFFFFFFFF);
    __KzSetVectorElement(dst, 2, 1);
    __KzMaxVector(dst, src);
    EXPECT_EQ(KZ_VECTOR_LENGTH(dst), 601u);
    for (uint32_t i = 0; i < 1024; ++i) {
        uint32_t expect = i == 0 ? 5 : i == 1 ? 9 : i == 2 ? 0xFFFFFFFF : i == 600 ? 3 : 0;
        ASSERT_EQ(__KzGetVectorElement(dst, i), expect) << i;
    }
    // The source is unchanged; a shorter source keeps the destination's length.
    EXPECT_EQ(__KzGetVectorElement(src, 0), 0u);
    KzVector *small = __KzCreateVector(0);
    __KzSetVectorElement(small, 0, 1);
    __KzMaxVector(dst, small);
    EXPECT_EQ(KZ_VECTOR_LENGTH(dst), 601u);
    EXPECT_EQ(__KzGetVectorElement(dst, 0), 5u);
    for (KzVector *v : {dst, src, small}) __KzDestroyVector(v);
}

TEST_F(Vector, CopyZeroesChunksTheSourceLacks) {
    int32_t category = __KzRegisterMemoryCategory("vector copy");
    KzVector *dst = __KzCreateVector(category);
    KzVector *src = __KzCreateVector(0);
    for (uint32_t i = 768; i < 1024; ++i) __KzSetVectorElement(dst, i, i);
    __KzSetVectorElement(src, 5, 50);
    __KzSetVectorElement(src, 2000, 20);
    __KzCopyVector(dst, src);
    EXPECT_EQ(KZ_VECTOR_LENGTH(dst), 2001u);
    EXPECT_EQ(dst->sizeWord >> 24, static_cast<uint32_t>(category));
    for (uint32_t i = 768; i < 1024; ++i) ASSERT_EQ(__KzGetVectorElement(dst, i), 0u);
    EXPECT_NE(dst->chunks[3], nullptr);  // kept, zeroed
    EXPECT_EQ(__KzGetVectorElement(dst, 5), 50u);
    EXPECT_EQ(__KzGetVectorElement(dst, 2000), 20u);
    __KzCopyVector(dst, dst);
    EXPECT_EQ(__KzGetVectorElement(dst, 2000), 20u);
    __KzDestroyVector(dst);
    __KzDestroyVector(src);
}

TEST_F(Vector, DuplicateIsIndependentAndTakesTheCategory) {
    int32_t category = __KzRegisterMemoryCategory("vector duplicate");
    KzVector *src = __KzCreateVector(0);
    __KzSetVectorElement(src, 3, 30);
    __KzSetVectorElement(src, 70000, 7);
    KzVector *dup = __KzDuplicateVector(src, category);
    EXPECT_EQ(dup->sizeWord, (static_cast<uint32_t>(category) << 24) | 70001u);
    EXPECT_EQ(dup->chunks[0], dup->embedded);
    EXPECT_EQ(__KzGetVectorElement(dup, 3), 30u);
    EXPECT_EQ(__KzGetVectorElement(dup, 70000), 7u);
    EXPECT_EQ(allocated_chunks(dup), 1u);
    __KzSetVectorElement(dup, 3, 31);
    __KzSetVectorElement(dup, 70000, 8);
    EXPECT_EQ(__KzGetVectorElement(src, 3), 30u);
    EXPECT_EQ(__KzGetVectorElement(src, 70000), 7u);
    __KzDestroyVector(dup);
    __KzDestroyVector(src);
}

TEST_F(Vector, InitializeCallerStorage) {
    auto *v = static_cast<KzVector *>(__KzMalloc(0, sizeof(KzVector), 0));
    std::memset(static_cast<void *>(v), 0xAB, sizeof(KzVector));
    EXPECT_EQ(__KzInitializeVector(v, 0), v);
    EXPECT_EQ(v->sizeWord, 0u);
    EXPECT_EQ(__KzGetVectorElement(v, 10), 0u);
    __KzSetVectorElement(v, 1000, 1);
    __KzDestroyVector(v);  // storage from __KzMalloc: destroy frees it
}

// --- model-based run ------------------------------------------------------------------------

struct Model {
    std::vector<uint32_t> e = std::vector<uint32_t>(kMax, 0);
    uint32_t length = 0;
};

void expect_equal(KzVector *v, const Model &m) {
    ASSERT_EQ(KZ_VECTOR_LENGTH(v), m.length);
    for (uint32_t i = 0; i < kMax; ++i) ASSERT_EQ(__KzGetVectorElement(v, i), m.e[i]) << i;
}

TEST_F(Vector, MatchesAnArray) {
    Random rng(21);
    constexpr int kVectors = 3;
    KzVector *v[kVectors];
    Model m[kVectors];
    for (auto &x : v) x = __KzCreateVector(0);
    auto index = [&] {
        switch (rng.below(5)) {
        case 0: return rng.below(256);
        case 1: return rng.below(kMax);
        case 2: return kMax - 1 - rng.below(4);
        case 3: return kMax + rng.below(4);  // out of range
        default: return 256 * rng.below(512) + rng.below(3);
        }
    };
    for (int step = 0; step < 20000; ++step) {
        int a = static_cast<int>(rng.below(kVectors)), b = static_cast<int>(rng.below(kVectors));
        uint32_t op = rng.below(1000);
        if (op < 450) {
            uint32_t i = index(), value = rng.chance(10) ? 0xFFFFFFFF - rng.below(2) : rng.any();
            uint32_t old = i < kMax ? m[a].e[i] : 0;
            ASSERT_EQ(__KzSetVectorElement(v[a], i, value), old);
            if (i < kMax) {
                m[a].e[i] = value;
                m[a].length = std::max(m[a].length, i + 1);
            }
        } else if (op < 900) {
            uint32_t i = index();
            uint32_t old = i < kMax ? m[a].e[i] : 0;
            ASSERT_EQ(__KzIncrementVectorElement(v[a], i), old);
            if (i < kMax) {
                ++m[a].e[i];
                m[a].length = std::max(m[a].length, i + 1);
            }
        } else if (op < 990) {
            uint32_t i = index();
            ASSERT_EQ(__KzGetVectorElement(v[a], i), i < kMax ? m[a].e[i] : 0);
        } else if (op < 994) {
            __KzMaxVector(v[a], v[b]);
            for (uint32_t i = 0; i < kMax; ++i) m[a].e[i] = std::max(m[a].e[i], m[b].e[i]);
            m[a].length = std::max(m[a].length, m[b].length);
            expect_equal(v[a], m[a]);
        } else if (op < 997) {
            __KzCopyVector(v[a], v[b]);
            m[a] = m[b];
            expect_equal(v[a], m[a]);
        } else {
            KzVector *d = __KzDuplicateVector(v[b], 0);
            __KzDestroyVector(v[a]);
            v[a] = d;
            m[a] = m[b];
            expect_equal(v[a], m[a]);
        }
    }
    for (int k = 0; k < kVectors; ++k) {
        expect_equal(v[k], m[k]);
        __KzDestroyVector(v[k]);
    }
}

}  // namespace

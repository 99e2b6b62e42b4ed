// SPDX-License-Identifier: Apache-2.0
// Sparse vector of 131,072 unsigned 32-bit elements in 256-element chunks; chunk 0 is embedded
// in the record. Every element at or above the length is 0 in storage (chunks start zeroed and
// only indices below the length are ever written), so whole chunks can be copied.
#include <cstring>

#include "containers/container_memory.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KzVector) == 512 * 4 + 256 * 4 + 4);
#endif
static_assert(KZ_VECTOR_CHUNKS * KZ_VECTOR_CHUNK_ELEMENTS == KZ_VECTOR_MAX_ELEMENTS);

namespace {

using kz::containers::release;

constexpr uint32_t kChunkShift = 8;
constexpr uint32_t kChunkMask = KZ_VECTOR_CHUNK_ELEMENTS - 1;
constexpr uint32_t kLengthBits = 0x00FFFFFFu;
constexpr uint32_t kCategoryShift = 24;
constexpr size_t kChunkBytes = KZ_VECTOR_CHUNK_ELEMENTS * sizeof(uint32_t);

inline uint32_t length_of(const KzVector *v) { return v->sizeWord & kLengthBits; }
inline int32_t category_of(const KzVector *v) {
    return static_cast<int32_t>(v->sizeWord >> kCategoryShift);
}
inline void set_length(KzVector *v, uint32_t length) {
    v->sizeWord = (v->sizeWord & ~kLengthBits) | length;
}

inline uint32_t *new_chunk(int32_t category) {
    return static_cast<uint32_t *>(__KzMalloc(category, kChunkBytes, 0));
}

void init(KzVector *v, int32_t category) {
    std::memset(v->embedded, 0, sizeof v->embedded);
    v->chunks[0] = v->embedded;
    for (uint32_t k = 1; k < KZ_VECTOR_CHUNKS; ++k) v->chunks[k] = nullptr;
    v->sizeWord = (static_cast<uint32_t>(category) & 0xFFu) << kCategoryShift;
}

// The element's cell, its chunk made (zeroed) when missing; null for an index out of range.
inline uint32_t *cell(KzVector *v, uint32_t i) {
    if (i >= KZ_VECTOR_MAX_ELEMENTS) return nullptr;
    uint32_t *&chunk = v->chunks[i >> kChunkShift];
    if (!chunk) {
        chunk = new_chunk(category_of(v));
        std::memset(chunk, 0, kChunkBytes);
    }
    if (i >= length_of(v)) set_length(v, i + 1);
    return &chunk[i & kChunkMask];
}

}  // namespace

extern "C" {

KZ_EXPORT KzVector *KZ_CALL __KzCreateVector(int32_t category) {
    KzVector *v = kz::containers::allocate<KzVector>(category);
    init(v, category);
    return v;
}

KZ_EXPORT KzVector *KZ_CALL __KzInitializeVector(KzVector *v, int32_t category) {
    if (v) init(v, category);
    return v;
}

KZ_EXPORT void KZ_CALL __KzDestroyVector(KzVector *v) {
    if (!v) return;
    for (uint32_t k = 1; k < KZ_VECTOR_CHUNKS; ++k) release(v->chunks[k]);
    release(v);
}

KZ_EXPORT uint32_t KZ_CALL __KzGetVectorElement(KzVector *v, uint32_t i) {
    if (!v || i >= length_of(v)) return 0;
    const uint32_t *chunk = v->chunks[i >> kChunkShift];
    return chunk ? chunk[i & kChunkMask] : 0;
}

KZ_EXPORT uint32_t KZ_CALL __KzSetVectorElement(KzVector *v, uint32_t i, uint32_t value) {
    uint32_t *c = v ? cell(v, i) : nullptr;
    if (!c) return 0;
    uint32_t old = *c;
    *c = value;
    return old;
}

KZ_EXPORT uint32_t KZ_CALL __KzIncrementVectorElement(KzVector *v, uint32_t i) {
    uint32_t *c = v ? cell(v, i) : nullptr;
    if (!c) return 0;
    return (*c)++;
}

KZ_EXPORT void KZ_CALL __KzMaxVector(KzVector *dst, KzVector *src) {
    if (!dst || !src || dst == src) return;
    uint32_t length = length_of(dst) > length_of(src) ? length_of(dst) : length_of(src);
    set_length(dst, length);
    if (length == 0) return;
    uint32_t last = (length - 1) >> kChunkShift;
    for (uint32_t k = 0; k <= last; ++k) {
        const uint32_t *from = src->chunks[k];
        if (!from) continue;
        uint32_t n = k < last ? KZ_VECTOR_CHUNK_ELEMENTS : ((length - 1) & kChunkMask) + 1;
        uint32_t *to = dst->chunks[k];
        if (to) {
            for (uint32_t j = 0; j < n; ++j)
                if (from[j] > to[j]) to[j] = from[j];
        } else {
            to = dst->chunks[k] = new_chunk(category_of(dst));
            std::memcpy(to, from, n * sizeof(uint32_t));
            std::memset(to + n, 0, (KZ_VECTOR_CHUNK_ELEMENTS - n) * sizeof(uint32_t));
        }
    }
}

KZ_EXPORT KzVector *KZ_CALL __KzDuplicateVector(KzVector *src, int32_t category) {
    if (!src) return nullptr;
    KzVector *v = kz::containers::allocate<KzVector>(category);
    init(v, category);
    std::memcpy(v->embedded, src->embedded, sizeof v->embedded);
    for (uint32_t k = 1; k < KZ_VECTOR_CHUNKS; ++k) {
        if (!src->chunks[k]) continue;
        v->chunks[k] = new_chunk(category);
        std::memcpy(v->chunks[k], src->chunks[k], kChunkBytes);
    }
    set_length(v, length_of(src));
    return v;
}

KZ_EXPORT void KZ_CALL __KzCopyVector(KzVector *dst, KzVector *src) {
    if (!dst || !src || dst == src) return;
    std::memcpy(dst->embedded, src->embedded, sizeof dst->embedded);
    for (uint32_t k = 1; k < KZ_VECTOR_CHUNKS; ++k) {
        if (src->chunks[k]) {
            if (!dst->chunks[k]) dst->chunks[k] = new_chunk(category_of(dst));
            std::memcpy(dst->chunks[k], src->chunks[k], kChunkBytes);
        } else if (dst->chunks[k]) {
            std::memset(dst->chunks[k], 0, kChunkBytes);
        }
    }
    set_length(dst, length_of(src));
}

}  // extern "C"

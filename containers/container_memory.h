// SPDX-License-Identifier: Apache-2.0
// What the containers share: typed allocation of their records, nodes and blocks through the
// sub-allocator (always with chunk-size exponent 0), charged to the container's category.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vevo_core_std_crt.h"

namespace kz::containers {

template <class T>
inline T *allocate(int32_t category) {
    static_assert(std::is_trivially_copyable_v<T>, "container records are plain C records");
    return static_cast<T *>(__KzMalloc(category, static_cast<uint32_t>(sizeof(T)), 0));
}

template <class T>
inline T *allocate_zeroed(int32_t category) {
    T *p = allocate<T>(category);
    std::memset(static_cast<void *>(p), 0, sizeof(T));
    return p;
}

inline void release(void *p) { __KzFree(p); }

}  // namespace kz::containers

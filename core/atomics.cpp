// SPDX-License-Identifier: Apache-2.0
// Thin atomic primitives: one locked instruction each, with a full barrier.
#include <atomic>

#include "vevo_core_std_crt.h"

namespace {
template <class T>
std::atomic_ref<T> ref(volatile T *target) {
    // The exported signatures carry volatile; the atomic view of the same object drops it.
    return std::atomic_ref<T>(*const_cast<T *>(target));
}
}  // namespace

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzInterlockedCompareExchange(volatile int32_t *target,
                                                         int32_t exchange, int32_t comparand) {
    ref(target).compare_exchange_strong(comparand, exchange);
    return comparand;
}

KZ_EXPORT int64_t KZ_CALL __KzInterlockedCompareExchange64(volatile int64_t *target,
                                                           int64_t exchange, int64_t comparand) {
    ref(target).compare_exchange_strong(comparand, exchange);
    return comparand;
}

KZ_EXPORT int32_t KZ_CALL __KzInterlockedIncrement(volatile int32_t *target) {
    return static_cast<int32_t>(static_cast<uint32_t>(ref(target).fetch_add(1)) + 1u);
}

KZ_EXPORT int32_t KZ_CALL __KzInterlockedDecrement(volatile int32_t *target) {
    return static_cast<int32_t>(static_cast<uint32_t>(ref(target).fetch_sub(1)) - 1u);
}

KZ_EXPORT int32_t KZ_CALL __KzInterlockedExchangeAdd(volatile int32_t *target, int32_t addend) {
    return ref(target).fetch_add(addend);
}

}  // extern "C"

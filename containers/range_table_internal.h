// SPDX-License-Identifier: Apache-2.0
// The range table's record, for the library's own tests of how ranges are laid out in levels.
#pragma once

#include "vevo_core_std_crt.h"

struct KzRangeTable {
    uint32_t flags;        // KZ_RANGE_ONE_PER_GRANULE and other caller bits; category, exponent
    int32_t lowest;        // always 4: 32-byte granules
    int32_t highest;       // 4 to 26
    KzRangeValueProc release;
    KzHashTable **levels;  // index level - lowest; null until a block is registered there
};

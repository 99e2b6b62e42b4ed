// SPDX-License-Identifier: Apache-2.0
// Address queries answered by the system's virtual-memory query. Stateless; any thread.
#include "os/os.h"

namespace {
// Lives in the library's writable data (initialised, so not in a zero-fill area that another
// mapping would describe), so its region's allocation base is the library's load address.
volatile int g_self_anchor = 1;
}  // namespace

extern "C" {

KZ_EXPORT KzAddress KZ_CALL __KzGetModuleAddressRange(KzAddress address, KzAddress *endOut) {
    if (!endOut) return 0;
    kz::os::Region region;
    if (!kz::os::query_region(address, region)) return 0;
    *endOut = region.end;
    return region.allocation_base;
}

KZ_EXPORT void KZ_CALL __KzGetVEVOAddressRange(KzAddress *startOut, KzAddress *endOut) {
    if (!startOut || !endOut) return;
    kz::os::Region region;
    if (!kz::os::query_region(reinterpret_cast<KzAddress>(&g_self_anchor), region)) return;
    *startOut = region.allocation_base;
    *endOut = region.end;
}

KZ_EXPORT KzAddress KZ_CALL __KzGetThreadStackBaseAndSize(KzAddress address, KzAddress *baseOut) {
    if (!baseOut) return 0;
    *baseOut = 0;
    KzAddress top = 0, bottom = 0;
    if (!kz::os::stack_extent(address, top, bottom)) return 0;
    *baseOut = top;
    return top - bottom;
}

}  // extern "C"

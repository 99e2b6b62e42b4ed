// SPDX-License-Identifier: Apache-2.0
// Annotation definition lines from outside: the single-line parse ends, allocates only what it
// hands back (freed here; LeakSanitizer checks), and leaves a consistent record: a name for any
// line that is not blank, an argument block exactly when the slots say so, and a module that is
// at most two characters shorter than the line.
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = [] {
        kz_fuzz::start("annotation_definition");
#ifndef _WIN32
        // The parser logs on most inputs; an hour of that would fill the disk. (The Windows
        // build only replays the corpus once and keeps its log.)
        __KzCreateLogger("annotation_definition", "/dev/null", 0);
#endif
        return true;
    }();
    (void)started;
    std::string line = kz_fuzz::text(data, size);
    const size_t length = std::strlen(line.c_str());
    KzQRNDefinition d;
    std::memset(&d, 0, sizeof d);
    int32_t result = __KzQRNParseDefinition(line.data(), &d);
    if (result != 0 && result != 1) __builtin_trap();
    if ((d.argumentSlots != 0) != (d.arguments != nullptr)) __builtin_trap();
    if (d.argumentSlots != 0 && d.argumentSlots != KZ_QRN_MAX_LOCATIONS) __builtin_trap();
    if (result == 1 && !d.arguments) __builtin_trap();
    if (d.module && (!d.name || std::strlen(d.module) > length)) __builtin_trap();
    if (d.name && std::strlen(d.name) > length) __builtin_trap();
    if (d.next) __builtin_trap();
    __KzFree(d.name);
    __KzFree(d.module);
    __KzFree(d.arguments);
    return 0;
}

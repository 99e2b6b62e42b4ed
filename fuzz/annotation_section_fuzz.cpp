// SPDX-License-Identifier: Apache-2.0
// Annotation sections from outside: the walk always ends, reads nothing outside the section
// (libFuzzer's copy of the input is sized exactly, so AddressSanitizer sees any read past it),
// and every record it delivers points into the section: a name terminated inside it and an
// expression block, length prefix and all, inside it.
#include <cstring>

#include "fuzz_support.h"

namespace {

struct Section {
    const uint8_t *begin, *end;
};

void KZ_CALL check_record(const KzQRNRecord *r, void *context) {
    const auto *s = static_cast<const Section *>(context);
    const auto *name = reinterpret_cast<const uint8_t *>(r->name);
    if (name < s->begin || name >= s->end || !std::memchr(name, 0, size_t(s->end - name)))
        __builtin_trap();
    const uint8_t *p = r->expression;
    if (p < s->begin || p >= s->end || r->locationCount != 1) __builtin_trap();
    uint64_t length = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (p >= s->end) __builtin_trap();
        uint8_t byte = *p++;
        if (shift < 64) length |= uint64_t(byte & 0x7F) << shift;
        if (!(byte & 0x80)) break;
    }
    if (length > uint64_t(s->end - p)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = [] {
        kz_fuzz::start("annotation_section");
#ifndef _WIN32
        // The parser logs on most inputs; an hour of that would fill the disk. (The Windows
        // build only replays the corpus once and keeps its log.)
        __KzCreateLogger("annotation_section", "/dev/null", 0);
#endif
        return true;
    }();
    (void)started;
    Section s{data, data + size};
    __KzQRNParseAndProcessRecords(0x400000, data, static_cast<uint32_t>(size), check_record, &s);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// The debug-channel option text from outside: any text is taken or refused (1 or 0) without
// harm, and a text that names channels by their whole names, separated by commas, is always
// taken.
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("debug_option");
    std::string text = kz_fuzz::text(data, size);
    text = text.substr(0, text.find('\0'));
    int32_t taken = __KzParseDbgDumpOption(text.c_str());
    KZ_FUZZ_CHECK(taken == 0 || taken == 1);
    static const char *const kNames[] = {"MEM", "api", "no-CAL", "kzcore", "DOTNET_GC", "ALL"};
    std::string names;
    for (size_t i = 0; i < size && i < 6; ++i) {
        if (!names.empty()) names += ",";
        names += kNames[data[i] % 6];
    }
    if (!names.empty()) KZ_FUZZ_CHECK(__KzParseDbgDumpOption(names.c_str()) == 1);
    __KzParseDbgDumpOption("NONE");
    return 0;
}

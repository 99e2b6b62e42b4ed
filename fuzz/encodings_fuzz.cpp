// SPDX-License-Identifier: Apache-2.0
// UTF-8 from outside: every conversion terminates, the size query agrees with the conversion, an
// exact buffer is enough and one unit less is not, and a string that went through UTF-16 once
// comes back unchanged the second time (replacement characters are themselves valid).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("encodings");
    std::string src = kz_fuzz::text(data, size);
    int units = __KzUtf8ToWstring(nullptr, 0, src.c_str());
    KZ_FUZZ_CHECK(units > 0);
    std::vector<KzWideChar> wide(units + 1, 0);
    KZ_FUZZ_CHECK(__KzUtf8ToWstring(wide.data(), units, src.c_str()) == units);
    KZ_FUZZ_CHECK(wide[units - 1] == 0);
    KZ_FUZZ_CHECK(units == 1 || __KzUtf8ToWstring(wide.data(), units - 1, src.c_str()) == 0);

    KzWideChar *direct = __KzAllocateAndConvertUtf8ToWstring(src.c_str());
    KZ_FUZZ_CHECK(direct != nullptr);
    (void)std::char_traits<KzWideChar>::length(direct);  // terminated: checked by the read
    __KzFreeWstring(direct);
    char *once = __KzAllocateAndConvertWstringToUtf8(wide.data());
    KZ_FUZZ_CHECK(once != nullptr);
    KzWideChar *back = __KzAllocateAndConvertUtf8ToWstring(once);
    char *twice = back ? __KzAllocateAndConvertWstringToUtf8(back) : nullptr;
    KZ_FUZZ_CHECK(twice && std::strcmp(once, twice) == 0);
    for (char *(*narrow)(const char *) : {__KzAllocateAndConvertUtf8ToAnsi,
                                          __KzAllocateAndConvertUtf8ToOEM}) {
        char *s = narrow(src.c_str());
        KZ_FUZZ_CHECK(s != nullptr);
        (void)std::strlen(s);  // terminated: AddressSanitizer checks the read
        __KzFreeMbString(s);
    }
    __KzFreeMbString(twice);
    __KzFreeWstring(back);
    __KzFreeMbString(once);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Command lines from outside: a parser with boolean, integer, text and path options parses fuzzed
// argument vectors, the values are read back and the report is written; nothing may crash,
// overrun or leak, whatever the arguments. Bad options and bad arguments are reported and
// refused. (A value outside an option's valid arguments is a fatal tool defect by design, so the
// options here have none.)
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

uint32_t g_parser, g_bool, g_int, g_text, g_path;

void register_options() {
    g_parser = static_cast<uint32_t>(__KzGetOptionParser("fuzztool"));
    g_bool = __KzRegisterBooleanOption(g_parser, "-verbose", "talk more", 0, 0, 1);
    g_int = __KzRegisterIntegerOption(g_parser, "-depth", "stack depth", 16, 0, 1);
    g_text = __KzRegisterStringOption(g_parser, "-tag", "a tag", "none", 0, 0, 1);
    g_path = __KzRegisterPathOption(g_parser, "-out", "output file", "out.xml", 0, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("options");
    static bool registered = (register_options(), true);
    (void)registered;
    // Arguments: the input split at zero bytes; a few option names made likely by the dictionary.
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back() += static_cast<char>(data[i]);
    }
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    int32_t ok = __KzParseOptions(g_parser, static_cast<uint32_t>(argv.size()), argv.data());
    KZ_FUZZ_CHECK(ok == 0 || ok == 1);
    int32_t b = __KzGetBooleanOptionValue(g_parser, g_bool);
    KZ_FUZZ_CHECK(b == 0 || b == 1);
    KZ_FUZZ_CHECK(__KzGetIntegerOptionValue(g_parser, g_int) >= 0);  // negatives are refused
    KZ_FUZZ_CHECK(__KzGetStringOptionValue(g_parser, g_text) != nullptr);
    KZ_FUZZ_CHECK(__KzGetPathOptionValue(g_parser, g_path) != nullptr);
    __KzLogToolOptionValues(g_parser);
    return 0;
}

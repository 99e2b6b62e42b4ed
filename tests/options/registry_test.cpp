// SPDX-License-Identifier: Apache-2.0
// The option registry: parsers, the five option types, defaults, valid arguments with prefix
// matching, append options, path normalisation, the fatal and logged misuse, release.
#include <string>
#include <vector>

#include "options_test_support.h"

namespace {

using options_test::has_internal_error;
using options_test::LogCapture;

class Registry : public testing::Test {
protected:
    void SetUp() override {
        options_test::start();
        parser = static_cast<uint32_t>(__KzGetOptionParser("tool"));
    }
    uint32_t parser = 0;
};

TEST(RegistryTables, ParsersAreHandedOutInOrderUpToSixteen) {
    options_test::start();
    EXPECT_EQ(__KzGetOptionParser(nullptr), -1);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(__KzGetOptionParser("p"), i);
    EXPECT_EQ(__KzGetOptionParser("p"), -1);
    EXPECT_EQ(__KzGetOptionParser("p"), -1);
    // A released handle is not handed out again.
    EXPECT_EQ(__KzReleaseOptionParserHandle(3, "p"), 1);
    EXPECT_EQ(__KzGetOptionParser("p"), -1);
}

TEST(RegistryTables, TheTwoHundredFiftySeventhOptionOverAllParsersIsRefused) {
    options_test::start();
    uint32_t a = static_cast<uint32_t>(__KzGetOptionParser("a"));
    uint32_t b = static_cast<uint32_t>(__KzGetOptionParser("b"));
    for (int i = 0; i < 256; ++i) {
        std::string name = "-o" + std::to_string(i);
        EXPECT_EQ(__KzRegisterIntegerOption(i % 2 ? b : a, name.c_str(), "d", i, 0, 1), i);
    }
    EXPECT_EQ(__KzRegisterBooleanOption(a, "-late", "d", 0, 0, 1), -1);
    EXPECT_EQ(__KzRegisterPathOption(b, "-late", "d", nullptr, 0, 1, 1), -1);
    EXPECT_EQ(__KzGetIntegerOptionValue(b, 255), 255);
}

TEST_F(Registry, RegistrationMisuseEndsTheProcess) {
    const char *kInvalid =
        "A valid option name, description and parser handle must be specified to register an "
        "option with VEVO";
    EXPECT_FATAL_DEFECT(__KzRegisterBooleanOption(parser, "mode", "d", 0, 0, 1),
                        "A valid option name starting with '-' must be specified to register the "
                        "option with VEVO");
    EXPECT_FATAL_DEFECT(__KzRegisterStringOption(parser, "", "d", nullptr, 0, 0, 1),
                        "A valid option name starting with '-' must be specified to register the "
                        "option with VEVO");
    EXPECT_FATAL_DEFECT(__KzRegisterIntegerOption(parser, nullptr, "d", 0, 0, 1), kInvalid);
    EXPECT_FATAL_DEFECT(__KzRegisterIntegerOption(parser, "-x", nullptr, 0, 0, 1), kInvalid);
    EXPECT_FATAL_DEFECT(__KzRegisterIntegerOption(parser + 1, "-x", "d", 0, 0, 1), kInvalid);
    EXPECT_FATAL_DEFECT(__KzRegisterStringEnumOption(16, "-x", "d", nullptr, 0, 1), kInvalid);
}

// A handle below the parser count stays valid for registration after its release: the option
// is registered under it and works as any other.
TEST_F(Registry, RegistrationOnAReleasedParserRegisters) {
    ASSERT_EQ(__KzReleaseOptionParserHandle(parser, "tool"), 1);
    int32_t late = __KzRegisterIntegerOption(parser, "-late", "d", 4, 0x10, 1);
    ASSERT_EQ(late, 0);
    EXPECT_EQ(__KzGetIntegerOptionValue(parser, static_cast<uint32_t>(late)), 4);
    EXPECT_EQ(__KzSetIntegerOption(parser, static_cast<uint32_t>(late), 9), 1);
    EXPECT_EQ(__KzGetIntegerOptionValue(parser, static_cast<uint32_t>(late)), 9);
    EXPECT_EQ(__KzGetOptionFlags(parser, static_cast<uint32_t>(late)), 0x10u);
    EXPECT_EQ(__KzReleaseOptionParserHandle(parser, "tool"), 0);  // released once only
}

TEST_F(Registry, DefaultsAreKeptAsEachTypeKeepsThem) {
    int32_t on = __KzRegisterBooleanOption(parser, "-on", "d", 7, 0, 1);
    int32_t off = __KzRegisterBooleanOption(parser, "-off", "d", 0, 0, 1);
    int32_t level = __KzRegisterIntegerOption(parser, "-level", "d", -42, 0x1234, 1);
    int32_t text = __KzRegisterStringOption(parser, "-text", "d", "abc", 0, 0, 1);
    int32_t none = __KzRegisterStringOption(parser, "-none", "d", nullptr, 0, 0, 1);
    int32_t path = __KzRegisterPathOption(parser, "-path", "d", "c:/a//b\\\\c/", 0, 0, 1);
    ASSERT_EQ(on, 0);
    ASSERT_EQ(path, 5);
    EXPECT_EQ(__KzGetBooleanOptionValue(parser, on), 1);
    EXPECT_EQ(__KzGetBooleanOptionValue(parser, off), 0);
    EXPECT_EQ(__KzGetIntegerOptionValue(parser, level), -42);
    EXPECT_STREQ(__KzGetStringOptionValue(parser, text), "abc");
    EXPECT_EQ(__KzGetStringOptionValue(parser, none), nullptr);
    EXPECT_STREQ(__KzGetPathOptionValue(parser, path), "C:\\a\\b\\c\\");
    EXPECT_STREQ(__KzGetStringOptionValue(parser, path), "C:\\a\\b\\c\\");
    EXPECT_EQ(__KzGetOptionFlags(parser, level), 0x1234u);
    EXPECT_STREQ(__KzGetOptionName(parser, level), "-level");
    for (int32_t id : {on, off, level, text, none, path}) {
        EXPECT_EQ(__KzIsOptionSet(parser, id), 0);
        EXPECT_EQ(__KzGetOptionNumberOfArguments(parser, id), 0u);
    }
}

TEST_F(Registry, SettingValuesOfEachType) {
    int32_t flag = __KzRegisterBooleanOption(parser, "-flag", "d", 0, 0, 1);
    int32_t level = __KzRegisterIntegerOption(parser, "-level", "d", 1, 0, 1);
    int32_t text = __KzRegisterStringOption(parser, "-text", "d", "first", 0, 0, 1);
    int32_t path = __KzRegisterPathOption(parser, "-path", "d", nullptr, 0, 0, 1);
    EXPECT_EQ(__KzSetBooleanOption(parser, flag, 5), 1);
    EXPECT_EQ(__KzGetBooleanOptionValue(parser, flag), 5);  // kept unchanged, not reduced to 1
    EXPECT_EQ(__KzSetIntegerOption(parser, level, -9), 1);
    EXPECT_EQ(__KzGetIntegerOptionValue(parser, level), -9);
    // A non-append option set twice keeps the second text, and its count stays 1.
    EXPECT_EQ(__KzSetStringOption(parser, text, "one"), 1);
    EXPECT_EQ(__KzSetStringOption(parser, text, "two"), 1);
    EXPECT_STREQ(__KzGetStringOptionValue(parser, text), "two");
    EXPECT_EQ(__KzGetOptionNumberOfArguments(parser, text), 1u);
    // The generic setter normalises a path option as the path setter does.
    EXPECT_EQ(__KzSetStringOption(parser, path, "x//y/"), 1);
    EXPECT_STREQ(__KzGetPathOptionValue(parser, path), "x\\y\\");
    EXPECT_EQ(__KzSetPathOption(parser, path, "\\\\//server/share"), 1);
    EXPECT_STREQ(__KzGetPathOptionValue(parser, path), "\\\\server\\share");
    for (int32_t id : {flag, level, text, path}) {
        EXPECT_EQ(__KzIsOptionSet(parser, id), 1);
        EXPECT_EQ(__KzGetOptionNumberOfArguments(parser, id), 1u);
    }
}

TEST_F(Registry, AppendPathCollectsNormalisedValuesInOrder) {
    int32_t out = __KzRegisterPathOption(parser, "-out", "d", "default/x", 0, 1, 1);
    // Before any value only the default can be read, and only as the first text.
    EXPECT_STREQ(__KzGetPathOptionArgumentValue(parser, out, 1), "default\\x");
    EXPECT_EQ(__KzGetPathOptionArgumentValue(parser, out, 2), nullptr);
    __KzSetPathOption(parser, out, "a/b");
    __KzSetPathOption(parser, out, "c//d");
    EXPECT_EQ(__KzGetOptionNumberOfArguments(parser, out), 2u);
    EXPECT_STREQ(__KzGetPathOptionArgumentValue(parser, out, 1), "a\\b");
    EXPECT_STREQ(__KzGetPathOptionArgumentValue(parser, out, 2), "c\\d");
    EXPECT_STREQ(__KzGetStringOptionArgumentValue(parser, out, 2), "c\\d");
    EXPECT_STREQ(__KzGetPathOptionValue(parser, out), "a\\b");
    LogCapture log;
    log.begin();
    EXPECT_EQ(__KzGetPathOptionArgumentValue(parser, out, 3), nullptr);
    EXPECT_EQ(__KzGetStringOptionArgumentValue(parser, out, 0), nullptr);
    std::string text = log.end();
    EXPECT_TRUE(has_internal_error(text, "Option -out does not have an argument #3")) << text;
    EXPECT_TRUE(has_internal_error(text, "Option -out does not have an argument #0")) << text;
}

TEST_F(Registry, AppendIterationVisitsTheValuesGivenOnly) {
    int32_t list = __KzRegisterStringOption(parser, "-list", "d", "dflt", 0, 1, 1);
    std::vector<std::string> seen;
    auto collect = [](const char *value, KzAddress user) {
        reinterpret_cast<std::vector<std::string> *>(user)->push_back(value);
    };
    KzOptionValueProc proc = +collect;
    __KzProcessAppendOptionValues(parser, list, proc, reinterpret_cast<KzAddress>(&seen));
    EXPECT_TRUE(seen.empty());  // the default is not a value given
    for (const char *v : {"x", "y", "z"}) __KzSetStringOption(parser, list, v);
    __KzProcessAppendOptionValues(parser, list, proc, reinterpret_cast<KzAddress>(&seen));
    EXPECT_EQ(seen, (std::vector<std::string>{"x", "y", "z"}));
    __KzProcessAppendOptionValues(parser, list, nullptr, 0);  // nothing to call
}

TEST_F(Registry, ValidTextArgumentsAcceptTheirBeginnings) {
    int32_t speed = __KzRegisterStringOption(parser, "-speed", "d", nullptr, 0, 0, 1);
    EXPECT_EQ(__KzSetValidStringOptionArgument(parser, speed, "fast"), 1);
    EXPECT_EQ(__KzSetValidStringOptionArgument(parser, speed, "full"), 1);
    EXPECT_EQ(__KzSetValidIntegerOptionArgument(parser, speed, 3), 1);  // no text: skipped
    for (const char *v : {"f", "fa", "full", "", "fast"}) {
        EXPECT_EQ(__KzSetStringOption(parser, speed, v), 1) << v;
        EXPECT_STREQ(__KzGetStringOptionValue(parser, speed), v);
    }
    EXPECT_FATAL_DEFECT(__KzSetStringOption(parser, speed, "slow"),
                        "Invalid argument [slow, -1] used to set Option -speed");
    EXPECT_FATAL_DEFECT(__KzSetStringOption(parser, speed, "fastest"),
                        "Invalid argument [fastest, -1] used to set Option -speed");
}

TEST_F(Registry, ValidIntegerArgumentsAreCompared) {
    int32_t n = __KzRegisterIntegerOption(parser, "-n", "d", 0, 0, 1);
    __KzSetValidIntegerOptionArgument(parser, n, 1);
    __KzSetValidIntegerOptionArgument(parser, n, 2);
    EXPECT_EQ(__KzSetIntegerOption(parser, n, 2), 1);
    EXPECT_EQ(__KzGetIntegerOptionValue(parser, n), 2);
    EXPECT_FATAL_DEFECT(__KzSetIntegerOption(parser, n, 3),
                        "Invalid argument [\"\", 3] used to set Option -n");
}

TEST_F(Registry, EnumerationValuesFollowTheValidArguments) {
    int32_t mode = __KzRegisterStringEnumOption(parser, "-mode", "d", "low", 0, 1);
    int32_t unset = __KzRegisterStringEnumOption(parser, "-unset", "d", "low", 0, 1);
    int32_t bare = __KzRegisterStringEnumOption(parser, "-bare", "d", nullptr, 0, 1);
    for (int32_t id : {mode, unset}) {
        __KzSetValidStringOptionArgumentWithEnum(parser, id, "low", 1);
        __KzSetValidStringOptionArgumentWithEnum(parser, id, "high", 2);
    }
    EXPECT_EQ(__KzGetStringOptionEnumValue(parser, unset), 1);
    __KzSetStringOption(parser, mode, "hi");
    EXPECT_STREQ(__KzGetStringOptionValue(parser, mode), "hi");
    EXPECT_EQ(__KzGetStringOptionEnumValue(parser, mode), 2);
    EXPECT_EQ(__KzGetStringOptionEnumValue(parser, bare), -1);  // no text
    __KzSetStringOption(parser, bare, "x");
    EXPECT_EQ(__KzGetStringOptionEnumValue(parser, bare), -1);  // no valid arguments to map it
}

TEST_F(Registry, ValidArgumentMisuseEndsTheProcess) {
    int32_t list = __KzRegisterStringOption(parser, "-list", "d", nullptr, 0, 1, 1);
    int32_t flag = __KzRegisterBooleanOption(parser, "-flag", "d", 0, 0, 1);
    int32_t path = __KzRegisterPathOption(parser, "-path", "d", nullptr, 0, 0, 1);
    int32_t text = __KzRegisterStringOption(parser, "-text", "d", nullptr, 0, 0, 1);
    const char *kIds =
        "A valid option id and parser id must be specified to register an option argument for "
        "an option in VEVO";
    EXPECT_FATAL_DEFECT(__KzSetValidStringOptionArgument(parser, list, "a"),
                        "Registering valid arguments for append options is not currenctly "
                        "supported");
    EXPECT_FATAL_DEFECT(__KzSetValidIntegerOptionArgument(parser, flag, 1),
                        "Only string and integer option types can register valid arguments");
    EXPECT_FATAL_DEFECT(__KzSetValidStringOptionArgument(parser, path, "a"),
                        "Only string and integer option types can register valid arguments");
    EXPECT_FATAL_DEFECT(__KzSetValidStringOptionArgument(parser + 1, text, "a"), kIds);
    EXPECT_FATAL_DEFECT(__KzSetValidStringOptionArgumentWithEnum(parser, 99, "a", 1), kIds);
}

TEST_F(Registry, SettersAndReadersRefuseForeignIdsAndOtherTypes) {
    int32_t flag = __KzRegisterBooleanOption(parser, "-flag", "d", 0, 0, 1);
    int32_t level = __KzRegisterIntegerOption(parser, "-level", "d", 0, 0, 1);
    int32_t text = __KzRegisterStringOption(parser, "-text", "d", nullptr, 0, 0, 1);
    int32_t mode = __KzRegisterStringEnumOption(parser, "-mode", "d", nullptr, 0, 1);
    uint32_t other = static_cast<uint32_t>(__KzGetOptionParser("other"));
    const char *kValue =
        "A valid option id and parser id must be specified to get the value of the option";
    EXPECT_FATAL_DEFECT(__KzGetBooleanOptionValue(parser, level), kValue);
    EXPECT_FATAL_DEFECT(__KzGetIntegerOptionValue(parser, flag), kValue);
    EXPECT_FATAL_DEFECT(__KzGetIntegerOptionValue(other, level), kValue);
    EXPECT_FATAL_DEFECT(__KzGetStringOptionValue(parser, flag), kValue);
    EXPECT_FATAL_DEFECT(__KzGetPathOptionValue(parser, text), kValue);
    EXPECT_FATAL_DEFECT(__KzGetStringOptionEnumValue(parser, text), kValue);
    EXPECT_FATAL_DEFECT(__KzGetStringOptionArgumentValue(parser, 77, 1), kValue);
    EXPECT_FATAL_DEFECT(__KzSetBooleanOption(parser, level, 1), kValue);
    EXPECT_FATAL_DEFECT(__KzSetIntegerOption(other, level, 1), kValue);
    EXPECT_FATAL_DEFECT(__KzSetStringOption(parser, level, "1"), kValue);
    EXPECT_FATAL_DEFECT(__KzSetPathOption(parser, mode, "a"), kValue);
    EXPECT_FATAL_DEFECT(__KzSetStringOption(parser, text, nullptr),
                        "Null string used to set string option");
    EXPECT_FATAL_DEFECT(__KzIsOptionSet(other, flag),
                        "A valid option id and parser id must be specified to check if an option "
                        "is set");
    EXPECT_FATAL_DEFECT(__KzProcessAppendOptionValues(parser, text, nullptr, 0),
                        "A iterator can be applied only to string and path append options.");
    EXPECT_FATAL_DEFECT(__KzProcessAppendOptionValues(other, text, nullptr, 0),
                        "A valid option id and parser id must be specified to check if an option "
                        "is sets");
}

TEST_F(Registry, ForeignIdsReadNoNameAndLoggedFlags) {
    int32_t level = __KzRegisterIntegerOption(parser, "-level", "d", 0, 5, 1);
    uint32_t other = static_cast<uint32_t>(__KzGetOptionParser("other"));
    EXPECT_EQ(__KzGetOptionName(other, level), nullptr);
    EXPECT_EQ(__KzGetOptionName(parser, 200), nullptr);
    LogCapture log;
    log.begin();
    EXPECT_EQ(__KzGetOptionFlags(other, level), 0xFFFFFFFFu);
    std::string text = log.end();
    EXPECT_TRUE(
        has_internal_error(text, "Invalid option parser id or option id used to get option flags"))
        << text;
    // The count is not tied to the parser; ids never handed out count nothing.
    __KzSetIntegerOption(parser, level, 3);
    EXPECT_EQ(__KzGetOptionNumberOfArguments(other, level), 1u);
    EXPECT_EQ(__KzGetOptionNumberOfArguments(parser, 1), 0u);
    EXPECT_EQ(__KzGetOptionNumberOfArguments(parser, 100000), 0u);
}

TEST_F(Registry, ReleaseChecksHandleAndName) {
    EXPECT_EQ(__KzReleaseOptionParserHandle(parser, "too"), 0);  // does not begin with "tool"
    EXPECT_EQ(__KzReleaseOptionParserHandle(parser, nullptr), 0);
    EXPECT_EQ(__KzReleaseOptionParserHandle(parser + 1, "tool"), 0);  // never handed out
    EXPECT_EQ(__KzReleaseOptionParserHandle(0xFFFFFFFFu, "tool"), 0);
    EXPECT_EQ(__KzReleaseOptionParserHandle(parser, "toolbox"), 1);  // begins with the name
    EXPECT_EQ(__KzReleaseOptionParserHandle(parser, "tool"), 0);     // already released
}

TEST_F(Registry, ReleasedOptionsBelongToNoParser) {
    int32_t flag = __KzRegisterBooleanOption(parser, "-flag", "d", 1, 0, 1);
    int32_t list = __KzRegisterPathOption(parser, "-list", "d", "x", 0, 1, 1);
    int32_t mode = __KzRegisterStringEnumOption(parser, "-mode", "d", "a", 0, 1);
    __KzSetValidStringOptionArgumentWithEnum(parser, mode, "alpha", 1);
    __KzSetPathOption(parser, list, "p1");
    __KzSetPathOption(parser, list, "p2");
    __KzSetPathOption(parser, list, "p3");
    uint32_t other = static_cast<uint32_t>(__KzGetOptionParser("other"));
    int32_t kept = __KzRegisterIntegerOption(other, "-kept", "d", 4, 0, 1);
    ASSERT_EQ(__KzReleaseOptionParserHandle(parser, "tool"), 1);

    EXPECT_EQ(__KzGetOptionName(parser, flag), nullptr);
    EXPECT_EQ(__KzGetOptionNumberOfArguments(parser, list), 0u);
    EXPECT_EQ(__KzGetIntegerOptionValue(other, kept), 4);  // other parsers keep theirs
    // The slots are not handed out again.
    EXPECT_EQ(__KzRegisterIntegerOption(other, "-next", "d", 0, 0, 1), kept + 1);

    const char *kValue =
        "A valid option id and parser id must be specified to get the value of the option";
    EXPECT_FATAL_DEFECT(__KzSetBooleanOption(parser, flag, 1), kValue);
    EXPECT_FATAL_DEFECT(__KzSetPathOption(parser, list, "a"), kValue);
    EXPECT_FATAL_DEFECT(__KzGetBooleanOptionValue(parser, flag), kValue);
    EXPECT_FATAL_DEFECT(__KzGetStringOptionValue(parser, mode), kValue);
    EXPECT_FATAL_DEFECT(__KzGetIntegerOptionValue(parser, flag), kValue);
    // The released marker is not a handle either, whatever the caller passes.
    EXPECT_FATAL_DEFECT(__KzGetIntegerOptionValue(0xFFFFFFFFu, flag), kValue);
    EXPECT_FATAL_DEFECT(__KzIsOptionSet(parser, list),
                        "A valid option id and parser id must be specified to check if an option "
                        "is set");
}

TEST(RegistryConcurrency, ConcurrentRegistrationsGetDistinctIds) {
    options_test::start();
    uint32_t parser = static_cast<uint32_t>(__KzGetOptionParser("tool"));
    std::vector<int32_t> ids(300, -2);
    kz_test::run_threads(6, [&](int t) {
        for (int i = t; i < 300; i += 6) {
            std::string name = "-o" + std::to_string(i);
            ids[i] = __KzRegisterBooleanOption(parser, name.c_str(), "d", 0, 0, 1);
        }
    });
    std::vector<int> seen(256, 0);
    int refused = 0;
    for (int32_t id : ids) {
        if (id == -1) {
            ++refused;
            continue;
        }
        ASSERT_GE(id, 0);
        ASSERT_LT(id, 256);
        ++seen[id];
    }
    EXPECT_EQ(refused, 44);
    for (int n : seen) EXPECT_EQ(n, 1);
}

}  // namespace

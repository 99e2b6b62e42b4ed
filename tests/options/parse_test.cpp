// SPDX-License-Identifier: Apache-2.0
// Command lines into option values, the help text byte for byte, and the option report.
#include <cstdlib>
#include <string>
#include <vector>

#include "options_test_support.h"
#include "xml_check.h"

namespace {

using options_test::comments;
using options_test::has_internal_error;
using options_test::has_rejection;
using options_test::LogCapture;

// A tool's options as the tests declare them.
class CommandLine : public testing::Test {
protected:
    void SetUp() override {
        options_test::start();
        parser = static_cast<uint32_t>(__KzGetOptionParser("tool"));
        verbose = __KzRegisterBooleanOption(parser, "-verbose", "talk", 0, 0, 1);
        color = __KzRegisterBooleanOption(parser, "-color", "paint", 1, 0, 1);
        level = __KzRegisterIntegerOption(parser, "-level", "how much", 5, 0, 1);
        out = __KzRegisterPathOption(parser, "-out", "where", nullptr, 0, 1, 1);
        name = __KzRegisterStringOption(parser, "-name", "who", "anon", 0, 0, 1);
        mode = __KzRegisterStringEnumOption(parser, "-mode", "how", "low", 0, 1);
        __KzSetValidStringOptionArgumentWithEnum(parser, mode, "low", 1);
        __KzSetValidStringOptionArgumentWithEnum(parser, mode, "high", 2);
        cache = __KzRegisterBooleanOption(parser, "-no-cache", "registered negated", 0, 0, 1);
        other = static_cast<uint32_t>(__KzGetOptionParser("other"));
        __KzRegisterBooleanOption(other, "-foreign", "someone else's", 0, 0, 1);
    }

    int32_t run(const std::vector<const char *> &args) {
        return __KzParseOptions2(parser, static_cast<uint32_t>(args.size()), args.data());
    }

    std::vector<std::string> out_values() {
        std::vector<std::string> values;
        for (uint32_t i = 1; i <= __KzGetOptionNumberOfArguments(parser, out); ++i)
            values.push_back(__KzGetPathOptionArgumentValue(parser, out, i));
        return values;
    }

    uint32_t parser = 0, other = 0;
    int32_t verbose = 0, color = 0, level = 0, out = 0, name = 0, mode = 0, cache = 0;
};

TEST_F(CommandLine, WholeCommandLines) {
    struct Case {
        std::vector<const char *> args;
        int32_t result;
        int32_t verbose, color, level;
        std::vector<std::string> out;
        const char *name;
        int32_t mode;
        const char *message;  // BAD_OPTION or BAD_ARGUMENT, with the option argument below
        const char *argument;
        const char *comment;  // the explaining comment
    } cases[] = {
        {{"-verbose", "-no-color", "-level", "0x10", "-out", "D:/x//y"},
         1, 1, 0, 16, {"D:\\x\\y"}, "anon", 1, nullptr, nullptr, nullptr},
        {{}, 1, 0, 1, 5, {}, "anon", 1, nullptr, nullptr, nullptr},
        {{"-out", "a/b", "-name", "x", "-out", "c//d", "-name", "y", "-mode", "hi", "-level",
          "010", "-no-verbose"},
         1, 0, 1, 8, {"a\\b", "c\\d"}, "y", 2, nullptr, nullptr, nullptr},
        {{"-level", "2147483647"}, 1, 0, 1, 2147483647, {}, "anon", 1, nullptr, nullptr, nullptr},
        {{"verbose"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_OPTION", "verbose",
         "Bad command line option: verbose used with tool: tool"},
        {{"-verbose", "--", "-level", "3"}, 0, 1, 1, 5, {}, "anon", 1, "BAD_OPTION", "--",
         "Invalid command line option: -- used with tool: tool"},
        {{"-foreign"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_OPTION", "-foreign",
         "Invalid command line option: -foreign used with tool: tool"},
        {{"-Verbose"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_OPTION", "-Verbose",
         "Invalid command line option: -Verbose used with tool: tool"},
        {{"-verb"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_OPTION", "-verb",
         "Invalid command line option: -verb used with tool: tool"},
        // -no-cache looks up -cache, so an option registered as -no-cache cannot be given.
        {{"-no-cache"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_OPTION", "-no-cache",
         "Invalid command line option: -no-cache used with tool: tool"},
        {{"-verbose", "-no-level", "3"}, 0, 1, 1, 5, {}, "anon", 1, "BAD_OPTION", "-no-level",
         "Invalid negation for command line option: -no-level used with tool: tool"},
        {{"-level", "-3"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-level",
         "No arguments for command line option: -level"},
        {{"-name"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-name",
         "No arguments for command line option: -name"},
        {{"-out", "x", "-out"}, 0, 0, 1, 5, {"x"}, "anon", 1, "BAD_ARGUMENT", "-out",
         "No arguments for command line option: -out"},
        {{"-level", "12abc"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-level",
         "Bad integer value: 12abc for command line option: -level"},
        {{"-level", "08"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-level",
         "Bad integer value: 08 for command line option: -level"},
        {{"-level", ""}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-level",
         "Bad integer value:  for command line option: -level"},
        {{"-level", "0x"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-level",
         "Bad integer value: 0x for command line option: -level"},
        {{"-level", " -4"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-level",
         "Bad integer value:  -4 for command line option: -level"},
        // Beyond 32 bits on every target, whatever the width of long.
        {{"-level", "2147483648"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-level",
         "Bad integer value: 2147483648 for command line option: -level"},
        {{"-level", "99999999999999999999"}, 0, 0, 1, 5, {}, "anon", 1, "BAD_ARGUMENT", "-level",
         "Bad integer value: 99999999999999999999 for command line option: -level"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const char *a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE("command line: " + line);
        // Each line starts from the registered defaults in a process of its own.
        EXPECT_EXIT(
            {
                LogCapture log;
                log.begin();
                int32_t result = run(c.args);
                std::string text = log.end();
                bool ok = result == c.result;
                ok &= __KzGetBooleanOptionValue(parser, verbose) == c.verbose;
                ok &= __KzGetBooleanOptionValue(parser, color) == c.color;
                ok &= __KzGetIntegerOptionValue(parser, level) == c.level;
                ok &= out_values() == c.out;
                ok &= std::string(__KzGetStringOptionValue(parser, name)) == c.name;
                ok &= __KzGetStringOptionEnumValue(parser, mode) == c.mode;
                if (c.message)
                    ok &= has_rejection(text, c.message, c.argument, c.comment);
                else
                    ok &= text.empty();
                std::fprintf(stderr, "%s%s", ok ? "CASE-OK" : "CASE-FAILED\n", text.c_str());
                std::fflush(stderr);
                std::_Exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "CASE-OK");
    }
}

TEST_F(CommandLine, BothNamesParseAndAnEmptyLineIsComplete) {
    const char *args[] = {"-verbose"};
    EXPECT_EQ(__KzParseOptions2(parser, 0, nullptr), 1);
    EXPECT_EQ(__KzParseOptions(parser, 1, args), 1);
    EXPECT_EQ(__KzGetBooleanOptionValue(parser, verbose), 1);
    EXPECT_EQ(__KzParseOptions(other, 1, args), 0);
}

TEST_F(CommandLine, ParserHandlesOutsideTheTableAreLogged) {
    const char *args[] = {"-verbose"};
    LogCapture log;
    log.begin();
    EXPECT_EQ(__KzParseOptions2(16, 1, args), 0);
    EXPECT_EQ(__KzParseOptions2(0xFFFFFFFFu, 0, nullptr), 0);
    std::string text = log.end();
    EXPECT_TRUE(has_internal_error(text, "Invalid parser ID passed: 16 (max: 16)")) << text;
    EXPECT_TRUE(has_internal_error(text, "Invalid parser ID passed: 4294967295 (max: 16)"))
        << text;
}

TEST_F(CommandLine, HandlesWithoutAParserNameTheirToolUnknown) {
    const char *args[] = {"-verbose"};
    __KzReleaseOptionParserHandle(parser, "tool");
    LogCapture log;
    log.begin();
    EXPECT_EQ(__KzParseOptions2(parser, 1, args), 0);  // released: its options are gone
    EXPECT_EQ(__KzParseOptions2(9, 1, args), 0);       // never handed out
    std::string text = log.end();
    EXPECT_TRUE(has_rejection(text, "BAD_OPTION", "-verbose",
                              "Invalid command line option: -verbose used with tool: (unknown)"))
        << text;
}

TEST_F(CommandLine, MissingArgumentsAreReadAsEmpty) {
    const char *args[] = {"-name", nullptr};
    LogCapture log;
    log.begin();
    EXPECT_EQ(__KzParseOptions2(parser, 1, nullptr), 0);
    EXPECT_EQ(__KzParseOptions2(parser, 2, args), 0);
    std::string text = log.end();
    EXPECT_TRUE(
        has_rejection(text, "BAD_OPTION", "", "Bad command line option:  used with tool: tool"))
        << text;
    EXPECT_TRUE(has_rejection(text, "BAD_ARGUMENT", "-name",
                              "No arguments for command line option: -name"))
        << text;
}

TEST_F(CommandLine, AValueOutsideTheValidArgumentsIsFatal) {
    const char *args[] = {"-mode", "medium"};
    EXPECT_FATAL_DEFECT(run({args[0], args[1]}),
                        "Invalid argument [medium, -1] used to set Option -mode");
}

// The help of a parser, on standard output.
std::string help(uint32_t parser, int32_t show_all) {
    testing::internal::CaptureStdout();
    __KzPrintHelp(parser, show_all);
    return testing::internal::GetCapturedStdout();
}

std::string help_all(int32_t show_all) {
    testing::internal::CaptureStdout();
    __KzPrintHelpAll(show_all);
    return testing::internal::GetCapturedStdout();
}

class Help : public testing::Test {
protected:
    void SetUp() override {
        options_test::start();
        a = static_cast<uint32_t>(__KzGetOptionParser("alpha"));
        __KzRegisterBooleanOption(a, "-verbose", "Print more", 1, 0, 1);
        __KzRegisterIntegerOption(a, "-level", "Depth", -7, 0, 1);
        __KzRegisterStringOption(a, "-name", "Tool name", nullptr, 0, 0, 1);
        __KzRegisterPathOption(a, "-out", "Output file", "c:/tmp//x", 0, 1, 1);
        __KzRegisterStringEnumOption(a, "-hidden", "Not listed", "low", 0, 0);
        b = static_cast<uint32_t>(__KzGetOptionParser("beta"));
        __KzRegisterBooleanOption(b, "-a-very-long-option-name-of-40-chars", "x", 0, 0, 1);
    }
    uint32_t a = 0, b = 0;
};

constexpr const char kAlphaHelp[] =
    "\nalpha tool options are the following:\n"
    "   -verbose                           Print more default: true\n"
    "   -level                             Depth default: -7\n"
    "   -name                              Tool name default: none\n"
    "   -out                               Output file default: C:\\tmp\\x\n";
constexpr const char kAlphaHidden[] =
    "   -hidden                            Not listed default: low\n";
constexpr const char kBetaHelp[] =
    "\nbeta tool options are the following:\n"
    "   -a-very-long-option-name-of-40-chars  x default: false\n";

TEST_F(Help, ListsTheDefaultsOfOneParser) {
    EXPECT_EQ(help(a, 0), kAlphaHelp);
    EXPECT_EQ(help(a, 1), std::string(kAlphaHelp) + kAlphaHidden);
    EXPECT_EQ(help(b, 0), kBetaHelp);
}

TEST_F(Help, ShowsDefaultsNotCurrentValues) {
    __KzSetBooleanOption(a, 0, 0);
    __KzSetIntegerOption(a, 1, 3);
    __KzSetStringOption(a, 2, "given");
    EXPECT_EQ(help(a, 0), kAlphaHelp);
}

TEST_F(Help, EveryParserInHandleOrderSkippingReleasedOnes) {
    EXPECT_EQ(help_all(0), std::string(kAlphaHelp) + kBetaHelp);
    EXPECT_EQ(help_all(1), std::string(kAlphaHelp) + kAlphaHidden + kBetaHelp);
    __KzReleaseOptionParserHandle(a, "alpha");
    EXPECT_EQ(help(a, 1), "");
    EXPECT_EQ(help(12, 1), "");
    EXPECT_EQ(help(0xFFFFFFFFu, 1), "");
    EXPECT_EQ(help_all(1), kBetaHelp);
}

TEST(HelpWithoutParsers, PrintsNothing) {
    options_test::start();
    EXPECT_EQ(help_all(1), "");
}

class Report : public testing::Test {
protected:
    void SetUp() override {
        options_test::start();
        p = static_cast<uint32_t>(__KzGetOptionParser("tool"));
    }
    std::string report(uint32_t parser) {
        LogCapture log;
        log.begin();
        __KzLogToolOptionValues(parser);
        return log.end();
    }
    uint32_t p = 0;
};

TEST_F(Report, OneLinePerOptionWithTheValueInForce) {
    int32_t verbose = __KzRegisterBooleanOption(p, "-verbose", "d", 0, 0, 1);
    int32_t level = __KzRegisterIntegerOption(p, "-level", "d", 5, 0, 0);
    __KzRegisterStringOption(p, "-name", "d", nullptr, 0, 0, 1);
    __KzRegisterStringOption(p, "-list", "d", nullptr, 0, 1, 1);
    __KzRegisterPathOption(p, "-dflt", "d", "a//b", 0, 1, 1);
    int32_t out = __KzRegisterPathOption(p, "-out", "d", "ignored", 0, 1, 1);
    __KzSetBooleanOption(p, verbose, 1);
    __KzSetIntegerOption(p, level, -3);
    __KzSetPathOption(p, out, "x/y");
    __KzSetPathOption(p, out, "z");
    uint32_t other = static_cast<uint32_t>(__KzGetOptionParser("other"));
    __KzRegisterBooleanOption(other, "-foreign", "d", 0, 0, 1);

    std::vector<std::string> expected = {
        "tool's options are the following: ",
        // eight characters, then 25 blanks, then the two separating ones
        "-verbose" + std::string(25, ' ') + "  true",
        "-level" + std::string(27, ' ') + "  -3",
        "-name" + std::string(28, ' ') + "  none",
        "-list" + std::string(28, ' ') + "  none",
        "-dflt" + std::string(28, ' ') + "  a\\b, ",
        "-out" + std::string(29, ' ') + "  x\\y, z, ",
    };
    EXPECT_EQ(comments(report(p)), expected);
    EXPECT_EQ(report(p + 5), "");
}

TEST_F(Report, LongAppendListsAreCutToTheBuffer) {
    int32_t list = __KzRegisterStringOption(p, "-list", "d", nullptr, 0, 1, 1);
    std::string value(99, 'v');  // "v...v, " is 101 characters
    for (int i = 0; i < 30; ++i) __KzSetStringOption(p, list, value.c_str());
    std::string full;
    for (int i = 0; i < 30; ++i) full += value + ", ";
    std::vector<std::string> expected = {
        "tool's options are the following: ",
        "-list" + std::string(28, ' ') + "  " + full.substr(0, 2047),
    };
    EXPECT_EQ(comments(report(p)), expected);
}

}  // namespace

namespace {

// Rejections, the report and the parse messages together still make a log that validates.
TEST_F(CommandLine, TheLogItWritesIsValid) {
    const char *good[] = {"-verbose", "-out", "a//b", "-out", "c", "-name", "<&'\">"};
    const char *bad[] = {"-level", "--"};
    EXPECT_EQ(run({std::begin(good), std::end(good)}), 1);
    EXPECT_EQ(run({std::begin(bad), std::end(bad)}), 0);
    EXPECT_EQ(__KzParseOptions2(16, 0, nullptr), 0);
    __KzLogToolOptionValues(parser);
    __KzCloseLogger();
    std::string text = options_test::read_file(options_test::log_path(0));
    EXPECT_TRUE(has_rejection(text, "BAD_ARGUMENT", "-level",
                              "No arguments for command line option: -level"))
        << text;
    kz_xml_test::expect_valid_log(options_test::log_path(0));
}

}  // namespace

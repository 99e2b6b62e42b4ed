// SPDX-License-Identifier: Apache-2.0
// The logger: the file's layout byte for byte, typed and free-form messages, sources and the
// registry's limits, the start-up rule, and the default log file. Every log a test writes is
// parsed by xmllint and validated against the published schema.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "log_fixture.h"

namespace {

using namespace kz_xml_test;

// The timestamps differ from run to run: check their form (Www Mmm dd hh:mm:ss yyyy), then
// write them as T.
bool is_timestamp(const std::string &t) {
    static const std::string kDays = "SunMonTueWedThuFriSat",
                             kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    static const char kShape[] = "Aaa Aaa 00 00:00:00 0000";
    if (t.size() != sizeof kShape - 1) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char want = kShape[i];
        bool ok = want == '0' ? (t[i] >= '0' && t[i] <= '9')
                  : want == 'A' ? (t[i] >= 'A' && t[i] <= 'Z')
                  : want == 'a' ? (t[i] >= 'a' && t[i] <= 'z')
                                : t[i] == want;
        if (!ok) return false;
    }
    size_t day = kDays.find(t.substr(0, 3)), month = kMonths.find(t.substr(4, 3));
    return day != std::string::npos && day % 3 == 0 && month != std::string::npos &&
           month % 3 == 0;
}

std::string without_timestamps(const std::string &bytes) {
    static const std::string kOpen = "<timestamp>", kClose = "</timestamp>";
    std::string out;
    size_t from = 0;
    for (size_t at; (at = bytes.find(kOpen, from)) != std::string::npos;) {
        size_t end = bytes.find(kClose, at);
        if (end == std::string::npos) break;
        std::string stamp = bytes.substr(at + kOpen.size(), end - at - kOpen.size());
        EXPECT_TRUE(is_timestamp(stamp)) << stamp;
        out += bytes.substr(from, at - from) + kOpen + "T" + kClose;
        from = end + kClose.size();
    }
    return out + bytes.substr(from);
}

// The id start-up gave FREEING_RESERVES etc.: 2..13 in registration order in a fresh process.
constexpr uint32_t kFreeingReserves = 6;
constexpr uint32_t kFailReadFileVerbose = 13;

class Logger : public XmlTest {};

TEST_F(Logger, FileLayoutByteForByte) {
    ASSERT_EQ(__KzCreateLogger("tool", "tool.log", 0), 1);
    const char *names[] = {"first", "second", nullptr};
    KzLogMessageDesc desc = {"TWO_ARGS", names, 0, 0};
    int32_t two = __KzRegisterLogMessage(&desc);
    EXPECT_EQ(two, 14);  // after the presets and the twelve built-in messages
    EXPECT_NE(__KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "run --- of %d dashes", 3), 0);
    EXPECT_NE(__KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "plain text"), 0);
    EXPECT_NE(__KzLogInternal(KZ_LOG_WARNING, kFreeingReserves, 0, KZ_LOG_ARG_INTEGER, 4096), 0);
    // One pair, then a word that is not a tag: the second argument is empty.
    EXPECT_NE(__KzLogInternal(KZ_LOG_INFO, two, 0, KZ_LOG_ARG_STRING, "one", 0), 0);
    EXPECT_NE(__KzLogInternal(KZ_LOG_INFO, two, 1, KZ_LOG_ARG_INTEGER, -7, KZ_LOG_ARG_STRING,
                              nullptr, KZ_LOG_ARG_STRING, "ignored"),
              0);
    __KzCloseLogger();
    EXPECT_EQ(without_timestamps(read_file("tool.log")),
              on_disk(kHeader +
                      "\n<log version='2.0' source='tool'>"
                      "\n\t<!-- run - of 3 dashes -->"
                      "\n\t<msg id='1' source='vevo'>"
                      "\n\t\t<type>INTERNAL</type>"
                      "\n\t\t<severity>ERROR</severity>"
                      "\n\t\t<timestamp>T</timestamp>"
                      "\n\t\t<!-- plain text -->"
                      "\n\t</msg>"
                      "\n\t<msg id='2' display='false' source='vevo'>"
                      "\n\t\t<type>FREEING_RESERVES</type>"
                      "\n\t\t<severity>WARNING</severity>"
                      "\n\t\t<timestamp>T</timestamp>"
                      "\n\t\t<arg name='num_bytes'>4096</arg>"
                      "\n\t</msg>"
                      "\n\t<msg id='3' source='vevo'>"
                      "\n\t\t<type>TWO_ARGS</type>"
                      "\n\t\t<severity>INFO</severity>"
                      "\n\t\t<timestamp>T</timestamp>"
                      "\n\t\t<arg name='first'>one</arg>"
                      "\n\t\t<arg name='second'></arg>"
                      "\n\t</msg>"
                      "\n\t<msg id='4' display='false' source='vevo'>"
                      "\n\t\t<type>TWO_ARGS</type>"
                      "\n\t\t<severity>INFO</severity>"
                      "\n\t\t<timestamp>T</timestamp>"
                      "\n\t\t<arg name='first'>-7</arg>"
                      "\n\t\t<arg name='second'></arg>"
                      "\n\t</msg>"
                      "\n</log>"));
    expect_valid_log("tool.log");
}

// The first message of a process that never created a log creates kzlog.log with the
// library's own name as the root's source.
TEST_F(Logger, FirstMessageCreatesKzlogLog) {
    ASSERT_FALSE(file_exists("kzlog.log"));
    EXPECT_EQ(__KzGetLoggerHandle("early"), -1);  // no logger yet
    EXPECT_NE(__KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "hello %s", "world"), 0);
    EXPECT_EQ(__KzGetLoggerHandle("tool"), 1);
    __KzCloseLogger();
    EXPECT_EQ(read_file("kzlog.log"),
              on_disk(kHeader + "\n<log version='2.0' source='vevo'>\n\t<!-- hello world -->"
                                "\n</log>"));
    expect_valid_log("kzlog.log");
}

// The tool's order: start-up registers the built-in messages without memory (the allocator is
// not initialised yet), then the allocator, then logging.
TEST(LoggerStartup, BeforeStartupNothingIsWrittenAndStartupNeedsNoMemory) {
    enter_test_directory();
    KzNativeHostInstall();
    EXPECT_EQ(__KzCreateLogger("tool", "early.log", 0), 0);
    EXPECT_EQ(__KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "lost"), 0);
    EXPECT_EQ(__KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "lost"), 0);
    EXPECT_EQ(__KzReopenLogger(), 0);
    __KzCloseLogger();
    EXPECT_FALSE(file_exists("early.log"));
    EXPECT_FALSE(file_exists("kzlog.log"));
    __VeVoStartup(nullptr);  // would end the process if it allocated before the next line
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);
    EXPECT_NE(__KzLogInternal(KZ_LOG_ERROR, kFailReadFileVerbose, 0, KZ_LOG_ARG_STRING, "a.txt",
                              KZ_LOG_ARG_STRING, "denied"),
              0);
    __KzCloseLogger();
    EXPECT_EQ(without_timestamps(read_file("kzlog.log")),
              on_disk(kHeader +
                      "\n<log version='2.0' source='vevo'>"
                      "\n\t<msg id='1' source='vevo'>"
                      "\n\t\t<type>FAIL_READ_FILE_VERBOSE</type>"
                      "\n\t\t<severity>ERROR</severity>"
                      "\n\t\t<timestamp>T</timestamp>"
                      "\n\t\t<arg name='filename'>a.txt</arg>"
                      "\n\t\t<arg name='srerror'>denied</arg>"
                      "\n\t</msg>"
                      "\n</log>"));
    expect_valid_log("kzlog.log");
}

// Names and values that would break a naive writer: quotes, ampersands, '<', "--".
TEST_F(Logger, HostileTextsStayWellFormed) {
    const char *hostile = "it's <&> \"quoted\" -- and --> too";
    ASSERT_EQ(__KzCreateLogger(hostile, "hostile.log", 0), 1);
    int32_t source = __KzGetLoggerHandle("src'<&>\"");
    ASSERT_EQ(source, 1);
    const char *names[] = {"na'me<&", "p", "i", nullptr};
    KzLogMessageDesc desc = {"TYPE&<>'\"", names, KZ_LOG_FLAG_NO_DISPLAY, source};
    int32_t id = __KzRegisterLogMessage2(&desc);
    ASSERT_GE(id, 2);
    KzLogMessageDesc free_form = {"FREE--FORM", nullptr, KZ_LOG_FLAG_FREE_FORM, source};
    int32_t free_id = __KzRegisterLogMessage(&free_form);
    ASSERT_GE(free_id, 2);
    __KzLogInternal(KZ_LOG_WARNING, id, 0, KZ_LOG_ARG_STRING, hostile, KZ_LOG_ARG_POINTER,
                    reinterpret_cast<void *>(0xABCDEF), KZ_LOG_ARG_INTEGER, 42);
    __KzLogInternal(KZ_LOG_INFO, free_id, 0, "%s", hostile);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "%s-", hostile);
    std::string ampersands(70000, '&');
    __KzLogInternal(KZ_LOG_INFO, id, 0, KZ_LOG_ARG_STRING, ampersands.c_str(), 0);
    std::string long_text(70000, '-');
    __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "%s", long_text.c_str());
    __KzCloseLogger();
    std::string bytes = read_file("hostile.log");
    EXPECT_NE(bytes.find("<log version='2.0' source='it&apos;s &lt;&amp;&gt; &quot;quoted&quot;"
                         " -- and --&gt; too'>"),
              std::string::npos);
    EXPECT_NE(bytes.find("<msg id='1' display='false' source='src&apos;&lt;&amp;&gt;&quot;'>"),
              std::string::npos);
    EXPECT_NE(bytes.find("<type>TYPE&amp;&lt;&gt;&apos;&quot;</type>"), std::string::npos);
    EXPECT_NE(bytes.find("<arg name='na&apos;me&lt;&amp;'>it&apos;s &lt;&amp;&gt;"),
              std::string::npos);
    std::string pointer = std::string("<arg name='p'>0x") +
                          (sizeof(void *) == 8 ? "0000000000ABCDEF" : "00ABCDEF") + "</arg>";
    EXPECT_NE(bytes.find(pointer), std::string::npos);
    EXPECT_NE(bytes.find("<arg name='i'>42</arg>"), std::string::npos);
    EXPECT_NE(bytes.find("<!-- it's <&> \"quoted\" - and -> too- -->"), std::string::npos);
    expect_valid_log("hostile.log");
}

TEST_F(Logger, MessageTableHoldsIds2To127) {
    ASSERT_EQ(__KzCreateLogger("tool", "limits.log", 0), 1);
    EXPECT_EQ(__KzRegisterLogMessage(nullptr), -1);
    KzLogMessageDesc no_type = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(__KzRegisterLogMessage(&no_type), -1);
    KzLogMessageDesc unknown_source = {"X", nullptr, 0, 1};  // never handed out
    EXPECT_EQ(__KzRegisterLogMessage2(&unknown_source), -1);
    KzLogMessageDesc negative_source = {"X", nullptr, 0, -1};
    EXPECT_EQ(__KzRegisterLogMessage2(&negative_source), -1);
    KzLogMessageDesc desc = {"FILLER", nullptr, 0, 0};
    for (int32_t expected = 14; expected < KZ_LOG_MAX_MESSAGES; ++expected)
        ASSERT_EQ(__KzRegisterLogMessage(&desc), expected);
    EXPECT_EQ(__KzRegisterLogMessage(&desc), -1);  // full: silent
    EXPECT_EQ(__KzRegisterLogMessage2(&desc), -1);
    EXPECT_NE(__KzLogInternal(KZ_LOG_INFO, 127, 0, 0), 0);
    __KzCloseLogger();
    std::string bytes = without_timestamps(read_file("limits.log"));
    std::string invalid =
        "\n\t\t<type>INTERNAL</type>\n\t\t<severity>ERROR</severity>"
        "\n\t\t<timestamp>T</timestamp>"
        "\n\t\t<!-- A valid message must be specified to register it with VEVO -->";
    size_t reports = 0;
    for (size_t at = bytes.find(on_disk(invalid)); at != std::string::npos;
         at = bytes.find(on_disk(invalid), at + 1))
        ++reports;
    EXPECT_EQ(reports, 4u);
    EXPECT_NE(bytes.find(on_disk("<msg id='5' source='vevo'>\n\t\t<type>FILLER</type>")),
              std::string::npos);
    expect_valid_log("limits.log");
}

TEST_F(Logger, SourceHandlesAndTheirRelease) {
    EXPECT_EQ(__KzReleaseLoggerHandle(1, "x"), 0);  // no log file
    ASSERT_EQ(__KzCreateLogger("tool", "sources.log", 0), 1);
    EXPECT_EQ(__KzGetLoggerHandle(nullptr), -1);
    for (int32_t expected = 1; expected < KZ_LOG_MAX_SOURCES; ++expected)
        ASSERT_EQ(__KzGetLoggerHandle("same"), expected);
    EXPECT_EQ(__KzGetLoggerHandle("more"), -1);
    struct Case {
        int32_t handle;
        const char *name;
        int32_t result;
    } cases[] = {
        {0, "vevo", 0},      {-1, "same", 0},     {16, "same", 0},   {3, "other", 0},
        {3, "sam", 0},       {3, nullptr, 0},     {3, "same", 1},    {3, "same", 0},
        {4, "same and more", 1},                  {4, "same", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(__KzReleaseLoggerHandle(c.handle, c.name), c.result)
            << c.handle << " " << (c.name ? c.name : "(null)");
    // A message of a released source keeps working; its source is empty.
    KzLogMessageDesc desc = {"OF_FIVE", nullptr, 0, 5};
    int32_t id = __KzRegisterLogMessage(&desc);
    ASSERT_GE(id, 0);
    EXPECT_EQ(__KzReleaseLoggerHandle(5, "same"), 1);
    __KzLogInternal(KZ_LOG_INFO, id, 0, 0);
    __KzCloseLogger();
    EXPECT_NE(read_file("sources.log").find("<msg id='1' source=''>"), std::string::npos);
    expect_valid_log("sources.log");
}

// Ids outside the table are written as comments: with a format as given; under a typed call
// (whose first argument is a tag, or 0) the comment names the id instead of using the tag.
// Severities outside 0..2 are written as numbers.
TEST_F(Logger, UnregisteredIdsAndOddSeverities) {
    ASSERT_EQ(__KzCreateLogger("tool", "odd.log", 0), 1);
    __KzLogInternal(KZ_LOG_ERROR, 100, 0, "format %d", 1);
    __KzLogInternal(KZ_LOG_ERROR, 101, 0, KZ_LOG_ARG_STRING, "file.txt");
    __KzLogInternal(KZ_LOG_ERROR, 0xFFFFFFFFu, 0, 0);
    __KzLogInternal(KZ_LOG_ERROR, 102, 0, KZ_LOG_ARG_INTEGER, 5);
    __KzLogInternal(7, KZ_LOG_MSG_INTERNAL, 0, "seven");
    __KzLogInternal(-1, KZ_LOG_MSG_INTERNAL, 0, "minus one");
    __KzCloseLogger();
    std::string bytes = without_timestamps(read_file("odd.log"));
    EXPECT_EQ(bytes, on_disk(kHeader +
                             "\n<log version='2.0' source='tool'>"
                             "\n\t<!-- format 1 -->"
                             "\n\t<!-- Message with unregistered id 101 -->"
                             "\n\t<!-- Message with unregistered id 4294967295 -->"
                             "\n\t<!-- Message with unregistered id 102 -->"
                             "\n\t<msg id='1' source='vevo'>"
                             "\n\t\t<type>INTERNAL</type>"
                             "\n\t\t<severity>7</severity>"
                             "\n\t\t<timestamp>T</timestamp>"
                             "\n\t\t<!-- seven -->"
                             "\n\t</msg>"
                             "\n\t<msg id='2' source='vevo'>"
                             "\n\t\t<type>INTERNAL</type>"
                             "\n\t\t<severity>-1</severity>"
                             "\n\t\t<timestamp>T</timestamp>"
                             "\n\t\t<!-- minus one -->"
                             "\n\t</msg>"
                             "\n</log>"));
    expect_valid_log("odd.log");
}

// Appending continues inside the root of an existing log; a later creation replaces the log
// file; after __KzCloseLogger messages land after the root element.
TEST_F(Logger, AppendReplaceAndLogAfterClose) {
    ASSERT_EQ(__KzCreateLogger("tool", "append.log", 0), 1);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "first run");
    ASSERT_EQ(__KzCreateLogger("tool", "append.log", 1), 1);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "second run");
    EXPECT_EQ(__KzReopenLogger(), 1);  // the stream works
    __KzCloseLogger();
    EXPECT_EQ(read_file("append.log"),
              on_disk(kHeader + "\n<log version='2.0' source='tool'>\n\t<!-- first run -->"
                                "\n\t<!-- second run -->\n</log>"));
    expect_valid_log("append.log");

    EXPECT_EQ(__KzCreateLogger(nullptr, "x.log", 0), 0);
    EXPECT_EQ(__KzCreateLogger("tool", nullptr, 0), 0);
    ASSERT_EQ(__KzCreateLogger("other", "second.log", 0), 1);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "to the second");
    __KzCloseLogger();
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "after close");
    EXPECT_EQ(read_file("second.log"),
              on_disk(kHeader + "\n<log version='2.0' source='other'>\n\t<!-- to the second -->"
                                "\n</log>\n<!-- after close -->"));
    std::string closed = read_file("second.log");
    write_file("second_until_close.log", closed.substr(0, closed.find("</log>") + 6));
    expect_valid_log("second_until_close.log");
    EXPECT_EQ(read_file("append.log").find("to the second"), std::string::npos);

    // A creation that fails leaves the logger without a file: the next message makes kzlog.log.
    EXPECT_EQ(__KzCreateLogger("tool", "no_such_dir/x.log", 0), 0);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "default again");
    __KzCloseLogger();
    EXPECT_EQ(read_file("kzlog.log"),
              on_disk(kHeader + "\n<log version='2.0' source='vevo'>\n\t<!-- default again -->"
                                "\n</log>"));
    expect_valid_log("kzlog.log");
}

// Descriptors the process holds open (Linux); 0 where they cannot be counted.
size_t open_descriptors() {
#ifdef _WIN32
    return 0;
#else
    std::error_code error;
    auto entries = std::filesystem::directory_iterator("/proc/self/fd", error);
    return error ? 0 : size_t(std::distance(entries, std::filesystem::directory_iterator()));
#endif
}

// A log file that a later creation replaces is closed: it holds no descriptor (a process that
// replaces its log again and again keeps working), and on Windows it can be deleted.
TEST_F(Logger, ReplacedLogFilesAreClosed) {
    ASSERT_EQ(__KzCreateLogger("tool", "first.log", 0), 1);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "in the first");
    size_t open_before = open_descriptors();
    for (int i = 0; i < 1100; ++i)
        ASSERT_EQ(__KzCreateLogger("tool", i % 2 ? "odd.log" : "even.log", 0), 1) << i;
    EXPECT_LT(open_descriptors(), open_before + 4);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "in the last");
    __KzCloseLogger();
    EXPECT_EQ(read_file("first.log"),
              on_disk(kHeader + "\n<log version='2.0' source='tool'>\n\t<!-- in the first -->"));
    EXPECT_EQ(std::remove("first.log"), 0);
    EXPECT_NE(read_file("odd.log").find("in the last"), std::string::npos);
    expect_valid_log("odd.log");
}

}  // namespace

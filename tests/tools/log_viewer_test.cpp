// SPDX-License-Identifier: Apache-2.0
// The log viewer on logs the library wrote: the table, its filters, a log cut in the middle of a
// message, one still open, one with a fault in the middle, and one that grows while it is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "test_support.h"
#include "xml_check.h"

namespace {

struct ViewRun {
    int status;
    std::string out;
};

ViewRun view(const std::string &args) {
    std::string command = std::string(KZ_LOG_VIEW) + " " + args + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ViewRun r{-1, ""};
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

using kz_xml_test::read_file;

void write_all(const char *path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

size_t lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class LogViewer : public ::testing::Test {
protected:
    int32_t lookup = -1;

    void SetUp() override {
        kz_xml_test::enter_test_directory();
        KzNativeHostStartLibrary();
        ASSERT_EQ(__KzCreateLogger("viewer", "v.log", 0), 1);
        const char *names[] = {"file", "size", nullptr};
        KzLogMessageDesc desc = {"LOOKUP", names, 0, __KzGetLoggerHandle("mytool")};
        lookup = __KzRegisterLogMessage(&desc);
        ASSERT_GE(lookup, 2);
    }

    void log_lookup(const char *file, int32_t size) {
        __KzLogInternal(KZ_LOG_WARNING, lookup, 0, KZ_LOG_ARG_STRING, file, KZ_LOG_ARG_INTEGER,
                        size);
    }
};

TEST_F(LogViewer, TableAndFilters) {
    log_lookup("a<b>.txt", 12);
    __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "disk\n  nearly full");
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "a bare comment");
    log_lookup("c.txt", -3);
    __KzCloseLogger();

    ViewRun all = view("v.log");
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("1      WARNING  LOOKUP                   mytool     "
                           "file=a<b>.txt  size=12"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("2      ERROR    INTERNAL                 vevo       "
                           "# disk nearly full"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("(comment)                           a bare comment"),
              std::string::npos) << all.out;
    EXPECT_EQ(lines(all.out), 5u) << all.out;  // header, three messages, one comment

    struct Case {
        const char *args;
        size_t rows;
        const char *present;
    } cases[] = {
        {"-s ERROR v.log", 1, "disk nearly full"},
        {"--severity WARNING,ERROR v.log", 3, "c.txt"},
        {"-t LOOKUP v.log", 2, "size=-3"},
        {"-o vevo v.log", 1, "INTERNAL"},
        {"-c v.log", 3, "LOOKUP"},
        {"-w 40 v.log", 4, "~"},
    };
    for (const Case &c : cases) {
        ViewRun r = view(c.args);
        EXPECT_EQ(r.status, 0) << c.args;
        EXPECT_EQ(lines(r.out), c.rows + 1) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.present), std::string::npos) << c.args << "\n" << r.out;
    }
    EXPECT_EQ(view("--bogus v.log").status, 2);
    EXPECT_EQ(view("missing.log").status, 2);
    EXPECT_EQ(view("--help").status, 0);
}

TEST_F(LogViewer, FaultsShowTheMessagesBeforeThem) {
    for (int i = 0; i < 3; ++i) log_lookup("x", i);
    std::string open = read_file("v.log");  // still open: no </log> yet
    write_all("open.log", open);
    ViewRun r = view("open.log");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("(log not closed: 3 messages)"), std::string::npos) << r.out;

    // Cut in the middle of the third message, and in the middle of its start tag.
    size_t third = open.rfind("<msg");
    for (size_t cut : {third + 2, third + 40}) {
        write_all("cut.log", open.substr(0, cut));
        r = view("cut.log");
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("size=1"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("size=2"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(2 complete messages before it)"), std::string::npos) << r.out;
    }

    // A fault in the middle of the file: its line is named.
    std::string bad = open;
    bad.insert(third, "<oops></msg>\n");
    write_all("bad.log", bad);
    r = view("bad.log");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("line " + std::to_string(lines(open.substr(0, third)) + 1) + ":"),
              std::string::npos) << r.out;
}

TEST_F(LogViewer, FollowsAGrowingLog) {
    log_lookup("first", 1);
    std::string command = std::string(KZ_LOG_VIEW) + " -f v.log > follow.out 2>&1 & echo $!";
    FILE *p = popen(command.c_str(), "r");
    int pid = 0;
    ASSERT_EQ(fscanf(p, "%d", &pid), 1);
    pclose(p);
    ASSERT_TRUE(kz_test::eventually([] { return read_file("follow.out").find("first") !=
                                                std::string::npos; }));
    log_lookup("second", 2);
    __KzCloseLogger();  // the closing tag ends the viewer
    EXPECT_TRUE(kz_test::eventually([] { return read_file("follow.out").find("second") !=
                                                std::string::npos; })) << read_file("follow.out");
    std::string kill = "kill " + std::to_string(pid) + " 2>/dev/null";
    (void)std::system(kill.c_str());
}

}  // namespace

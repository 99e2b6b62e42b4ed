// SPDX-License-Identifier: Apache-2.0
// What the option tests share: a started library with a log file of the test's own, and the
// shapes in which the library's reports appear in that log.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace options_test {

// Ends the process as a fatal tool defect does: status -1 (255 where statuses are 8 bits).
inline bool ended_fatally(int status) {
    return testing::ExitedWithCode(255)(status) || testing::ExitedWithCode(-1)(status);
}

// A log file named after the running test, with a number for each further one it opens.
inline std::string log_path(int number) {
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    return std::string("options_") + test->test_suite_name() + "_" + test->name() + "_" +
           std::to_string(number) + ".log";
}

// The file's text with "\n" line ends (Windows writes the log in text mode, "\r\n").
inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text;
    for (char c : bytes.str())
        if (c == '\n' && !text.empty() && text.back() == '\r')
            text.back() = '\n';
        else
            text += c;
    return text;
}

// Makes `path` the log file, truncated.
inline void open_log(const std::string &path) {
    ASSERT_EQ(__KzCreateLogger("options_test", path.c_str(), 0), 1) << path;
}

// The process that start() ran in.
inline int &started_in() {
    static int process = 0;
    return process;
}

// The library started as a tool starts it, logging into a file of the test's own.
inline void start() {
    KzNativeHostStartLibrary();
    open_log(log_path(0));
    started_in() = KzNativeHostGetPid();
}

// The file this process logs into: log_path(0), or in a child forked after start() (a death
// test's) the child's own log, which the library names after it ("x_0.log" -> "x_0.<pid>.log").
inline std::string own_log_path() {
    const int process = KzNativeHostGetPid();
    if (process == started_in()) return log_path(0);
    std::string path = log_path(0);
    return path.insert(path.size() - 4, "." + std::to_string(process));
}

// What the library logs while the capture runs.
class LogCapture {
public:
    void begin() {
        path_ = own_log_path();
        from_ = read_file(path_).size();
    }
    std::string end() { return read_file(path_).substr(from_); }

private:
    std::string path_;
    size_t from_ = 0;
};

// The log writes comments with every run of dashes cut to one.
inline std::string as_comment_text(const std::string &text) {
    std::string out;
    for (char c : text)
        if (c != '-' || out.empty() || out.back() != '-') out += c;
    return out;
}

// A free comment, as its own line at the top level of the log.
inline std::string comment(const std::string &text) {
    return "\n\t<!-- " + as_comment_text(text) + " -->";
}

// The comment lines of a piece of log, in order.
inline std::vector<std::string> comments(const std::string &log) {
    std::vector<std::string> lines;
    const std::string open = "\n\t<!-- ", close = " -->";
    for (size_t at = log.find(open); at != std::string::npos; at = log.find(open, at + 1)) {
        size_t end = log.find(close, at + open.size());
        lines.push_back(log.substr(at + open.size(), end - at - open.size()));
    }
    return lines;
}

// The message element that begins at `at` (up to its closing tag), or "".
inline std::string element_at(const std::string &log, size_t at) {
    size_t end = log.find("</msg>", at);
    return end == std::string::npos ? std::string() : log.substr(at, end + 6 - at);
}

// The INTERNAL error message with `text` as its comment.
inline bool has_internal_error(const std::string &log, const std::string &text) {
    const std::string type = "<type>INTERNAL</type>";
    for (size_t at = log.find(type); at != std::string::npos; at = log.find(type, at + 1)) {
        std::string msg = element_at(log, at);
        if (msg.find("<severity>ERROR</severity>") != std::string::npos &&
            msg.find("\n\t\t<!-- " + as_comment_text(text) + " -->") != std::string::npos)
            return true;
    }
    return false;
}

// A registered message of `type` whose option argument is `argument`, followed at once by the
// explaining comment.
inline bool has_rejection(const std::string &log, const std::string &type,
                          const std::string &argument, const std::string &explanation) {
    const std::string type_element = "<type>" + type + "</type>";
    for (size_t at = log.find(type_element); at != std::string::npos;
         at = log.find(type_element, at + 1)) {
        std::string msg = element_at(log, at);
        if (msg.empty() || msg.find("<severity>ERROR</severity>") == std::string::npos ||
            msg.find("<arg name='option'>" + argument + "</arg>") == std::string::npos)
            continue;
        if (log.compare(at + msg.size(), comment(explanation).size(), comment(explanation)) == 0)
            return true;
    }
    return false;
}

// What a fatal tool defect leaves in the log, in this order: the INTERNAL error with the text, the
// call stack (at least one frame), ABNORMAL_TERMINATE.
inline bool has_fatal_report(const std::string &log, const std::string &text) {
    if (!has_internal_error(log, text)) return false;
    size_t stack = log.find(comment("Frames of jigtool call stack:"));
    size_t frame = log.find("\n\t<!-- => ", stack == std::string::npos ? 0 : stack);
    size_t end = log.find("<type>ABNORMAL_TERMINATE</type>");
    return stack != std::string::npos && frame != std::string::npos && end != std::string::npos &&
           log.rfind("<type>INTERNAL</type>", stack) != std::string::npos && frame < end;
}

// A new log file for each death test of the running test. A child that re-runs the test to
// reach its death test counts the same way, so parent and child agree on the name.
inline std::string next_death_log() {
    static int number = 0;
    return log_path(++number);
}

// Runs body in a child process with a log file of its own, expects the process to end as a
// fatal defect, and then finds the fatal report with `text` in that log.
#define EXPECT_FATAL_DEFECT(body, text)                                                        \
    do {                                                                                       \
        std::string death_log = options_test::next_death_log();                                \
        std::remove(death_log.c_str());                                                        \
        EXPECT_EXIT(                                                                           \
            {                                                                                  \
                options_test::open_log(death_log);                                             \
                body;                                                                          \
            },                                                                                 \
            options_test::ended_fatally, "");                                                  \
        std::string death_text = options_test::read_file(death_log);                           \
        EXPECT_TRUE(options_test::has_fatal_report(death_text, text)) << death_text;           \
    } while (0)

}  // namespace options_test

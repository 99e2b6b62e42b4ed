// SPDX-License-Identifier: Apache-2.0
// The fatal paths: a tool defect, the fatal exit, and the exit procedure.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "test_host_allocator.h"
#include "test_support.h"
#include "xml_check.h"

namespace {

#ifdef _WIN32
constexpr int kFatalStatus = -1;
#else
constexpr int kFatalStatus = 255;  // _exit(-1) as the system reports it
#endif

// Each death test's child logs into a file of its own; everything it logged is on disk when it
// ends (every message is flushed), so the parent reads the file after the child died.
std::string log_path() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("fatal.") + info->name() + ".log";
}

void start() {
    KzNativeHostStartLibrary();
    __KzCreateLogger("fatal_test", log_path().c_str(), 0);
}

std::string logged() {
    std::ifstream file(log_path(), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// The texts in the log in the given order. The dead child never closed the root element; with
// it closed here, the log must validate against its schema.
void expect_in_order(const std::vector<std::string> &texts) {
    std::string log = logged();
    kz_xml_test::write_file(log_path() + ".closed.xml", log + "\n</log>");
    kz_xml_test::expect_valid_log(log_path() + ".closed.xml");
    size_t at = 0;
    for (const std::string &text : texts) {
        size_t found = log.find(text, at);
        EXPECT_NE(found, std::string::npos) << text << " in:\n" << log;
        if (found != std::string::npos) at = found + text.size();
    }
}

// Proves that it was called, and with which code, through the exit status.
void KZ_CALL exit_with_code_plus_40(int32_t code) { std::_Exit(code + 40); }
int32_t g_seen_code = 0;
void KZ_CALL returning_procedure(int32_t code) { g_seen_code = code; }

TEST(FatalDeathTest, ToolDefectLogsTextCallStackAndEndsWithMinusOne) {
    EXPECT_EXIT(
        {
            start();
            __KzLogFatalToolDefect("option %d does not belong to parser", 7);
        },
        ::testing::ExitedWithCode(kFatalStatus), "");
    expect_in_order({"<type>INTERNAL</type>", "<severity>ERROR</severity>",
                     "<!-- option 7 does not belong to parser -->",
                     "<!-- Frames of jigtool call stack: -->", "<!-- => ",
                     "<type>ABNORMAL_TERMINATE</type>", "<severity>ERROR</severity>"});
}

TEST(FatalDeathTest, ExitProcedureGetsTheCode) {
    EXPECT_EXIT(
        {
            start();
            __KzSetExitHandler(exit_with_code_plus_40);
            __KzFatalExit(3);
        },
        ::testing::ExitedWithCode(43), "");
    expect_in_order({"<type>ABNORMAL_TERMINATE</type>"});
    EXPECT_EXIT(
        {
            start();
            __KzSetExitHandler(exit_with_code_plus_40);
            __KzLogFatalToolDefect("defect %s", "here");
        },
        ::testing::ExitedWithCode(39), "");
    expect_in_order({"<!-- defect here -->", "<type>ABNORMAL_TERMINATE</type>"});
}

TEST(FatalDeathTest, ExitProcedureThatReturnsStillEndsWithMinusOne) {
    EXPECT_EXIT(
        {
            start();
            __KzSetExitHandler(returning_procedure);
            __KzExitHandler(5);
        },
        ::testing::ExitedWithCode(kFatalStatus), "");
    EXPECT_EXIT(
        {
            start();
            __KzSetExitHandler(exit_with_code_plus_40);
            __KzSetExitHandler(nullptr);  // emptied again
            __KzExitHandler(5);
        },
        ::testing::ExitedWithCode(kFatalStatus), "");
}

#ifdef _WIN32
// ExitProcess stops the other threads wherever they are and then runs every module's detach
// code, which can wait for ever on a lock a stopped thread held. The fatal exit runs none of it:
// a probe DLL that leaves a file behind from its detach code leaves none. (Its file after an
// ordinary ExitProcess shows that the probe works.)
TEST(FatalDeathTest, EndsWithoutRunningAnyModulesDetachCode) {
    auto arm = [](const char *marker) {
        HMODULE probe = LoadLibraryA("kz_detach_probe.dll");
        ASSERT_NE(probe, nullptr);
        auto set = reinterpret_cast<void (*)(const char *)>(
            reinterpret_cast<void *>(GetProcAddress(probe, "kz_detach_probe_arm")));
        ASSERT_NE(set, nullptr);
        set(marker);
    };
    for (const char *marker : {"detach.exit", "detach.fatal"}) DeleteFileA(marker);
    EXPECT_EXIT(
        {
            arm("detach.exit");
            ExitProcess(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_TRUE(kz_xml_test::file_exists("detach.exit"));
    EXPECT_EXIT(
        {
            start();
            arm("detach.fatal");
            __KzExitHandler(5);
        },
        ::testing::ExitedWithCode(kFatalStatus), "");
    EXPECT_FALSE(kz_xml_test::file_exists("detach.fatal"));
}
#endif

// Out of memory before any log file exists: the report cannot be logged (the log file needs memory
// itself), so it goes to standard error, and the process still ends through the fatal exit and
// the tool's exit procedure.
TEST(FatalDeathTest, OutOfMemoryBeforeAnyLogFileRunsTheExitProcedure) {
    kz_xml_test::enter_test_directory();
    EXPECT_EXIT(
        {
            kz_test::start_library();
            __KzInitializeSubAllocator(kz_test::TestHost::allocate, kz_test::TestHost::release);
            __KzSetExitHandler(exit_with_code_plus_40);
            kz_test::TestHost::get().fail_from(1);  // everything after the bucket table
            __KzMalloc(0, 100000, 0);
        },
        ::testing::ExitedWithCode(39), "OUT_OF_MEMORY");
    EXPECT_FALSE(kz_xml_test::file_exists("kzlog.log") &&
                 kz_xml_test::read_file("kzlog.log").find("<msg") != std::string::npos);
}

}  // namespace

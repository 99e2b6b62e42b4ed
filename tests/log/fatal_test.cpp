// The fatal paths: a tool defect, the fatal exit, and the exit procedure.
#include <cstdlib>

#include "test_support.h"

namespace {

#ifdef _WIN32
constexpr int kFatalStatus = -1;
#else
constexpr int kFatalStatus = 255;  // _exit(-1) as the system reports it
#endif

void start() {
    kz_test::start_library();
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);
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
        ::testing::ExitedWithCode(kFatalStatus), "option 7 does not belong to parser");
    EXPECT_EXIT(
        {
            start();
            __KzLogFatalToolDefect("defect");
        },
        ::testing::ExitedWithCode(kFatalStatus), "Frames of jigtool call stack:");
    EXPECT_EXIT(
        {
            start();
            __KzLogFatalToolDefect("defect");
        },
        ::testing::ExitedWithCode(kFatalStatus), "ABNORMAL_TERMINATE");
}

TEST(FatalDeathTest, ExitProcedureGetsTheCode) {
    EXPECT_EXIT(
        {
            start();
            __KzSetExitHandler(exit_with_code_plus_40);
            __KzFatalExit(3);
        },
        ::testing::ExitedWithCode(43), "ABNORMAL_TERMINATE");
    EXPECT_EXIT(
        {
            start();
            __KzSetExitHandler(exit_with_code_plus_40);
            __KzLogFatalToolDefect("defect %s", "here");
        },
        ::testing::ExitedWithCode(39), "defect here");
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

}  // namespace

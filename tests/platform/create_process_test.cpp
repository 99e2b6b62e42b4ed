// SPDX-License-Identifier: Apache-2.0
// Starting child processes: the command line the child's run time splits back into exactly the
// given arguments, its 1024-byte limit, and the logged failures.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#  include <signal.h>
#  include <sys/wait.h>
#endif

#include "process_test_support.h"

namespace {

using namespace kz_proc_test;

std::string launch_failure(const std::string &command_line, int error) {
    return "<!-- failed to launch process " + command_line + " with error: " +
           std::to_string(error) + " -->";
}

int create(std::vector<const char *> argv) {
    argv.push_back(nullptr);
    return __KzCreateProcess(argv.data());
}

// A program that does not exist shows the command line in its launch failure.
TEST(CreateProcess, QuotesEachArgumentSoThatItComesBackWhole) {
    start();
    struct Case {
        std::vector<const char *> argv;
        const char *command_line;
    } cases[] = {
        {{"a", "b c"}, R"("a" "b c" )"},
        {{"a", R"(c:\dir\file)", "plain"}, R"("a" "c:\dir\file" "plain" )"},
        {{"a", R"(say "hi")"}, R"("a" "say \"hi\"" )"},
        {{"a", R"(dir\)"}, R"("a" "dir\\" )"},
        {{"a", R"(x\"y)"}, R"("a" "x\\\"y" )"},
        {{"a", R"(\\server\share\\)"}, R"("a" "\\server\share\\\\" )"},
        {{"a", ""}, R"("a" "" )"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(create(c.argv), 0);
        EXPECT_EQ(count_logged(launch_failure(c.command_line, 2)), 1) << c.command_line;
    }
    EXPECT_EQ(__KzCreateProcess(nullptr), 0);
    EXPECT_EQ(create({}), 0);
    EXPECT_EQ(count_logged("<!-- failed to launch process  with error: "), 2)
        << "an empty command line";
    expect_valid_log();
}

TEST(CreateProcess, RefusesACommandLineLongerThan1023BytesAndInvalidUtf8) {
    start();
    // "a" and one argument of n bytes make a command line of n + 7 bytes and a terminator.
    const std::string fits(1016, 'x'), too_long(1017, 'x');
    EXPECT_EQ(create({"a", fits.c_str()}), 0);
    EXPECT_EQ(count_logged(launch_failure("\"a\" \"" + fits + "\" ", 2)), 1);
    EXPECT_EQ(create({"a", too_long.c_str()}), 0);
    EXPECT_EQ(count_logged("failed to launch process a because its command line does not fit in "
                           "1024 bytes"),
              1);
    // However long the program's name, the message keeps its reason; the name is cut.
    const std::string huge(70000, 'p');
    EXPECT_EQ(create({huge.c_str()}), 0);
    EXPECT_EQ(count_logged("failed to launch process " + std::string(256, 'p') +
                           "... because its command line does not fit in 1024 bytes"),
              1);
    EXPECT_EQ(create({"a", "bad \xFF byte"}), 0);
    EXPECT_EQ(count_logged("<severity>WARNING</severity>"), 1);
    EXPECT_EQ(count_logged("<!-- Failed to convert Utf8 to Wide Char -->"), 1);
    // The log stays UTF-8: the malformed byte is shown as U+FFFD.
    EXPECT_EQ(count_logged("failed to launch process \"a\" \"bad \xEF\xBF\xBD byte\"  because the "
                           "command did not get converted to WideChar successfully"),
              1);
    expect_valid_log();
}

TEST(CreateProcess, ChildReceivesItsArgumentsExactly) {
    start();
    const std::string out = here() + "echoed.bin";
#ifdef _WIN32
    _putenv_s("KZ_ECHO_ARGS_OUT", out.c_str());
#else
    setenv("KZ_ECHO_ARGS_OUT", out.c_str(), 1);
#endif
    const std::string program = system_path(KZ_ECHO_ARGS);
    const std::vector<std::string> arguments = {
        "plain", "two words", R"(say "hi")", R"(trailing\)", R"(both \" and\\)",
        R"(C:\dir with space\)", "", "\xC3\xBC\xE2\x82\xAC", "tab\there", R"(\\server\share)",
        R"(a\\b\c)", R"(")", R"(\)"};
    std::vector<const char *> argv = {program.c_str()};
    for (const std::string &a : arguments) argv.push_back(a.c_str());
    ASSERT_NE(create(argv), 0) << logged();
    // The file appears whole, but under Wine the child's rename may still hold it open for a
    // moment, when it cannot be read yet.
    std::string echoed;
    ASSERT_TRUE(kz_test::eventually([&] {
        echoed = kz_xml_test::read_file(out);
        return !echoed.empty();
    }));
    std::string expected;
    for (const std::string &a : arguments) expected += a + '\0';
    EXPECT_EQ(echoed, expected);
    EXPECT_EQ(count_logged("failed to launch"), 0);
}

#ifndef _WIN32
// Whatever the caller does with SIGCHLD, a program that cannot be started is reported as not
// started, and one that can as started: the result does not ride on the reaping of a process.
TEST(CreateProcess, ResultHoldsWhateverTheCallerDoesWithChildren) {
    start();
    enum Disposition { kIgnored, kNoChildWait, kReapedElsewhere };
    for (Disposition d : {kIgnored, kNoChildWait, kReapedElsewhere}) {
        SCOPED_TRACE(d);
        struct sigaction saved {}, changed {};
        changed.sa_handler = d == kIgnored ? SIG_IGN : SIG_DFL;
        changed.sa_flags = d == kNoChildWait ? SA_NOCLDWAIT : 0;
        sigaction(SIGCHLD, &changed, &saved);
        std::atomic<bool> done{false};
        std::thread reaper([&] {
            while (d == kReapedElsewhere && !done.load())
                if (waitpid(-1, nullptr, WNOHANG) <= 0) std::this_thread::yield();
        });
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(create({"/nonexistent/program"}), 0);
            EXPECT_NE(create({"/bin/true"}), 0);
        }
        done.store(true);
        reaper.join();
        sigaction(SIGCHLD, &saved, nullptr);
    }
    EXPECT_EQ(count_logged(launch_failure("\"/nonexistent/program\" ", 2)), 120);
}

// The child starts with no signal blocked and none ignored, whatever the calling thread had.
TEST(CreateProcess, ChildStartsWithDefaultSignals) {
    start();
    sigset_t blocked, saved_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask);
    struct sigaction ignore {}, saved_usr1 {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &saved_usr1);
    const std::string out = here() + "signals.txt";
    const std::string script = "grep -E '^Sig(Blk|Ign)' /proc/self/status > " + out + ".part && mv " +
                               out + ".part " + out;
    EXPECT_NE(create({"/bin/sh", "-c", script.c_str()}), 0);
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGUSR1, &saved_usr1, nullptr);
    std::string got;
    ASSERT_TRUE(kz_test::eventually([&] {
        got = kz_xml_test::read_file(out);
        return !got.empty();
    }));
    unsigned long long blocked_bits = ~0ull, ignored_bits = ~0ull;
    ASSERT_EQ(std::sscanf(got.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked_bits, &ignored_bits), 2)
        << got;
    EXPECT_EQ(blocked_bits, 0u);
    // Signals 32 and 33 are the C library's own, which no program can use; it leaves them
    // ignored in every child it spawns.
    constexpr unsigned long long kLibraryOwn = 3ull << 31;
    EXPECT_EQ(ignored_bits & ~kLibraryOwn, 0u);
}
#endif

}  // namespace

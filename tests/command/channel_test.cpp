// SPDX-License-Identifier: Apache-2.0
// The command channel end to end: the tool's side through the exported functions and the native
// host's threads, the controller as a separate process.
#include "channel_fixture.h"
#include "log_capture.h"

#ifdef _WIN32
#  include <windows.h>
#  include <aclapi.h>
#endif

namespace {

using namespace kz_channel_test;
using namespace std::chrono_literals;

class Channel : public ::testing::Test {
protected:
    std::string dir;
    Calls calls;

    void SetUp() override {
        dir = enter_test_directory();
        kz_test::start_library();
    }
    void TearDown() override {
        __KzShutdownCommandHandler();
        __KzUnregisterCommandHandler(0);
    }
    void open(uint32_t heartbeat = 0) {
        ASSERT_EQ(__KzRegisterCommandHandlerWithHeartbeat(dir.c_str(), Calls::handler,
                                                          calls.user_data(), heartbeat),
                  1);
    }
    // The pending count as the controller reads it from the region.
    std::string status() {
        std::string out;
        return controller({"--status", dir}, &out) == kSent ? out : "failed";
    }
};

TEST_F(Channel, FileNamesTheRegionAndEventOfThisProcess) {
    open();
    std::string pid = std::to_string(KzNativeHostGetPid());
    std::string expected = "TVQCmdShm" + pid + '\0' + "TVQCmdEvent" + pid + '\0';
    EXPECT_EQ(read_bytes("tvqcmds.dat"), expected);
    EXPECT_EQ(controller({"--pid", pid, dir}), kSent);
    EXPECT_EQ(controller({"--pid", "1", dir}), kStale);
}

TEST_F(Channel, ThreeRecordsArriveInSlotOrderAndTheCountIsZeroAfter) {
    open();
    ASSERT_EQ(controller({dir, "1,10,11,12,13,first", "2,20,21,22,23,second text",
                          "0xFFFFFFFF,0,0,0,4294967295"}),
              kSent);
    ASSERT_TRUE(kz_test::eventually([&] { return calls.size() == 3; }));
    auto got = calls.copy();
    EXPECT_EQ(got[0].command, 1u);
    EXPECT_EQ(got[0].a1, 10u);
    EXPECT_EQ(got[0].a4, 13u);
    EXPECT_EQ(got[0].payload, "first");
    EXPECT_EQ(got[1].command, 2u);
    EXPECT_EQ(got[1].a2, 21u);
    EXPECT_EQ(got[1].payload, "second text");
    EXPECT_EQ(got[2].command, 0xFFFFFFFFu);
    EXPECT_EQ(got[2].a4, 0xFFFFFFFFu);
    EXPECT_TRUE(got[2].has_payload);
    EXPECT_EQ(got[2].payload, "");
    EXPECT_EQ(status(), "ready 1 count 0\n");
}

// The controller fills the region without signalling, then a sixth record finds no room and
// nothing of it is written; the next signal delivers the five.
TEST_F(Channel, FullRegionRefusesMoreAndTheFiveArriveOnTheNextSignal) {
    open();
    ASSERT_EQ(controller({"--no-signal", dir, "1", "2", "3"}), kSent);
    ASSERT_EQ(controller({"--no-signal", dir, "4", "5", "6"}), kFull);
    ASSERT_EQ(controller({"--no-signal", dir, "4", "5"}), kSent);
    ASSERT_EQ(controller({"--no-signal", dir, "6"}), kFull);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.size(), 0u);
    ASSERT_EQ(controller({dir}), kSent);
    ASSERT_TRUE(kz_test::eventually([&] { return calls.size() == 5; }));
    auto got = calls.copy();
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].command, i + 1);
}

TEST_F(Channel, HeldLockDelaysDeliveryUntilTheNextSignal) {
    open();
    // The holder signals while it still holds the lock: the worker finds it busy and leaves the
    // record pending.
    // The holder's record shows in the count while it holds the lock (however long its process
    // took to start); the hold outlasts the next controller's start on a loaded machine.
    std::thread holder([&] { EXPECT_EQ(controller({"--hold", "4000", dir, "7,1,2,3,4,held"}), kSent); });
    EXPECT_TRUE(kz_test::eventually([&] { return status() == "ready 1 count 1\n"; }));
    EXPECT_EQ(controller({"--lock-wait", "50", dir, "8"}), kBusy);
    holder.join();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.size(), 0u);
    ASSERT_EQ(controller({dir}), kSent);
    ASSERT_TRUE(kz_test::eventually([&] { return calls.size() == 1; }));
    EXPECT_EQ(calls.copy()[0].payload, "held");
}

// Whatever count a broken controller leaves, the library reads only the five slots there are and
// leaves the count at 0.
TEST_F(Channel, CountsOutsideZeroToFiveReadOnlyTheRegion) {
    open();
    struct Case {
        const char *count;
        size_t calls;
    } cases[] = {{"0", 0}, {"6", 5}, {"-1", 0}, {"2147483647", 5}, {"-2147483648", 0}};
    size_t total = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        ASSERT_EQ(controller({"--set-count", c.count, dir, "1", "2", "3", "4", "5"}), kSent);
        total += c.calls;
        if (c.calls) {
            ASSERT_TRUE(kz_test::eventually([&] { return calls.size() == total; }));
        }
        ASSERT_TRUE(kz_test::eventually([&] { return status() == "ready 1 count 0\n"; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(calls.size(), total);
    }
}

TEST_F(Channel, HeartbeatEveryPeriodWithZerosAndNoPayload) {
    auto start = std::chrono::steady_clock::now();
    open(2);
    ASSERT_TRUE(kz_test::eventually([&] { return calls.size() >= 2; }, 10s));
    auto got = calls.copy();
    for (const Call &c : got) {
        EXPECT_EQ(c.command, KZ_COMMAND_HEARTBEAT);
        EXPECT_EQ(c.a1 | c.a2 | c.a3 | c.a4, 0u);
        EXPECT_FALSE(c.has_payload);
    }
    auto first = got[0].at - start, second = got[1].at - got[0].at;
    EXPECT_GT(first, 1800ms);
    EXPECT_LT(first, 4000ms);
    EXPECT_GT(second, 1800ms);
    EXPECT_LT(second, 4000ms);
}

TEST_F(Channel, NoHeartbeatWithoutAPeriod) {
    open(0);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(calls.size(), 0u);
}

TEST_F(Channel, ShutdownTwiceReturnsZeroTheSecondTime) {
    open();
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);  // the host saw the worker end
    EXPECT_EQ(__KzShutdownCommandHandler(), 0);
    // The channel stays open until it is unregistered; nothing takes its records any more.
    EXPECT_EQ(controller({dir, "1"}), kSent);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.size(), 0u);
}

TEST_F(Channel, UnregisterKeepingTheFileLeavesAStaleFile) {
    open();
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    EXPECT_NE(__KzUnregisterCommandHandler(1), 0);
    EXPECT_TRUE(fs::exists("tvqcmds.dat"));
    EXPECT_EQ(controller({dir, "1"}), kStale);
    EXPECT_EQ(__KzUnregisterCommandHandler(0), 0);  // nothing open, nothing registered
    EXPECT_TRUE(fs::exists("tvqcmds.dat"));
}

TEST_F(Channel, UnregisterDeletesTheFile) {
    open();
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    EXPECT_NE(__KzUnregisterCommandHandler(0), 0);
    EXPECT_FALSE(fs::exists("tvqcmds.dat"));
    EXPECT_EQ(controller({dir, "1"}), kMissing);
}

TEST_F(Channel, RefusedRegistrationsReturnZeroAndLeaveNoFile) {
    std::string long_dir(261, 'd');
    EXPECT_EQ(__KzRegisterCommandHandler(long_dir.c_str(), Calls::handler, 0), 0);
    EXPECT_EQ(__KzRegisterCommandHandler(dir.c_str(), nullptr, 0), 0);
    EXPECT_EQ(__KzRegisterCommandHandler(nullptr, Calls::handler, 0), 0);
    EXPECT_FALSE(fs::exists("tvqcmds.dat"));
    EXPECT_TRUE(fs::is_empty(dir));
}

// Another process (the system's ln) puts a link where the command file goes. Wine neither waits
// for a Unix program nor gives its exit status: the link itself is the check.
void plant_link(const std::string &target, const std::string &link, bool symbolic) {
    std::vector<std::string> args;
    if (symbolic) args.push_back("-s");
    args.insert(args.end(), {"-f", target, link});
    int status = run_program("/bin/ln", args);
#ifndef _WIN32
    ASSERT_EQ(status, 0);
#endif
    (void)status;
    ASSERT_TRUE(kz_test::eventually([&] { return read_bytes(link) == read_bytes(target); }));
}

// A command file planted as a link in a shared directory, by another process: the registration
// neither follows a symbolic link nor empties a file that has another name, fails with a reason
// in the log, and leaves the target as it was. Under Wine a Unix link looks like a plain file
// with one name; its final path gives it away.
TEST_F(Channel, LinkedCommandFileIsNeitherFollowedNorEmptied) {
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);
    LogCapture log;
    for (bool symbolic : {true, false}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        std::ofstream("victim", std::ios::binary) << "keep me";
        plant_link("victim", "tvqcmds.dat", symbolic);
        EXPECT_EQ(__KzRegisterCommandHandler(dir.c_str(), Calls::handler, 0), 0);
        EXPECT_EQ(read_bytes("victim"), "keep me");
        EXPECT_EQ(read_bytes("tvqcmds.dat"), "keep me");
        fs::remove("tvqcmds.dat");
    }
    EXPECT_NE(log.contents().find("is a link, has another name or belongs to another user"),
              std::string::npos);
}

// A link put in the place of the command file while the channel is open: unregistering deletes
// neither the link's target nor, through it, anything else.
TEST_F(Channel, UnregisterDoesNotDeleteThroughALink) {
    open();
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    std::ofstream("victim", std::ios::binary) << "keep me";
    plant_link("victim", "tvqcmds.dat", true);
    __KzUnregisterCommandHandler(0);  // Linux removes the link itself, Windows leaves it
    EXPECT_EQ(read_bytes("victim"), "keep me");
    run_program("/bin/rm", {"-f", "tvqcmds.dat"});
    EXPECT_TRUE(kz_test::eventually([] { return !fs::exists("tvqcmds.dat"); }));
}

// Another process makes this process's region and event (or the region alone) before the
// registration. Windows refuses either (0, with the reason logged): the planter would read and
// write the channel. Linux removes the names and makes its own objects, so the planter's never
// carry the tool's traffic.
class ChannelPlanted : public Channel, public ::testing::WithParamInterface<bool> {};

TEST_P(ChannelPlanted, RegionAndEventAreNeverUsed) {
    bool region_only = GetParam();
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);
    LogCapture log;
    std::string pid = std::to_string(KzNativeHostGetPid());
    std::string planter = KZ_CHANNEL_PLANTER;
#ifdef _WIN32
    if (!planter.empty() && planter[0] == '/') planter = "Z:" + planter;
#endif
    std::vector<std::string> args{pid, "planted"};
    if (region_only) args.push_back("region");
    ASSERT_EQ(run_program(planter, args, false), 0);
    ASSERT_TRUE(kz_test::eventually([] { return fs::exists("planted"); }));
    int registered = __KzRegisterCommandHandler(dir.c_str(), Calls::handler, calls.user_data());
#ifdef _WIN32
    EXPECT_EQ(registered, 0);
    std::string name = (region_only ? "TVQCmdShm" : "TVQCmdEvent") + pid;
    EXPECT_NE(log.contents().find("The command channel is not opened: " + name +
                                  " already exists: another process made it first"),
              std::string::npos);
    EXPECT_FALSE(fs::exists("tvqcmds.dat"));
#else
    ASSERT_EQ(registered, 1);
    EXPECT_EQ(controller({dir, "5"}), kSent);
    EXPECT_TRUE(kz_test::eventually([&] { return calls.size() == 1; }));
#endif
    fs::remove("planted");  // the planter ends when its file is gone
}

INSTANTIATE_TEST_SUITE_P(RegionAlone, ChannelPlanted, ::testing::Values(false, true));

#ifdef _WIN32
// The region and the event admit the tool's own user and the system, and nobody else.
TEST_F(Channel, ObjectsAdmitOnlyTheUserAndTheSystem) {
    open();
    std::string pid = std::to_string(KzNativeHostGetPid());
    HANDLE objects[] = {OpenEventA(READ_CONTROL, FALSE, ("TVQCmdEvent" + pid).c_str()),
                        OpenFileMappingA(READ_CONTROL, FALSE, ("TVQCmdShm" + pid).c_str())};
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) BYTE user[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
    CloseHandle(token);
    PSID me = reinterpret_cast<TOKEN_USER *>(user)->User.Sid;
    for (HANDLE object : objects) {
        ASSERT_NE(object, nullptr);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor),
                  ERROR_SUCCESS);
        ASSERT_NE(dacl, nullptr);
        EXPECT_EQ(dacl->AceCount, 2);
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void *ace = nullptr;
            ASSERT_TRUE(GetAce(dacl, i, &ace));
            auto *allowed = static_cast<ACCESS_ALLOWED_ACE *>(ace);
            EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
            PSID sid = &allowed->SidStart;
            EXPECT_TRUE(EqualSid(sid, me) || IsWellKnownSid(sid, WinLocalSystemSid));
        }
        LocalFree(descriptor);
        CloseHandle(object);
    }
}
#endif

class ChannelUnregisterWhileWaiting : public Channel,
                                      public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ChannelUnregisterWhileWaiting, EndsTheWorker) {
    open(GetParam());
    std::this_thread::sleep_for(50ms);  // the worker is in its wait
    EXPECT_NE(__KzUnregisterCommandHandler(0), 0);
    std::this_thread::sleep_for(1500ms);  // past a heartbeat time-out
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);  // the worker had ended
}

INSTANTIATE_TEST_SUITE_P(Heartbeat, ChannelUnregisterWhileWaiting, ::testing::Values(0u, 1u));

// A handler slower than the stop's wait: the stop times out while records are still being
// handed on, and once unregistering has returned no handler call starts.
TEST_F(Channel, NoHandlerCallStartsAfterUnregisterReturned) {
    struct Slow {
        Calls calls;
        static void KZ_CALL handler(uint32_t command, uint32_t a1, uint32_t a2, uint32_t a3,
                                    uint32_t a4, const uint8_t *payload, KzAddress user) {
            Calls::handler(command, a1, a2, a3, a4, payload, user);
            std::this_thread::sleep_for(700ms);
        }
    } slow;
    ASSERT_EQ(__KzRegisterCommandHandler(dir.c_str(), Slow::handler, slow.calls.user_data()), 1);
    ASSERT_EQ(controller({dir, "1", "2", "3", "4"}), kSent);
    ASSERT_TRUE(kz_test::eventually([&] { return slow.calls.size() == 1; }));
    EXPECT_EQ(__KzShutdownCommandHandler(), 0);  // the worker is still in the second call
    EXPECT_NE(__KzUnregisterCommandHandler(0), 0);
    auto closed = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2000ms);
    auto got = slow.calls.copy();
    EXPECT_LT(got.size(), 4u);
    for (const Call &c : got) EXPECT_LT(c.at, closed) << "record " << c.command;
}

// The stop is for good: a registration after it would never deliver anything, so it is refused
// with a reason in the log.
TEST_F(Channel, RegistrationAfterAStopIsRefused) {
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);
    LogCapture log;
    open();
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    EXPECT_NE(__KzUnregisterCommandHandler(0), 0);
    EXPECT_EQ(__KzRegisterCommandHandler(dir.c_str(), Calls::handler, calls.user_data()), 0);
    EXPECT_FALSE(fs::exists("tvqcmds.dat"));
    EXPECT_NE(log.contents().find("cannot be registered again"), std::string::npos);
}

// Heartbeat periods whose time-out does not fit 32 bits of milliseconds are clamped to the
// longest one that does, never wrapped to a short (or zero) time-out.
TEST(ChannelHeartbeat, LongPeriodsAreClampedNotWrapped) {
    std::string dir = enter_test_directory();
    kz_test::start_library();
    for (uint32_t period : {536870912u, 4294968u, 4294967u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(period);
        Calls calls;
        ASSERT_EQ(__KzRegisterCommandHandlerWithHeartbeat(dir.c_str(), Calls::handler,
                                                          calls.user_data(), period),
                  1);
        std::this_thread::sleep_for(1000ms);
        EXPECT_EQ(calls.size(), 0u);
        EXPECT_NE(__KzUnregisterCommandHandler(0), 0);  // ends the worker; no stop needed
    }
}

TEST(ChannelWithoutThreadProcs, RegistrationReturnsZero) {
    std::string dir = enter_test_directory();
    __VeVoStartup(nullptr);  // no host installed: no thread procedures
    Calls calls;
    EXPECT_EQ(__KzRegisterCommandHandler(dir.c_str(), Calls::handler, calls.user_data()), 0);
    EXPECT_FALSE(fs::exists("tvqcmds.dat"));
    EXPECT_EQ(__KzShutdownCommandHandler(), 0);
    __KzSetThreadProcs(KzNativeHostSpawnThread, nullptr, KzNativeHostWaitForThread,
                       KzNativeHostAddEndOfRunProc);
    EXPECT_EQ(__KzRegisterCommandHandler(dir.c_str(), Calls::handler, calls.user_data()), 0);
    EXPECT_EQ(__KzShutdownCommandHandler(), 0);
}

TEST(ChannelController, UsageAndHelp) {
    std::string dir = enter_test_directory();
    EXPECT_EQ(controller({"--help"}), kSent);
    EXPECT_EQ(controller({}), kUsage);
    EXPECT_EQ(controller({"--bogus", dir}), kUsage);
    EXPECT_EQ(controller({dir, "12x"}), kUsage);
    EXPECT_EQ(controller({dir, "1,2,3,4,5," + std::string(520, 'p')}), kUsage);
    EXPECT_EQ(controller({dir, "1"}), kMissing);
    // A file that names nothing, and one that names a process that has no channel.
    std::ofstream("tvqcmds.dat", std::ios::binary) << "garbage";
    EXPECT_EQ(controller({dir, "1"}), kStale);
    std::ofstream("tvqcmds.dat", std::ios::binary)
        << std::string("TVQCmdShm1\0TVQCmdEvent1\0", 24);
    EXPECT_EQ(controller({dir, "1"}), kStale);
}

}  // namespace

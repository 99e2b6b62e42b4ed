// SPDX-License-Identifier: Apache-2.0
// The channel's failure paths and its path rules, with the system calls replaced: each object
// the registration makes failing in turn, and the file names the directories give.
#include "channel_fixture.h"
#include "command/command_internal.h"

namespace {

using kz::command::g_calls;
using kz::command::g_channel;
const kz::os::ChannelCalls &real = kz::os::kChannelCalls;

// The real calls, with one of them made to fail and every object counted while it is open.
enum Failing { kNone, kFile, kEvent, kLock, kFirstWrite, kSecondWrite, kMapping, kView };
Failing g_failing = kNone;
std::atomic<int> g_files{0}, g_events{0}, g_mappings{0}, g_views{0}, g_writes{0};
std::u16string g_created_path;

template <typename T>
T *counted(T *object, std::atomic<int> &open) {
    if (object) ++open;
    return object;
}

const kz::os::ChannelCalls kFaulty = {
    [](const KzWideChar *path) -> void * {
        g_created_path.assign(reinterpret_cast<const char16_t *>(path));
        return g_failing == kFile ? nullptr : counted(real.file_create(path), g_files);
    },
    [](void *file) { return g_failing == kLock ? 0 : real.file_try_lock(file); },
    real.file_unlock,
    [](void *file, const void *data, uint32_t size) {
        int n = ++g_writes;
        if ((g_failing == kFirstWrite && n == 1) || (g_failing == kSecondWrite && n == 2)) return 0;
        return real.file_write(file, data, size);
    },
    [](void *file) {
        --g_files;
        return real.file_close(file);
    },
    real.file_delete,
    [](const char *name) -> void * {
        return g_failing == kEvent ? nullptr : counted(real.event_create(name), g_events);
    },
    real.event_set,
    real.event_wait,
    [](void *event, const char *name) {
        --g_events;
        real.event_close(event, name);
    },
    [](const char *name, uint32_t size) -> void * {
        return g_failing == kMapping ? nullptr : counted(real.region_create(name, size), g_mappings);
    },
    [](void *region, uint32_t size) -> void * {
        return g_failing == kView ? nullptr : counted(real.region_map(region, size), g_views);
    },
    [](void *view, uint32_t size) {
        if (view) --g_views;
        real.region_unmap(view, size);
    },
    [](void *region, const char *name) {
        --g_mappings;
        real.region_close(region, name);
    },
};

void KZ_CALL ignore(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t *, KzAddress) {}

class ChannelFault : public ::testing::TestWithParam<Failing> {};

TEST_P(ChannelFault, LeavesNothingOpenAndNoFile) {
    kz_channel_test::enter_test_directory();
    kz_test::start_library();
    g_failing = GetParam();
    g_calls = &kFaulty;
    EXPECT_EQ(__KzRegisterCommandHandlerWithHeartbeat("", ignore, 0, 1), 0);
    EXPECT_EQ(g_files.load(), 0);
    EXPECT_EQ(g_events.load(), 0);
    EXPECT_EQ(g_mappings.load(), 0);
    EXPECT_EQ(g_views.load(), 0);
    EXPECT_EQ(g_channel.view.load(), nullptr);
    EXPECT_EQ(g_channel.file.load(), nullptr);
    EXPECT_EQ(g_channel.event.load(), nullptr);
    EXPECT_EQ(g_channel.mapping, nullptr);
    EXPECT_FALSE(std::filesystem::exists("tvqcmds.dat"));
    // The worker found no event and ended on its own: the stop finds it gone at once.
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    g_calls = &real;
}

INSTANTIATE_TEST_SUITE_P(EachObject, ChannelFault,
                         ::testing::Values(kFile, kEvent, kLock, kFirstWrite, kSecondWrite,
                                           kMapping, kView));

// With every call working the counting table opens and closes everything once.
TEST(ChannelObjects, AllClosedAfterUnregister) {
    kz_channel_test::enter_test_directory();
    kz_test::start_library();
    g_failing = kNone;
    g_calls = &kFaulty;
    ASSERT_EQ(__KzRegisterCommandHandler("", ignore, 0), 1);
    EXPECT_EQ(g_files.load() + g_events.load() + g_mappings.load() + g_views.load(), 4);
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    EXPECT_NE(__KzUnregisterCommandHandler(0), 0);
    EXPECT_EQ(g_files.load() + g_events.load() + g_mappings.load() + g_views.load(), 0);
    EXPECT_FALSE(std::filesystem::exists("tvqcmds.dat"));
    g_calls = &real;
}

// The worker is started before the channel is opened; however long the opening takes, its first
// wait is on the event the opening made, so records sent afterwards arrive.
TEST(ChannelObjects, WorkerWaitsForASlowOpen) {
    std::string dir = kz_channel_test::enter_test_directory();
    kz_test::start_library();
    static const kz::os::ChannelCalls slow = [] {
        kz::os::ChannelCalls calls = real;
        calls.file_create = [](const KzWideChar *path) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return real.file_create(path);
        };
        return calls;
    }();
    g_calls = &slow;
    kz_channel_test::Calls calls;
    ASSERT_EQ(__KzRegisterCommandHandler(dir.c_str(), kz_channel_test::Calls::handler,
                                         calls.user_data()),
              1);
    EXPECT_EQ(kz_channel_test::controller({dir, "3"}), kz_channel_test::kSent);
    EXPECT_TRUE(kz_test::eventually([&] { return calls.size() == 1; }));
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    EXPECT_NE(__KzUnregisterCommandHandler(0), 0);
    g_calls = &real;
}

// A controller that comes while the tool is still setting the channel up (the names are in the
// file, the region is not made yet) waits for it instead of calling the file stale.
TEST(ChannelObjects, ControllerWaitsForARegistrationInProgress) {
    std::string dir = kz_channel_test::enter_test_directory();
    kz_test::start_library();
    static const kz::os::ChannelCalls slow = [] {
        kz::os::ChannelCalls calls = real;
        calls.region_create = [](const char *name, uint32_t size) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            return real.region_create(name, size);
        };
        return calls;
    }();
    g_calls = &slow;
    kz_channel_test::Calls calls;
    std::thread registration([&] {
        EXPECT_EQ(__KzRegisterCommandHandler(dir.c_str(), kz_channel_test::Calls::handler,
                                             calls.user_data()),
                  1);
    });
    ASSERT_TRUE(kz_test::eventually([] {
        std::error_code error;
        return std::filesystem::file_size("tvqcmds.dat", error) > 20 && !error;
    }));
    EXPECT_EQ(kz_channel_test::controller({dir, "3"}), kz_channel_test::kSent);
    registration.join();
    EXPECT_TRUE(kz_test::eventually([&] { return calls.size() == 1; }));
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    EXPECT_NE(__KzUnregisterCommandHandler(0), 0);
    g_calls = &real;
}

// The file name the registration builds from its directory: normalised, one separator, and
// refused (nothing created) when it would not fit in 260 characters.
TEST(ChannelPath, FileNameFromTheDirectory) {
    kz_channel_test::enter_test_directory();
    kz_test::start_library();
    g_failing = kFile;  // record the path, create nothing
    g_calls = &kFaulty;
    std::string fits(260 - 12, 'd'), too_long(260 - 11, 'd');
    struct Case {
        std::string directory;
        std::u16string path;  // empty: refused before any file is made
    } cases[] = {
        {"c:/work/", u"C:\\work\\tvqcmds.dat"},
        {"c:\\work", u"C:\\work\\tvqcmds.dat"},
        {"", u"tvqcmds.dat"},
        {"rel//sub/", u"rel\\sub\\tvqcmds.dat"},
        {fits, std::u16string(fits.begin(), fits.end()) + u"\\tvqcmds.dat"},
        {fits + "\\", std::u16string(fits.begin(), fits.end()) + u"\\tvqcmds.dat"},
        {too_long, u""},
        {std::string(5000, 'd'), u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.directory.substr(0, 20));
        g_created_path = u"(none)";
        EXPECT_EQ(__KzRegisterCommandHandler(c.directory.c_str(), ignore, 0), 0);
        EXPECT_EQ(g_created_path, c.path.empty() ? u"(none)" : c.path);
    }
    __KzShutdownCommandHandler();  // the last worker is gone before its calls are switched back
    g_calls = &real;
}

}  // namespace

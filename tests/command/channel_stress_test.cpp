// SPDX-License-Identifier: Apache-2.0
// The soak: a controller process sends 10,000 numbered records in bursts while the handler counts
// them. Every record arrives once, in order, and no handler call overlaps the library's hold on
// the channel's lock.
#include "channel_fixture.h"
#include "command/command_internal.h"

namespace {

using kz::command::g_calls;
const kz::os::ChannelCalls &real = kz::os::kChannelCalls;

std::atomic<int> g_library_holds{0};

const kz::os::ChannelCalls kWatched = [] {
    kz::os::ChannelCalls calls = real;
    calls.file_try_lock = [](void *file) {
        int taken = real.file_try_lock(file);
        if (taken) g_library_holds.store(1);
        return taken;
    };
    calls.file_unlock = [](void *file) {
        g_library_holds.store(0);
        return real.file_unlock(file);
    };
    return calls;
}();

struct Soak {
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> out_of_order{0};
    std::atomic<uint32_t> under_lock{0};
    std::atomic<uint32_t> other{0};
};

void KZ_CALL count(uint32_t command, uint32_t sequence, uint32_t, uint32_t, uint32_t,
                   const uint8_t *payload, KzAddress user) {
    auto *soak = reinterpret_cast<Soak *>(user);
    if (g_library_holds.load()) ++soak->under_lock;
    if (command != 7 || !payload) {
        ++soak->other;
        return;
    }
    if (sequence != soak->next.load()) ++soak->out_of_order;
    soak->next.store(sequence + 1);
}

TEST(ChannelStress, TenThousandRecordsInBurstsArriveOnceInOrder) {
    std::string dir = kz_channel_test::enter_test_directory();
    kz_test::start_library();
    g_calls = &kWatched;
    Soak soak;
    ASSERT_EQ(__KzRegisterCommandHandler(dir.c_str(), count, reinterpret_cast<KzAddress>(&soak)), 1);
    constexpr uint32_t kRecords = 10000;
    EXPECT_EQ(kz_channel_test::controller({"--soak", std::to_string(kRecords), dir, "7,0,0,0,0,soak"}),
              kz_channel_test::kSent);
    EXPECT_TRUE(kz_test::eventually([&] { return soak.next.load() == kRecords; }));
    EXPECT_EQ(soak.next.load(), kRecords);  // none lost; a duplicate would be out of order
    EXPECT_EQ(soak.out_of_order.load(), 0u);
    EXPECT_EQ(soak.under_lock.load(), 0u);
    EXPECT_EQ(soak.other.load(), 0u);
    EXPECT_EQ(__KzShutdownCommandHandler(), 1);
    EXPECT_NE(__KzUnregisterCommandHandler(0), 0);
    g_calls = &real;
}

}  // namespace

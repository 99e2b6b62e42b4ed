// SPDX-License-Identifier: Apache-2.0
// The command channel inside the library: the state a test may look at and the system calls it
// may replace.
#pragma once

#include <atomic>
#include <cstdint>

#include "os/os.h"
#include "vevo_core_std_crt.h"

namespace kz::command {

constexpr uint32_t kPathUnits = 261;  // 260 characters and the terminator
constexpr uint32_t kEventNameBytes = 32;
constexpr uint32_t kReadyOffset = 0;
constexpr uint32_t kCountOffset = 4;
constexpr uint32_t kRecordsOffset = 8;
static_assert(kRecordsOffset + KZ_COMMAND_RECORDS * KZ_COMMAND_RECORD_BYTES ==
              KZ_COMMAND_REGION_BYTES);

// One per process. The worker reads the handles while the tool's thread may set them, hence the
// atomics; the text fields are written before the worker is let in.
struct KzCommandChannel {
    std::atomic<uint8_t *> view{nullptr};
    KzWideChar file_name[kPathUnits]{};
    std::atomic<KzCommandHandlerProc> handler{nullptr};
    std::atomic<KzAddress> user_data{0};
    void *mapping = nullptr;
    std::atomic<void *> file{nullptr};
    char event_name[kEventNameBytes]{};
    std::atomic<void *> event{nullptr};
};

extern KzCommandChannel g_channel;

// The system calls the channel makes; tests point this at a table that fails on demand.
extern const kz::os::ChannelCalls *g_calls;

// In a forked child the channel, its objects and its worker are the parent's: the child forgets
// them (see command_channel.cpp) and may register a channel of its own.
void fork_child();

}  // namespace kz::command

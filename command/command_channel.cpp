// SPDX-License-Identifier: Apache-2.0
// The command channel: a file that names a shared region and an event, a worker that takes the
// records a controller leaves in the region, and a heartbeat when none come.
#include <cstring>

#include "command/command_internal.h"

namespace kz::command {

KzCommandChannel g_channel;
const kz::os::ChannelCalls *g_calls = &kz::os::kChannelCalls;

namespace {

constexpr char kFileName[] = "tvqcmds.dat";
constexpr uint32_t kStopWaitMs = 1000;
constexpr size_t kRegionNameBytes = 32;

struct ThreadProcs {
    KzSpawnThreadProc spawn = nullptr;
    KzExitThreadProc exit = nullptr;
    KzWaitForThreadProc wait = nullptr;
    KzAddEndOfRunProc add_end_of_run = nullptr;
};
ThreadProcs g_procs;

uint64_t g_worker_uid = 0;
std::atomic<int32_t> g_stop{0};
// Cleared before the worker is started and set once the channel has been opened or given up, so
// that the worker's first wait sees the event the registration made (or its absence).
std::atomic<int32_t> g_settled{0};

// The records taken out of the region; only the worker touches them.
uint8_t g_taken[KZ_COMMAND_RECORDS][KZ_COMMAND_RECORD_BYTES];

int format(char *out, size_t size, const char *pattern, ...) {
    va_list args;
    va_start(args, pattern);
    int length = kz::os::vformat(out, size, pattern, args);
    va_end(args);
    return length;
}

int32_t process_number() { return static_cast<int32_t>(kz::os::process_id()); }

std::atomic_ref<int32_t> region_word(uint8_t *view, uint32_t offset) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(view + offset));
}

uint32_t record_word(const uint8_t *record, int index) {
    uint32_t value;
    std::memcpy(&value, record + 4 * index, sizeof value);
    return value;
}

// The command file's path, "tvqcmds.dat" alone for the empty directory; false when the
// directory and the name need more than the path's 260 characters.
bool build_path(const char *directory, char (&path)[kPathUnits]) {
    constexpr size_t kLimit = kPathUnits - 1;
    size_t length = strnlen(directory, kLimit + 1);
    if (length > kLimit) return false;
    std::memcpy(path, directory, length + 1);
    if (length > 0) {
        __KzSanitizePath(path);
        length = std::strlen(path);
    }
    bool separator = length > 0 && path[length - 1] != '\\';
    if (length + separator + sizeof kFileName - 1 > kLimit) return false;
    if (separator) path[length++] = '\\';
    std::memcpy(path + length, kFileName, sizeof kFileName);
    return true;
}

// Closes whatever of the objects exists, in the order view, mapping, event, file; the result is
// that of closing the file, 0 when there was none.
int close_objects(const char *region_name) {
    KzCommandChannel &c = g_channel;
    g_calls->region_unmap(c.view.exchange(nullptr), KZ_COMMAND_REGION_BYTES);
    if (c.mapping) g_calls->region_close(c.mapping, region_name);
    c.mapping = nullptr;
    if (void *event = c.event.exchange(nullptr)) g_calls->event_close(event, c.event_name);
    void *file = c.file.exchange(nullptr);
    return file ? g_calls->file_close(file) : 0;
}

void region_name_of_process(char (&name)[kRegionNameBytes]) {
    format(name, sizeof name, "TVQCmdShm%d", process_number());
}

bool open_channel(const char *directory, KzCommandHandlerProc handler, KzAddress user_data) {
    KzCommandChannel &c = g_channel;
    if (!handler || !directory) return false;
    char path[kPathUnits];
    if (!build_path(directory, path)) return false;
    if (kz::os::multibyte_to_wide(kz::os::codepage::kUtf8, 0, path, -1, c.file_name,
                                  kPathUnits) == 0)
        return false;

    char region_name[kRegionNameBytes];
    region_name_of_process(region_name);
    void *file = g_calls->file_create(c.file_name);
    if (!file) return false;
    c.file.store(file);
    format(c.event_name, sizeof c.event_name, "TVQCmdEvent%d", process_number());
    c.event.store(g_calls->event_create(c.event_name));

    bool made = c.event.load() && g_calls->file_try_lock(file) &&
                g_calls->file_write(file, region_name,
                                    static_cast<uint32_t>(std::strlen(region_name) + 1)) &&
                g_calls->file_write(file, c.event_name,
                                    static_cast<uint32_t>(std::strlen(c.event_name) + 1)) &&
                (c.mapping = g_calls->region_create(region_name, KZ_COMMAND_REGION_BYTES)) &&
                (c.view = static_cast<uint8_t *>(
                     g_calls->region_map(c.mapping, KZ_COMMAND_REGION_BYTES))) != nullptr;
    if (!made) {
        close_objects(region_name);  // closing the file gives up its lock
        g_calls->file_delete(c.file_name);
        return false;
    }
    uint8_t *view = c.view.load();
    std::memset(view, 0, KZ_COMMAND_REGION_BYTES);
    c.handler.store(handler);
    c.user_data.store(user_data);
    region_word(view, kReadyOffset).store(1);
    g_calls->file_unlock(file);
    return true;
}

// Takes the pending records under the lock, without ever waiting for it, and hands them to the
// handler after the lock is released.
void take_pending() {
    KzCommandChannel &c = g_channel;
    uint8_t *view = c.view.load();
    if (!view || region_word(view, kCountOffset).load() == 0) return;
    void *file = c.file.load();
    if (!g_calls->file_try_lock(file)) return;  // the controller is writing: next signal
    int32_t count = region_word(view, kCountOffset).load();
    // The controller owns this word: whatever it wrote, read only the five slots there are.
    if (count < 0) count = 0;
    if (count > KZ_COMMAND_RECORDS) count = KZ_COMMAND_RECORDS;
    std::memcpy(g_taken, view + kRecordsOffset, static_cast<size_t>(count) * KZ_COMMAND_RECORD_BYTES);
    region_word(view, kCountOffset).store(0);
    g_calls->file_unlock(file);

    KzCommandHandlerProc handler = c.handler.load();
    KzAddress user_data = c.user_data.load();
    for (int32_t i = 0; i < count && handler; ++i) {
        const uint8_t *record = g_taken[i];
        handler(record_word(record, 0), record_word(record, 1), record_word(record, 2),
                record_word(record, 3), record_word(record, 4), record + 20, user_data);
    }
}

void KZ_CALL worker(KzAddress heartbeat_seconds) {
    while (!g_settled.load() && !g_stop.load()) kz::os::yield();
    uint32_t timeout = heartbeat_seconds == 0 ? kz::os::kWaitForever
                                              : static_cast<uint32_t>(heartbeat_seconds) * 1000u;
    for (;;) {
        int32_t woke = g_calls->event_wait(g_channel.event.load(), timeout);
        if ((woke != kz::os::kWaitSignalled && woke != kz::os::kWaitTimedOut) || g_stop.load())
            break;
        if (woke == kz::os::kWaitTimedOut) {
            KzCommandHandlerProc handler = g_channel.handler.load();
            if (g_channel.view.load() && handler)
                handler(KZ_COMMAND_HEARTBEAT, 0, 0, 0, 0, nullptr, g_channel.user_data.load());
        } else {
            take_pending();
        }
    }
    if (g_procs.exit) g_procs.exit(0);
}

int32_t stop_worker() {
    if (g_worker_uid == 0) return 0;
    g_stop.store(1);
    g_calls->event_set(g_channel.event.load());
    int32_t result = g_procs.wait ? g_procs.wait(&g_worker_uid, kStopWaitMs, nullptr) : 0;
    g_worker_uid = 0;
    return result;
}

void KZ_CALL end_of_run(KzAddress) { stop_worker(); }

}  // namespace

// The child closes its copies of the descriptors and the view but never a name: unlinking the
// region or the event, or deleting the command file, would take them from the parent, whose
// controller still uses them, and the file's lock belongs to the parent's open file. The worker
// did not come along, so there is nothing to stop or wait for.
void fork_child() {
    KzCommandChannel &c = g_channel;
    c.handler.store(nullptr);
    g_worker_uid = 0;
    g_calls->region_unmap(c.view.exchange(nullptr), KZ_COMMAND_REGION_BYTES);
    if (c.mapping) g_calls->region_close(c.mapping, nullptr);
    c.mapping = nullptr;
    if (void *event = c.event.exchange(nullptr)) g_calls->event_close(event, nullptr);
    if (void *file = c.file.exchange(nullptr)) g_calls->file_close(file);
    c.file_name[0] = 0;
}

}  // namespace kz::command

using namespace kz::command;

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzSetThreadProcs(KzSpawnThreadProc spawnThread,
                                             KzExitThreadProc exitThread,
                                             KzWaitForThreadProc waitForThread,
                                             KzAddEndOfRunProc addEndOfRun) {
    g_procs = {spawnThread, exitThread, waitForThread, addEndOfRun};
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterCommandHandlerWithHeartbeat(const char *directory,
                                                                  KzCommandHandlerProc handler,
                                                                  KzAddress userData,
                                                                  uint32_t heartbeatSeconds) {
    if (!g_procs.spawn || !g_procs.exit || !g_procs.wait || !g_procs.add_end_of_run) return 0;
    g_settled.store(0);
    if (!g_procs.spawn(worker, heartbeatSeconds, 0, &g_worker_uid)) return 0;
    g_procs.add_end_of_run(end_of_run, 0);
    bool opened = open_channel(directory, handler, userData);
    g_settled.store(1);
    return opened ? 1 : 0;
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterCommandHandler(const char *directory,
                                                     KzCommandHandlerProc handler,
                                                     KzAddress userData) {
    return __KzRegisterCommandHandlerWithHeartbeat(directory, handler, userData, 0);
}

KZ_EXPORT int32_t KZ_CALL __KzShutdownCommandHandler(void) { return stop_worker(); }

KZ_EXPORT int32_t KZ_CALL __KzUnregisterCommandHandler(int32_t keepFile) {
    char region_name[kRegionNameBytes];
    region_name_of_process(region_name);
    int32_t result = close_objects(region_name);
    if (g_channel.handler.load() && keepFile == 0) result = g_calls->file_delete(g_channel.file_name);
    g_channel.handler.store(nullptr);
    return result;
}

}  // extern "C"

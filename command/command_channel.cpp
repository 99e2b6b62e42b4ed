// SPDX-License-Identifier: Apache-2.0
// The command channel: a file that names a shared region and an event, a worker that takes the
// records a controller leaves in the region, and a heartbeat when none come.
#include <cstring>

#include "command/command_internal.h"
#include "core/core_internal.h"

namespace kz::command {

KzCommandChannel g_channel;
const kz::os::ChannelCalls *g_calls = &kz::os::kChannelCalls;

namespace {

constexpr char kFileName[] = "tvqcmds.dat";
constexpr uint32_t kStopWaitMs = 1000;
constexpr size_t kRegionNameBytes = 32;
constexpr uint32_t kBusyYields = 64;  // closing yields this often before it sleeps between looks

struct ThreadProcs {
    KzSpawnThreadProc spawn = nullptr;
    KzExitThreadProc exit = nullptr;
    KzWaitForThreadProc wait = nullptr;
    KzAddEndOfRunProc add_end_of_run = nullptr;
};
ThreadProcs g_procs;

uint64_t g_worker_uid = 0;
// A worker whose stop timed out: the uid is forgotten as the stop's contract says, but the thread
// is waited for again when the channel closes, so that it is not left unjoined.
uint64_t g_unjoined_uid = 0;
std::atomic<int32_t> g_stop{0};
// 1 while the worker uses the channel's objects: from before it reads the event until it has
// taken the records and handed them on. Closing takes the objects away first and then waits for
// this to drop, so the worker never waits on a closed event, never reads an unmapped region and
// never starts a handler call once closing has returned. The worker's own thread id lets a
// handler close the channel without waiting for itself.
std::atomic<int32_t> g_worker_busy{0};
std::atomic<uint32_t> g_worker_thread{0};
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

// The handler, read afresh before every call: once closing has cleared it no call starts.
void call_handler(uint32_t command, const uint8_t *record) {
    KzCommandHandlerProc handler = g_channel.handler.load();
    if (!handler) return;
    KzAddress user_data = g_channel.user_data.load();
    if (!record) {
        handler(command, 0, 0, 0, 0, nullptr, user_data);
        return;
    }
    uint32_t words[5];
    std::memcpy(words, record, sizeof words);
    handler(words[0], words[1], words[2], words[3], words[4], record + 20, user_data);
}

// The longest heartbeat period whose time-out in milliseconds fits 32 bits without meaning
// "wait for ever"; longer periods are clamped to it rather than wrapped.
constexpr uint32_t kLongestHeartbeatSeconds = (kz::os::kWaitForever - 1) / 1000u;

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
// that of closing the file, 0 when there was none. `event` is the channel's event, already taken
// out of the state by the caller.
int close_objects(const char *region_name, void *event) {
    KzCommandChannel &c = g_channel;
    g_calls->region_unmap(c.view.exchange(nullptr), KZ_COMMAND_REGION_BYTES);
    if (c.mapping) g_calls->region_close(c.mapping, region_name);
    c.mapping = nullptr;
    if (event) g_calls->event_close(event, c.event_name);
    void *file = c.file.exchange(nullptr);
    return file ? g_calls->file_close(file) : 0;
}

void region_name_of_process(char (&name)[kRegionNameBytes]) {
    format(name, sizeof name, "TVQCmdShm%d", process_number());
}

// Why a channel object was not made, when the reason is someone else's object in its place: it
// is never used, and the tool is told why its channel did not open. Always false, so that it
// ends the opening.
bool report_refused(const char *name) {
    uint32_t error = kz::os::last_error();
    const char *why = error == kz::os::kErrorAlreadyExists ? "already exists: another process "
                                                             "made it first"
                      : error == kz::os::kErrorStoppedOnLink ? "is a link, has another name or "
                                                               "belongs to another user"
                                                             : nullptr;
    if (why)
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0,
                        "The command channel is not opened: %s %s", name, why);
    return false;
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
    kz::os::set_last_error(0);
    void *file = g_calls->file_create(c.file_name);
    if (!file) return report_refused(path);
    c.file.store(file);
    format(c.event_name, sizeof c.event_name, "TVQCmdEvent%d", process_number());
    c.event.store(g_calls->event_create(c.event_name));
    if (!c.event.load()) report_refused(c.event_name);

    bool made = c.event.load() && g_calls->file_try_lock(file) &&
                g_calls->file_write(file, region_name,
                                    static_cast<uint32_t>(std::strlen(region_name) + 1)) &&
                g_calls->file_write(file, c.event_name,
                                    static_cast<uint32_t>(std::strlen(c.event_name) + 1)) &&
                ((c.mapping = g_calls->region_create(region_name, KZ_COMMAND_REGION_BYTES)) ||
                 report_refused(region_name)) &&
                (c.view = static_cast<uint8_t *>(
                     g_calls->region_map(c.mapping, KZ_COMMAND_REGION_BYTES))) != nullptr;
    if (!made) {
        close_objects(region_name, c.event.exchange(nullptr));  // closing the file unlocks it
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

    for (int32_t i = 0; i < count; ++i) call_handler(record_word(g_taken[i], 0), g_taken[i]);
}

void KZ_CALL worker(KzAddress heartbeat_seconds) {
    g_worker_thread.store(kz::os::current_thread_id());
    kz::core::wait_until([] { return g_settled.load() || g_stop.load(); });
    uint32_t timeout = heartbeat_seconds == 0 ? kz::os::kWaitForever
                                              : static_cast<uint32_t>(heartbeat_seconds) * 1000u;
    for (;;) {
        g_worker_busy.store(1);
        int32_t woke = g_calls->event_wait(g_channel.event.load(), timeout);
        if ((woke != kz::os::kWaitSignalled && woke != kz::os::kWaitTimedOut) || g_stop.load()) {
            g_worker_busy.store(0);
            break;
        }
        if (woke == kz::os::kWaitTimedOut) {
            if (g_channel.view.load()) call_handler(KZ_COMMAND_HEARTBEAT, nullptr);
        } else {
            take_pending();
        }
        g_worker_busy.store(0);
    }
    g_worker_thread.store(0);
    if (g_procs.exit) g_procs.exit(0);
}

int32_t stop_worker() {
    if (g_worker_uid == 0) return 0;
    g_stop.store(1);
    g_calls->event_set(g_channel.event.load());
    int32_t result = g_procs.wait ? g_procs.wait(&g_worker_uid, kStopWaitMs, nullptr) : 0;
    if (result == 0) g_unjoined_uid = g_worker_uid;
    g_worker_uid = 0;
    return result;
}

// Joins a worker that has ended, or is about to, without a channel to wait on; its uid is then
// forgotten. Each worker the host started is waited for once, so that none is left unjoined.
void join_leftover(uint64_t &uid) {
    if (uid != 0 && g_procs.wait && g_procs.wait(&uid, kStopWaitMs, nullptr)) uid = 0;
}

void KZ_CALL end_of_run(KzAddress) {
    stop_worker();
    join_leftover(g_unjoined_uid);
}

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
    if (g_stop.load()) {
        // A new worker would end at its first wake-up: nothing would ever be delivered.
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0,
                        "The command handler cannot be registered again once the command "
                        "channel's worker has been stopped");
        return 0;
    }
    if (heartbeatSeconds > kLongestHeartbeatSeconds) heartbeatSeconds = kLongestHeartbeatSeconds;
    // The worker of an earlier registration that failed, or whose channel was closed without a
    // stop, has no event left and ends by itself: it is joined before its uid is replaced.
    if (!g_channel.event.load()) join_leftover(g_worker_uid);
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
    bool registered = g_channel.handler.exchange(nullptr) != nullptr;
    // The worker may be waiting on the event or handing records on: take the event away, wake
    // the worker and let it get clear of the objects before they are closed. A handler that
    // closes the channel itself is the worker: it is clear of them while it runs.
    bool on_worker = g_worker_thread.load() == kz::os::current_thread_id();
    void *event = g_channel.event.exchange(nullptr);
    for (uint32_t round = 0; event && !on_worker && g_worker_busy.load(); ++round) {
        g_calls->event_set(event);
        if (round < kBusyYields)
            kz::os::yield();
        else
            kz::os::sleep_ms(1);  // a handler call is running: it may take a while
    }
    int32_t result = close_objects(region_name, event);
    if (registered && keepFile == 0) result = g_calls->file_delete(g_channel.file_name);
    // Without its event the worker ends at its next wait; one whose stop timed out is waited for
    // again now, so that its thread is not left unjoined.
    if (!on_worker) join_leftover(g_unjoined_uid);
    return result;
}

}  // extern "C"

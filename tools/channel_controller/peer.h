// SPDX-License-Identifier: Apache-2.0
// The controller's view of the system: the command file, the region, the event, process checks.
// peer_posix.cpp and peer_win32.cpp implement it; the controller links nothing of the library.
#pragma once

#include <cstdint>

namespace peer {

constexpr char kSeparator = '/';

enum class FileOpen { kOk, kMissing, kError };
// Opens an existing command file for reading and writing (never through a symbolic link on
// Linux); *error gets a short reason when it fails.
FileOpen open_file(const char *path, void **file, const char **error);
// Reads up to capacity bytes from offset 0; the count read, or -1.
int read_file(void *file, char *buffer, int capacity);
// Exclusive lock on byte 0, failing at once when it is held; true when taken.
bool try_lock(void *file);
void unlock(void *file);
void close_file(void *file);

// Opens the named region and maps `size` bytes of it; null when there is no such region.
uint8_t *open_region(const char *name, uint32_t size, void **region);
void close_region(void *region, uint8_t *view, uint32_t size);
void *open_event(const char *name);
bool set_event(void *event);
void close_event(void *event);

// True when the system says that no process with this number exists.
bool process_gone(uint32_t pid);
// True when process pid started after the open file was last written, more than the clocks'
// granularity later: that process cannot have written it, so the number was given again to
// another process after the file's writer ended. False when either time is unknown.
bool started_after(uint32_t pid, void *file);
// Removes what a channel's process left behind under the two names (nothing on a system where
// named objects end with their last handle); true when something was removed. And the file.
bool remove_objects(const char *region_name, const char *event_name);
bool remove_file(const char *path);
void sleep_ms(uint32_t ms);
// Milliseconds from a fixed point, for time limits.
uint64_t now_ms();

}  // namespace peer

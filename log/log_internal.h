// SPDX-License-Identifier: Apache-2.0
// What the logger shares with the rest of the library: the ids of the built-in messages that
// other modules log by name, and their registration at start-up.
#pragma once

#include <cstdint>

namespace kz::log {

// The built-in messages, in the order start-up registers them.
enum class Builtin : int {
    kAbnormalTerminate,   // "ABNORMAL_TERMINATE"
    kOutOfMemory,         // "OUT_OF_MEMORY"
    kCollectMemory,       // "COLLECT_MEMORY"
    kMemoryIsTight,       // "MEMORY_IS_TIGHT"
    kFreeingReserves,     // "FREEING_RESERVES", num_bytes (integer)
    kBadOption,           // "BAD_OPTION", option (string)
    kBadArgument,         // "BAD_ARGUMENT", option (string)
    kFailConvertFilename, // "FAIL_CONVERT_FILENAME"
    kFailOpenFile,        // "FAIL_OPEN_FILE", filename (string)
    kFailSeekFile,        // "FAIL_SEEK_FILE", filename (string)
    kFailReadFile,        // "FAIL_READ_FILE", filename (string)
    kFailReadFileVerbose, // "FAIL_READ_FILE_VERBOSE", filename, srerror (strings)
    kCount
};

// The id start-up gave a built-in message; 0xFFFFFFFF (never a table id, so it is logged as a
// comment) until then or when registration failed.
uint32_t builtin_id(Builtin message);

// Registers the twelve built-in messages, all or nothing; called once by start-up. True when all
// were registered.
bool register_builtin_messages();

// From now on a message that finds no log file does not try to create one: the process is ending
// for lack of memory, and creating the file would need memory again.
void stop_creating_logs();

// Writes "vevo: <reason>" and a line feed to standard error: the last word of a process that
// ends without being able to say so in its log.
void report_to_stderr(const char *reason);

// The logger across a fork (docs/locking.md, "Fork"). fork_prepare takes the creation guard, the
// log file's lock and the clock lock, so no message is half written, nothing of one is staged
// (the log file has no run-time buffer: each message reaches the file as it is released) and no
// thread is inside the C library's local-time conversion. fork_parent
// gives them back. fork_child gives them back and leaves the log file to the parent: the child's
// first message makes a log of its own beside it, the parent's path with the child's process id
// before its extension ("kzlog.log" -> "kzlog.4242.log"), under the parent's tool name, numbered
// on from the parent's last message; a log the tool creates in the child replaces that.
void fork_prepare();
void fork_parent();
void fork_child();

}  // namespace kz::log

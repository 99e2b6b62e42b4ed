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

}  // namespace kz::log

namespace kz::memory {
// Whether __KzInitializeSubAllocator has run: the logger's one question to the sub-allocator,
// which sits above it (the logger allocates only once the answer is yes, and otherwise reaches
// memory through the exported calls alone). Defined in memory/allocator.cpp.
bool initialised();
}  // namespace kz::memory

// SPDX-License-Identifier: Apache-2.0
// Lock files shared between the processes of one run, the host's process number, and starting
// helper programs.
#include <cstdint>
#include <cstring>

#include "core/core_internal.h"
#include "os/os.h"
#include "platform/platform_internal.h"

namespace {

// The host's procedure: a plain variable, installed once before any thread asks.
KzGetPidProc g_get_pid = nullptr;

constexpr uint32_t kLockRecordRead = 4;   // readers take up to this many bytes
constexpr uint32_t kLockRecordWrite = 2;  // writers store exactly this many
constexpr size_t kCommandLineSize = 1024;  // bytes of UTF-8, and UTF-16 units, terminator included
constexpr size_t kShownNameBytes = 256;    // of a program name in a refused launch's message

// Builds the command line that the child's run-time library splits back into exactly the given
// strings: each one between double quotes and followed by a space, an embedded double quote as
// \", and the backslashes that come before a double quote or before the closing quote doubled
// (elsewhere a backslash stands for itself). False when it would not fit in `capacity` bytes with
// its terminator; nothing is cut.
class CommandLine {
public:
    CommandLine(char *out, size_t capacity) : out_(out), capacity_(capacity) { out_[0] = 0; }

    bool append_argument(const char *argument) {
        if (!put('"')) return false;
        size_t backslashes = 0;
        for (const char *p = argument; *p; ++p) {
            if (*p == '\\') {
                ++backslashes;
                continue;
            }
            // Before a quote every backslash is doubled and the quote escaped; before anything
            // else they stand as they are.
            if (!put_backslashes(*p == '"' ? 2 * backslashes + 1 : backslashes)) return false;
            backslashes = 0;
            if (!put(*p)) return false;
        }
        return put_backslashes(2 * backslashes) && put('"') && put(' ');
    }

private:
    bool put(char c) {
        if (length_ + 1 >= capacity_) return false;
        out_[length_++] = c;
        out_[length_] = 0;
        return true;
    }
    bool put_backslashes(size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (!put('\\')) return false;
        return true;
    }

    char *out_;
    size_t capacity_;
    size_t length_ = 0;
};

}  // namespace

namespace kz::platform {

bool build_command_line(const char *const *argv, char *out, size_t capacity) {
    CommandLine line(out, capacity);
    for (size_t i = 0; argv && argv[i]; ++i)
        if (!line.append_argument(argv[i])) return false;
    return true;
}

}  // namespace kz::platform

extern "C" {

KZ_EXPORT KzLockFileHandle KZ_CALL __KzCreateLockFile(const KzWideChar *path, int32_t create) {
    uint32_t error = 0;
    KzLockFileHandle file = kz::os::open_lock_file(path, create != 0, error);
    if (!file) {
        char *name = path ? kz::platform::allocate_bytes(kz::os::codepage::kUtf8, path) : nullptr;
        __KzLogFatalToolDefect("Could not open lock file %s (error %u)", name ? name : "", error);
    }
    return file;
}

KZ_EXPORT int32_t KZ_CALL __KzLockFile(KzLockFileHandle file, uint32_t n) {
    kz::core::wait_until([&] { return kz::os::try_lock_file(file, n); });
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzUnlockFile(KzLockFileHandle file, uint32_t n) {
    return kz::os::unlock_file(file, n) ? 1 : 0;
}

KZ_EXPORT int32_t KZ_CALL __KzReadLockFile(KzLockFileHandle file, void *buffer) {
    int32_t count = kz::os::read_lock_file(file, buffer, kLockRecordRead);
    if (count < 0) __KzLogFatalToolDefect("failed to read from lock file");
    return count;
}

KZ_EXPORT int32_t KZ_CALL __KzWriteLockFile(KzLockFileHandle file, const void *buffer) {
    if (kz::os::write_lock_file(file, buffer, kLockRecordWrite) < 0)
        __KzLogFatalToolDefect("Failed to write to lock file");
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzCloseLockFile(KzLockFileHandle file) {
    return kz::os::close_lock_file(file) ? 1 : 0;
}

KZ_EXPORT int KZ_CALL __KzSetGetPidProc(KzGetPidProc proc) {
    g_get_pid = proc;
    return static_cast<int>(reinterpret_cast<intptr_t>(proc));
}

KZ_EXPORT int KZ_CALL __KzGetPid(void) { return g_get_pid ? g_get_pid() : -1; }

KZ_EXPORT int32_t KZ_CALL __KzCreateProcess(const char *const *argv) {
    char command[kCommandLineSize];
    if (!kz::platform::build_command_line(argv, command, sizeof command)) {
        // The name is cut (at a character boundary) so that the reason always fits in the
        // message, however long the name.
        char name[kShownNameBytes + 4];
        size_t n = strnlen(argv[0], kShownNameBytes + 1);
        if (n > kShownNameBytes) {
            n = kShownNameBytes;
            while (n > 0 && (static_cast<unsigned char>(argv[0][n]) & 0xC0) == 0x80) --n;
            std::memcpy(name + n, "...", 4);
        } else {
            name[n] = 0;
        }
        std::memcpy(name, argv[0], n);
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0,
                        "failed to launch process %s because its command line does not fit "
                        "in %u bytes",
                        name, static_cast<unsigned>(kCommandLineSize));
        return 0;
    }
    KzWideChar wide[kCommandLineSize];
    if (!__KzConvertUtf8ToWideChar(command, wide, static_cast<int>(kCommandLineSize))) {
        // The log is UTF-8: it shows the command line with U+FFFD for each malformed byte, as a
        // raw copy would leave the log unreadable.
        char shown[3 * kCommandLineSize];  // a UTF-16 unit takes at most 3 bytes
        kz::os::multibyte_to_wide(kz::os::codepage::kUtf8, 0, command, -1, wide,
                                  static_cast<int>(kCommandLineSize));
        if (!kz::os::wide_to_multibyte(kz::os::codepage::kUtf8, 0, wide, -1, shown, sizeof shown))
            shown[0] = 0;
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0,
                        "failed to launch process %s because the command did not get converted "
                        "to WideChar successfully",
                        shown);
        return 0;
    }
    uint32_t error = 0;
    if (!kz::os::start_process(wide, argv, error)) {
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0,
                        "failed to launch process %s with error: %d", command,
                        static_cast<int>(error));
        return 0;
    }
    return 1;
}

}  // extern "C"

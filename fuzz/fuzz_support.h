// SPDX-License-Identifier: Apache-2.0
// What every fuzz target needs before its first input: the native host's procedures, start-up,
// the sub-allocator, and a log file of its own in the temporary directory so that messages the
// library writes while it is fuzzed go somewhere harmless.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

#ifdef _WIN32
#  include <process.h>
#else
#  include <unistd.h>
#endif

namespace kz_fuzz {

// A file of this process's own in the temporary directory: fuzzers and corpus replays of the
// same target may run side by side.
inline std::string scratch_path(const char *name, const char *suffix) {
    const char *dir = std::getenv("TMPDIR");
    if (!dir || !*dir) dir = std::getenv("TEMP");
#ifdef _WIN32
    int pid = _getpid();
#else
    int pid = getpid();
#endif
    return std::string(dir && *dir ? dir : "/tmp") + "/kz_fuzz_" + name + "." +
           std::to_string(pid) + suffix;
}

inline void start(const char *name) {
    static bool started = false;
    if (started) return;
    started = true;
    KzNativeHostStartLibrary();
    __KzCreateLogger(name, scratch_path(name, ".log").c_str(), 0);
}

// The fuzz bytes as a zero-terminated string (the input may hold zeros of its own).
inline std::string text(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

// Reads the fuzz bytes as a sequence of operations and their operands; past the end every read
// gives 0, so that any input is a whole program.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
    uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    // Text of up to `max` bytes, zero-free.
    std::string text(size_t max) {
        std::string s;
        for (size_t n = u8() % (max + 1); n > 0 && more(); --n) {
            char c = static_cast<char>(u8());
            s += c ? c : ' ';
        }
        return s;
    }

private:
    const uint8_t *p_, *end_;
};

// A fuzz target's own check: a mismatch with the model stops the run with the input kept.
#define KZ_FUZZ_CHECK(condition)                                                              \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// Ends the run when an invariant checker (the internal archive's, built with
// KZ_CHECK_INVARIANTS) names a broken rule.
#define KZ_FUZZ_INVARIANTS(check)                                                              \
    do {                                                                                       \
        if (const char *kz_broken_rule = (check)) {                                            \
            std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, kz_broken_rule);            \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

}  // namespace kz_fuzz

// What every fuzz target needs before its first input: the native host's procedures, start-up,
// the sub-allocator, and a log file of its own in the temporary directory so that messages the
// library writes while it is fuzzed go somewhere harmless.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace kz_fuzz {

inline void start(const char *name) {
    static bool started = false;
    if (started) return;
    started = true;
    KzNativeHostInstall();
    __VeVoStartup(nullptr);
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/kz_fuzz_" + name + ".log";
    __KzCreateLogger(name, path.c_str(), 0);
}

// The fuzz bytes as a zero-terminated string (the input may hold zeros of its own).
inline std::string text(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

}  // namespace kz_fuzz

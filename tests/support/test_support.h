// SPDX-License-Identifier: Apache-2.0
// Shared fixtures for the test programs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

// 16-bit string literals of the library's 16-bit type on either target.
#ifdef _WIN32
#  define KZW(text) L##text
#else
#  define KZW(text) u##text
#endif

// Expects an invariant checker (the internal archive's, built with KZ_CHECK_INVARIANTS) to find
// every rule kept; on failure the message is the first broken rule.
#define KZ_EXPECT_INVARIANTS(check)                        \
    do {                                                   \
        const char *kz_broken_rule = (check);              \
        EXPECT_EQ(kz_broken_rule, nullptr) << kz_broken_rule; \
    } while (0)

namespace kz_test {

// Installs the native host and starts the library, as a tool does first. Inline (like every
// helper here that calls the library), so that it binds to whichever build the program links.
inline void start_library() {
    KzNativeHostInstall();
    __VeVoStartup(nullptr);
}

// Runs body(i) on n threads at once (released together) and joins them.
void run_threads(int n, const std::function<void(int)> &body);

// Waits until pred() holds or the time runs out; true when it held.
bool eventually(const std::function<bool()> &pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace kz_test

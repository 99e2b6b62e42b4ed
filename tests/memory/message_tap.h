// SPDX-License-Identifier: Apache-2.0
// Catches what the memory subsystem logs, through its test observer (linked to the static
// archive only).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "memory/memory_internal.h"
#include "os/os.h"

namespace kz_test {

struct LoggedMessage {
    int32_t severity;
    uint32_t id;
    std::string text;
};

inline std::mutex g_logged_mutex;
inline std::vector<LoggedMessage> g_logged;
// Optional check run on each message as it is logged, on the logging thread.
inline void (*g_on_logged)(const LoggedMessage &) = nullptr;

inline void record_message(int32_t severity, uint32_t id, const char *text) {
    LoggedMessage m{severity, id, text ? text : ""};
    if (g_on_logged) g_on_logged(m);
    std::lock_guard<std::mutex> hold(g_logged_mutex);
    g_logged.push_back(std::move(m));
}

inline void start_recording_messages() { kz::memory::g_message_tap.store(record_message); }

inline std::vector<LoggedMessage> logged() {
    std::lock_guard<std::mutex> hold(g_logged_mutex);
    return g_logged;
}
inline size_t logged_count(const std::string &text) {
    size_t n = 0;
    for (const LoggedMessage &m : logged()) n += m.text == text;
    return n;
}

// For death tests: the messages are collected, each followed by " | ", and the exit procedure
// writes them to the standard error stream as its last line, "transcript: ..." so that one
// expression ending in $ matches the whole sequence on every target.
inline std::string g_transcript;
inline void echo_message(int32_t, uint32_t, const char *text) {
    g_transcript += std::string(text) + " | ";
}
inline void KZ_CALL write_transcript(int32_t) {
    std::string line = "\ntranscript: " + g_transcript;
    kz::os::write_stderr(line.data(), line.size());
}
inline void echo_messages() {
    kz::memory::g_message_tap.store(echo_message);
    __KzSetExitHandler(write_transcript);
}

}  // namespace kz_test

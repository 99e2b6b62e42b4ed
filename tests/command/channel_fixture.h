// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the command channel's tests: a directory of the test's own, the controller run
// as a separate process, and a handler that keeps what it was given.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#  include <io.h>
#  include <process.h>
#  define kz_dup _dup
#  define kz_dup2 _dup2
#  define kz_close _close
#  define kz_open _open
#  define KZ_O_BINARY _O_BINARY
#else
#  include <sys/wait.h>
#  include <unistd.h>
#  define kz_dup dup
#  define kz_dup2 dup2
#  define kz_close close
#  define kz_open open
#  define KZ_O_BINARY 0
#endif

#include "test_support.h"

namespace kz_channel_test {

namespace fs = std::filesystem;

// The controller's exit codes.
// clang-format off
enum ControllerExit { kSent = 0, kUsage = 1, kMissing = 2, kStale = 3, kBusy = 4, kFull = 5,
                      kLive = 7 };
// clang-format on

// A fresh directory for the test, made the current one; returns its path.
inline std::string enter_test_directory() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char &c : name)
        if (c == '/') c = '_';
    static fs::path base = fs::current_path();
    fs::path dir = base / "channel_out" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    return dir.string();
}

inline std::string read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs a program as a separate process: with wait, its exit status; without, 0 once it started
// (it is left running). Under Wine a Unix program runs as well, as a Unix process.
inline int run_program(std::string program, const std::vector<std::string> &args, bool wait = true) {
#ifdef _WIN32
    // The run-time library joins the arguments with spaces: quote each.
    std::vector<std::string> quoted{"\"" + program + "\""};
    for (const auto &a : args) quoted.push_back("\"" + a + "\"");
    std::vector<const char *> argv;
    for (const auto &a : quoted) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    intptr_t result = _spawnv(wait ? _P_WAIT : _P_NOWAIT, program.c_str(), argv.data());
    return wait ? static_cast<int>(result) : (result == -1 ? -1 : 0);
#else
    std::vector<char *> argv{program.data()};
    std::vector<std::string> copies = args;
    for (auto &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (child < 0) return -1;
    if (!wait) return 0;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Runs the controller with the arguments and returns its exit status (-1 when it did not run).
inline int run_controller(const std::vector<std::string> &args) {
    std::string program = KZ_CHANNEL_CTL;
#ifdef _WIN32
    if (!program.empty() && program[0] == '/') program = "Z:" + program;  // Wine's view of /
#endif
    return run_program(program, args);
}

// The same, with what it prints on its standard output kept in *out when out is not null.
inline int controller(const std::vector<std::string> &args, std::string *out = nullptr) {
    if (!out) return run_controller(args);
    static std::mutex one_at_a_time;  // the redirection is process-wide
    std::lock_guard<std::mutex> hold(one_at_a_time);
    std::string file = "controller_out.txt";
    std::fflush(stdout);
    int saved = kz_dup(1);
    int fd = kz_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | KZ_O_BINARY, 0600);
    kz_dup2(fd, 1);
    kz_close(fd);
    int code = run_controller(args);
    kz_dup2(saved, 1);
    kz_close(saved);
    *out = read_bytes(file);
    return code;
}

// One handler call as the tool saw it.
struct Call {
    uint32_t command, a1, a2, a3, a4;
    bool has_payload;
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

// Keeps every call of the handler; the user data points at it.
struct Calls {
    std::mutex lock;
    std::vector<Call> calls;

    size_t size() {
        std::lock_guard<std::mutex> hold(lock);
        return calls.size();
    }
    std::vector<Call> copy() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    KzAddress user_data() { return reinterpret_cast<KzAddress>(this); }

    static void KZ_CALL handler(uint32_t command, uint32_t a1, uint32_t a2, uint32_t a3,
                                uint32_t a4, const uint8_t *payload, KzAddress user) {
        auto *self = reinterpret_cast<Calls *>(user);
        Call call{command, a1, a2, a3, a4, payload != nullptr, "", std::chrono::steady_clock::now()};
        if (payload)
            call.payload.assign(reinterpret_cast<const char *>(payload),
                                strnlen(reinterpret_cast<const char *>(payload), KZ_COMMAND_PAYLOAD_BYTES));
        std::lock_guard<std::mutex> hold(self->lock);
        self->calls.push_back(call);
    }
};

}  // namespace kz_channel_test

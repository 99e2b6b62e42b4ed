// SPDX-License-Identifier: Apache-2.0
#include "xml_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#  include <windows.h>
#endif

namespace fs = std::filesystem;

namespace kz_xml_test {

void enter_test_directory() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    static fs::path base = fs::current_path();
    fs::path dir = base / "xml_out" / name;
    // The child of a death test that runs the test again must keep what the parent waits for.
    if (fs::current_path() == dir) return;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool file_exists(const std::string &path) { return fs::exists(path); }

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::string on_disk(const std::string &text) {
#ifdef _WIN32
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

#ifdef _WIN32
// Under Wine a Unix program can be started, but its exit status does not come back and the wait
// does not wait for it; a shell writes the status into a file, which we wait for.
int xmllint(const std::string &arguments, std::string *output) {
    static int serial = 0;
    std::string tag = "xmllint." + std::to_string(GetCurrentProcessId()) + "." +
                      std::to_string(++serial);
    std::string status = tag + ".status", messages = tag + ".out";
    std::string command = "Z:\\bin\\sh -c \"xmllint " + arguments + " >" + messages +
                          " 2>&1; echo $? >" + tag + ".tmp; mv " + tag + ".tmp " + status + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::string buffer = command;
    if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return -1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(status) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int code = -1;
    std::istringstream(read_file(status)) >> code;
    if (output) *output = read_file(messages);
    fs::remove(status);
    fs::remove(messages);
    return code;
}
#else
int xmllint(const std::string &arguments, std::string *output) {
    std::string command = "xmllint " + arguments + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

void expect_well_formed(const std::string &path) {
    std::string messages;
    EXPECT_EQ(xmllint("--noout --huge " + path, &messages), 0) << path << ":\n" << messages;
}

void expect_valid_log(const std::string &path) {
    std::string messages;
    EXPECT_EQ(xmllint("--noout --huge --schema " KZ_LOG_SCHEMA " " + path, &messages), 0)
        << path << ":\n"
        << messages;
}

}  // namespace kz_xml_test

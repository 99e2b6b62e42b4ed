// SPDX-License-Identifier: Apache-2.0
// What the tests of lock files, child processes and managed executables share: a directory and a
// log file of each test's own, paths as the target system writes them, and UTF-16 strings.
#pragma once

#include <string>

#include "test_support.h"
#include "xml_check.h"

namespace kz_proc_test {

using WideString = std::basic_string<KzWideChar>;

#ifdef _WIN32
constexpr int kFatalStatus = -1;
#else
constexpr int kFatalStatus = 255;  // _exit(-1) as the system reports it
#endif

// Starts the library with its allocator, enters a fresh directory and makes "test.log" there the
// log file.
void start();
// What the log holds so far.
std::string logged();
// How often a text occurs in the log.
int count_logged(const std::string &text);
// Closes the log's root element and validates the file against the log's schema.
void expect_valid_log();

// A path of the build machine as the test program's system names it (under Wine: drive Z:).
std::string system_path(const std::string &unix_path);
// UTF-8 to UTF-16.
WideString wide(const std::string &utf8);
// The directory the test runs in, as the system names it, with a trailing separator.
std::string here();

}  // namespace kz_proc_test

// SPDX-License-Identifier: Apache-2.0
// Helpers for the tests of the XML writer and the logger: each test works in a directory of its
// own, reads files back byte for byte, and hands every file it wrote to a real XML parser.
#pragma once

#include <string>

namespace kz_xml_test {

// Makes a fresh directory for the running test and makes it the current directory, so that
// tests running side by side never share a file (kzlog.log included).
void enter_test_directory();

// The whole file, bytes as on disk; empty when it cannot be read.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);

// Text with "\n" line ends as the platform's text mode writes it to disk ("\r\n" on Windows).
std::string on_disk(const std::string &text);

// Runs xmllint with the arguments (from the current directory) and returns its exit status;
// its messages go to *output when given.
int xmllint(const std::string &arguments, std::string *output = nullptr);

// Expectations: the file parses (xmllint --noout), and, for a log file, validates against the
// published schema of the log.
void expect_well_formed(const std::string &path);
void expect_valid_log(const std::string &path);

}  // namespace kz_xml_test

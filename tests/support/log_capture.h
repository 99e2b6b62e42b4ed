// SPDX-License-Identifier: Apache-2.0
// What the library logs while a LogCapture lives: the free comments, in order. The capture makes
// a log file of its own (named after the running test) and reads the comments back from it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vevo_core_std_crt.h"

class LogCapture {
public:
    LogCapture() {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::string("capture.") + info->test_suite_name() + "." + info->name() + ".log";
        for (char &c : path_)
            if (c == '/') c = '_';  // parameterised tests have slashes in their names
        EXPECT_EQ(__KzCreateLogger("capture", path_.c_str(), 0), 1);
    }
    // Everything written to the log file since construction.
    std::string contents() {
        std::ifstream file(path_, std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }
    // The texts of the comments at the root level (message id 0) written since construction.
    std::vector<std::string> comments() {
        std::istringstream in(contents());
        std::vector<std::string> out;
        std::string line;
        const std::string open = "\t<!-- ", close = " -->";
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind(open, 0) == 0 && line.size() >= open.size() + close.size() &&
                line.compare(line.size() - close.size(), close.size(), close) == 0)
                out.push_back(line.substr(open.size(), line.size() - open.size() - close.size()));
        }
        return out;
    }

private:
    std::string path_;
};

// What the library logs while a LogCapture lives: the free comments, in order.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    ~LogCapture() {
        if (!taken_) testing::internal::GetCapturedStderr();
    }
    // The texts of the comments (INFO lines) written since construction.
    std::vector<std::string> comments() {
        taken_ = true;
        std::istringstream in(testing::internal::GetCapturedStderr());
        std::vector<std::string> out;
        std::string line;
        const std::string prefix = "[INFO] ";
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
        }
        return out;
    }

private:
    bool taken_ = false;
};

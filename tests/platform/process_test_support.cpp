// SPDX-License-Identifier: Apache-2.0
#include "process_test_support.h"

#include <filesystem>

namespace kz_proc_test {

void start() {
    KzNativeHostStartLibrary();
    kz_xml_test::enter_test_directory();
    ASSERT_EQ(__KzCreateLogger("processes_test", "test.log", 0), 1);
}

std::string logged() { return kz_xml_test::read_file("test.log"); }

int count_logged(const std::string &text) {
    std::string log = logged();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

void expect_valid_log() {
    kz_xml_test::write_file("closed.log.xml", logged() + "\n</log>");
    kz_xml_test::expect_valid_log("closed.log.xml");
}

std::string system_path(const std::string &unix_path) {
#ifdef _WIN32
    std::string path = "Z:" + unix_path;
    for (char &c : path)
        if (c == '/') c = '\\';
    return path;
#else
    return unix_path;
#endif
}

WideString wide(const std::string &utf8) {
    WideString out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        uint32_t code = extra ? c & (0x3F >> extra) : c;
        for (int k = 1; k <= extra; ++k) code = code << 6 | (utf8[i + k] & 0x3F);
        i += 1 + extra;
        if (code >= 0x10000) {
            out += static_cast<KzWideChar>(0xD800 + ((code - 0x10000) >> 10));
            out += static_cast<KzWideChar>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            out += static_cast<KzWideChar>(code);
        }
    }
    return out;
}

std::string here() {
    std::string path = std::filesystem::current_path().string();
#ifdef _WIN32
    return path + "\\";
#else
    return path + "/";
#endif
}

}  // namespace kz_proc_test

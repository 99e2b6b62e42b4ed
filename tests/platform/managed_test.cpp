// SPDX-License-Identifier: Apache-2.0
// Managed-executable detection on real and hand-made images, the profiling switch through a
// helper library built for the tests, and loading libraries and their symbols.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <cstring>
#include <string>

#include "process_test_support.h"

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <sys/stat.h>
#endif

namespace {

using namespace kz_proc_test;

void put32(std::string &image, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
}

// The headers of a PE image (no sections): DOS header, then the NT headers at nt_offset with
// `directories` data directories announced and the CLR runtime header directory (number 14) set.
std::string pe_headers(bool is64, uint32_t directories, uint32_t clr_address, uint32_t clr_size) {
    constexpr size_t kNt = 128;
    const size_t optional = kNt + 24, count = optional + (is64 ? 108 : 92);
    std::string image(kNt + (is64 ? 264 : 248), '\0');
    image[0] = 'M', image[1] = 'Z';
    put32(image, 60, kNt);
    image.replace(kNt, 4, std::string("PE\0\0", 4));
    put32(image, kNt + 4, is64 ? 0x8664 : 0x14C);              // machine, no sections
    put32(image, kNt + 20, (is64 ? 240 : 224) | 0x0102u << 16);  // optional header size, flags
    put32(image, optional, is64 ? 0x20B : 0x10B);
    put32(image, count, directories);
    put32(image, count + 4 + 8 * 14, clr_address);
    put32(image, count + 8 + 8 * 14, clr_size);
    return image;
}

std::string read_bytes(const std::string &path) { return kz_xml_test::read_file(path); }

int32_t is_managed(const std::string &path) {
    return __KzIsManagedApplication(wide(path).c_str());
}

const std::string kReadError = "<type>FAIL_READ_FILE_VERBOSE</type>";
const std::string kSeekError = "<type>FAIL_SEEK_FILE</type>";
const std::string kOpenError = "<type>FAIL_OPEN_FILE</type>";

TEST(ManagedApplication, ReadsTheHeadersOfHandMadeImages) {
    start();
    std::string managed32 = pe_headers(false, 16, 0x2008, 0x48);
    std::string bad_signature = managed32, bad_magic = managed32, negative_offset = managed32;
    bad_signature[129] = 'X';
    put32(bad_magic, 128 + 24, 0x107);
    put32(negative_offset, 60, 0xFFFFFF00u);
    struct Case {
        const char *name;
        std::string image;
        int32_t result;
        const std::string *error;  // the message logged, or null
    } cases[] = {
        {"managed32", managed32, 1, nullptr},
        {"fifteen_directories", pe_headers(false, 15, 0x2008, 0x48), 1, nullptr},
        {"fourteen_directories", pe_headers(false, 14, 0x2008, 0x48), 0, nullptr},
        {"clr_address_only", pe_headers(false, 16, 0x2008, 0), 0, nullptr},
        {"clr_size_only", pe_headers(false, 16, 0, 0x48), 0, nullptr},
        {"managed64", pe_headers(true, 16, 0x2008, 0x48), 1, nullptr},
        {"fourteen_directories64", pe_headers(true, 14, 0x2008, 0x48), 0, nullptr},
        {"native64", pe_headers(true, 16, 0, 0), 0, nullptr},
        {"shorter_than_64", managed32.substr(0, 63), 0, &kReadError},
        {"not_mz", "ZM" + managed32.substr(2), 0, &kReadError},
        {"bad_signature", bad_signature, 0, &kReadError},
        {"bad_magic", bad_magic, 0, &kReadError},
        {"nt_headers_cut", managed32.substr(0, 128 + 247), 0, &kReadError},
        // A 64-bit image passes the 248-byte first read and fails the 264-byte one.
        {"nt_headers64_cut", pe_headers(true, 16, 0x2008, 0x48).substr(0, 128 + 263), 0,
         &kReadError},
        {"negative_nt_offset", negative_offset, 0, &kSeekError},
    };
    for (const Case &c : cases) {
        kz_xml_test::write_file(std::string(c.name) + ".exe", c.image);
        int errors_before = count_logged("<severity>ERROR</severity>");
        int named_before = c.error ? count_logged(*c.error) : 0;
        EXPECT_EQ(is_managed(c.name), c.result) << c.name;
        EXPECT_EQ(is_managed(std::string(c.name) + ".exe"), c.result) << c.name;
        EXPECT_EQ(count_logged("<severity>ERROR</severity>") - errors_before, c.error ? 2 : 0)
            << c.name;
        if (c.error) {
            EXPECT_EQ(count_logged(*c.error) - named_before, 2) << c.name;
        }
    }
    // Both spellings log the name as given, the read error with an empty error text.
    EXPECT_EQ(count_logged(kz_xml_test::on_disk("<arg name='filename'>shorter_than_64</arg>\n\t\t"
                                                "<arg name='srerror'></arg>")),
              1)
        << logged();
    EXPECT_EQ(count_logged("<arg name='filename'>shorter_than_64.exe</arg>"), 1);
    EXPECT_EQ(count_logged(kReadError), 12);
    EXPECT_EQ(count_logged(kSeekError), 2);
    expect_valid_log();
}

TEST(ManagedApplication, NamesTheExecutable) {
    start();
    kz_xml_test::write_file("upper.EXE", pe_headers(false, 16, 0x2008, 0x48));
    EXPECT_EQ(is_managed("upper.EXE"), 0) << "only a lower-case .exe ends the name";
    EXPECT_EQ(count_logged(kOpenError), 1);
    EXPECT_EQ(count_logged("<arg name='filename'>upper.EXE</arg>"), 1);
    EXPECT_EQ(is_managed("n\xC3\xB6_such_program"), 0);
    EXPECT_EQ(count_logged("<arg name='filename'>n\xC3\xB6_such_program</arg>"), 1);
    EXPECT_EQ(__KzIsManagedApplication(wide(".exe").c_str()), 0) << "\".exe\" alone is no name";
    EXPECT_EQ(count_logged("<arg name='filename'>.exe</arg>"), 1);
    // 259 units is the longest path; ".exe" must fit in that too.
    const char *kCopyFailed = "<!-- Failed to copy module full path -->";
    struct Case {
        std::string path;
        int copy_failures;
    } cases[] = {
        {std::string(255, 'p') + ".exe", 0}, {std::string(255, 'p'), 0},
        {std::string(256, 'p'), 1},          {std::string(256, 'p') + ".exe", 1},
    };
    for (const Case &c : cases) {
        int before = count_logged(kCopyFailed);
        EXPECT_EQ(is_managed(c.path), 0);
        EXPECT_EQ(count_logged(kCopyFailed) - before, c.copy_failures) << c.path.size();
    }
    EXPECT_EQ(__KzIsManagedApplication(nullptr), 0);
    EXPECT_EQ(count_logged(kCopyFailed), 3);
    expect_valid_log();
}

#ifndef _WIN32
// What is not a regular file cannot be an executable: a FIFO named like one is refused at once
// with the read failure, never waited on for a writer; a directory the same way.
TEST(ManagedApplication, RefusesWhatIsNotARegularFile) {
    start();
    ASSERT_EQ(mkfifo("pipe.exe", 0600), 0);
    std::filesystem::create_directory("folder.exe");
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 500 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load()) {
            ADD_FAILURE() << "__KzIsManagedApplication waits on a FIFO";
            std::_Exit(1);
        }
    });
    EXPECT_EQ(is_managed("pipe"), 0);
    EXPECT_EQ(is_managed("folder.exe"), 0);
    done.store(true);
    watchdog.join();
    EXPECT_EQ(count_logged(kReadError), 2);
    EXPECT_EQ(count_logged("<arg name='filename'>pipe</arg>"), 1);
    expect_valid_log();
}
#endif

// Real programs: native 32-bit ones of Wine, a native 64-bit one from the 64-bit compiler, and a
// managed one from mono, also with its data directories cut to 14.
TEST(ManagedApplication, RecognisesRealExecutables) {
    start();
    for (const char *native : {KZ_WINE_NOTEPAD, KZ_WINE_CMD}) {
        if (!*native) continue;
        EXPECT_EQ(is_managed(system_path(native)), 0) << native;
    }
    if (*KZ_NATIVE64) {
        std::string image = read_bytes(KZ_NATIVE64);
        ASSERT_GT(image.size(), 0x100u);
        uint32_t nt = 0;
        std::memcpy(&nt, image.data() + 60, 4);
        ASSERT_EQ(image.substr(nt + 24, 2), std::string("\x0B\x02", 2)) << "a 64-bit image";
        EXPECT_EQ(is_managed(system_path(KZ_NATIVE64)), 0);
    }
    EXPECT_EQ(count_logged("<severity>ERROR</severity>"), 0) << logged();
    std::string mcs = read_bytes(KZ_MONO_MCS);
    if (mcs.empty()) GTEST_SKIP() << "mcs.exe from Debian's mono-mcs could not be fetched";
    EXPECT_EQ(is_managed(system_path(KZ_MONO_MCS)), 1);
    std::string cut = mcs;
    uint32_t nt = 0;
    std::memcpy(&nt, cut.data() + 60, 4);
    put32(cut, nt + 24 + 92, 14);
    kz_xml_test::write_file("mcs14.exe", cut);
    EXPECT_EQ(is_managed("mcs14"), 0);
    EXPECT_EQ(count_logged("<severity>ERROR</severity>"), 0) << logged();
}

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "(unset)";
}

bool helper_loaded() {
#ifdef _WIN32
    return GetModuleHandleA(system_path(KZ_CLR_HELPER).c_str()) != nullptr;
#else
    void *handle = dlopen(KZ_CLR_HELPER, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
#endif
}

TEST(ClrProfiling, SwitchesThroughTheHelperLibrary) {
    start();
    const WideString helper = wide(system_path(KZ_CLR_HELPER));
    EXPECT_EQ(__KzSetClrProfEnvVars(nullptr, 0), 1) << "off needs no helper";
    EXPECT_EQ(environment("COR_ENABLE_PROFILING"), "0");
    EXPECT_EQ(__KzSetClrProfEnvVars(helper.c_str(), 1), 1);
    EXPECT_EQ(environment("COR_ENABLE_PROFILING"), "1");
    EXPECT_EQ(environment("COR_PROFILER"), "{kz-test-profiler}");
    EXPECT_FALSE(helper_loaded()) << "unloaded after the call";
    EXPECT_EQ(count_logged("<severity>ERROR</severity>"), 0) << logged();
    EXPECT_EQ(__KzSetClrProfEnvVars(helper.c_str(), 2), 0) << "the helper refuses";
    EXPECT_EQ(count_logged("<!-- Failed to set CLR Profiling environment variables -->"), 1);
    EXPECT_FALSE(helper_loaded());
#ifdef _WIN32
    const WideString no_export = L"kernel32.dll";
#else
    const WideString no_export = u"libm.so.6";
#endif
    EXPECT_EQ(__KzSetClrProfEnvVars(no_export.c_str(), 1), 0);
    EXPECT_EQ(count_logged("<!-- Failed to find DnClrSetClrProfEnvironmentVariables -->"), 1);
    EXPECT_EQ(__KzSetClrProfEnvVars(wide("n\xC3\xB6_helper.dll").c_str(), 1), 0);
    EXPECT_EQ(count_logged("<!-- Handle for n\xC3\xB6_helper.dll is invalid -->"), 1);
    EXPECT_EQ(__KzSetClrProfEnvVars(nullptr, 1), 0);
    EXPECT_EQ(count_logged("<!-- Handle for  is invalid -->"), 1);
    expect_valid_log();
}

TEST(RuntimeImage, LoadsLibrariesAndLooksUpSymbols) {
    void *helper = __VeVoLoadImage(system_path(KZ_CLR_HELPER).c_str());
    ASSERT_NE(helper, nullptr);
    void *procedure = __VeVoGetSymbol(helper, "__DnClrSetClrProfEnvironmentVariables");
    ASSERT_NE(procedure, nullptr);
    EXPECT_EQ(__VeVoGetSymbolWinRT(helper, "__DnClrSetClrProfEnvironmentVariables"), procedure);
    EXPECT_EQ(reinterpret_cast<int(KZ_CALL *)(int)>(procedure)(1), 1);
    for (auto lookup : {__VeVoGetSymbol, __VeVoGetSymbolWinRT}) {
        EXPECT_EQ(lookup(helper, "kz_no_such_symbol"), nullptr);
        EXPECT_EQ(lookup(helper, nullptr), nullptr);
        EXPECT_EQ(lookup(nullptr, "__DnClrSetClrProfEnvironmentVariables"), nullptr);
    }
    EXPECT_EQ(__VeVoLoadImage("kz_no_such_library"), nullptr);
    EXPECT_EQ(__VeVoLoadImage(nullptr), nullptr) << "not the main program";
    EXPECT_EQ(__VeVoLoadImage(""), nullptr) << "not the main program";
}

}  // namespace

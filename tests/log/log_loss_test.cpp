// SPDX-License-Identifier: Apache-2.0
// No silent loss: a message reaches the log whole or not at all, lost messages are counted and
// said to be lost, and what cannot reach the log goes to standard error. The faults come from the
// OS layer's hook, plus a real full file system and /dev/full on Linux.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log_fixture.h"
#include "os/os.h"

#ifndef _WIN32
#  include <unistd.h>
#endif

namespace {

using namespace kz_xml_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class LogLoss : public XmlTest {
protected:
    void TearDown() override { kz::os::set_io_faults({}); }
};

#ifdef _WIN32
constexpr int kFatalStatus = -1;
#else
constexpr int kFatalStatus = 255;  // _exit(-1) as the system reports it
#endif

int32_t comment(int i) {
    return __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "message %d", i);
}

const std::string kRoot = "\n<log version='2.0' source='tool'>";
const std::string kLostFour =
    "\n\t<!-- 4 log messages were lost: the file could not be written -->";

// Each "\n\t<!-- message N -->" is 21 bytes: with 30 to spare the first fits and the second comes
// up short (or fails whole); then nothing fits. When writing works again the file is cut back to
// the last whole message, and the first thing after it says how many were lost.
TEST_F(LogLoss, AMessageReachesTheFileWholeOrNotAtAll) {
    for (bool short_writes : {true, false}) {
        SCOPED_TRACE(short_writes ? "short writes" : "failed writes");
        std::string path = short_writes ? "short.log" : "failed.log";
        ASSERT_EQ(__KzCreateLogger("tool", path.c_str(), 0), 1);
        EXPECT_EQ(comment(0), 1);
        CaptureStderr();
        kz::os::IoFaults faults;
        faults.write_budget = 30;
        faults.short_writes = short_writes;
        kz::os::set_io_faults(faults);
        int results[5];
        for (int i = 1; i <= 5; ++i) results[i - 1] = comment(i);
        kz::os::set_io_faults({});
        std::string said = GetCapturedStderr();
        EXPECT_EQ(results[0], 1);
        for (int i = 1; i < 5; ++i) EXPECT_EQ(results[i], 0) << i;
        EXPECT_EQ(said, "vevo: cannot write the log file; messages are lost until it can be "
                        "written again: " + path + "\n");
        EXPECT_EQ(read_file(path),
                  on_disk(kHeader + kRoot + "\n\t<!-- message 0 -->\n\t<!-- message 1 -->"));
        EXPECT_EQ(comment(6), 1);
        EXPECT_EQ(__KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "an element"), 1);
        __KzCloseLogger();
        std::string bytes = read_file(path);
        EXPECT_EQ(bytes.rfind(on_disk(kHeader + kRoot + "\n\t<!-- message 0 -->\n\t<!-- message "
                                                         "1 -->" + kLostFour +
                                      "\n\t<!-- message 6 -->\n\t<msg id='"),
                              0),
                  0u)
            << bytes;
        expect_valid_log(path);
    }
}

// Messages that find no log file because none can be opened are counted too; the log file that
// can at last be made begins by saying how many.
TEST_F(LogLoss, MessagesBeforeTheFileCanBeOpenedAreCounted) {
    kz::os::IoFaults faults;
    faults.failing_opens = -1;
    kz::os::set_io_faults(faults);
    EXPECT_EQ(__KzCreateLogger("tool", "never.log", 0), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(comment(i), 0);
    kz::os::set_io_faults({});
    EXPECT_EQ(comment(4), 1);
    __KzCloseLogger();
    EXPECT_EQ(read_file("kzlog.log"),
              on_disk(kHeader + "\n<log version='2.0' source='vevo'>" + kLostFour +
                      "\n\t<!-- message 4 -->\n</log>"));
    EXPECT_FALSE(file_exists("never.log"));
}

// A log whose header cannot be written is no log: the creation fails.
TEST_F(LogLoss, ALogWhoseHeaderCannotBeWrittenIsNotCreated) {
    kz::os::IoFaults faults;
    faults.write_budget = 10;
    faults.short_writes = true;
    kz::os::set_io_faults(faults);
    CaptureStderr();
    EXPECT_EQ(__KzCreateLogger("tool", "headless.log", 0), 0);
    GetCapturedStderr();
    kz::os::set_io_faults({});
    EXPECT_EQ(read_file("headless.log"), "");
}

// After a failed close the record holds no stream: writing does nothing, a second close frees it.
TEST_F(LogLoss, AFailedCloseLeavesNoStreamBehind) {
    KzXmlFile *file = __KzXMLCreateFile("closing.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteOpeningTag(file, "root");
    kz::os::IoFaults faults;
    faults.failing_closes = 1;
    kz::os::set_io_faults(faults);
    __KzXMLCloseFile(&file);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteDecimalElement(file, "after", 1);
    __KzXMLAcquireFile(file);
    __KzXMLReleaseFile(file);
    __KzXMLCloseFile(&file);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(read_file("closing.xml"), on_disk(kHeader + "\n<root>"));
}

// A fatal exit whose messages cannot reach the log says why on standard error.
TEST_F(LogLoss, AFatalExitThatCannotReachTheLogWritesItsReasonToStandardError) {
    EXPECT_EXIT(
        {
            __KzCreateLogger("tool", "fatal.log", 0);
            kz::os::IoFaults faults;
            faults.write_budget = 0;
            kz::os::set_io_faults(faults);
            __KzLogFatalToolDefect("defect %d", 5);
        },
        ::testing::ExitedWithCode(kFatalStatus), "vevo: defect 5");
}

// The tool's log cannot be created, and the default "kzlog.log" that each message then tries
// cannot be written either: the loss is said once for all of them, not once a message. Once the
// default log takes a message again, a later loss is said again.
TEST_F(LogLoss, UnwritableDefaultLogIsSaidOnceNotOnceAMessage) {
    kz::os::IoFaults faults;
    faults.write_budget = 0;
    kz::os::set_io_faults(faults);
    EXPECT_EQ(__KzCreateLogger("tool", "tool.log", 0), 0);
    CaptureStderr();
    for (int i = 0; i < 1001; ++i) EXPECT_EQ(comment(i), 0);
    kz::os::set_io_faults({});
    EXPECT_EQ(comment(1001), 1);  // the default log is made and takes it
    kz::os::set_io_faults(faults);
    EXPECT_EQ(comment(1002), 0);
    EXPECT_EQ(comment(1003), 0);
    kz::os::set_io_faults({});
    __KzCloseLogger();
    std::string said = GetCapturedStderr();
    const std::string line = "vevo: cannot write the log file; messages are lost until it can be "
                             "written again: kzlog.log\n";
    EXPECT_EQ(said, line + line);
}

#ifndef _WIN32
// Linux lets an open file be deleted: reopening the logger makes the log again at its path.
TEST_F(LogLoss, ReopenMakesADeletedLogAgain) {
    ASSERT_EQ(__KzCreateLogger("tool", "gone.log", 0), 1);
    comment(1);
    ASSERT_EQ(std::remove("gone.log"), 0);
    comment(2);  // into the deleted file
    EXPECT_EQ(__KzReopenLogger(), 1);
    comment(3);
    EXPECT_EQ(__KzReopenLogger(), 1);  // the file is there: nothing to do
    __KzCloseLogger();
    EXPECT_EQ(read_file("gone.log"), kHeader + kRoot + "\n\t<!-- message 3 -->\n</log>");
    expect_valid_log("gone.log");
}

// /dev/full takes no byte: no log can be created on it, and one appended to loses every message,
// each logging call saying so.
TEST_F(LogLoss, DevFullLosesEveryMessageAndSaysSo) {
    EXPECT_EQ(__KzCreateLogger("tool", "/dev/full", 0), 0);
    ASSERT_EQ(__KzCreateLogger("tool", "/dev/full", 1), 1);
    CaptureStderr();
    EXPECT_EQ(comment(1), 0);
    EXPECT_EQ(comment(2), 0);
    EXPECT_EQ(GetCapturedStderr(), "vevo: cannot write the log file; messages are lost until it "
                                   "can be written again: /dev/full\n");
}

// A real file system that fills up (root only: it mounts a 256 KiB tmpfs, most of it taken by a
// filler file). Messages logged while it is full are lost whole; once the filler is deleted and
// space comes back, the log goes on, well-formed, with a comment saying how many were lost.
TEST_F(LogLoss, DiskFullOnASmallFileSystem) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    std::filesystem::create_directory("small");
    if (std::system("mount -t tmpfs -o size=256k tmpfs small 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        ~Unmount() {
            __KzCreateLogger("tool", "after.log", 0);  // closes the log on the small file system
            if (std::system("umount small 2>/dev/null") != 0) std::system("umount -l small");
        }
    } unmount;
    std::system("dd if=/dev/zero of=small/filler bs=1k count=200 2>/dev/null");
    ASSERT_EQ(__KzCreateLogger("tool", "small/disk.log", 0), 1);
    CaptureStderr();
    int written = 0, lost = 0;
    for (int i = 0; i < 3000; ++i)
        ++(__KzLogInternal(KZ_LOG_WARNING, KZ_LOG_MSG_INTERNAL, 0, "message %d, disk full", i)
               ? written
               : lost);
    std::string full = read_file("small/disk.log");
    std::filesystem::remove("small/filler");
    EXPECT_EQ(__KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "space again"), 1);
    __KzCloseLogger();
    GetCapturedStderr();
    std::string bytes = read_file("small/disk.log");
    write_file("disk.log", bytes);
    EXPECT_GT(written, 0);
    EXPECT_GT(lost, 0);
    EXPECT_EQ(full.substr(full.size() - 7), "\t</msg>");  // cut back to a whole message
    EXPECT_EQ(bytes, full + "\n\t<!-- " + std::to_string(lost) +
                         " log messages were lost: the file could not be written -->"
                         "\n\t<!-- space again -->\n</log>");
    expect_valid_log("disk.log");
    std::printf("disk full: %d messages written, %d lost\n", written, lost);
}
#endif

}  // namespace

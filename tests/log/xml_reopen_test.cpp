// SPDX-License-Identifier: Apache-2.0
// Reopening an XML file whose stream stopped working: the writer goes on appending to the same
// path, with its depth, and without a second header. Needs the writer's insides to break a stream.
#include <cstdio>
#include <filesystem>

#include "log/xml_internal.h"
#include "log_fixture.h"

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#else
#  include <unistd.h>
#endif

namespace {

using namespace kz_xml_test;

// A stream whose position cannot be read: the writing end of a pipe.
struct BrokenStream {
    FILE *stream = nullptr;
    int read_end = -1;
    BrokenStream() {
        int ends[2];
#ifdef _WIN32
        if (_pipe(ends, 4096, _O_BINARY) != 0) return;
        stream = _fdopen(ends[1], "w");
#else
        if (pipe(ends) != 0) return;
        stream = fdopen(ends[1], "w");
#endif
        read_end = ends[0];
    }
    ~BrokenStream() {
        if (stream) std::fclose(stream);
#ifdef _WIN32
        _close(read_end);
#else
        close(read_end);
#endif
    }
};

class XmlReopen : public XmlTest {};

TEST_F(XmlReopen, ABrokenStreamIsReplacedByAppending) {
    KzXmlFile *file = __KzXMLCreateFile("reopen.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteOpeningTag(file, "root");
    __KzXMLWriteDecimalElement(file, "before", 1);
    __KzXMLReleaseFile(file);  // flushed
    FILE *original = kz::xml::stream_of(file);
    BrokenStream broken;
    ASSERT_NE(broken.stream, nullptr);
    ASSERT_EQ(std::ftell(broken.stream), -1L);
    kz::xml::set_stream(file, broken.stream);
    std::fclose(original);
    EXPECT_EQ(__KzXMLReopenFile(file), 1);
    EXPECT_NE(kz::xml::stream_of(file), broken.stream);
    __KzXMLWriteDecimalElement(file, "after", 2);  // still one level deep
    __KzXMLWriteClosingTag(file, "root");
    __KzXMLCloseFile(&file);
    EXPECT_EQ(read_file("reopen.xml"),
              on_disk(kHeader + "\n<root>\n\t<before>1</before>\n\t<after>2</after>\n</root>"));
    expect_well_formed("reopen.xml");
}

TEST_F(XmlReopen, WhenThePathCannotBeOpenedTheOldStreamStays) {
    std::filesystem::create_directory("gone");
    KzXmlFile *file = __KzXMLCreateFile("gone/reopen.xml", 0);
    ASSERT_NE(file, nullptr);
    FILE *original = kz::xml::stream_of(file);
    BrokenStream broken;
    ASSERT_NE(broken.stream, nullptr);
    kz::xml::set_stream(file, broken.stream);
    std::fclose(original);
    std::filesystem::remove_all("gone");
    EXPECT_EQ(__KzXMLReopenFile(file), 0);
    EXPECT_EQ(kz::xml::stream_of(file), broken.stream);
    kz::xml::set_stream(file, nullptr);
    __KzXMLCleanupAfterFork(&file);  // the test's stream is the test's to close
    EXPECT_EQ(file, nullptr);
}

}  // namespace

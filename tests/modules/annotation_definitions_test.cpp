// SPDX-License-Identifier: Apache-2.0
// Annotation definitions: the single-line parse (fields, quotes, number bases), files loaded
// into the process-wide list, and the records delivered for a module and for generated code.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qrn_section.h"
#include "test_support.h"

namespace {

using Texts = std::vector<std::string>;
const std::string kSeventh = "qrn_file_parser: Unexpected number of annotation arguments: 6";

class QrnDefinitions : public ::testing::Test {
protected:
    void SetUp() override {
        KzNativeHostStartLibrary();
        log = std::make_unique<LogCapture>();
    }
    void TearDown() override { __KzQRNCleanupDefinitions(); }

    // Writes a definition file named after the test (and `suffix`) and returns its path.
    std::string file(const std::string &text, const char *suffix = "") {
        std::string path = std::string("defs.") +
                           testing::UnitTest::GetInstance()->current_test_info()->name() +
                           suffix + ".txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    int32_t load(const std::string &text, const char *suffix = "") {
        return __KzQRNLoadExternalDefinitions(file(text, suffix).c_str());
    }
    std::unique_ptr<LogCapture> log;
};

// One parsed line, with the allocations it made freed again.
struct Parsed {
    int32_t result;
    KzAddress address;
    std::string name, module;  // "<null>" when not stored
    uint32_t slots;
    std::vector<int32_t> arguments;
};

Parsed parse_line(std::string line) {
    KzQRNDefinition d{};
    Parsed p;
    p.result = __KzQRNParseDefinition(line.data(), &d);
    p.address = d.address;
    p.name = d.name ? d.name : "<null>";
    p.module = d.module ? d.module : "<null>";
    p.slots = d.argumentSlots;
    if (d.arguments)
        for (int i = 0; i < 3; ++i) {
            p.arguments.push_back(d.arguments[i].value);
            EXPECT_EQ(d.arguments[i].isRegister, 0u);
            EXPECT_EQ(d.arguments[i].offset, 0);
        }
    __KzFree(d.name);
    __KzFree(d.module);
    __KzFree(d.arguments);
    return p;
}

std::vector<kz_test::QrnGot> process(const char *module, KzAddress base) {
    kz_test::QrnParse parse;  // section 0: expressions are null (-1)
    __KzQRNProcessExternalRecords(module, base, kz_test::collect_qrn_record, &parse);
    return parse.records;
}

TEST_F(QrnDefinitions, SingleLineFields) {
    const KzAddress wide = sizeof(KzAddress) == 4 ? 0xFFFFFFFFu : KzAddress(0xFFFFFFFFFFull);
    struct Case {
        std::string line;
        int32_t result;
        KzAddress address;
        std::string name, module;
        std::vector<int32_t> arguments;
    } cases[] = {
        {"sync_acquire \"c:/app//bin/app.exe\" 1a40 7", 1, 0x1A40, "sync_acquire",
         "C:\\app\\bin\\app.exe", {7, 0, 0}},
        {" \t\"my name\" \"c:/Program Files/x.exe\" 0x10 0x20 ff 010 \r\n\v\f", 1, 0x10,
         "\"my name\"", "C:\\Program Files\\x.exe", {0x20, 0xFF, 8}},
        {"n \"m\" 0X1f 017 0x10 08", 1, 0x1F, "n", "m", {15, 16, 0}},  // 08: octal stops at 8
        {"n \"m\" zz -1 -2 +5", 1, 0, "n", "m", {-1, -2, 5}},
        {"n \"m\" ffffffffff 99999999999 12345678 0777", 1, wide, "n", "m", {-1, 0x12345678, 511}},
        {"n \"m\" 1 0x 123456789 -99999999999", 1, 1, "n", "m", {0, -1, -1}},  // saturated
        {"n \"m\" 10", 0, 0x10, "n", "m", {}},
        {"n \"m\"", 0, 0, "n", "m", {}},
        {"n x 1 2", 1, 1, "n", "", {2, 0, 0}},  // a one-character module field: empty
        {"n \"\" 1 2", 1, 1, "n", "", {2, 0, 0}},
        {"a\"b c\"d \"e f\" 1 2", 1, 1, "a\"b c\"d", "e f", {2, 0, 0}},
        {"n \"open quote 1 2", 0, 0, "n", "open quote 1 ", {}},  // the quote never closes
        {" \t \r\n", 0, 0, "<null>", "<null>", {}},
        {"", 0, 0, "<null>", "<null>", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Parsed p = parse_line(c.line);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.address, c.address);
        EXPECT_EQ(p.name, c.name);
        EXPECT_EQ(p.module, c.module);
        EXPECT_EQ(p.slots, c.arguments.empty() ? 0u : 3u);
        EXPECT_EQ(p.arguments, c.arguments);
    }
    EXPECT_EQ(log->comments(), Texts{});
}

TEST_F(QrnDefinitions, SeventhFieldStopsTheSingleLineParse) {
    Parsed p = parse_line("n \"m\" 1 2 3 4 extra more");
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.arguments, (std::vector<int32_t>{2, 3, 4}));  // the six fields stay
    EXPECT_EQ(log->comments(), Texts{kSeventh});

    // The caller's record is neither cleared nor linked.
    KzQRNDefinition d{};
    KzQRNDefinition other{};
    d.next = &other;
    d.address = 0x99;
    char line[] = "only_a_name";
    EXPECT_EQ(__KzQRNParseDefinition(line, &d), 0);
    EXPECT_EQ(d.next, &other);
    EXPECT_EQ(d.address, 0x99u);
    EXPECT_STREQ(d.name, "only_a_name");
    __KzFree(d.name);
    EXPECT_EQ(__KzQRNParseDefinition(nullptr, &d), 0);
}

TEST_F(QrnDefinitions, RecordsForAModule) {
    ASSERT_EQ(load(
                  "sync_acquire \"c:/app//bin/app.exe\" 1a40 7\n"
                  "\n  \t\r\n"
                  "no_args \"C:\\app\\bin\\app.exe\" 20\n"
                  "other \"c:/lib.dll\" 30 1\n"
                  "no_module\n"
                  "sync_release \"c:\\app\\bin\\app.exe\" 1b00 0x11 5 6 seventh\n"
                  "last \"c:/app/bin/app.exe\" 40 3\r\n"),
              1);
    EXPECT_EQ(log->comments(), Texts{kSeventh});
    auto got = process("C:/app/bin/app.exe", 0x400000);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].name, "sync_acquire");
    EXPECT_EQ(got[0].address, 0x401A40u);
    EXPECT_EQ(got[0].locationCount, 1u);
    EXPECT_EQ(got[0].location.value, 7);
    EXPECT_EQ(got[0].location.isRegister, 0u);
    EXPECT_EQ(got[0].expressionAt, -1);
    EXPECT_EQ(got[0].auxiliary, 0u);
    EXPECT_EQ(got[1].name, "no_args");
    EXPECT_EQ(got[1].locationCount, 0u);
    EXPECT_EQ(got[2].name, "sync_release");  // the line after a seventh field is read normally
    EXPECT_EQ(got[2].location.value, 0x11);
    EXPECT_EQ(got[3].name, "last");
    // Letter case counts outside the drive letter.
    EXPECT_TRUE(process("c:\\app\\bin\\APP.exe", 0).empty());
    EXPECT_EQ(process("c:/lib.dll", 0x10).size(), 1u);
    EXPECT_TRUE(process("no_module", 0).empty());
}

TEST_F(QrnDefinitions, RecordsForGeneratedCode) {
    ASSERT_EQ(load("gen \"x.dll\" 1200 1 1000 2\n"
                                                  "partial \"y.dll\" 1300 4\n"
                                                  "bare \"z.dll\" 1400\n"
                                                  "nomodule\n"),
              1);
    auto got = process("[Dynamic code]", 0x5000);
    ASSERT_EQ(got.size(), 2u);  // no module, or no arguments to count from: not delivered
    EXPECT_EQ(got[0].name, "gen");
    EXPECT_EQ(got[0].address, 0x5200u);
    EXPECT_EQ(got[0].locationCount, 3u);
    EXPECT_EQ(got[1].name, "partial");
    EXPECT_EQ(got[1].address, KzAddress(0x1300 + 0x5000));  // unreached arguments are 0

    // All three locations, through a procedure of its own.
    struct Seen {
        int32_t values[3];
    } seen{};
    __KzQRNProcessExternalRecords(
        "[Dynamic code]", 0,
        [](const KzQRNRecord *r, void *c) {
            if (std::string(r->name) != "gen") return;
            for (int i = 0; i < 3; ++i) static_cast<Seen *>(c)->values[i] = r->locations[i].value;
        },
        &seen);
    EXPECT_EQ(std::vector<int32_t>(seen.values, seen.values + 3),
              (std::vector<int32_t>{1, 0x1000, 2}));
}

TEST_F(QrnDefinitions, FilesAppendInOrderUntilTheCleanup) {
    ASSERT_EQ(load("a \"m\" 1 0\n\n\nb \"m\" 2 0\n", "1"), 1);
    ASSERT_EQ(load("", "2"), 1);
    ASSERT_EQ(load("\n\n", "3"), 1);
    ASSERT_EQ(load("c \"m\" 3 0", "4"), 1);
    auto got = process("m", 0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[1].name, "b");
    EXPECT_EQ(got[2].name, "c");
    EXPECT_EQ(got[2].address, 3u);

    __KzQRNCleanupDefinitions();
    EXPECT_TRUE(process("m", 0).empty());
    ASSERT_EQ(load("d \"m\" 4 0\n", "5"), 1);
    got = process("m", 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "d");
}

TEST_F(QrnDefinitions, LongLinesAreCutAfter65533Characters) {
    // The first line's 65,533rd character is 'b'; what follows is read as a line of its own.
    std::string text = std::string(65532, 'a') + "bn2 \"mod\" 5 6\nn3 \"mod\" 7 8\n";
    ASSERT_EQ(load(text), 1);
    auto got = process("mod", 0x100);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "n2");
    EXPECT_EQ(got[0].address, 0x105u);
    EXPECT_EQ(got[0].location.value, 6);
    EXPECT_EQ(got[1].name, "n3");
}

TEST_F(QrnDefinitions, FailuresAreLogged) {
    EXPECT_EQ(__KzQRNLoadExternalDefinitions("no such dir/none.txt"), 0);
    std::string text = log->contents();
    EXPECT_NE(text.find("<type>FAIL_OPEN_FILE</type>"), std::string::npos) << text;
    EXPECT_NE(text.find("<arg name='filename'>no such dir/none.txt</arg>"), std::string::npos);
    // A directory opens as no file on either system.
    EXPECT_EQ(__KzQRNLoadExternalDefinitions("."), 0);
    EXPECT_NE(log->contents().find("<arg name='filename'>.</arg>"), std::string::npos);

    __KzQRNProcessExternalRecords(nullptr, 0, kz_test::collect_qrn_record, nullptr);
    text = log->contents();
    EXPECT_NE(text.find("Cannot allocate memory to copy module name"), std::string::npos);
}

}  // namespace

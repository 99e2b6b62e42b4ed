// SPDX-License-Identifier: Apache-2.0
// The annotation section walk through the exported interface, on hand-built sections: padding,
// both unit versions and their flags, the unit extent, the expression table, and sections that
// lie about their sizes and offsets (each parsed from an exactly sized heap copy, so that a read
// past the end is caught by AddressSanitizer on Linux).
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qrn_section.h"
#include "test_support.h"

namespace {

using kz_test::Bytes;
using kz_test::QrnItem;
using kz_test::QrnUnit;
using kz_test::build_qrn_unit;
using kz_test::parse_qrn;
using kz_test::zeros;
using kz_test::operator+;
using Texts = std::vector<std::string>;

const std::string kFound11 = "Found QRN section with version 1.1";
const std::string kFound12 = "Found QRN section with version 1.2";
const std::string kInvalidSize = "QRN parser: invalid qrn section size";
const std::string kBadHeader = "qrn_parser: Incorrect qrn header format";
const std::string kBadItems = "qrn_parser: incorrect number of qrn items";
const std::string kTooLarge =
    "qrn_parser: 64-bit metadata is too large to represent in 32-bit program";
const std::string kUnsupported = "VEVO: Unsupported Dwarf Expression in QRN";

class QrnSection : public ::testing::Test {
protected:
    void SetUp() override {
        KzNativeHostStartLibrary();
        log = std::make_unique<LogCapture>();
    }
    std::unique_ptr<LogCapture> log;
};

QrnItem item(uint64_t address, const char *name, Bytes operations = {0x75}, uint32_t aux = 0) {
    return {address, aux, name, operations};
}

TEST_F(QrnSection, EmptyOrZeroSectionsDeliverAndLogNothing) {
    EXPECT_TRUE(parse_qrn(0x400000, {}).records.empty());
    EXPECT_TRUE(parse_qrn(0x400000, zeros(100)).records.empty());
    __KzQRNParseAndProcessRecords(0x400000, nullptr, 100, kz_test::collect_qrn_record, nullptr);
    EXPECT_EQ(log->comments(), Texts{});
}

TEST_F(QrnSection, UnitsBetweenZeroBytesAreDeliveredInOrder) {
    QrnUnit first{0x0101, 0, {item(0x10, "a"), item(0x20, "b")}};
    QrnUnit empty{0x0102, 0, {}};
    QrnUnit last{0x0102, 0x2, {item(0x30, "c", {0x75}, 9)}};
    Bytes section = zeros(3) + build_qrn_unit(first) + zeros(1) + build_qrn_unit(empty) +
                    zeros(7) + build_qrn_unit(last) + zeros(5);
    auto got = parse_qrn(0x1000, section).records;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[0].address, 0x1010u);
    EXPECT_EQ(got[1].name, "b");
    EXPECT_EQ(got[2].name, "c");
    EXPECT_EQ(got[2].address, 0x30u);  // version 1.2 does not add the base
    EXPECT_EQ(got[2].auxiliary, 9u);
    EXPECT_EQ(log->comments(), (Texts{kFound11, kFound12, kFound12}));
}

TEST_F(QrnSection, WalkErrorsStopTheWalk) {
    Bytes good = build_qrn_unit({0x0101, 0, {item(0x10, "a")}});
    Bytes badMagic = good;
    badMagic[14] = 'B';
    Bytes v103 = good, v201 = good;
    kz_test::put16(v103, 16, 0x0103);
    kz_test::put16(v201, 16, 0x0201);
    struct Case {
        const char *what;
        Bytes section;
        size_t records;
        Texts log;
    } cases[] = {
        {"35 bytes from a non-zero byte", zeros(4) + Bytes(good.begin(), good.begin() + 35), 0,
         {kInvalidSize}},
        {"a short tail after a unit", good + Bytes{1, 2, 3}, 1, {kFound11, kInvalidSize}},
        {"magic differs", badMagic + good, 0, {kBadHeader}},
        {"version 1.3", zeros(2) + v103, 0, {"qrn_parser: Expected qrn version 1.3"}},
        {"version word 0x201", good + v201 + good, 1,
         {kFound11, "qrn_parser: Expected qrn version 2.1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log = std::make_unique<LogCapture>();
        EXPECT_EQ(parse_qrn(0, c.section).records.size(), c.records);
        EXPECT_EQ(log->comments(), c.log);
    }
}

TEST_F(QrnSection, AddressesByVersionAndFlags) {
    // Version 1.1 adds the base; 1.2 is absolute, or counts from its own header with flag 0x1.
    auto v11 = parse_qrn(0x400000, build_qrn_unit({0x0101, 0, {item(0x1234, "a")}})).records;
    ASSERT_EQ(v11.size(), 1u);
    EXPECT_EQ(v11[0].address, 0x401234u);

    Bytes relative = zeros(16) + build_qrn_unit({0x0102, 0x1, {item(0x40, "r")}});
    auto parse = parse_qrn(0x400000, relative);
    ASSERT_EQ(parse.records.size(), 1u);
    EXPECT_EQ(parse.records[0].address, parse.section + 16 + 0x40);

    auto absolute = parse_qrn(0x400000, build_qrn_unit({0x0102, 0, {item(0x40, "r")}})).records;
    ASSERT_EQ(absolute.size(), 1u);
    EXPECT_EQ(absolute[0].address, 0x40u);

    // The upper half of a 1.2 address: ignored where addresses are 32 bits; on 64-bit builds
    // stored as is, or the lower half's sign extension with flag 0x4.
    const uint64_t odd = 0x12345678'80001000ull;
    auto plain = parse_qrn(0, build_qrn_unit({0x0102, 0, {item(odd, "p")}})).records;
    auto extended = parse_qrn(0, build_qrn_unit({0x0102, 0x4, {item(odd, "e")}})).records;
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_EQ(extended.size(), 1u);
    EXPECT_EQ(plain[0].address, static_cast<KzAddress>(odd));
    EXPECT_EQ(extended[0].address,
              static_cast<KzAddress>(static_cast<int64_t>(static_cast<int32_t>(0x80001000u))));
}

TEST_F(QrnSection, ItemSizeAndAuxiliaryFollowTheFlags) {
    for (uint32_t flags : {0u, 0x2u, 0x7u}) {
        SCOPED_TRACE(flags);
        log = std::make_unique<LogCapture>();
        QrnUnit u{0x0102, flags, {item(0x10, "x", {0x75}, 0xAABBCCDD), item(0x20, "yy", {0x33})}};
        Bytes bytes = build_qrn_unit(u);
        EXPECT_EQ(bytes.size(), 48 + 2 * kz_test::qrn_item_size(u) + 5 + 4);
        auto got = parse_qrn(0, bytes).records;
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].name, "yy");
        EXPECT_EQ(got[0].auxiliary, flags & 0x2 ? 0xAABBCCDDu : 0u);
        EXPECT_EQ(got[1].location.value, 3);
        EXPECT_EQ(log->comments(), Texts{kFound12});
    }
}

TEST_F(QrnSection, HighAddressBitsInVersion11) {
    QrnUnit u{0x0101, 0, {item(1, "a"), item(2, "b"), item(0x1'00000000ull, "c"), item(3, "d")}};
    Bytes section = build_qrn_unit(u) + build_qrn_unit({0x0101, 0, {item(4, "e")}});
    auto got = parse_qrn(0x1000, section).records;
    if (sizeof(KzAddress) == 4) {
        ASSERT_EQ(got.size(), 2u);  // earlier records stand, the walk ends
        EXPECT_EQ(log->comments(), (Texts{kFound11, kTooLarge}));
    } else {
        ASSERT_EQ(got.size(), 5u);  // full-width addresses: nothing is too large
        EXPECT_EQ(got[2].address, KzAddress(0x1'00001000ull));
        EXPECT_EQ(log->comments(), (Texts{kFound11, kFound11}));
    }
    // Version 1.2 items are never rejected for their width.
    log = std::make_unique<LogCapture>();
    EXPECT_EQ(parse_qrn(0, build_qrn_unit({0x0102, 0, {item(0xFFFF'0000'0000'0040ull, "h")}}))
                  .records.size(),
              1u);
    EXPECT_EQ(log->comments(), Texts{kFound12});
}

TEST_F(QrnSection, ExpressionDecoding) {
    struct Case {
        Bytes operations;
        int32_t value;
        uint32_t isRegister;
        int32_t offset;
        bool unsupported;
    } cases[] = {
        {{0x75}, 5, 1, 0, false},                          // DW_OP_reg5
        {{0x50}, 0, 1, 0, false},                          // DW_OP_reg0
        {{0x6F}, 31, 1, 0, false},                         // DW_OP_reg31
        {{0x75, 0x78}, 5, 1, -8, false},                   // DW_OP_breg5 -8
        {{0x77, 0xE8, 0x07}, 7, 1, 1000, false},           // DW_OP_breg7 1000
        {{0x8F, 0x80, 0x80, 0x80, 0x80, 0x78}, 31, 1, INT32_MIN, false},  // 5-byte offset
        {{0x73, 0x3F}, 3, 1, 63, false},                   // bit 0x40 clear: positive
        {{0x73, 0x40}, 3, 1, -64, false},                  // bit 0x40 set: negative
        {{0x70}, 0, 1, 0, false},                          // a lone breg: no offset
        {{0x33}, 3, 0, 0, false},                          // DW_OP_lit3
        {{0x30}, 0, 0, 0, false},                          // DW_OP_lit0
        {{0x4F}, 31, 0, 0, false},                         // DW_OP_lit31
        {{0x10}, -1, 1, 0, false},                         // one byte, another operation
        {{0x9C}, -1, 1, 0, false},                         // DW_OP_call_frame_cfa
        {{0x91, 0x78}, 0, 0, 0, true},                     // DW_OP_fbreg
        {{0x55, 0x93, 0x04}, 0, 0, 0, true},               // a register piece
        {{}, 0, 0, 0, true},                               // empty block
        {{0x75, 0x80}, 0, 0, 0, true},                     // offset cut by the block's end
        {{0x75, 0x78, 0x06}, 5, 1, -8, false},             // breg then more: first operation
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.operations));
        log = std::make_unique<LogCapture>();
        QrnUnit u{0x0101, 0, {item(0, "n", c.operations)}};
        Bytes bytes = build_qrn_unit(u);
        auto got = parse_qrn(0, bytes).records;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].locationCount, 1u);
        EXPECT_EQ(got[0].location.value, c.value);
        EXPECT_EQ(got[0].location.isRegister, c.isRegister);
        EXPECT_EQ(got[0].location.offset, c.offset);
        // The expression points at the length prefix, right after the name table.
        EXPECT_EQ(got[0].expressionAt, long(kz_test::get32(bytes, 28)));
        Texts expected{kFound11};
        if (c.unsupported) expected.push_back(kUnsupported);
        EXPECT_EQ(log->comments(), expected);
    }
    // A length prefix of more than one byte.
    QrnUnit u{0x0101, 0, {item(0, "n", {0x75})}};
    Bytes bytes = build_qrn_unit(u);
    const uint32_t exprs = kz_test::get32(bytes, 28);
    bytes[exprs] = 0x81;  // 0x81 0x00 is a length of 1
    bytes[exprs + 1] = 0x00;
    bytes.push_back(0x75);
    kz_test::put32(bytes, 32, 3);
    auto got = parse_qrn(0, bytes).records;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].location.value, 5);
    EXPECT_EQ(got[0].location.isRegister, 1u);
}

TEST_F(QrnSection, UnitEndsAtTheTableWithTheGreaterOffset) {
    // Name table at 100 (20 bytes), expression table at 60 (30 bytes): the unit ends at 120.
    Bytes unit = build_qrn_unit({0x0101, 0, {item(0x10, "a")}});
    Bytes spaced(120, 0);
    std::copy(unit.begin(), unit.begin() + 56, spaced.begin());  // header and the item
    spaced[100] = 'a';                                            // the name table
    spaced[60] = 1;                                               // the expression table
    spaced[61] = 0x75;
    spaced[62] = 0x7F;  // not zero: the next unit must not be looked for at 90
    kz_test::put32(spaced, 20, 100);
    kz_test::put32(spaced, 24, 20);
    kz_test::put32(spaced, 28, 60);
    kz_test::put32(spaced, 32, 30);
    Bytes section = spaced + build_qrn_unit({0x0102, 0, {item(0x20, "b")}});
    auto got = parse_qrn(0, section).records;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "a");
    EXPECT_EQ(got[1].name, "b");
    EXPECT_EQ(log->comments(), (Texts{kFound11, kFound12}));

    // Equal offsets: the unit ends with the name table.
    Bytes tied = build_qrn_unit({0x0101, 0, {}});
    tied.resize(36 + 8, 0);
    tied[40] = 0x7F;  // inside the 8-byte name table, past the 2-byte expression table
    kz_test::put32(tied, 20, 36);
    kz_test::put32(tied, 24, 8);
    kz_test::put32(tied, 28, 36);
    kz_test::put32(tied, 32, 2);
    log = std::make_unique<LogCapture>();
    EXPECT_EQ(parse_qrn(0, tied + build_qrn_unit({0x0101, 0, {item(1, "c")}})).records.size(),
              1u);
    EXPECT_EQ(log->comments(), (Texts{kFound11, kFound11}));
}

TEST_F(QrnSection, NullProcedureStillWalksAndLogs) {
    Bytes section = build_qrn_unit({0x0101, 0, {item(1, "a", {0x91, 0x78})}}) +
                    build_qrn_unit({0x0102, 0, {item(2, "b")}}) + Bytes{0x01};
    __KzQRNParseAndProcessRecords(0, section.data(), static_cast<uint32_t>(section.size()),
                                  nullptr, nullptr);
    EXPECT_EQ(log->comments(), (Texts{kFound11, kUnsupported, kFound12, kInvalidSize}));
}

// Units whose sizes and offsets point outside the section or their tables: nothing outside the
// section is read; the walk ends with the size message (the unit does not fit) or the items
// message (an item points outside its tables), keeping the records delivered before.
TEST_F(QrnSection, LyingUnitsNeverLeadOutsideTheSection) {
    const QrnUnit two{0x0101, 0, {item(1, "first"), item(2, "second", {0x75, 0x78})}};
    const Bytes base = build_qrn_unit(two);
    const uint32_t names = kz_test::get32(base, 20), namesSize = kz_test::get32(base, 24);
    const uint32_t exprs = kz_test::get32(base, 28), exprsSize = kz_test::get32(base, 32);
    auto patched = [&](size_t at, uint32_t value) {
        Bytes b = base;
        kz_test::put32(b, at, value);
        return b;
    };
    Bytes v12 = build_qrn_unit({0x0102, 0, {}});
    Bytes unterminated = base;
    unterminated[names + namesSize - 1] = 'x';  // "second" loses its terminator
    Bytes longBlock = base;
    longBlock[exprs + 2] = 3;  // the second block claims 3 bytes, 2 remain
    Bytes endlessLength = base;
    endlessLength[exprs + 2] = 0x80;
    endlessLength[exprs + 3] = 0x80;
    endlessLength[exprs + 4] = 0x80;
    Bytes selfLoop = build_qrn_unit({0x0101, 0, {}});
    for (size_t at : {20, 24, 28, 32}) kz_test::put32(selfLoop, at, 0);

    struct Case {
        const char *what;
        Bytes section;
        size_t records;
        std::string error;
        std::string first = kFound11;
    } cases[] = {
        {"1.2 header cut after 40 bytes", Bytes(v12.begin(), v12.begin() + 40), 0, kInvalidSize,
         kFound12},
        {"1.2 header cut after 47 bytes", Bytes(v12.begin(), v12.begin() + 47), 0, kInvalidSize,
         kFound12},
        {"item array past the end", patched(18, 3), 0, kBadItems},
        {"item count 65535", patched(18, 0xFFFF), 0, kBadItems},
        {"name table past the end", patched(24, namesSize + exprsSize + 1), 0, kInvalidSize},
        {"name table offset wraps", patched(20, 0xFFFFFFF0), 0, kInvalidSize},
        {"expression table past the end", patched(32, exprsSize + 1), 0, kInvalidSize},
        {"expression table size wraps", patched(32, 0xFFFFFFFF), 0, kInvalidSize},
        {"unit ends inside its header", selfLoop, 0, kInvalidSize},
        {"name offset outside its table", patched(36 + 20 + 12, namesSize), 1, kBadItems},
        {"name without a terminator", unterminated, 1, kBadItems},
        {"expression offset outside its table", patched(36 + 20 + 16, exprsSize), 1, kBadItems},
        {"expression block past its table", longBlock, 1, kBadItems},
        {"length prefix never ends", endlessLength, 1, kBadItems},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log = std::make_unique<LogCapture>();
        auto got = parse_qrn(0, c.section).records;
        EXPECT_EQ(got.size(), c.records);
        EXPECT_EQ(log->comments(), (Texts{c.first, c.error}));
    }
}

}  // namespace

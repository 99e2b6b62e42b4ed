// SPDX-License-Identifier: Apache-2.0
// The expression decoding against a real producer: every location expression block that g++
// wrote for a small fixture compiled at -O2 (registers, based registers with LEB128 offsets,
// literals, and forms the library does not decode), as readelf prints and decodes it, goes into
// one hand-built section; the library's decoding of each block must agree with readelf's.
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qrn_section.h"
#include "test_support.h"

namespace {

struct Block {
    kz_test::Bytes bytes;
    std::string decoded;  // readelf's reading, e.g. "DW_OP_breg3 (rbx): -64"
};

std::vector<Block> readelf_blocks(const std::string &object) {
    std::string command = std::string(KZ_READELF) + " --debug-dump=info " + object;
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    EXPECT_TRUE(pipe) << command;
    std::vector<Block> blocks;
    if (!pipe) return blocks;
    // "    <6b>   DW_AT_call_value  : 3 byte block: 73 f0 7 \t(DW_OP_breg3 (rbx): 1008)"
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe.get())) {
        std::string text(buffer);
        size_t marker = text.find(" byte block: "), tab = text.find('\t', marker);
        size_t open = text.find('(', tab), close = text.rfind(')');
        if (marker == std::string::npos || tab == std::string::npos || open != tab + 1 ||
            close == std::string::npos)
            continue;
        size_t count = std::stoul(text.substr(text.rfind(": ", marker) + 2));
        Block b;
        std::istringstream hex(text.substr(marker + 13, tab - marker - 13));
        for (unsigned v; hex >> std::hex >> v;) b.bytes.push_back(static_cast<uint8_t>(v));
        EXPECT_EQ(b.bytes.size(), count) << text;
        b.decoded = text.substr(open + 1, close - open - 1);
        blocks.push_back(b);
    }
    return blocks;
}

// What the library's table makes of a block, from readelf's reading of its first operation.
struct Expected {
    int32_t value;
    uint32_t isRegister;
    int32_t offset;
    bool unsupported;
};

// True when `text` is exactly `format` read by sscanf (a trailing %n sees the whole text).
template <typename... Numbers>
bool reads_as(const std::string &text, const char *format, Numbers *...numbers) {
    int used = -1;
    std::string f = std::string(format) + "%n";
    int n = std::sscanf(text.c_str(), f.c_str(), numbers..., &used);
    return n == int(sizeof...(numbers)) && used == int(text.size());
}

Expected expected_from(const Block &b) {
    std::string first = b.decoded.substr(0, b.decoded.find("; "));
    const bool single = b.bytes.size() == 1;
    int n = 0, offset = 0;
    char name[32];
    if (single && reads_as(first, "DW_OP_reg%d (%31[^)])", &n, name)) return {n, 1, 0, false};
    if (single && reads_as(first, "DW_OP_lit%d", &n)) return {n, 0, 0, false};
    if (!single && reads_as(first, "DW_OP_breg%d (%31[^)]): %d", &n, name, &offset))
        return {n, 1, offset, false};
    if (single) return {-1, 1, 0, false};
    return {0, 0, 0, true};
}

TEST(QrnDwarf, DecodingAgreesWithReadelfOnGxxOutput) {
    KzNativeHostStartLibrary();
    LogCapture log;
    std::vector<Block> blocks = readelf_blocks(KZ_DWARF_FIXTURE);
    ASSERT_GT(blocks.size(), 10u);

    kz_test::QrnUnit unit{0x0101, 0, {}};
    for (size_t i = 0; i < blocks.size(); ++i)
        unit.items.push_back({i, 0, "b" + std::to_string(i), blocks[i].bytes});
    auto got = kz_test::parse_qrn(0, kz_test::build_qrn_unit(unit)).records;
    ASSERT_EQ(got.size(), blocks.size());

    size_t registers = 0, literals = 0, negative = 0, wideOffsets = 0, unsupported = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(blocks[i].decoded);
        Expected e = expected_from(blocks[i]);
        EXPECT_EQ(got[i].location.value, e.value);
        EXPECT_EQ(got[i].location.isRegister, e.isRegister);
        EXPECT_EQ(got[i].location.offset, e.offset);
        if (e.unsupported) ++unsupported;
        else if (e.isRegister && blocks[i].bytes.size() == 1 && e.value >= 0) ++registers;
        else if (!e.isRegister) ++literals;
        if (e.offset < 0) ++negative;
        if (blocks[i].bytes.size() > 2 && !e.unsupported) ++wideOffsets;
    }
    // The fixture must keep exercising every supported form, or the comparison proves little.
    EXPECT_GT(registers, 0u);
    EXPECT_GT(literals, 0u);
    EXPECT_GT(negative, 0u);
    EXPECT_GT(wideOffsets, 0u);
    size_t messages = 0;
    for (const std::string &c : log.comments())
        messages += c == "VEVO: Unsupported Dwarf Expression in QRN";
    EXPECT_EQ(messages, unsupported);
}

}  // namespace

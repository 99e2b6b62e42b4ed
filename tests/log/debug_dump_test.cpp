// SPDX-License-Identifier: Apache-2.0
// Debug channels: option texts, maps, and the lines they write into the log.
#include <cstdio>
#include <string>

#include "log_fixture.h"

namespace {

using namespace kz_xml_test;

// Ids of the default map.
enum : uint32_t { NONE, API, CAL, MEM, BUF, MOD, CFG, CHK, QRN, SCR, KZCORE, TRC, IMG,
                  DOTNET_GC = 21, DOTNET = 26, ALL = 27, kDefaultChannels = 28 };

// The enabled mask as the channels show it: the union of the single-bit channels that are on.
uint32_t enabled_bits() {
    uint32_t bits = 0;
    static const uint32_t kSingle[][2] = {
        {1, 0x1},       {2, 0x2},       {3, 0x4},       {4, 0x8},      {5, 0x10},
        {6, 0x20},      {7, 0x40},      {8, 0x80},      {9, 0x100},    {11, 0x200},
        {12, 0x400},    {13, 0x800},    {14, 0x1000},   {15, 0x2000},  {16, 0x4000},
        {17, 0x8000},   {18, 0x10000},  {19, 0x20000},  {21, 0x40000}, {22, 0x80000},
        {23, 0x100000}, {24, 0x200000}, {25, 0x400000},
    };
    for (const auto &channel : kSingle)
        if (__KzIsDbgDumpEnabled(channel[0])) bits |= channel[1];
    return bits;
}

TEST(DebugOption, TextsSetTheEnabledMask) {
    struct Case {
        const char *before, *text;
        int32_t result;
        uint32_t bits;
    } cases[] = {
        {"", "mem,api", 1, 0x5},
        {"", "kzcore,no-mem", 1, 0x1FB},
        {"", "0x30", 1, 0x30},
        {"0x1", "0X30", 1, 0x31},
        {"mem", "0x0", 1, 0},
        {"mem", "0", 0, 0x4},
        {"mem", "0y", 0, 0x4},
        {"mem", "0x", 0, 0x4},
        {"mem", "0xzz", 0, 0x4},
        {"", "mem,bogus,api", 0, 0x4},
        {"", "me", 1, 0x4},
        {"api", "no", 1, 0},  // NONE clears
        {"api", "no-x", 0, 0x1},
        {"api", "no-ap", 1, 0},
        {"", "mem,,api", 1, 0x5},
        {"", ",mem,", 1, 0x4},
        {"", ",,", 1, 0},
        {"cal", "", 1, 0x2},
        {"", "MeM,API", 1, 0x5},
        {"", "DOTNET", 1, 0x7C0000},  // the group, by its whole name
        {"", "dotnet_", 1, 0x40000},  // a mere beginning: the first such entry
        {"all", "no-dotnet", 1, 0x7FFFFF & ~0x7C0000u},
        {"all", "No-KzEt", 1, 0x7FFFFF & ~0x3FE00u},
        {"", "all", 1, 0x7FFFFF},
        {"", "trc,img", 1, 0x600},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(__KzParseDbgDumpOption("0x0"), 1);
        ASSERT_EQ(__KzParseDbgDumpOption(c.before), 1) << c.before;
        EXPECT_EQ(__KzParseDbgDumpOption(c.text), c.result) << c.text;
        EXPECT_EQ(enabled_bits(), c.bits) << c.text;
    }
    EXPECT_EQ(__KzParseDbgDumpOption(nullptr), 0);
}

TEST(DebugOption, GroupsReportEnabledWithAnyOfTheirBits) {
    ASSERT_EQ(__KzParseDbgDumpOption("mem,api"), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(MEM), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(API), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(KZCORE), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(ALL), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(BUF), 0);
    EXPECT_EQ(__KzIsDbgDumpEnabled(NONE), 0);
    EXPECT_EQ(__KzIsDbgDumpEnabled(DOTNET), 0);
    EXPECT_EQ(__KzIsDbgDumpEnabled(kDefaultChannels), 0);
    EXPECT_EQ(__KzIsDbgDumpEnabled(0xFFFFFFFFu), 0);
}

TEST(DebugMap, RegisteredMapsAreUsedInPlaceUpTo32Entries) {
    EXPECT_EQ(__KzDbgRegisterDbgMap(nullptr), 0);
    ASSERT_EQ(__KzParseDbgDumpOption("0x3"), 1);
    static KzDbgMapEntry map[41];
    static char names[40][8];
    for (int i = 0; i < 40; ++i) {
        std::snprintf(names[i], sizeof names[i], "C%d", i);
        map[i] = {uint64_t(1) << (i % 32) | (uint64_t(1) << 40), names[i]};
    }
    map[40] = {0, nullptr};
    ASSERT_EQ(__KzDbgRegisterDbgMap(map), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(0), 1);  // the enabled mask was kept
    EXPECT_EQ(__KzIsDbgDumpEnabled(1), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(2), 0);
    ASSERT_EQ(__KzParseDbgDumpOption("c31"), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(31), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(32), 0);  // beyond the 32 entries used
    EXPECT_EQ(__KzParseDbgDumpOption("c32"), 0);
    EXPECT_EQ(__KzParseDbgDumpOption("c3"), 1);  // whole name C3, not C30 or C31
    EXPECT_EQ(__KzIsDbgDumpEnabled(3), 1);
    ASSERT_EQ(__KzParseDbgDumpOption("0x0"), 1);
    EXPECT_EQ(__KzParseDbgDumpOption("c3"), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(30), 0);
    static const KzDbgMapEntry empty[] = {{0, nullptr}};
    ASSERT_EQ(__KzDbgRegisterDbgMap(empty), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(0), 0);
    EXPECT_EQ(__KzParseDbgDumpOption("c3"), 0);
}

// The tool may change its map after registering it: the masks are read where they are.
TEST(DebugMap, AMapEditedInPlaceIsHonoured) {
    static KzDbgMapEntry map[] = {{0x1, "ONE"}, {0x2, "TWO"}, {0x0, nullptr}};
    ASSERT_EQ(__KzDbgRegisterDbgMap(map), 1);
    ASSERT_EQ(__KzParseDbgDumpOption("one"), 1);
    EXPECT_EQ(__KzIsDbgDumpEnabled(1), 0);
    map[1].mask = 0x3;  // TWO now shares ONE's bit
    EXPECT_EQ(__KzIsDbgDumpEnabled(1), 1);
    map[0].mask = 0x4;
    EXPECT_EQ(__KzIsDbgDumpEnabled(0), 0);
}

uint32_t KZ_CALL thread_42() { return 42; }

class DebugDump : public XmlTest {};

TEST_F(DebugDump, LinesNameTheChannelAndThread) {
    ASSERT_EQ(__KzCreateLogger("tool", "debug.log", 0), 1);
    __KzDbgMessageDumpInternal(MEM, "off %d", 1);  // nothing is on yet
    ASSERT_EQ(__KzParseDbgDumpOption("mem,kzet"), 1);
    __KzSetGetNativeThreadIdProc(thread_42);
    __KzDbgMessageDumpInternal(MEM, "value %d", 7);
    __KzDbgMessageDumpInternal(TRC, "trace -- %s", "x");
    __KzDbgMessageDumpInternal(20, "group");  // KZET: longer than four columns
    __KzDbgMessageDumpInternal(API, "off");
    __KzDbgMessageDumpInternal(kDefaultChannels, "beyond the map");
    __KzDbgMessageDumpInternal(0xFFFFFFFFu, "beyond the map");
    std::string long_text(2000, 'z');
    __KzDbgMessageDumpInternal(MEM, "%s", long_text.c_str());
    __KzDbgMessageDumpInternal(MEM, nullptr);
    KzNativeHostInstall();
    __KzCloseLogger();
    EXPECT_EQ(read_file("debug.log"),
              on_disk(kHeader + "\n<log version='2.0' source='tool'>"
                                "\n\t<!-- [MEM ] [42   ] value 7 -->"
                                "\n\t<!-- [TRC ] [42   ] trace - x -->"
                                "\n\t<!-- [KZET] [42   ] group -->"
                                "\n\t<!-- [MEM ] [42   ] " +
                      long_text.substr(0, 1022) +
                      " -->"
                      "\n\t<!-- [MEM ] [42   ]  -->"
                      "\n</log>"));
    expect_valid_log("debug.log");
}

// A format this system's formatter cannot use is logged as it stands.
TEST_F(DebugDump, AFormatThatCannotBeUsedIsLoggedAsItStands) {
    // A 16-bit string with a character that has no 8-bit form: a formatting error on both targets.
    const char *bad = "bad %S format";
    const KzWideChar *chinese = KZW("\u4E2D");
    ASSERT_EQ(__KzSnprintf(nullptr, 0, bad, chinese), -1);
    ASSERT_EQ(__KzCreateLogger("tool", "debug.log", 0), 1);
    ASSERT_EQ(__KzParseDbgDumpOption("mem"), 1);
    __KzSetGetNativeThreadIdProc(thread_42);
    __KzDbgMessageDumpInternal(MEM, bad, chinese);
    KzNativeHostInstall();
    __KzCloseLogger();
    EXPECT_EQ(read_file("debug.log"),
              on_disk(kHeader + "\n<log version='2.0' source='tool'>"
                                "\n\t<!-- [MEM ] [42   ] bad %S format -->\n</log>"));
}

// A disabled channel formats and logs nothing: no log file is even created.
TEST_F(DebugDump, DisabledChannelsCreateNoLog) {
    ASSERT_EQ(__KzParseDbgDumpOption("api"), 1);
    __KzDbgMessageDumpInternal(MEM, "%s", "never");
    __KzDbgMessageDumpInternal(kDefaultChannels, "%s", "never");
    EXPECT_FALSE(file_exists("kzlog.log"));
    __KzDbgMessageDumpInternal(API, "%s", "now");
    __KzCloseLogger();
    EXPECT_NE(read_file("kzlog.log").find("] now -->"), std::string::npos);
    expect_valid_log("kzlog.log");
}

}  // namespace

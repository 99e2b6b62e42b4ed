// SPDX-License-Identifier: Apache-2.0
// Call-stack capture and logging: the frame walk's bounds, a real call chain through a registered
// module checked against the program's symbols, and the logged lines.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "test_support.h"

#ifndef _WIN32
// The linker's mark at the image's first byte; its nm value is the link-time image start, which
// for a position-independent program is 0 and nm does not list.
extern "C" char __executable_start;
namespace {
bool position_independent_program() {
    unsigned char header[18] = {};
    std::ifstream("/proc/self/exe", std::ios::binary).read(reinterpret_cast<char *>(header), 18);
    return header[16] == 3;  // ET_DYN
}
}  // namespace
#endif

namespace {

constexpr size_t kWord = sizeof(KzAddress);

// A stack of our own making: frame records (saved frame pointer, return address) in an array.
struct FakeStack {
    std::vector<KzAddress> words = std::vector<KzAddress>(256, 0);
    KzAddress bottom() const { return reinterpret_cast<KzAddress>(words.data()); }
    KzAddress top() const { return bottom() + words.size() * kWord; }
    KzAddress at(size_t i) const { return bottom() + i * kWord; }
    // A frame at word i whose caller's frame is at word `caller` (or the raw value `next`).
    void frame(size_t i, KzAddress next, KzAddress ret) {
        words[i] = next;
        words[i + 1] = ret;
    }
};

int32_t walk(const FakeStack &s, KzAddress fp, KzAddress code, KzAddress *out) {
    return __KzCaptureStackBackTrace(s.top(), s.bottom(), fp, code, 0, out);
}

TEST(FrameWalk, ChainEndsAtZeroAndEntryZeroIsTheCodeAddress) {
    FakeStack s;
    s.frame(10, s.at(20), 0x1111);
    s.frame(20, s.at(30), 0x2222);
    s.frame(30, 0, 0x3333);
    KzAddress out[KZ_CALLSTACK_MAX_FRAMES] = {};
    ASSERT_EQ(walk(s, s.at(10), 0xC0DE, out), 4);
    EXPECT_EQ(out[0], 0xC0DEu);
    EXPECT_EQ(out[1], 0x1111u);
    EXPECT_EQ(out[2], 0x2222u);
    EXPECT_EQ(out[3], 0x3333u);
    // Without a code address entry 0 is the first return address.
    ASSERT_EQ(walk(s, s.at(10), 0, out), 3);
    EXPECT_EQ(out[0], 0x1111u);
}

TEST(FrameWalk, StopsAtBadFramePointers) {
    FakeStack s;
    s.frame(10, s.at(20), 0x1111);
    s.frame(20, s.at(10), 0x2222);                 // points back: a loop
    s.frame(40, s.at(40), 0x4444);                 // points at itself
    s.frame(60, s.at(70) + 1, 0x6666);             // misaligned caller
    s.frame(70, s.top() - kWord, 0x7777);          // caller whose record would straddle the top
    s.frame(80, s.top() + 64, 0x8888);             // caller above the stack
    KzAddress out[KZ_CALLSTACK_MAX_FRAMES] = {};
    struct Case {
        const char *what;
        KzAddress fp;
        std::vector<KzAddress> expect;
    } cases[] = {
        {"zero frame pointer", 0, {0xC0DE}},
        {"below the bottom", s.bottom() - 2 * kWord, {0xC0DE}},
        {"above the top", s.top() + kWord, {0xC0DE}},
        {"record straddles the top", s.top() - kWord, {0xC0DE}},
        {"chain loops back", s.at(10), {0xC0DE, 0x1111, 0x2222}},
        {"frame points at itself", s.at(40), {0xC0DE, 0x4444}},
        {"misaligned caller", s.at(60), {0xC0DE, 0x6666}},
        {"misaligned start", s.at(70) + 1, {0xC0DE}},
        {"caller straddles the top", s.at(70), {0xC0DE, 0x7777}},
        {"caller above the top", s.at(80), {0xC0DE, 0x8888}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t n = walk(s, c.fp, 0xC0DE, out);
        ASSERT_EQ(n, static_cast<int32_t>(c.expect.size()));
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(out[i], c.expect[i]);
    }
}

TEST(FrameWalk, DeepChainYieldsExactlyTwentyFiveEntries) {
    FakeStack s;
    for (size_t i = 0; i < 40; ++i) s.frame(4 + 4 * i, s.at(8 + 4 * i), 0x1000 + i);
    s.frame(4 + 4 * 40, 0, 0x9999);
    KzAddress out[KZ_CALLSTACK_MAX_FRAMES + 4];
    for (KzAddress &v : out) v = 0xFEED;
    ASSERT_EQ(walk(s, s.at(4), 0xC0DE, out), KZ_CALLSTACK_MAX_FRAMES);
    EXPECT_EQ(out[0], 0xC0DEu);
    for (int i = 1; i < KZ_CALLSTACK_MAX_FRAMES; ++i) EXPECT_EQ(out[i], 0x1000u + (i - 1));
    EXPECT_EQ(out[KZ_CALLSTACK_MAX_FRAMES], 0xFEEDu);  // nothing written past the 25 entries
    // Without a code address, the 25 entries are all return addresses.
    ASSERT_EQ(walk(s, s.at(4), 0, out), KZ_CALLSTACK_MAX_FRAMES);
    EXPECT_EQ(out[24], 0x1000u + 24);
}

// --- a real call chain -------------------------------------------------------------------------

// The program's symbols, sorted: a function spans from its address to the next symbol's.
struct Symbols {
    std::vector<std::pair<KzAddress, std::string>> sorted;
    KzAddress link_base = 0;
    bool found_base = false;

    explicit Symbols(const char *path) {
#ifndef _WIN32
        link_base = position_independent_program()
                        ? 0
                        : reinterpret_cast<KzAddress>(&__executable_start);
        found_base = true;
#endif
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string value, type, name;
            if (!(fields >> value >> type >> name)) continue;
            KzAddress v = static_cast<KzAddress>(std::stoull(value, nullptr, 16));
            if (!name.empty() && name[0] == '_' && name.rfind("_chain_link_", 0) == 0)
                name.erase(0, 1);  // the 32-bit Windows C prefix
            if (name == "__executable_start" || name == "__image_base__") {
                link_base = v;
                found_base = true;
            }
            sorted.emplace_back(v, name);
        }
    }
    // [start, end) of a function as offsets from the image's start.
    std::pair<KzAddress, KzAddress> range(const std::string &name) const {
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (sorted[i].second != name) continue;
            KzAddress end = sorted[i].first;
            for (size_t j = i + 1; j < sorted.size() && end == sorted[i].first; ++j) end = sorted[j].first;
            return {sorted[i].first - link_base, end - link_base};
        }
        return {0, 0};
    }
};


KzAddress g_frames[KZ_CALLSTACK_MAX_FRAMES];
uint16_t g_count;
volatile int g_sink;

}  // namespace

// Five functions calling each other, kept apart and with work after each call so that none is
// inlined or turned into a jump.
extern "C" {
[[gnu::noinline]] int chain_link_5(int x) {
    g_count = __KzCaptureCurrentStackBackTrace(g_frames);
    g_sink = x;
    return x + g_sink;
}
[[gnu::noinline]] int chain_link_4(int x) { int r = chain_link_5(x + 1); g_sink = r; return r + 1; }
[[gnu::noinline]] int chain_link_3(int x) { int r = chain_link_4(x + 1); g_sink = r; return r + 1; }
[[gnu::noinline]] int chain_link_2(int x) { int r = chain_link_3(x + 1); g_sink = r; return r + 1; }
[[gnu::noinline]] int chain_link_1(int x) { int r = chain_link_2(x + 1); g_sink = r; return r + 1; }
}

namespace {

std::string hex_pointer(KzAddress v) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(2 * sizeof(KzAddress)),
                  static_cast<unsigned long long>(v));
    return text;
}

class RealChain : public ::testing::Test {
protected:
    void SetUp() override {
        KzNativeHostStartLibrary();
    }
};

TEST_F(RealChain, FramesNameTheRegisteredModuleWithOffsetsInsideEachFunction) {
    Symbols symbols(KZ_TEST_SYMBOLS);
    ASSERT_TRUE(symbols.found_base) << "no image start symbol in " << KZ_TEST_SYMBOLS;
    KzAddress code = reinterpret_cast<KzAddress>(reinterpret_cast<void *>(&chain_link_1));
    KzAddress end = 0;
    KzAddress start = __KzGetModuleAddressRange(code, &end);
    ASSERT_NE(start, 0u);
    __KzLoadModule("callstack_test", start, end);

    chain_link_1(1);
    ASSERT_GE(g_count, 7);  // entry 0, five links, the test body, and whatever called it
    // Entry 0 is inside the capture routine, in the library (not in the registered module).
    KzAddress lib_start = 0, lib_end = 0;
    __KzGetVEVOAddressRange(&lib_start, &lib_end);
    EXPECT_EQ(__KzGetModuleAddressRange(g_frames[0], &lib_end), lib_start);
    EXPECT_EQ(__KzFindModuleByAddress(g_frames[0]), nullptr);

    std::vector<std::string> expect_lines = {"Frames of chain call stack:",
                                             "=> " + hex_pointer(g_frames[0])};
    const char *links[] = {"chain_link_5", "chain_link_4", "chain_link_3", "chain_link_2",
                           "chain_link_1"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(links[i]);
        KzAddress frame = g_frames[i + 1];
        KzModule *m = __KzFindModuleByAddress(frame);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, "callstack_test");
        auto [lo, hi] = symbols.range(links[i]);
        ASSERT_LT(lo, hi);
        KzAddress offset = frame - start;
        EXPECT_GT(offset, lo);  // a return address lies after the call, inside the caller
        EXPECT_LT(offset, hi);
        expect_lines.push_back("=> callstack_test!" + hex_pointer(offset) + " (" +
                               hex_pointer(frame) + ")");
    }
    LogCapture log;
    __KzLogCallstack("chain", g_frames, 6);
    EXPECT_EQ(log.comments(), expect_lines);
    __KzUnloadModule(start);
}

TEST_F(RealChain, EmptyAndUnregisteredStacks) {
    LogCapture log;
    __KzLogCallstack("app", nullptr, 0);
    KzAddress frames[] = {0x1234, 0};
    __KzLogCallstack("app", frames, 2);
    std::vector<std::string> expect = {"Unable to unwind app call stack.",
                                       "Frames of app call stack:", "=> " + hex_pointer(0x1234),
                                       "=> " + hex_pointer(0)};
    EXPECT_EQ(log.comments(), expect);
}

TEST_F(RealChain, LongModuleNamesGetALargerLine) {
    std::string name(3000, 'n');
    __KzLoadModule(name.c_str(), 0x10000, 0x20000);
    KzAddress frames[] = {0x10010, 0x10020};
    LogCapture log;
    __KzLogCallstack("big", frames, 2);
    std::vector<std::string> expect = {
        "Frames of big call stack:",
        "=> " + name + "!" + hex_pointer(0x10) + " (" + hex_pointer(0x10010) + ")",
        "=> " + name + "!" + hex_pointer(0x20) + " (" + hex_pointer(0x10020) + ")"};
    std::vector<std::string> lines = log.comments();
    ASSERT_EQ(lines.size(), expect.size());
    EXPECT_EQ(lines[0], expect[0]);
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], expect[i].substr(0, lines[i].size()));
    EXPECT_GT(lines[1].size(), 1000u);
}

TEST_F(RealChain, CurrentCallstackIsLoggedUnderJigtool) {
    LogCapture log;
    __KzLogCurrentCallstack();
    std::vector<std::string> lines = log.comments();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Frames of jigtool call stack:");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("=> ", 0), 0u) << lines[i];
    EXPECT_LE(lines.size(), 1u + KZ_CALLSTACK_MAX_FRAMES);
    EXPECT_EQ(__KzGetStackBackTraceSymbols(nullptr, 0), nullptr);
}

}  // namespace

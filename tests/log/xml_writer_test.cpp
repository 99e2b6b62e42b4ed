// SPDX-License-Identifier: Apache-2.0
// The XML writer: layout byte for byte (line feeds before lines, tabs, header, CR LF on Windows),
// escaping and its limit, comments, handles, and files shared between threads. Every file a test
// writes is parsed by xmllint.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "log_fixture.h"

namespace {

using namespace kz_xml_test;

class XmlWriter : public XmlTest {};

// The oracle itself: a broken file must be reported, or every check below proves nothing.
TEST_F(XmlWriter, ParserRejectsBrokenFiles) {
    write_file("broken.xml", "<a>&</a>");
    EXPECT_NE(xmllint("--noout broken.xml"), 0);
    write_file("not_a_log.xml", "<log version='1.0' source='x'/>");
    EXPECT_EQ(xmllint("--noout not_a_log.xml"), 0);
    EXPECT_NE(xmllint("--noout --schema " KZ_LOG_SCHEMA " not_a_log.xml"), 0);
}

TEST_F(XmlWriter, NewFileHasHeaderEmptyThirdLineAndNoFinalLineFeed) {
    KzXmlFile *file = __KzXMLCreateFile("one.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLAcquireFile(file);
    __KzXMLStartWritingOpeningTag(file, "result");
    __KzXMLWriteIntegerAttribute(file, "count", -3);
    __KzXMLWriteStringAttribute(file, "name", "demo");
    __KzXMLFinishWritingOpeningTag(file);
    __KzXMLWriteStringValue(file, "text");
    __KzXMLAppendClosingTag(file, "result");
    __KzXMLReleaseFile(file);
    __KzXMLCloseFile(&file);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(read_file("one.xml"),
              on_disk(kHeader + "\n<result count='-3' name='demo'>text</result>"));
    expect_well_formed("one.xml");
}

TEST_F(XmlWriter, EveryWritingOperation) {
    KzXmlFile *file = __KzXMLCreateFile("all.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteOpeningTag(file, "root");
    __KzXMLStartWritingOpeningTag(file, "empty");
    __KzXMLWriteLongIntegerAttribute(file, "big", 18446744073709551615ull);
    __KzXMLWriteHexadecimalAttribute(file, "hex", 0xBEEFu);
    __KzXMLWriteHexadecimalAttribute(file, "zero", 0);
    __KzXMLWriteHexadecimalAddressAttribute(file, "address", KzAddress{0x401000});
    __KzXMLWriteStringAttribute(file, "none", nullptr);
    __KzXMLCloseOpeningTag(file);
    __KzXMLWriteDecimalElement(file, "decimal", -2147483647 - 1);
    __KzXMLWriteLongDecimalElement(file, "long", -9000000000ll);
    __KzXMLWriteHexadecimalElement(file, "hex", 0xFFFFFFFFu);
    __KzXMLWriteHexadecimalAddressElement(file, "address", KzAddress{0x7F0010});
    __KzXMLWriteStringElement(file, "string", "s");
    __KzXMLWriteStringElement(file, "empty_string", "");
    __KzXMLWriteComment(file, "n=%d s=%s", 5, "x");
    __KzXMLWriteOpeningTag(file, "inner");
    __KzXMLWriteOpeningTag(file, "deeper");
    __KzXMLWriteClosingTag(file, "deeper");
    __KzXMLWriteClosingTag(file, "inner");
    __KzXMLWriteClosingTag(file, "root");
    __KzXMLReleaseFile(file);
    __KzXMLCloseFile(&file);
    EXPECT_EQ(read_file("all.xml"),
              on_disk(kHeader +
                      "\n<root>"
                      "\n\t<empty big='18446744073709551615' hex='0xbeef' zero='0x0'"
                      " address='0x401000' none=''/>"
                      "\n\t<decimal>-2147483648</decimal>"
                      "\n\t<long>-9000000000</long>"
                      "\n\t<hex>0xffffffff</hex>"
                      "\n\t<address>0x7f0010</address>"
                      "\n\t<string>s</string>"
                      "\n\t<empty_string></empty_string>"
                      "\n\t<!-- n=5 s=x -->"
                      "\n\t<inner>"
                      "\n\t\t<deeper>"
                      "\n\t\t</deeper>"
                      "\n\t</inner>"
                      "\n</root>"));
    expect_well_formed("all.xml");
}

TEST_F(XmlWriter, AppendingAddsNoHeaderAndStartsInsideTheRoot) {
    KzXmlFile *file = __KzXMLCreateFile("append.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteOpeningTag(file, "root");
    __KzXMLWriteDecimalElement(file, "first", 1);
    __KzXMLCloseFile(&file);  // no closing tags: the root stays open
    KzXmlFile *again = __KzXMLCreateFile("append.xml", 1);
    ASSERT_NE(again, nullptr);
    __KzXMLWriteDecimalElement(again, "second", 2);
    __KzXMLWriteClosingTag(again, "root");
    __KzXMLCloseFile(&again);
    EXPECT_EQ(read_file("append.xml"),
              on_disk(kHeader + "\n<root>\n\t<first>1</first>\n\t<second>2</second>\n</root>"));
    expect_well_formed("append.xml");
}

// Text values and attribute values alike (attributes too: an apostrophe in a value would end
// the single-quoted attribute and leave the file ill-formed).
TEST_F(XmlWriter, EscapesFiveCharactersInTextAndAttributes) {
    struct Case {
        const char *value, *escaped;
    } cases[] = {
        {"a&b<c>'d\"e", "a&amp;b&lt;c&gt;&apos;d&quot;e"},
        {"plain", "plain"},
        {"", ""},
        {"\x01\t\xC3\xA9\xE2\x82\xAC", "\x01\t\xC3\xA9\xE2\x82\xAC"},  // controls and UTF-8 pass
        {"]]>&&", "]]&gt;&amp;&amp;"},
        {"'--'", "&apos;--&apos;"},
    };
    KzXmlFile *file = __KzXMLCreateFile("escape.xml", 0);
    ASSERT_NE(file, nullptr);
    std::string expected = kHeader + "\n<cases>";
    __KzXMLWriteOpeningTag(file, "cases");
    for (const Case &c : cases) {
        __KzXMLWriteStringElement(file, "text", c.value);
        __KzXMLStartWritingOpeningTag(file, "attribute");
        __KzXMLWriteStringAttribute(file, "value", c.value);
        __KzXMLFinishWritingOpeningTag(file);
        __KzXMLWriteStringValue(file, c.value);
        __KzXMLAppendClosingTag(file, "attribute");
        expected += std::string("\n\t<text>") + c.escaped + "</text>\n\t<attribute value='" +
                    c.escaped + "'>" + c.escaped + "</attribute>";
    }
    __KzXMLWriteClosingTag(file, "cases");
    __KzXMLCloseFile(&file);
    expected += "\n</cases>";
    std::string bytes = read_file("escape.xml");
    EXPECT_EQ(bytes, on_disk(expected));
    // The control byte 0x01 is not allowed in XML 1.0 at all, escaped or not: parse the rest.
    std::string without_control;
    for (char c : bytes)
        if (c != '\x01') without_control += c;
    write_file("escape_parsed.xml", without_control);
    expect_well_formed("escape_parsed.xml");
}

// 70,000 ampersands: the largest whole number of entities within 65,535 bytes, never half of
// one; the same for an attribute.
TEST_F(XmlWriter, LongValuesStopAtTheLastWholeEntity) {
    std::string ampersands(70000, '&');
    std::string kept;
    for (int i = 0; i < 13107; ++i) kept += "&amp;";
    ASSERT_EQ(kept.size(), 65535u);
    std::string letters(70000, 'x');
    KzXmlFile *file = __KzXMLCreateFile("long.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteOpeningTag(file, "root");
    __KzXMLWriteStringElement(file, "amp", ampersands.c_str());
    __KzXMLStartWritingOpeningTag(file, "attribute");
    __KzXMLWriteStringAttribute(file, "value", ampersands.c_str());
    __KzXMLCloseOpeningTag(file);
    __KzXMLWriteStringElement(file, "letters", letters.c_str());
    __KzXMLWriteStringElement(file, "mixed", ("x" + ampersands).c_str());
    __KzXMLWriteClosingTag(file, "root");
    __KzXMLCloseFile(&file);
    // After one letter, 13,106 entities fill 65,531 bytes; the next would need 65,536.
    std::string mixed = std::string("x").append(kept, 0, 65530);
    EXPECT_EQ(read_file("long.xml"),
              on_disk(kHeader + "\n<root>\n\t<amp>" + kept + "</amp>\n\t<attribute value='" +
                      kept + "'/>\n\t<letters>" + letters.substr(0, 65535) +
                      "</letters>\n\t<mixed>" + mixed + "</mixed>\n</root>"));
    expect_well_formed("long.xml");
}

TEST_F(XmlWriter, CommentsReduceDashRunsAndStayWellFormed) {
    struct Case {
        const char *text, *written;
    } cases[] = {
        {"a---b--c-d", "a-b-c-d"}, {"--", "-"},        {"ends with-", "ends with-"},
        {"-->", "->"},             {"<&'\">", "<&'\">"}, {"", ""},
    };
    KzXmlFile *file = __KzXMLCreateFile("comment.xml", 0);
    ASSERT_NE(file, nullptr);
    std::string expected = kHeader + "\n<root>";
    __KzXMLWriteOpeningTag(file, "root");
    for (const Case &c : cases) {
        __KzXMLWriteComment(file, "%s", c.text);
        expected += std::string("\n\t<!-- ") + c.written + " -->";
    }
    __KzXMLWriteComment(file, nullptr);
    expected += "\n\t<!--  -->";
    __KzXMLWriteClosingTag(file, "root");
    __KzXMLCloseFile(&file);
    EXPECT_EQ(read_file("comment.xml"), on_disk(expected + "\n</root>"));
    expect_well_formed("comment.xml");
}

// A 70,000-byte comment is cut at 65,535 bytes; dashes that would form "--" across the whole of
// it are still reduced.
TEST_F(XmlWriter, LongCommentIsCutAtTheBufferLimit) {
    std::string text(70000, 'c');
    for (size_t i = 0; i < text.size(); i += 7) text[i] = '-';
    std::string dashes(70000, '-');
    KzXmlFile *file = __KzXMLCreateFile("long_comment.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteOpeningTag(file, "root");
    __KzXMLWriteComment(file, "%s", text.c_str());
    __KzXMLWriteComment(file, "%s", dashes.c_str());
    __KzXMLWriteClosingTag(file, "root");
    __KzXMLCloseFile(&file);
    EXPECT_EQ(read_file("long_comment.xml"),
              on_disk(kHeader + "\n<root>\n\t<!-- " + text.substr(0, 65535) +
                      " -->\n\t<!-- - -->\n</root>"));
    expect_well_formed("long_comment.xml");
}

TEST_F(XmlWriter, NullHandlesDoNothing) {
    KzXmlFile *none = nullptr;
    EXPECT_EQ(__KzXMLCreateFile(nullptr, 0), nullptr);
    EXPECT_EQ(__KzXMLReopenFile(nullptr), 0);
    __KzXMLCloseFile(nullptr);
    __KzXMLCloseFile(&none);
    __KzXMLCleanupAfterFork(nullptr);
    __KzXMLCleanupAfterFork(&none);
    __KzXMLAcquireFile(none);
    __KzXMLReleaseFile(none);
    __KzXMLWriteOpeningTag(none, "a");
    __KzXMLStartWritingOpeningTag(none, "a");
    __KzXMLWriteIntegerAttribute(none, "a", 1);
    __KzXMLWriteLongIntegerAttribute(none, "a", 1);
    __KzXMLWriteStringAttribute(none, "a", "b");
    __KzXMLWriteHexadecimalAttribute(none, "a", 1);
    __KzXMLWriteHexadecimalAddressAttribute(none, "a", 1);
    __KzXMLFinishWritingOpeningTag(none);
    __KzXMLCloseOpeningTag(none);
    __KzXMLWriteStringValue(none, "a");
    __KzXMLWriteClosingTag(none, "a");
    __KzXMLAppendClosingTag(none, "a");
    __KzXMLWriteDecimalElement(none, "a", 1);
    __KzXMLWriteLongDecimalElement(none, "a", 1);
    __KzXMLWriteHexadecimalElement(none, "a", 1);
    __KzXMLWriteHexadecimalAddressElement(none, "a", 1);
    __KzXMLWriteStringElement(none, "a", "b");
    __KzXMLWriteComment(none, "%s", "a");
    EXPECT_EQ(none, nullptr);
}

TEST_F(XmlWriter, HandlesOpenCloseAndCleanUp) {
    EXPECT_EQ(__KzXMLCreateFile("no_such_dir/x.xml", 0), nullptr);
    KzXmlFile *file = __KzXMLCreateFile("close.xml", 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(__KzXMLReopenFile(file), 1);  // the stream works: nothing changes
    __KzXMLWriteOpeningTag(file, "root");
    __KzXMLWriteClosingTag(file, "root");
    __KzXMLCloseFile(&file);
    EXPECT_EQ(file, nullptr);
    __KzXMLCloseFile(&file);  // a second close with the same variable does nothing
    EXPECT_EQ(read_file("close.xml"), on_disk(kHeader + "\n<root>\n</root>"));
    expect_well_formed("close.xml");

    // Cleanup after fork frees the record without touching the stream: nothing more is
    // written or flushed.
    KzXmlFile *inherited = __KzXMLCreateFile("fork.xml", 0);
    ASSERT_NE(inherited, nullptr);
    __KzXMLWriteOpeningTag(inherited, "root");
    __KzXMLWriteClosingTag(inherited, "root");
    __KzXMLReleaseFile(inherited);  // flushed: the file is complete on disk
    __KzXMLCleanupAfterFork(&inherited);
    EXPECT_EQ(inherited, nullptr);
    EXPECT_EQ(read_file("fork.xml"), on_disk(kHeader + "\n<root>\n</root>"));
    expect_well_formed("fork.xml");
}

// Deep nesting: every line carries one tab per open element, however many.
TEST_F(XmlWriter, DeepNestingIndentsEveryLevel) {
    constexpr int kDepth = 70;
    KzXmlFile *file = __KzXMLCreateFile("deep.xml", 0);
    ASSERT_NE(file, nullptr);
    std::string expected = kHeader;
    for (int i = 0; i < kDepth; ++i) {
        __KzXMLWriteOpeningTag(file, "e");
        expected.append("\n").append(i, '\t').append("<e>");
    }
    __KzXMLWriteDecimalElement(file, "leaf", kDepth);
    expected.append("\n").append(kDepth, '\t').append("<leaf>70</leaf>");
    for (int i = kDepth - 1; i >= 0; --i) {
        __KzXMLWriteClosingTag(file, "e");
        expected.append("\n").append(i, '\t').append("</e>");
    }
    __KzXMLCloseFile(&file);
    EXPECT_EQ(read_file("deep.xml"), on_disk(expected));
    expect_well_formed("deep.xml");
}

// A decrease at depth 0 stays at 0.
TEST_F(XmlWriter, ClosingAtDepthZeroStaysAtZero) {
    KzXmlFile *file = __KzXMLCreateFile("depth.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteClosingTag(file, "stray");
    __KzXMLAppendClosingTag(file, "stray");
    __KzXMLWriteOpeningTag(file, "root");
    __KzXMLWriteClosingTag(file, "root");
    __KzXMLCloseFile(&file);
    EXPECT_EQ(read_file("depth.xml"),
              on_disk(kHeader + "\n</stray></stray>\n<root>\n</root>"));
}

// Threads sharing a file hold it for each group of calls; the file parses and holds every
// element whole. The hold is recursive.
TEST_F(XmlWriter, ThreadsHoldingTheFileNeverInterleave) {
    constexpr int kThreads = 8, kEach = 500;
    KzXmlFile *file = __KzXMLCreateFile("threads.xml", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteOpeningTag(file, "root");
    kz_test::run_threads(kThreads, [&](int t) {
        for (int i = 0; i < kEach; ++i) {
            __KzXMLAcquireFile(file);
            __KzXMLAcquireFile(file);
            __KzXMLStartWritingOpeningTag(file, "item");
            __KzXMLWriteIntegerAttribute(file, "thread", t);
            __KzXMLWriteIntegerAttribute(file, "i", i);
            __KzXMLFinishWritingOpeningTag(file);
            __KzXMLWriteStringValue(file, "a&b");
            __KzXMLReleaseFile(file);
            __KzXMLAppendClosingTag(file, "item");
            __KzXMLReleaseFile(file);
        }
    });
    __KzXMLWriteClosingTag(file, "root");
    __KzXMLCloseFile(&file);
    std::string bytes = read_file("threads.xml");
    size_t items = 0;
    for (size_t at = bytes.find("\t<item thread='"); at != std::string::npos;
         at = bytes.find("\t<item thread='", at + 1))
        ++items;
    EXPECT_EQ(items, size_t(kThreads * kEach));
    expect_well_formed("threads.xml");
}

// Calls made while the file is held may be gathered before they reach the stream: whatever the
// grouping, nesting of holds, values longer than any buffer, reopening a sound stream, or a close
// inside a hold, the file holds the same bytes as when every call is made on its own.
TEST_F(XmlWriter, HeldGroupsWriteTheSameBytesAsSingleCalls) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
        auto text = [&] {
            static const char *const kPieces[] = {"a", "b", "&", "<", ">", "'", "\"", "-", "\t",
                                                  "\xc3\xa9"};
            std::string s;
            for (unsigned n = below(4) == 0 ? 1000 + below(9000) : below(40); n > 0; --n)
                s += kPieces[below(sizeof kPieces / sizeof *kPieces)];
            return s;
        };
        // The operations, each for a file; depth kept in the model so that the file stays sound.
        std::vector<std::function<void(KzXmlFile *)>> ops;
        std::vector<std::string> open;
        for (int i = 0; i < 300; ++i) {
            std::string name = std::string("e").append(std::to_string(below(5)));
            int32_t number = static_cast<int32_t>(rng());
            uint64_t wide = (uint64_t(rng()) << 32) | rng();
            std::string value = text();
            switch (below(open.size() > 40 ? 6 : 8)) {
                case 0:
                    if (!open.empty()) {
                        ops.push_back([n = open.back()](KzXmlFile *f) {
                            __KzXMLWriteClosingTag(f, n.c_str());
                        });
                        open.pop_back();
                        break;
                    }
                    [[fallthrough]];
                case 1:
                    ops.push_back([=](KzXmlFile *f) {
                        __KzXMLWriteDecimalElement(f, name.c_str(), number);
                        __KzXMLWriteLongDecimalElement(f, name.c_str(), int64_t(wide));
                        __KzXMLWriteHexadecimalElement(f, name.c_str(), uint32_t(number));
                        __KzXMLWriteHexadecimalAddressElement(f, name.c_str(), KzAddress(wide));
                    });
                    break;
                case 2:
                    ops.push_back([=](KzXmlFile *f) {
                        __KzXMLWriteStringElement(f, name.c_str(), value.c_str());
                    });
                    break;
                case 3:
                    ops.push_back([=](KzXmlFile *f) {
                        __KzXMLWriteComment(f, "%s %d", value.c_str(), number);
                    });
                    break;
                case 4:
                    ops.push_back([=](KzXmlFile *f) {
                        __KzXMLStartWritingOpeningTag(f, name.c_str());
                        __KzXMLWriteIntegerAttribute(f, "i", number);
                        __KzXMLWriteLongIntegerAttribute(f, "l", wide);
                        __KzXMLWriteHexadecimalAttribute(f, "h", uint32_t(number));
                        __KzXMLWriteHexadecimalAddressAttribute(f, "a", KzAddress(wide));
                        __KzXMLWriteStringAttribute(f, "s", value.c_str());
                        if (number & 1) {
                            __KzXMLCloseOpeningTag(f);
                        } else {
                            __KzXMLFinishWritingOpeningTag(f);
                            __KzXMLWriteStringValue(f, value.c_str());
                            __KzXMLAppendClosingTag(f, name.c_str());
                        }
                    });
                    break;
                case 5:
                    ops.push_back([](KzXmlFile *f) { EXPECT_EQ(__KzXMLReopenFile(f), 1); });
                    break;
                default:
                    ops.push_back([=](KzXmlFile *f) { __KzXMLWriteOpeningTag(f, name.c_str()); });
                    open.push_back(name);
                    break;
            }
        }
        for (; !open.empty(); open.pop_back())
            ops.push_back([n = open.back()](KzXmlFile *f) { __KzXMLWriteClosingTag(f, n.c_str()); });

        KzXmlFile *single = __KzXMLCreateFile("single.xml", 0);
        KzXmlFile *held = __KzXMLCreateFile("held.xml", 0);
        ASSERT_NE(single, nullptr);
        ASSERT_NE(held, nullptr);
        __KzXMLWriteOpeningTag(single, "root");
        __KzXMLWriteOpeningTag(held, "root");
        int holds = 0;
        for (auto &op : ops) {
            op(single);
            unsigned change = below(8);
            if (change == 0 || (change == 1 && holds < 3)) {
                __KzXMLAcquireFile(held);
                ++holds;
            } else if (change == 2 && holds > 0) {
                __KzXMLReleaseFile(held);
                --holds;
            }
            op(held);
        }
        __KzXMLWriteClosingTag(single, "root");
        __KzXMLWriteClosingTag(held, "root");
        __KzXMLCloseFile(&single);
        __KzXMLCloseFile(&held);  // possibly still held
        std::string expected = read_file("single.xml");
        EXPECT_EQ(read_file("held.xml"), expected) << "seed " << seed;
        expect_well_formed("held.xml");
    }
}

// A close that fails (the last of the buffered text cannot be written) still lets the stream go:
// the handle stays, holding no stream, so writing to it does nothing and closing it again
// releases it. The run-time library has freed the stream either way.
TEST_F(XmlWriter, AFailedCloseLeavesNoStreamBehind) {
#ifdef _WIN32
    GTEST_SKIP() << "no device that is always full";
#else
    KzXmlFile *file = __KzXMLCreateFile("/dev/full", 0);
    ASSERT_NE(file, nullptr);
    __KzXMLWriteDecimalElement(file, "value", 1);
    __KzXMLCloseFile(&file);
    ASSERT_NE(file, nullptr);  // the close failed
    __KzXMLWriteDecimalElement(file, "value", 2);
    __KzXMLAcquireFile(file);
    __KzXMLReleaseFile(file);
    __KzXMLCloseFile(&file);
    EXPECT_EQ(file, nullptr);
#endif
}

}  // namespace

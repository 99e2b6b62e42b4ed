// SPDX-License-Identifier: Apache-2.0
// The XML writer against a real parser: a fuzzed sequence of elements, attributes of every kind,
// text elements, numbers and comments is written, the file closed, and libxml2 must read back a
// well-formed document with exactly the tree that was written, every value unescaped to what the
// writer was given (comments with their runs of dashes reduced to one).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using kz_fuzz::Bytes;

struct Node {
    enum Kind { kElement, kComment } kind = kElement;
    std::string name, text;  // text: a text element's value, or a comment's text
    bool has_text = false;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<Node> children;
};

const char *const kNames[] = {"run", "msg", "arg", "frame", "a-b", "x.y", "_z", "Item9"};

// Text a parser gives back unchanged: no control characters but tab and line feed in element
// text (none at all in attributes, where a parser folds them into spaces), and whole UTF-8.
std::string value(Bytes &in, bool attribute) {
    static const char *const kWide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string s;
    for (size_t n = in.u8() % 48; n > 0 && in.more(); --n) {
        uint8_t b = in.u8();
        if (b >= 0x20 && b < 0x7F) s += static_cast<char>(b);
        else if (b < 0x20 && !attribute) s += b & 1 ? '\t' : '\n';
        else s += kWide[b % 3];
    }
    return s;
}

std::string reduce_dashes(const std::string &s) {
    std::string out;
    for (char c : s)
        if (!(c == '-' && !out.empty() && out.back() == '-')) out += c;
    return out;
}

std::string content(xmlNode *n) {
    xmlChar *c = xmlNodeGetContent(n);
    std::string s = c ? reinterpret_cast<const char *>(c) : "";
    xmlFree(c);
    return s;
}

bool blank(xmlNode *n) {
    if (n->type != XML_TEXT_NODE) return false;
    for (const xmlChar *c = n->content; c && *c; ++c)
        if (*c != '\n' && *c != '\t' && *c != '\r') return false;
    return true;
}

void compare(const Node &want, xmlNode *got) {
    KZ_FUZZ_CHECK(got && got->type == XML_ELEMENT_NODE);
    KZ_FUZZ_CHECK(want.name == reinterpret_cast<const char *>(got->name));
    size_t i = 0;
    for (xmlAttr *a = got->properties; a; a = a->next, ++i) {
        KZ_FUZZ_CHECK(i < want.attributes.size());
        KZ_FUZZ_CHECK(want.attributes[i].first == reinterpret_cast<const char *>(a->name));
        KZ_FUZZ_CHECK(want.attributes[i].second == content(reinterpret_cast<xmlNode *>(a)));
    }
    KZ_FUZZ_CHECK(i == want.attributes.size());
    if (want.has_text) {
        KZ_FUZZ_CHECK(content(got) == want.text);
        return;
    }
    size_t k = 0;
    for (xmlNode *c = got->children; c; c = c->next) {
        if (blank(c)) continue;
        KZ_FUZZ_CHECK(k < want.children.size());
        const Node &w = want.children[k++];
        if (w.kind == Node::kComment) {
            KZ_FUZZ_CHECK(c->type == XML_COMMENT_NODE);
            std::string text = content(c);
            KZ_FUZZ_CHECK(text == " " + reduce_dashes(w.text) + " ");
        } else {
            compare(w, c);
        }
    }
    KZ_FUZZ_CHECK(k == want.children.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("xml_writer");
    static const std::string path = kz_fuzz::scratch_path("xml_writer", ".xml");
    Bytes in(data, size);
    KzXmlFile *file = __KzXMLCreateFile(path.c_str(), 0);
    KZ_FUZZ_CHECK(file != nullptr);
    Node root;
    root.name = "run";
    __KzXMLWriteOpeningTag(file, "run");
    std::vector<Node *> open = {&root};
    while (in.more() && open.size() < 40) {
        Node &top = *open.back();
        const uint8_t op = in.u8();
        const char *name = kNames[op >> 5];
        switch (op % 6) {
        case 0: {  // an element with attributes, left open
            Node n;
            n.name = name;
            __KzXMLStartWritingOpeningTag(file, name);
            for (int a = in.u8() % 4; a > 0; --a) {
                std::string an = "a" + std::to_string(n.attributes.size());
                uint32_t v = in.u32();
                switch (in.u8() % 4) {
                case 0: {
                    std::string s = value(in, true);
                    __KzXMLWriteStringAttribute(file, an.c_str(), s.c_str());
                    n.attributes.emplace_back(an, s);
                    break;
                }
                case 1:
                    __KzXMLWriteIntegerAttribute(file, an.c_str(), static_cast<int32_t>(v));
                    n.attributes.emplace_back(an, std::to_string(static_cast<int32_t>(v)));
                    break;
                case 2: {
                    char hex[16];
                    std::snprintf(hex, sizeof hex, "0x%x", v);
                    __KzXMLWriteHexadecimalAttribute(file, an.c_str(), v);
                    n.attributes.emplace_back(an, hex);
                    break;
                }
                case 3: {
                    uint64_t big = static_cast<uint64_t>(v) << 32 | in.u32();
                    __KzXMLWriteLongIntegerAttribute(file, an.c_str(), big);
                    n.attributes.emplace_back(an, std::to_string(big));
                    break;
                }
                }
            }
            if (in.u8() & 1) {  // empty element
                __KzXMLCloseOpeningTag(file);
                top.children.push_back(n);
            } else {
                __KzXMLFinishWritingOpeningTag(file);
                top.children.push_back(n);
                open.push_back(&top.children.back());
            }
            break;
        }
        case 1:
        case 2: {
            Node n;
            n.name = name;
            n.has_text = true;
            if (op % 6 == 1) {
                n.text = value(in, false);
                __KzXMLWriteStringElement(file, name, n.text.c_str());
            } else {
                int32_t v = static_cast<int32_t>(in.u32());
                n.text = std::to_string(v);
                __KzXMLWriteDecimalElement(file, name, v);
            }
            top.children.push_back(n);
            break;
        }
        case 3: {
            Node n;
            n.kind = Node::kComment;
            n.text = value(in, false);
            for (char &c : n.text)
                if (c == '\t' || c == '\n') c = ' ';
            __KzXMLWriteComment(file, "%s", n.text.c_str());
            top.children.push_back(n);
            break;
        }
        default:
            if (open.size() > 1) {
                __KzXMLWriteClosingTag(file, top.name.c_str());
                open.pop_back();
            }
            break;
        }
    }
    for (size_t k = open.size(); k > 0; --k) __KzXMLWriteClosingTag(file, open[k - 1]->name.c_str());
    __KzXMLCloseFile(&file);
    KZ_FUZZ_CHECK(file == nullptr);

    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE);
    KZ_FUZZ_CHECK(doc != nullptr);
    compare(root, xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return 0;
}

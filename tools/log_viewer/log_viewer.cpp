// SPDX-License-Identifier: Apache-2.0
// kz_log_view: prints a tool's XML log as a table, one row per message.
//
// The log is read with libxml2's push parser, so a file is shown as it arrives: every message is
// printed as soon as its element is complete, a growing file can be followed (-f), and a file that
// is malformed or cut short still shows every message before the fault, followed by the line and
// the parser's reason.
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool_command_line.h"

namespace {

constexpr char kUsage[] =
    "usage: kz_log_view [options] LOGFILE\n"
    "Prints the messages of a vevo_core_std_crt XML log as a table.\n"
    "\n"
    "  -s, --severity LIST  only these severities (comma-separated: ERROR,WARNING,INFO)\n"
    "  -t, --type LIST      only these message types (e.g. OUT_OF_MEMORY,BAD_OPTION)\n"
    "  -o, --source LIST    only messages of these sources (e.g. vevo)\n"
    "  -c, --no-comments    leave out the log's free-text comments\n"
    "  -w, --width N        cut each row to N columns (0: never; default 0)\n"
    "  -f, --follow         keep reading as the file grows (stop with Ctrl-C)\n"
    "  -h, -help, --help    this text\n"
    "  --version            the version\n"
    "\n"
    "Exit status: 0 a well-formed log (one still open counts as well-formed), 1 a malformed or\n"
    "truncated log (the messages before the fault are shown), 2 bad usage or an unreadable file.\n";

std::vector<std::string> split_list(const char *list) {
    std::vector<std::string> out;
    std::string item;
    for (const char *p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (!item.empty()) out.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return out;
}

bool admits(const std::vector<std::string> &filter, const std::string &value) {
    if (filter.empty()) return true;
    for (const std::string &f : filter)
        if (f == value) return true;
    return false;
}

// Runs of white space (line ends of a comment, tabs of the indentation) become one space.
std::string fold(const std::string &text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

struct Message {
    std::string id, source, type, severity, time;
    std::vector<std::pair<std::string, std::string>> args;
    std::string comments;
};

struct Viewer {
    std::vector<std::string> severities, types, sources;
    bool comments = true;
    size_t width = 0;
    size_t shown = 0, total = 0;

    // Parse state.
    int depth = 0;
    bool in_msg = false;
    Message msg;
    std::string *text = nullptr;  // the field that character data goes to
    std::string arg_name;
    std::string root_source;
    bool closed = false;

    // The source column fits the tool's name (the root's source), which most messages carry.
    int source_width = 10;
    bool header_done = false;

    void header() {
        if (header_done) return;
        header_done = true;
        std::printf("%-6s %-8s %-24s %-*s %s\n", "seq", "severity", "type", source_width,
                    "source", "arguments / text");
    }

    void row(const char *seq, const std::string &severity, const std::string &type,
             const std::string &source, const std::string &rest) {
        header();
        char head[256];
        std::snprintf(head, sizeof head, "%-6s %-8s %-24s %-*s ", seq, severity.c_str(),
                      type.c_str(), source_width, source.c_str());
        std::string line = head + rest;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (width && line.size() > width) line = line.substr(0, width - 1) + "~";
        std::printf("%s\n", line.c_str());
        ++shown;
    }

    void finish_message() {
        ++total;
        if (!admits(severities, msg.severity) || !admits(types, msg.type) ||
            !admits(sources, msg.source))
            return;
        std::string rest;
        for (const auto &[name, value] : msg.args) {
            if (!rest.empty()) rest += "  ";
            rest += name + "=" + value;
        }
        if (!msg.comments.empty()) {
            if (!rest.empty()) rest += "  ";
            rest += "# " + msg.comments;
        }
        row(msg.id.c_str(), msg.severity, msg.type, msg.source, rest);
        std::fflush(stdout);
    }

    void start(const char *name, const char **attrs) {
        ++depth;
        auto attr = [&](const char *key) -> std::string {
            for (const char **a = attrs; a && a[0]; a += 2)
                if (std::strcmp(a[0], key) == 0) return a[1] ? a[1] : "";
            return "";
        };
        if (depth == 1) {
            root_source = attr("source");
            source_width = std::max<int>(source_width, static_cast<int>(root_source.size()));
            source_width = std::min(source_width, 40);
        } else if (depth == 2 && std::strcmp(name, "msg") == 0) {
            in_msg = true;
            msg = Message{};
            msg.id = attr("id");
            msg.source = attr("source");
        } else if (in_msg && depth == 3) {
            if (std::strcmp(name, "type") == 0) text = &msg.type;
            else if (std::strcmp(name, "severity") == 0) text = &msg.severity;
            else if (std::strcmp(name, "timestamp") == 0) text = &msg.time;
            else if (std::strcmp(name, "arg") == 0) {
                msg.args.emplace_back(attr("name"), "");
                text = &msg.args.back().second;
            }
        }
    }

    void end() {
        if (in_msg && depth == 2) {
            in_msg = false;
            finish_message();
        }
        if (depth == 1) closed = true;
        text = nullptr;
        --depth;
    }

    void comment(const char *value) {
        std::string folded = fold(value ? value : "");
        if (in_msg && depth == 2) {
            if (!msg.comments.empty()) msg.comments += " ";
            msg.comments += folded;
        } else if (depth == 1 && comments && admits(sources, root_source) && severities.empty() &&
                   types.empty()) {
            row("-", "", "(comment)", "", folded);
        }
    }

    static void on_start(void *self, const xmlChar *name, const xmlChar **attrs) {
        static_cast<Viewer *>(self)->start(reinterpret_cast<const char *>(name),
                                           reinterpret_cast<const char **>(attrs));
    }
    static void on_end(void *self, const xmlChar *) { static_cast<Viewer *>(self)->end(); }
    static void on_chars(void *self, const xmlChar *chars, int n) {
        Viewer *v = static_cast<Viewer *>(self);
        if (v->text) v->text->append(reinterpret_cast<const char *>(chars), n);
    }
    static void on_comment(void *self, const xmlChar *value) {
        static_cast<Viewer *>(self)->comment(reinterpret_cast<const char *>(value));
    }
    static void on_error(void *, const char *, ...) {}  // reported once, at the end
};

int run(Viewer &viewer, const char *path, bool follow) {
    FILE *in = std::fopen(path, "rb");
    if (!in) {
        std::fprintf(stderr, "kz_log_view: cannot open %s: %s\n", path, std::strerror(errno));
        return 2;
    }
    xmlSAXHandler sax{};
    sax.startElement = Viewer::on_start;
    sax.endElement = Viewer::on_end;
    sax.characters = Viewer::on_chars;
    sax.comment = Viewer::on_comment;
    sax.error = Viewer::on_error;
    sax.warning = Viewer::on_error;
    xmlParserCtxtPtr ctx = xmlCreatePushParserCtxt(&sax, &viewer, nullptr, 0, path);
    if (!ctx) {
        std::fprintf(stderr, "kz_log_view: out of memory\n");
        std::fclose(in);
        return 2;
    }
    xmlCtxtUseOptions(ctx, XML_PARSE_NONET | XML_PARSE_HUGE);
    std::vector<char> buffer(1 << 16);
    std::string tail;  // the last bytes read, white space at the end dropped
    bool failed = false;
    for (;;) {
        size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        if (n > 0) {
            tail.append(buffer.data(), n);
            while (!tail.empty() && std::strchr(" \t\r\n", tail.back())) tail.pop_back();
            if (tail.size() > 16) tail.erase(0, tail.size() - 16);
            if (xmlParseChunk(ctx, buffer.data(), static_cast<int>(n), 0) != 0) {
                failed = true;
                break;
            }
            continue;
        }
        if (!follow || viewer.closed) break;
        std::clearerr(in);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!failed && !viewer.closed && !follow) {
        // A log whose process has not closed it yet ends inside the root element: every message
        // in it is complete, only the closing tag is missing. Anything else cut short is a fault.
        auto ends_with = [&](const char *s) {
            size_t k = std::strlen(s);
            return tail.size() >= k && tail.compare(tail.size() - k, k, s) == 0;
        };
        if (viewer.depth == 1 && !viewer.in_msg &&
            (ends_with("</msg>") || ends_with("-->") || ends_with("'>"))) {
            viewer.header();
            std::printf("(log not closed: %zu messages)\n", viewer.total);
            xmlFreeParserCtxt(ctx);
            std::fclose(in);
            return 0;
        }
        failed = xmlParseChunk(ctx, nullptr, 0, 1) != 0;
    } else if (!failed) {
        failed = xmlParseChunk(ctx, nullptr, 0, 1) != 0;
    }
    viewer.header();  // a log without a single row still gets its header
    int status = 0;
    if (failed || ctx->wellFormed == 0) {
        const xmlError *e = xmlCtxtGetLastError(ctx);
        std::string reason = e && e->message ? fold(e->message) : "not well-formed";
        std::printf("kz_log_view: %s: line %d: %s (%zu complete messages before it)\n", path,
                    e ? e->line : 0, reason.c_str(), viewer.total);
        status = 1;
    }
    xmlFreeParserCtxt(ctx);
    std::fclose(in);
    return status;
}

}  // namespace

// A bad command line: one line on standard error, status 2.
int bad_usage(const char *what, const char *detail = "") {
    std::fprintf(stderr, "kz_log_view: %s%s (--help lists the options)\n", what, detail);
    return kz_tools::kBadCommandLine;
}

int main(int argc, char **argv) {
    Viewer viewer;
    bool follow = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) std::exit(bad_usage("no value for option ", a.c_str()));
            return argv[++i];
        };
        if (kz_tools::asks_help(argv[i])) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (kz_tools::asks_version(argv[i])) {
            kz_tools::print_version("kz_log_view");
            return 0;
        } else if (a == "-s" || a == "--severity") {
            viewer.severities = split_list(value());
        } else if (a == "-t" || a == "--type") {
            viewer.types = split_list(value());
        } else if (a == "-o" || a == "--source") {
            viewer.sources = split_list(value());
        } else if (a == "-c" || a == "--no-comments") {
            viewer.comments = false;
        } else if (a == "-w" || a == "--width") {
            const char *text = value();
            char *end = nullptr;
            viewer.width = std::strtoul(text, &end, 10);
            if (!*text || *end || *text == '-') return bad_usage("not a column count: ", text);
        } else if (a == "-f" || a == "--follow") {
            follow = true;
        } else if (a.size() > 1 && a[0] == '-') {
            return bad_usage("unknown option ", a.c_str());
        } else if (path) {
            return bad_usage("one log file at a time, not also ", a.c_str());
        } else {
            path = argv[i];
        }
    }
    if (!path) return bad_usage("no log file given");
    return run(viewer, path, follow);
}

// SPDX-License-Identifier: Apache-2.0
// A small jigtool-shaped program: it does what a tool does at start-up and reports what the
// library found. Run outside the framework, the native host stands in for it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tool_command_line.h"
#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace {

// --- the tool's command line -------------------------------------------------------------------

// The demo's options, as a tool declares them before it parses its command line.
struct DemoOptions {
    uint32_t parser;
    int32_t help, verbose, depth, mode, out, dbg, listen, heartbeat, annotations;
};

DemoOptions declare_options() {
    DemoOptions o{};
    o.parser = static_cast<uint32_t>(__KzGetOptionParser("demo_tool"));
    o.help = __KzRegisterBooleanOption(o.parser, "-help", "Print this help and stop", 0, 0, 1);
    o.verbose = __KzRegisterBooleanOption(o.parser, "-verbose", "Print the option values too", 0,
                                          0, 1);
    o.depth = __KzRegisterIntegerOption(o.parser, "-depth", "Call-stack depth to record", 16, 0, 1);
    o.mode = __KzRegisterStringEnumOption(o.parser, "-mode", "Analysis mode: fast, full or safe",
                                          "fast", 0, 1);
    __KzSetValidStringOptionArgumentWithEnum(o.parser, static_cast<uint32_t>(o.mode), "fast", 1);
    __KzSetValidStringOptionArgumentWithEnum(o.parser, static_cast<uint32_t>(o.mode), "full", 2);
    __KzSetValidStringOptionArgumentWithEnum(o.parser, static_cast<uint32_t>(o.mode), "safe", 3);
    o.out = __KzRegisterPathOption(o.parser, "-out", "Result file (may be given more than once)",
                                   nullptr, 0, 1, 1);
    o.dbg = __KzRegisterStringOption(o.parser, "-dbg",
                                     "Debug channels, e.g. mem,api or kzcore,no-mem or 0x30", nullptr,
                                     0, 0, 1);
    o.listen = __KzRegisterIntegerOption(o.parser, "-listen",
                                         "Seconds to take commands from kz_channel_ctl (0: none)",
                                         0, 0, 1);
    o.heartbeat = __KzRegisterIntegerOption(o.parser, "-heartbeat",
                                            "Heartbeat period while listening, in seconds", 1, 0, 1);
    o.annotations = __KzRegisterStringOption(o.parser, "-annotations",
                                             "Annotation definition file to load", nullptr, 0, 0,
                                             1);
    return o;
}

// The valid arguments of -mode. The library ends the process on a text that is none of them (a
// tool's misuse of its options is fatal), so the tool checks the user's text first, by the
// library's own rule: a valid argument that begins with the text.
const char *const kModes[] = {"fast", "full", "safe"};

bool valid_mode(const char *text) {
    for (const char *mode : kModes)
        if (std::strncmp(mode, text, std::strlen(text)) == 0) return true;
    return false;
}

// Logs a bad argument of the tool's own checks as the library does for its options: the
// message, then an explaining comment.
void log_bad_argument(int32_t source, const char *option, const char *format, const char *value) {
    const char *names[] = {"option", nullptr};
    KzLogMessageDesc bad = {"BAD_ARGUMENT", names, 0, source};
    __KzLogInternal(KZ_LOG_ERROR, static_cast<uint32_t>(__KzRegisterLogMessage(&bad)), 0,
                    KZ_LOG_ARG_STRING, option);
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, format, value, option);
}

// Parses the command line and the debug channels it names; on a bad argument the log says why.
bool parse_command_line(const DemoOptions &o, int32_t source, int argc, char **argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-mode") != 0 || valid_mode(argv[i + 1])) continue;
        log_bad_argument(source, "-mode",
                         "Bad value: %s for command line option: %s (fast, full or safe)",
                         argv[i + 1]);
        return false;
    }
    if (!__KzParseOptions(o.parser, static_cast<uint32_t>(argc - 1), argv + 1)) return false;
    const char *dbg = __KzGetStringOptionValue(o.parser, static_cast<uint32_t>(o.dbg));
    if (!dbg || __KzParseDbgDumpOption(dbg)) return true;
    log_bad_argument(source, "-dbg", "Bad debug channel list: %s for command line option: %s",
                     dbg);
    return false;
}

// What the options came to: the report in the log, and on standard output when asked.
void show_options(const DemoOptions &o) {
    __KzLogToolOptionValues(o.parser);
    __KzDbgMessageDumpInternal(6 /* CFG */, "mode %s, depth %d",
                               __KzGetStringOptionValue(o.parser, static_cast<uint32_t>(o.mode)),
                               __KzGetIntegerOptionValue(o.parser, static_cast<uint32_t>(o.depth)));
    if (!__KzGetBooleanOptionValue(o.parser, static_cast<uint32_t>(o.verbose))) return;
    std::printf("mode:       %s (%d)\n",
                __KzGetStringOptionValue(o.parser, static_cast<uint32_t>(o.mode)),
                __KzGetStringOptionEnumValue(o.parser, static_cast<uint32_t>(o.mode)));
    std::printf("depth:      %d\n",
                __KzGetIntegerOptionValue(o.parser, static_cast<uint32_t>(o.depth)));
    uint32_t outs = __KzGetOptionNumberOfArguments(o.parser, static_cast<uint32_t>(o.out));
    for (uint32_t i = 1; i <= outs; ++i)
        std::printf("out:        %s\n",
                    __KzGetPathOptionArgumentValue(o.parser, static_cast<uint32_t>(o.out), i));
}

// --- commands from a controller ----------------------------------------------------------------

// Command 0 ends the listening early; every other code is only logged.
constexpr uint32_t kQuitCommand = 0;

struct Listener {
    uint32_t message;  // DEMO_COMMAND
    std::atomic<bool> quit{false};
};

// Runs on the channel's worker thread: one typed message per command, heartbeats included.
void KZ_CALL on_command(uint32_t command, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                        const uint8_t *payload, KzAddress user) {
    auto *listener = reinterpret_cast<Listener *>(user);
    char text[KZ_COMMAND_PAYLOAD_BYTES + 1] = {};
    if (payload) std::memcpy(text, payload, KZ_COMMAND_PAYLOAD_BYTES);
    __KzLogInternal(KZ_LOG_INFO, listener->message, 0, KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(command), KZ_LOG_ARG_INTEGER, static_cast<int32_t>(a1),
                    KZ_LOG_ARG_INTEGER, static_cast<int32_t>(a2), KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(a3), KZ_LOG_ARG_INTEGER, static_cast<int32_t>(a4),
                    KZ_LOG_ARG_STRING, text);
    if (command == KZ_COMMAND_HEARTBEAT)
        std::printf("heartbeat\n");
    else
        std::printf("command %u (%u, %u, %u, %u) \"%s\"\n", command, a1, a2, a3, a4, text);
    std::fflush(stdout);
    if (command == kQuitCommand) listener->quit.store(true);
}

// Takes commands for the given time, or until command 0 comes.
void listen(const DemoOptions &o, int32_t source) {
    int32_t seconds = __KzGetIntegerOptionValue(o.parser, static_cast<uint32_t>(o.listen));
    if (seconds <= 0) return;
    int32_t heartbeat = __KzGetIntegerOptionValue(o.parser, static_cast<uint32_t>(o.heartbeat));
    const char *names[] = {"command", "arg1", "arg2", "arg3", "arg4", "payload", nullptr};
    KzLogMessageDesc desc = {"DEMO_COMMAND", names, 0, source};
    static Listener listener;
    listener.message = static_cast<uint32_t>(__KzRegisterLogMessage(&desc));
    if (!__KzRegisterCommandHandlerWithHeartbeat("", on_command,
                                                 reinterpret_cast<KzAddress>(&listener),
                                                 static_cast<uint32_t>(heartbeat < 0 ? 0 : heartbeat))) {
        std::printf("listening:  no command channel could be opened\n");
        return;
    }
    std::printf("listening:  tvqcmds.dat for %d s (process %d); command 0 stops\n", seconds,
                KzNativeHostGetPid());
    std::fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!listener.quit.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    __KzShutdownCommandHandler();
    __KzUnregisterCommandHandler(0);
}

// --- annotations ---------------------------------------------------------------------------

// A module's annotation section as a compiler leaves it: a version 1.1 unit with two items (a
// register, and a based register with offset -8), zero padding, and a version 1.2 unit whose
// items carry the auxiliary field (one item: the literal 3).
const uint8_t kSampleSection[] = {
    // unit 1.1: magic, version, 2 items, names at 76 (26 bytes), expressions at 102 (5 bytes)
    '.', 'w', 'b', 'm', '_', 'n', 'o', 't', 'i', 'f', 'y', '_', 't', 'a', 'b', 0,
    0x01, 0x01, 2, 0, 76, 0, 0, 0, 26, 0, 0, 0, 102, 0, 0, 0, 5, 0, 0, 0,
    // items: 64-bit address, auxiliary, name offset, expression offset
    0x40, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x1B, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 13, 0, 0, 0, 2, 0, 0, 0,
    'l', 'o', 'c', 'k', '_', 'a', 'c', 'q', 'u', 'i', 'r', 'e', 0,
    'l', 'o', 'c', 'k', '_', 'r', 'e', 'l', 'e', 'a', 's', 'e', 0,
    1, 0x55, 2, 0x74, 0x78,  // DW_OP_reg5; DW_OP_breg4 -8
    0, 0, 0, 0,              // padding
    // unit 1.2: magic, version, 1 item, names at 68 (6), expressions at 74 (2), flags 0x2
    '.', 'w', 'b', 'm', '_', 'n', 'o', 't', 'i', 'f', 'y', '_', 't', 'a', 'b', 0,
    0x02, 0x01, 0, 0, 1, 0, 0, 0, 68, 0, 0, 0, 6, 0, 0, 0, 74, 0, 0, 0, 2, 0, 0, 0,
    2, 0, 0, 0, 0, 0, 0, 0,
    0x00, 0x20, 0x40, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    'a', 'l', 'l', 'o', 'c', 0,
    1, 0x33,  // DW_OP_lit3
};

void KZ_CALL print_annotation(const KzQRNRecord *r, void *context) {
    std::printf("annotation: %-13s %s 0x%08llX", r->name, static_cast<const char *>(context),
                static_cast<unsigned long long>(r->address));
    for (uint32_t i = 0; i < r->locationCount; ++i) {
        const KzQRNLocation &l = r->locations[i];
        if (l.isRegister) std::printf(" reg%d%+d", l.value, l.offset);
        else std::printf(" %d", l.value);
    }
    std::printf("\n");
}

// Feeds the sample section to the parser as if it had been found in a module at 0x400000, and
// the definitions of the file, if one was given, for that module and for generated code.
void show_annotations(const DemoOptions &o) {
    __KzQRNParseAndProcessRecords(0x400000, kSampleSection, sizeof kSampleSection,
                                  print_annotation, const_cast<char *>("section"));
    const char *path =
        __KzGetStringOptionValue(o.parser, static_cast<uint32_t>(o.annotations));
    if (!path) return;
    if (!__KzQRNLoadExternalDefinitions(path)) {
        std::printf("annotations: cannot open %s\n", path);
        return;
    }
    __KzQRNProcessExternalRecords("c:/app/bin/app.exe", 0x400000, print_annotation,
                                  const_cast<char *>("app.exe"));
    __KzQRNProcessExternalRecords("[Dynamic code]", 0x10000000, print_annotation,
                                  const_cast<char *>("dynamic"));
    __KzQRNCleanupDefinitions();
}

}  // namespace

int main(int argc, char **argv) {
    // -h and --help are -help; --version needs nothing started.
    for (int i = 1; i < argc; ++i) {
        if (kz_tools::asks_version(argv[i])) {
            kz_tools::print_version("kz_demo_tool");
            return 0;
        }
        if (kz_tools::asks_help(argv[i])) argv[i] = const_cast<char *>("-help");
    }
    // The framework's procedures, start-up and the sub-allocator, before anything else.
    uint32_t version = KzNativeHostStartLibrary();

    // The tool's own log: its source, one typed message of its own and one free-form message.
    const char *log_path = "demo_tool.log";
    __KzCreateLogger("demo_tool", log_path, 0);
    int32_t source = __KzGetLoggerHandle("demo_tool");
    const char *fact_names[] = {"processors", "page_size", nullptr};
    KzLogMessageDesc facts = {"DEMO_FACTS", fact_names, 0, source};
    int32_t facts_id = __KzRegisterLogMessage(&facts);

    DemoOptions options = declare_options();
    if (!parse_command_line(options, source, argc, argv)) {
        // The reason is in the log alone; it is read back once the log is closed.
        __KzCloseLogger();
        char reason[512];
        if (!kz_tools::first_error_text(log_path, reason, sizeof reason))
            std::snprintf(reason, sizeof reason, "bad command line (see %s)", log_path);
        std::fprintf(stderr, "demo_tool: %s (-help lists the options)\n", reason);
        return kz_tools::kBadCommandLine;
    }
    if (__KzGetBooleanOptionValue(options.parser, static_cast<uint32_t>(options.help))) {
        __KzPrintHelp(options.parser, 1);
        __KzCloseLogger();
        return 0;
    }

    uint32_t words[4];
    __KzCpuidEx(0, 0, words);
    char vendor[13] = {};
    std::memcpy(vendor, &words[1], 4);
    std::memcpy(vendor + 4, &words[3], 4);
    std::memcpy(vendor + 8, &words[2], 4);

    std::printf("vevo_core_std_crt %u.%u (version word 0x%08X)\n", version >> 24,
                (version >> 16) & 0xFF, version);
    std::printf("processors: %u\n", __KzGetNProcs());
    std::printf("page size:  %u bytes\n", __KzGetNativePageSize());
    std::printf("cpu vendor: %s\n", vendor);
    std::printf("xsave area: %u bytes\n", __KzGetXsaveAreaMaxSize());
    __KzLogInternal(KZ_LOG_INFO, static_cast<uint32_t>(facts_id), 0, KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(__KzGetNProcs()), KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(__KzGetNativePageSize()));
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_INTERNAL, 0, "cpu vendor %s", vendor);
    show_options(options);
    show_annotations(options);
    listen(options, source);
    __KzCloseLogger();
    std::printf("log:        %s\n", log_path);
    __VeVoShutdown();
    return 0;
}

// A small jigtool-shaped program: it does what a tool does at start-up and reports what the
// library found. Run outside the framework, the native host stands in for it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace {

// --- the tool's command line -------------------------------------------------------------------

// The demo's options, as a tool declares them before it parses its command line.
struct DemoOptions {
    uint32_t parser;
    int32_t help, verbose, depth, mode, out, dbg, listen, heartbeat;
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
    return o;
}

// Parses the command line and the debug channels it names. On a bad argument the log says why,
// as the library does for its own options: the message, then an explaining comment.
bool parse_command_line(const DemoOptions &o, int32_t source, int argc, char **argv) {
    if (!__KzParseOptions(o.parser, static_cast<uint32_t>(argc - 1), argv + 1)) return false;
    const char *dbg = __KzGetStringOptionValue(o.parser, static_cast<uint32_t>(o.dbg));
    if (!dbg || __KzParseDbgDumpOption(dbg)) return true;
    const char *names[] = {"option", nullptr};
    KzLogMessageDesc bad = {"BAD_ARGUMENT", names, 0, source};
    __KzLogInternal(KZ_LOG_ERROR, static_cast<uint32_t>(__KzRegisterLogMessage(&bad)), 0,
                    KZ_LOG_ARG_STRING, "-dbg");
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0,
                    "Bad debug channel list: %s for command line option: %s", dbg, "-dbg");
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

}  // namespace

int main(int argc, char **argv) {
    KzNativeHostInstall();  // the framework's procedures, before anything else
    uint32_t version = __VeVoStartup(nullptr);
    __KzInitializeSubAllocator(KzNativeHostAllocate, KzNativeHostRelease);

    // The tool's own log: its source, one typed message of its own and one free-form message.
    const char *log_path = "demo_tool.log";
    __KzCreateLogger("demo_tool", log_path, 0);
    int32_t source = __KzGetLoggerHandle("demo_tool");
    const char *fact_names[] = {"processors", "page_size", nullptr};
    KzLogMessageDesc facts = {"DEMO_FACTS", fact_names, 0, source};
    int32_t facts_id = __KzRegisterLogMessage(&facts);

    DemoOptions options = declare_options();
    if (!parse_command_line(options, source, argc, argv)) {
        std::fprintf(stderr, "demo_tool: bad command line, see %s; -help lists the options\n",
                     log_path);
        __KzCloseLogger();
        return 2;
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
    listen(options, source);
    __KzCloseLogger();
    std::printf("log:        %s\n", log_path);
    __VeVoShutdown();
    return 0;
}

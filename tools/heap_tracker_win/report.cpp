// SPDX-License-Identifier: Apache-2.0
// The Windows heap tracker's life in a process: start-up (run by the injector in a thread of its
// own, outside the loader lock), options, the log with its messages, module records, periodic
// samples and summaries, and the final report when the process ends.
//
// Every log write holds the report lock, and runs marked as inside the tool. At the end of the
// process (DLL_PROCESS_DETACH) the other threads are gone: one that was killed inside the tool may
// have held a lock of the library's (a table's, the sub-allocator's, the log's), so the final
// report is written only when no other thread was inside the tool; it reads the sites through
// their lock-free list and sorts them in pages of its own, allocating nothing shared.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "heap_log_messages.h"
#include "tracker_win.h"

namespace heap_tracker_win {

namespace {

enum State : int { kOff = 0, kStarting = 1, kReady = 2, kFinished = 3 };
std::atomic<int> g_state{kOff};

// --- threads ----------------------------------------------------------------------------------

constexpr int kMaxThreads = 16384;  // threads past this share one record
ThreadState g_thread_pool[kMaxThreads];
ThreadState g_shared_state;
std::atomic<int> g_thread_count{0};
DWORD g_thread_slot = TLS_OUT_OF_INDEXES;

// A TLS value read straight from the thread's block for the first 64 slots, as TlsGetValue does
// but without touching the last error.
void *tls_read(DWORD slot) {
    if (slot < 64) return current_teb()->TlsSlots[slot];
    KeepLastError keep;
    return TlsGetValue(slot);
}

// --- the sub-allocator's host: pages from VirtualAlloc ----------------------------------------
// A 16-byte header holds the length, so that the library's 64 KiB chunks (2^16 - 16 bytes) fill
// one allocation granule exactly.

std::atomic<int64_t> g_tool_bytes{0};

void *KZ_CALL host_allocate(uint32_t size) {
    size_t length = (size_t(size) + 16 + 4095) & ~size_t(4095);
    void *m = VirtualAlloc(nullptr, length, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!m) return nullptr;
    *static_cast<size_t *>(m) = length;
    g_tool_bytes.fetch_add(int64_t(length), std::memory_order_relaxed);
    return static_cast<unsigned char *>(m) + 16;
}

void KZ_CALL host_release(void *memory) {
    if (!memory) return;
    unsigned char *m = static_cast<unsigned char *>(memory) - 16;
    g_tool_bytes.fetch_sub(int64_t(*reinterpret_cast<size_t *>(m)), std::memory_order_relaxed);
    VirtualFree(m, 0, MEM_RELEASE);
}

uint32_t KZ_CALL native_thread_id() { return GetCurrentThreadId(); }

// --- the report lock --------------------------------------------------------------------------

std::atomic<DWORD> g_report_owner{0};

void lock_report() {
    DWORD me = GetCurrentThreadId();
    for (int spins = 0;; ++spins) {
        DWORD none = 0;
        if (g_report_owner.compare_exchange_weak(none, me, std::memory_order_acquire)) return;
        if (spins > 64) Sleep(0);
    }
}
void unlock_report() { g_report_owner.store(0, std::memory_order_release); }

// --- options ----------------------------------------------------------------------------------

struct Options {
    uint32_t parser;
    int32_t help, depth, leaks, min_leak, max_leak_sites, interval, sample, max_sites, log, channel;
};
Options g_opt;
bool g_leaks = true;
uint64_t g_min_leak = 0;
int g_max_leak_sites = 100, g_max_sites = 1000, g_interval = 0, g_sample_ms = 100;
char g_log_template[512] = "heap_tracker.%n.%p.log";
char g_channel_dir[1024];  // empty: no command channel

kz_tools::OptionWords g_words;  // HEAP_TRACKER_OPTIONS, split for the parser

// The same names, meanings and defaults as the Linux tracker's, and the sampling options.
void declare_options() {
    Options &o = g_opt;
    o.parser = static_cast<uint32_t>(__KzGetOptionParser("heap_tracker"));
    o.help = __KzRegisterBooleanOption(o.parser, "-help", "Print this help and stop", 0, 0, 1);
    o.depth = __KzRegisterIntegerOption(o.parser, "-depth",
                                        "Call-stack frames kept per allocation site (1 to 25)", 16,
                                        0, 1);
    o.leaks = __KzRegisterBooleanOption(
        o.parser, "-leaks", "Report the blocks left at exit by allocation site", 1, 0, 1);
    o.min_leak = __KzRegisterIntegerOption(
        o.parser, "-min-leak", "Leave out sites with fewer bytes left at exit", 0, 0, 1);
    o.max_leak_sites = __KzRegisterIntegerOption(
        o.parser, "-max-leak-sites", "Report at most this many sites, largest first", 100, 0, 1);
    o.interval = __KzRegisterIntegerOption(o.parser, "-summary-interval",
                                           "Seconds between periodic summaries (0: none)", 0, 0, 1);
    o.sample = __KzRegisterIntegerOption(o.parser, "-sample-interval",
                                         "Milliseconds between heap samples (0: none)", 100, 0, 1);
    o.max_sites = __KzRegisterIntegerOption(
        o.parser, "-max-sites", "Figures at exit for at most this many sites, most bytes first",
        1000, 0, 1);
    o.log = __KzRegisterStringOption(o.parser, "-log",
                                     "Log file; %p is the process id, %n the program's name",
                                     "heap_tracker.%n.%p.log", 0, 0, 1);
    o.channel = __KzRegisterStringOption(
        o.parser, "-channel",
        "Directory of a command channel (kz_channel_ctl DIR 1: summary, 2: live blocks)", nullptr,
        0, 0, 1);
}

void read_options() {
    uint32_t p = g_opt.parser;
    int depth = __KzGetIntegerOptionValue(p, uint32_t(g_opt.depth));
    g_depth = depth < 1 ? 1 : depth > KZ_CALLSTACK_MAX_FRAMES ? KZ_CALLSTACK_MAX_FRAMES : depth;
    g_leaks = __KzGetBooleanOptionValue(p, uint32_t(g_opt.leaks)) != 0;
    g_min_leak = uint32_t(__KzGetIntegerOptionValue(p, uint32_t(g_opt.min_leak)));
    g_max_leak_sites = __KzGetIntegerOptionValue(p, uint32_t(g_opt.max_leak_sites));
    g_interval = __KzGetIntegerOptionValue(p, uint32_t(g_opt.interval));
    g_sample_ms = __KzGetIntegerOptionValue(p, uint32_t(g_opt.sample));
    g_max_sites = __KzGetIntegerOptionValue(p, uint32_t(g_opt.max_sites));
    const char *log = __KzGetStringOptionValue(p, uint32_t(g_opt.log));
    if (log && *log) snprintf(g_log_template, sizeof g_log_template, "%s", log);
    const char *channel = __KzGetStringOptionValue(p, uint32_t(g_opt.channel));
    if (channel && *channel) snprintf(g_channel_dir, sizeof g_channel_dir, "%s", channel);
}

// --- log text ---------------------------------------------------------------------------------

kz_tools::HeapMessages g_msg;
int32_t g_cat_misc = 0;

using kz_tools::Number;

struct Hex {
    char text[20];
    explicit Hex(uint64_t v) { snprintf(text, sizeof text, "%llX", (unsigned long long)v); }
};

void register_messages() {
    kz_tools::register_heap_messages(__KzGetLoggerHandle("heap_tracker"), g_msg);
}

// UTF-8 of a wide text, cut to fit.
void to_utf8(const wchar_t *wide, char *out, int size) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, size, nullptr, nullptr);
    if (n <= 0) out[0] = 0;
    out[size - 1] = 0;
}

char g_program[4 * MAX_PATH];
const char *g_program_name = "program";
char g_cwd[4 * MAX_PATH];
char g_log_path[4 * MAX_PATH + 64];
DWORD g_pid = 0, g_parent_pid = 0;

DWORD parent_process_id() {
    using Query = LONG(NTAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<Query>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION info{};
    ULONG got = 0;
    if (!query || query(GetCurrentProcess(), 0, &info, sizeof info, &got) != 0) return 0;
    return DWORD(info.InheritedFromUniqueProcessId);
}

bool file_exists(const char *utf8) {
    wchar_t wide[4 * MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 4 * MAX_PATH) <= 0) return false;
    return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
}

// The log path: the template with %p (process id) and %n (program name), in the start-up
// directory when relative; a name that is taken gets a number appended.
void choose_log_path() {
    char base[sizeof g_log_path - 16];
    size_t used = 0;
    const char *t = g_log_template;
    bool absolute = t[0] == '\\' || t[0] == '/' || (t[0] && t[1] == ':');
    if (!absolute && g_cwd[0]) {
        size_t n = strlen(g_cwd);
        used = snprintf(base, sizeof base, "%s%s", g_cwd,
                        n && (g_cwd[n - 1] == '\\' || g_cwd[n - 1] == '/') ? "" : "\\");
    }
    for (; *t && used + 32 < sizeof base; ++t) {
        if (t[0] == '%' && t[1] == 'p') {
            used += snprintf(base + used, sizeof base - used, "%lu", g_pid);
            ++t;
        } else if (t[0] == '%' && t[1] == 'n') {
            used += snprintf(base + used, sizeof base - used, "%.200s", g_program_name);
            ++t;
        } else {
            base[used++] = *t;
        }
    }
    base[used] = 0;
    snprintf(g_log_path, sizeof g_log_path, "%s", base);
    for (int n = 1; file_exists(g_log_path) && n < 1000; ++n)
        snprintf(g_log_path, sizeof g_log_path, "%s.%d", base, n);
}

void log_stack(const char *name, Site *site) {
    __KzLogCallstack(name, site->frames, site->count);
    site->stack_written.store(true, std::memory_order_relaxed);
}

void log_stack_once(Site *site) {
    if (!site->stack_written.load(std::memory_order_relaxed)) log_stack("allocation", site);
}

// --- modules ----------------------------------------------------------------------------------
// Registered when first seen and kept after an unload, so that blocks of a DLL that was freed are
// still named; a module loaded over an old one's range replaces it.

constexpr int kMaxModules = 4096;
struct Range {
    KzAddress start, end;
};
Range g_modules[kMaxModules];
int g_module_count = 0;

// The CodeView record's GUID and age, which name a PE file's debug information; empty if none.
void build_id(const unsigned char *base, const IMAGE_NT_HEADERS32 *nt, char *out, size_t size) {
    out[0] = 0;
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    if (!dir.VirtualAddress || dir.Size < sizeof(IMAGE_DEBUG_DIRECTORY)) return;
    auto *d = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY *>(base + dir.VirtualAddress);
    for (DWORD i = 0; i < dir.Size / sizeof *d; ++i) {
        if (d[i].Type != IMAGE_DEBUG_TYPE_CODEVIEW || !d[i].AddressOfRawData ||
            d[i].SizeOfData < 24)
            continue;
        const unsigned char *cv = base + d[i].AddressOfRawData;
        if (memcmp(cv, "RSDS", 4) != 0) continue;
        size_t used = 0;
        for (int b = 4; b < 24 && used + 3 < size; ++b)
            used += snprintf(out + used, size - used, "%02X", cv[b]);
        return;
    }
}

void register_module(HMODULE module, const wchar_t *wide_path) {
    auto *base = reinterpret_cast<const unsigned char *>(module);
    auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
    auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS32 *>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return;
    KzAddress start = reinterpret_cast<KzAddress>(module);
    KzAddress end = start + nt->OptionalHeader.SizeOfImage;
    char path[4 * MAX_PATH], id[64];
    to_utf8(wide_path, path, sizeof path);
    build_id(base, nt, id, sizeof id);
    InTool guard;
    lock_report();
    bool known = false;
    for (int i = 0; i < g_module_count; ++i) {
        Range &r = g_modules[i];
        if (r.start == start && r.end == end) {
            known = true;  // the same range: still registered; a reload is named the same way
            __KzUnloadModule(start);
            __KzLoadModule(path, start, end);
        } else if (r.start < end && start < r.end) {
            __KzUnloadModule(r.start);
            r = g_modules[--g_module_count];
            --i;
        }
    }
    if (!known && g_module_count < kMaxModules) {
        __KzLoadModule(path, start, end);
        g_modules[g_module_count++] = {start, end};
    }
    __KzLogInternal(KZ_LOG_INFO, g_msg.module, 0, KZ_LOG_ARG_STRING, path, KZ_LOG_ARG_STRING,
                    Hex(start).text, KZ_LOG_ARG_STRING, Number(uint32_t(end - start)).text,
                    KZ_LOG_ARG_STRING, id, KZ_LOG_ARG_STRING,
                    Hex(nt->OptionalHeader.ImageBase).text);
    unlock_report();
}

// The loader's notifications of DLLs loaded and unloaded after start-up.
struct DllNotification {
    ULONG flags;
    const UNICODE_STRING *full_name;
    const UNICODE_STRING *base_name;
    void *base;
    ULONG size;
};
constexpr ULONG kDllLoaded = 1;

void CALLBACK on_dll(ULONG reason, const DllNotification *data, void *) {
    if (reason != kDllLoaded || !data || !data->base) return;
    KeepLastError keep;
    wchar_t path[MAX_PATH + 1];
    size_t n = data->full_name ? data->full_name->Length / sizeof(wchar_t) : 0;
    if (n > MAX_PATH) n = MAX_PATH;
    if (n) memcpy(path, data->full_name->Buffer, n * sizeof(wchar_t));
    path[n] = 0;
    module_loaded(static_cast<HMODULE>(data->base));
    register_module(static_cast<HMODULE>(data->base), path);
}

void register_all_modules() {
    HMODULE modules[kMaxLoadedModules];
    int count = loaded_modules(modules);
    for (int i = 0; i < count; ++i) {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(modules[i], path, MAX_PATH);
        if (n && n < MAX_PATH) register_module(modules[i], path);
    }
}

void watch_dll_loads() {
    using Register = LONG(NTAPI *)(ULONG, void(CALLBACK *)(ULONG, const DllNotification *, void *),
                                   void *, void **);
    auto reg = reinterpret_cast<Register>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
    static void *cookie = nullptr;
    if (reg) reg(0, on_dll, nullptr, &cookie);
}

// --- summaries and reports --------------------------------------------------------------------

void write_summary(const char *reason) {
    Figures f = figures();
    __KzLogInternal(KZ_LOG_INFO, g_msg.summary, 0, KZ_LOG_ARG_STRING, reason, KZ_LOG_ARG_STRING,
                    Number(f.current_bytes).text, KZ_LOG_ARG_STRING, Number(f.peak_bytes).text,
                    KZ_LOG_ARG_STRING, Number(f.current_blocks).text, KZ_LOG_ARG_STRING,
                    Number(f.allocations).text, KZ_LOG_ARG_STRING, Number(f.frees).text,
                    KZ_LOG_ARG_STRING, Number(f.bad_frees).text, KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(f.sites));
    kz_tools::log_memory_categories(g_msg.category);
}

void write_sample() {
    Figures f = figures();
    __KzLogInternal(KZ_LOG_INFO, g_msg.sample, 0, KZ_LOG_ARG_STRING, Number(milliseconds()).text,
                    KZ_LOG_ARG_STRING, Number(f.current_bytes).text, KZ_LOG_ARG_STRING,
                    Number(f.current_blocks).text, KZ_LOG_ARG_STRING,
                    Number(g_tool_bytes.load()).text);
}

// The sites in pages of the report's own, so that the end of the process allocates nothing
// another thread may have been using.
struct SiteArray {
    Site **items = nullptr;
    size_t count = 0;
    SiteArray() {
        size_t n = 0;
        for (Site *s = all_sites(); s; s = s->next) ++n;
        if (!n) return;
        items = static_cast<Site **>(
            VirtualAlloc(nullptr, n * sizeof(Site *), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (!items) return;
        for (Site *s = all_sites(); s && count < n; s = s->next) items[count++] = s;
    }
    ~SiteArray() {
        if (items) VirtualFree(items, 0, MEM_RELEASE);
    }
    SiteArray(const SiteArray &) = delete;
    SiteArray &operator=(const SiteArray &) = delete;
    template <typename Key>
    void sort_by(Key key) {
        std::stable_sort(items, items + count, [&](Site *a, Site *b) {
            auto ka = key(a), kb = key(b);
            return ka != kb ? ka > kb : a->id < b->id;
        });
    }
};

// The sites that hold blocks now, largest first: as leaks at the end, or as LIVE_SITE messages
// for a snapshot the controller asks for.
void write_holders(SiteArray &sites, int32_t message, int32_t severity, int max_sites) {
    sites.sort_by([](Site *s) { return s->live_bytes(); });
    int written = 0;
    for (size_t i = 0; i < sites.count && written < max_sites; ++i) {
        Site *s = sites.items[i];
        int64_t blocks = s->live_blocks(), bytes = s->live_bytes();
        if (blocks <= 0 || uint64_t(bytes) < g_min_leak) continue;
        __KzLogInternal(severity, message, 0, KZ_LOG_ARG_INTEGER, int32_t(s->id),
                        KZ_LOG_ARG_STRING, Number(blocks).text, KZ_LOG_ARG_STRING,
                        Number(bytes).text);
        log_stack("allocation", s);
        ++written;
    }
}

// What a site held at the process's peak: saved at its first change after the peak, or what it
// holds now when it has not changed since.
void held_at_peak(Site *s, uint32_t epoch, int64_t *blocks, int64_t *bytes) {
    bool saved = s->peak_epoch.load() == epoch;
    uint64_t held = saved ? s->peak_snap.load() : s->live.load();
    *blocks = int32_t(held >> 32);
    *bytes = uint32_t(held);
}

void write_peak(SiteArray &sites) {
    Figures f = figures();
    __KzLogInternal(KZ_LOG_INFO, g_msg.peak, 0, KZ_LOG_ARG_STRING, Number(f.peak_time_ms).text,
                    KZ_LOG_ARG_STRING, Number(f.peak_bytes).text, KZ_LOG_ARG_STRING,
                    Number(f.peak_blocks).text);
    sites.sort_by([&](Site *s) {
        int64_t blocks, bytes;
        held_at_peak(s, f.peak_epoch, &blocks, &bytes);
        return bytes;
    });
    for (size_t i = 0; i < sites.count; ++i) {
        Site *s = sites.items[i];
        int64_t blocks, bytes;
        held_at_peak(s, f.peak_epoch, &blocks, &bytes);
        if (bytes <= 0 && blocks <= 0) break;
        __KzLogInternal(KZ_LOG_INFO, g_msg.peak_site, 0, KZ_LOG_ARG_INTEGER, int32_t(s->id),
                        KZ_LOG_ARG_STRING, Number(blocks).text, KZ_LOG_ARG_STRING,
                        Number(bytes).text);
        log_stack_once(s);
    }
}

void write_sites(SiteArray &sites) {
    sites.sort_by([](Site *s) { return s->allocated_bytes.load(); });
    for (size_t i = 0; i < sites.count && int(i) < g_max_sites; ++i) {
        Site *s = sites.items[i];
        __KzLogInternal(KZ_LOG_INFO, g_msg.site, 0, KZ_LOG_ARG_INTEGER, int32_t(s->id),
                        KZ_LOG_ARG_STRING, Number(s->allocations.load()).text, KZ_LOG_ARG_STRING,
                        Number(s->allocated_bytes.load()).text, KZ_LOG_ARG_STRING,
                        Number(s->temporary.load()).text, KZ_LOG_ARG_STRING,
                        Number(s->live_blocks()).text, KZ_LOG_ARG_STRING,
                        Number(s->live_bytes()).text, KZ_LOG_ARG_STRING,
                        Number(s->peak_bytes.load()).text);
        log_stack_once(s);
    }
}

// --- the command channel ----------------------------------------------------------------------
// The library's worker runs on a thread the tool starts for it; it enters the tool only to answer
// a command. Command 1 writes a summary, command 2 also the sites holding blocks now (argument 1:
// at most that many, 0 for -max-leak-sites).

constexpr uint32_t kCommandSummary = 1;
constexpr uint32_t kCommandLiveBlocks = 2;
bool g_channel_open = false;

struct Spawned {
    KzThreadProc proc;
    KzAddress argument;
};

DWORD WINAPI run_spawned(void *p) {
    Spawned s = *static_cast<Spawned *>(p);
    {
        InTool guard;
        __KzFree(p);
    }
    s.proc(s.argument);
    return 0;
}

int32_t KZ_CALL spawn_thread(KzThreadProc proc, KzAddress argument, uint32_t, uint64_t *uid) {
    InTool guard;
    auto *s = static_cast<Spawned *>(__KzMalloc(g_cat_misc, sizeof(Spawned), 0));
    *s = {proc, argument};
    HANDLE thread = CreateThread(nullptr, 0, run_spawned, s, 0, nullptr);
    if (!thread) {
        __KzFree(s);
        return 0;
    }
    *uid = uint64_t(reinterpret_cast<uintptr_t>(thread));
    return 1;
}

void KZ_CALL exit_thread(int32_t code) { ExitThread(DWORD(code)); }

int32_t KZ_CALL wait_for_thread(uint64_t *uid, uint32_t timeout_ms, int32_t *code) {
    auto thread = reinterpret_cast<HANDLE>(uintptr_t(*uid));
    if (WaitForSingleObject(thread, timeout_ms) != WAIT_OBJECT_0) return 0;
    DWORD exit_code = 0;
    if (code && GetExitCodeThread(thread, &exit_code)) *code = int32_t(exit_code);
    CloseHandle(thread);
    return 1;
}

KzThreadProc g_end_of_run = nullptr;
KzAddress g_end_of_run_value = 0;

int32_t KZ_CALL add_end_of_run(KzThreadProc proc, KzAddress value) {
    g_end_of_run = proc;
    g_end_of_run_value = value;
    return 1;
}

void KZ_CALL on_command(uint32_t command, uint32_t argument1, uint32_t, uint32_t, uint32_t,
                        const uint8_t *, KzAddress) {
    if (command != kCommandSummary && command != kCommandLiveBlocks) return;
    InTool guard;
    lock_report();
    if (g_state.load() == kReady) {
        write_summary("request");
        if (command == kCommandLiveBlocks) {
            SiteArray sites;
            write_holders(sites, g_msg.live, KZ_LOG_INFO,
                          argument1 ? int(argument1 > 1000000 ? 1000000 : argument1)
                                    : g_max_leak_sites);
        }
    }
    unlock_report();
}

void open_channel() {
    if (!g_channel_dir[0]) return;
    __KzSetThreadProcs(spawn_thread, exit_thread, wait_for_thread, add_end_of_run);
    g_channel_open = __KzRegisterCommandHandler(g_channel_dir, on_command, 0) != 0;
    if (!g_channel_open) {
        lock_report();
        __KzLogInternal(KZ_LOG_WARNING, KZ_LOG_MSG_COMMENT, 0,
                        "The command channel in %s could not be opened", g_channel_dir);
        unlock_report();
    }
}

// The worker is stopped (at the end of the process it is gone already, and the wait returns at
// once) and the command file deleted.
void close_channel() {
    if (!g_channel_open) return;
    g_channel_open = false;
    if (g_end_of_run) g_end_of_run(g_end_of_run_value);
    __KzShutdownCommandHandler();
    __KzUnregisterCommandHandler(0);
}

// With the other threads alive (ExitProcess), a lock one of them holds is given back; after they
// were killed (DLL_PROCESS_DETACH), one killed inside the tool may hold a lock for good.
void finish(bool threads_alive) {
    int expected = kReady;
    if (!g_state.compare_exchange_strong(expected, kFinished)) return;
    if (!threads_alive && other_thread_inside()) return;
    InTool guard;
    close_channel();
    lock_report();
    if (g_sample_ms > 0) write_sample();
    write_summary("exit");
    fold_pending();
    SiteArray sites;
    if (g_leaks) write_holders(sites, g_msg.leak, KZ_LOG_WARNING, g_max_leak_sites);
    write_peak(sites);
    if (g_max_sites > 0) write_sites(sites);
    __KzCloseLogger();
    unlock_report();
}

// --- periodic samples and summaries -------------------------------------------------------------

DWORD WINAPI sampler(void *) {
    DWORD tick = g_sample_ms > 0 ? DWORD(g_sample_ms) : DWORD(g_interval) * 1000;
    DWORD last_summary = GetTickCount();
    for (;;) {
        Sleep(tick);
        if (g_state.load() != kReady) return 0;
        InTool guard;
        lock_report();
        if (g_state.load() == kReady) {
            if (g_sample_ms > 0) write_sample();
            if (g_interval > 0 && GetTickCount() - last_summary >= DWORD(g_interval) * 1000) {
                write_summary("interval");
                last_summary = GetTickCount();
            }
        }
        unlock_report();
    }
}

// --- start-up -----------------------------------------------------------------------------------

bool g_library_started = false;

void start_library() {
    if (g_library_started) return;
    g_library_started = true;
    __KzSetGetNativeThreadIdProc(native_thread_id);
    __KzSetGetCurrentThreadIdProc(native_thread_id);
    __VeVoStartup(nullptr);
    __KzInitializeSubAllocator(host_allocate, host_release);
}

// Parses the option text; false when it has a mistake. The first pass logs nowhere.
bool parse(const char *text) {
    declare_options();
    uint32_t argc = g_words.split(text);
    __KzCreateLogger("heap_tracker", "NUL", 0);
    register_messages();
    return __KzParseOptions(g_opt.parser, argc, g_words.argv) != 0;
}

void open_log() {
    choose_log_path();
    __KzCreateLogger("heap_tracker", g_log_path, 0);
    __KzLogInternal(KZ_LOG_INFO, g_msg.start, 0, KZ_LOG_ARG_STRING, g_program, KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(g_pid), KZ_LOG_ARG_INTEGER,
                    static_cast<int32_t>(g_parent_pid));
    __KzLogToolOptionValues(g_opt.parser);
}

}  // namespace

// --- shared with the other rooms ----------------------------------------------------------------

void start_threads() {
    if (g_thread_slot == TLS_OUT_OF_INDEXES) g_thread_slot = TlsAlloc();
    g_shared_state.shared = true;
}

ThreadState *thread_state() {
    if (auto *state = static_cast<ThreadState *>(tls_read(g_thread_slot))) return state;
    int i = g_thread_count.fetch_add(1, std::memory_order_relaxed);
    ThreadState *state = i < kMaxThreads ? &g_thread_pool[i] : &g_shared_state;
    KeepLastError keep;
    TlsSetValue(g_thread_slot, state);
    return state;
}

int thread_count() {
    int n = g_thread_count.load(std::memory_order_acquire);
    return n < kMaxThreads ? n : kMaxThreads;
}

ThreadState *thread_record(int index) { return &g_thread_pool[index]; }

bool other_thread_inside() {
    ThreadState *mine = thread_state();
    int n = g_thread_count.load();
    for (int i = 0; i < n && i < kMaxThreads; ++i)
        if (&g_thread_pool[i] != mine && g_thread_pool[i].depth.load() != 0) return true;
    return &g_shared_state != mine && g_shared_state.depth.load() != 0;
}

InTool::InTool() { thread_state()->enter(); }
InTool::~InTool() { thread_state()->leave(); }

bool tracking() {
    return g_state.load(std::memory_order_acquire) == kReady &&
           thread_state()->depth.load(std::memory_order_relaxed) == 0;
}

void report_bad_free(const char *function, Blocks *blocks, void *p, void *frame) {
    InTool guard;
    Site *allocated = nullptr;
    const char *reason = classify_bad(blocks, p, &allocated);
    count_bad_free();
    KzAddress frames[KZ_CALLSTACK_MAX_FRAMES];
    uint16_t count = capture(frame, frames);
    lock_report();
    if (g_state.load() == kReady) {
        __KzLogInternal(KZ_LOG_ERROR, g_msg.bad_free, 0, KZ_LOG_ARG_STRING, function,
                        KZ_LOG_ARG_POINTER, p, KZ_LOG_ARG_STRING, reason);
        __KzLogCallstack("free", frames, count);
        if (allocated) log_stack("allocation", allocated);
    }
    unlock_report();
}

void report_untracked_child(DWORD pid, const char *why) {
    InTool guard;
    lock_report();
    __KzLogInternal(KZ_LOG_WARNING, KZ_LOG_MSG_COMMENT, 0, "Child process %lu is not tracked: %s",
                    pid, why);
    unlock_report();
}

void module_loaded(HMODULE module) {
    InTool guard;
    resolve_real_functions();
    patch_module(module);
}

void end_of_process() { finish(true); }

}  // namespace heap_tracker_win

using namespace heap_tracker_win;

extern "C" DWORD WINAPI heap_tracker_start(void *) {
    int expected = kOff;
    if (!g_state.compare_exchange_strong(expected, kStarting)) return 0;
    start_threads();
    InTool guard;
    start_library();
    __KzInitializeMemoryCollectorAndReserveMemory(1);
    __KzEnableMemoryStatisticsCollection();
    int32_t sites = __KzRegisterMemoryCategory("allocation sites");
    int32_t blocks = __KzRegisterMemoryCategory("live blocks");
    g_cat_misc = __KzRegisterMemoryCategory("tool blocks and reports");
    start_blocks(sites, blocks);

    g_pid = GetCurrentProcessId();
    g_parent_pid = parent_process_id();
    wchar_t wide[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, wide, MAX_PATH);
    wide[n < MAX_PATH ? n : 0] = 0;
    to_utf8(wide, g_program, sizeof g_program);
    const char *name = g_program;
    for (const char *c = g_program; *c; ++c)
        if (*c == '\\' || *c == '/') name = c + 1;
    g_program_name = name;
    n = GetCurrentDirectoryW(MAX_PATH, wide);
    wide[n < MAX_PATH ? n : 0] = 0;
    to_utf8(wide, g_cwd, sizeof g_cwd);

    static char text[4096];
    DWORD got = GetEnvironmentVariableA("HEAP_TRACKER_OPTIONS", text, sizeof text);
    if (got >= sizeof text) got = 0;
    text[got] = 0;
    bool ok = parse(text);
    read_options();
    open_log();
    if (!ok) {  // the mistakes go into this log, and the defaults stay in force
        uint32_t argc = g_words.split(text);
        __KzParseOptions(g_opt.parser, argc, g_words.argv);
    }

    resolve_real_functions();
    register_all_modules();
    watch_dll_loads();
    patch_all_modules();
    g_state.store(kReady);
    open_channel();
    if (g_sample_ms > 0 || g_interval > 0) {
        if (HANDLE t = CreateThread(nullptr, 0, sampler, nullptr, 0, nullptr)) CloseHandle(t);
    }
    return 0;
}

// The launcher's check: 0 when the options are right, 1 when -help printed them, 2 when one is
// wrong (the messages then go to a log at errors_path).
extern "C" int heap_tracker_check(const char *options, const wchar_t *errors_path) {
    start_threads();
    start_library();
    bool ok = parse(options);
    if (__KzGetBooleanOptionValue(g_opt.parser, uint32_t(g_opt.help))) {
        __KzPrintHelp(g_opt.parser, 0);
        return 1;
    }
    if (ok) return 0;
    char path[4 * MAX_PATH];
    to_utf8(errors_path, path, sizeof path);
    __KzCreateLogger("heap_tracker", path, 0);
    uint32_t argc = g_words.split(options);
    __KzParseOptions(g_opt.parser, argc, g_words.argv);
    __KzCloseLogger();
    return 2;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_DETACH) finish(false);
    return TRUE;
}

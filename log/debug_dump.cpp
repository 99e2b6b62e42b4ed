// SPDX-License-Identifier: Apache-2.0
// Debug dump channels: named bit masks switched by an option text; a debug line is formatted and
// logged only when its channel is on. The map and the enabled mask are plain words: the tool sets
// them at start-up, and the check on the hot path is one compare and one and.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/core_internal.h"

// The enabled mask, 0 in most runs. A plain C name, since the x86-64 entry of
// __KzDbgMessageDumpInternal below reads it.
extern "C" std::atomic<uint32_t> kz_dbg_enabled;
std::atomic<uint32_t> kz_dbg_enabled{0};
static_assert(sizeof kz_dbg_enabled == 4 && std::atomic<uint32_t>::is_always_lock_free);

namespace kz::dbg {
namespace {

constexpr uint32_t kMaxChannels = KZ_DBG_MAX_CHANNELS;
constexpr size_t kLineSize = 1024;

constexpr KzDbgMapEntry kDefaultMap[] = {
    {0x0, "NONE"},          {0x1, "API"},           {0x2, "CAL"},         {0x4, "MEM"},
    {0x8, "BUF"},           {0x10, "MOD"},          {0x20, "CFG"},        {0x40, "CHK"},
    {0x80, "QRN"},          {0x100, "SCR"},         {0x1FF, "KZCORE"},    {0x200, "TRC"},
    {0x400, "IMG"},         {0x800, "RTN"},         {0x1000, "BBL"},      {0x2000, "INS"},
    {0x4000, "THR"},        {0x8000, "RTL"},        {0x10000, "TRA"},     {0x20000, "ANT"},
    {0x3FE00, "KZET"},      {0x40000, "DOTNET_GC"}, {0x80000, "DOTNET_API"},
    {0x100000, "DOTNET_MEM"}, {0x200000, "DOTNET_JIT"}, {0x400000, "DOTNET_GEN"},
    {0x7C0000, "DOTNET"},   {0x7FFFFF, "ALL"},      {0x0, nullptr},
};

std::atomic<const KzDbgMapEntry *> g_map{kDefaultMap};
std::atomic<uint32_t> g_count{sizeof kDefaultMap / sizeof *kDefaultMap - 1};
std::atomic<uint32_t> &g_enabled = kz_dbg_enabled;
// The map is read in place (the tool may edit its masks after registering it). With every channel
// off, as in most runs, the check is one load, a test and a branch; otherwise one comparison with
// the entry count and one and with the channel's own mask.
bool channel_on(uint32_t channel) {
    const uint32_t enabled = g_enabled.load(std::memory_order_relaxed);
    if (__builtin_expect(enabled == 0, 1)) return false;
    return channel < g_count.load(std::memory_order_relaxed) &&
           (static_cast<uint32_t>(g_map.load(std::memory_order_relaxed)[channel].mask) & enabled) !=
               0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the n characters of item equal the first n of name, ignoring case (so a name shorter
// than n never matches).
bool begins(const char *name, const char *item, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (name[i] == 0 || lower(name[i]) != lower(item[i])) return false;
    return true;
}

bool whole(const char *name, const char *item, size_t n) {
    return begins(name, item, n) && name[n] == 0;
}

bool negated(const char *item, size_t n) {
    return n > 3 && lower(item[0]) == 'n' && lower(item[1]) == 'o' && item[2] == '-';
}

void switch_on(const KzDbgMapEntry &entry) {
    if (entry.mask == 0)
        g_enabled.store(0, std::memory_order_relaxed);
    else
        g_enabled.fetch_or(static_cast<uint32_t>(entry.mask), std::memory_order_relaxed);
}

void switch_off(const KzDbgMapEntry &entry) {
    g_enabled.fetch_and(~static_cast<uint32_t>(entry.mask), std::memory_order_relaxed);
}

// Selects the entry an item names: in map order, a whole name before a mere beginning of one
// (so DOTNET is the group, not DOTNET_GC); each time the plain item before its no- form.
bool apply_item(const char *item, size_t n) {
    const KzDbgMapEntry *map = g_map.load(std::memory_order_relaxed);
    uint32_t count = g_count.load(std::memory_order_relaxed);
    bool off = negated(item, n);
    for (auto match : {whole, begins}) {
        for (uint32_t i = 0; i < count; ++i) {
            if (match(map[i].name, item, n)) {
                switch_on(map[i]);
                return true;
            }
            if (off && match(map[i].name, item + 3, n - 3)) {
                switch_off(map[i]);
                return true;
            }
        }
    }
    return false;
}

// "0x<hex>": 0 clears the mask, anything else is added to it.
bool apply_hex(const char *text) {
    if (text[1] != 'x' && text[1] != 'X') return false;
    unsigned int value = 0;
    if (std::sscanf(text + 2, "%x", &value) != 1) return false;
    if (value == 0)
        g_enabled.store(0, std::memory_order_relaxed);
    else
        g_enabled.fetch_or(value, std::memory_order_relaxed);
    return true;
}

// Formatting and logging, out of line so that the disabled check above stays a short function
// without the line buffer's frame.
__attribute__((noinline)) void write_line(const char *name, const char *format, va_list args) {
    char text[kLineSize];
    if (!format) format = "";
    // A format that cannot be used is logged as it stands, rather than as nothing.
    if (__KzVsnprintf(text, kLineSize - 1, format, args) < 0)
        __KzStrncpy(text, format, kLineSize - 1);
    text[kLineSize - 1] = 0;
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_COMMENT, 0, "[%-4s] [%-5d] %s", name,
                    static_cast<int>(kz::core::native_tid()), text);
}

}  // namespace

}  // namespace kz::dbg

using namespace kz::dbg;

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzDbgRegisterDbgMap(const KzDbgMapEntry *map) {
    if (!map) return 0;
    uint32_t count = 0;
    while (count < kMaxChannels && map[count].name) ++count;
    g_map.store(map, std::memory_order_relaxed);
    g_count.store(count, std::memory_order_relaxed);
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzParseDbgDumpOption(const char *text) {
    if (!text) return 0;
    int32_t result = 1;
    if (text[0] == '0') {
        result = apply_hex(text) ? 1 : 0;
    } else {
        for (const char *item = text; *item;) {
            size_t n = std::strcspn(item, ",");
            if (n != 0 && !apply_item(item, n)) {
                result = 0;
                break;
            }
            item += n;
            if (*item == ',') ++item;
        }
    }
    return result;
}

KZ_EXPORT int32_t KZ_CALL __KzIsDbgDumpEnabled(uint32_t channel) {
    return channel_on(channel) ? 1 : 0;
}

}  // extern "C"

namespace kz::dbg {
namespace {
void write_channel_line(uint32_t channel, const char *format, va_list args) {
    write_line(g_map.load(std::memory_order_relaxed)[channel].name, format, args);
}
}  // namespace
}  // namespace kz::dbg

// A disabled call must cost next to nothing, but a variadic function with the System V x86-64
// convention saves its argument registers for va_start before its first test. There the exported
// entry is these few instructions: with every channel off it returns at once, otherwise it jumps
// (arguments untouched) into a variadic function that makes the full check and writes the line.
// With arguments on the stack (32-bit x86) the C++ function has no such prologue.
#if defined(__x86_64__) && defined(__ELF__)
extern "C" void kz_dbg_dump_checked(uint32_t channel, const char *format, ...) {
    if (!kz::dbg::channel_on(channel)) return;
    va_list args;
    va_start(args, format);
    kz::dbg::write_channel_line(channel, format, args);
    va_end(args);
}

asm(R"(
    .text
    .globl  __KzDbgMessageDumpInternal
    .type   __KzDbgMessageDumpInternal, @function
    .p2align 4
__KzDbgMessageDumpInternal:
    .cfi_startproc
    movl    kz_dbg_enabled(%rip), %r10d
    testl   %r10d, %r10d
    jnz     kz_dbg_dump_checked
    ret
    .cfi_endproc
    .size   __KzDbgMessageDumpInternal, .-__KzDbgMessageDumpInternal
)");
#else
extern "C" KZ_EXPORT void KZ_CALL __KzDbgMessageDumpInternal(uint32_t channel, const char *format,
                                                            ...) {
    if (!kz::dbg::channel_on(channel)) return;
    va_list args;
    va_start(args, format);
    kz::dbg::write_channel_line(channel, format, args);
    va_end(args);
}
#endif

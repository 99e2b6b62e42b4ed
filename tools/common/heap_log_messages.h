// SPDX-License-Identifier: Apache-2.0
// What the Linux and the Windows heap trackers share: their log's messages (one format, so that
// one viewer and one report read both) and the splitting of HEAP_TRACKER_OPTIONS. Header-only and
// C library alone: the preloaded Linux tracker carries no C++ run time.
#ifndef KZ_TOOLS_HEAP_LOG_MESSAGES_H
#define KZ_TOOLS_HEAP_LOG_MESSAGES_H

#include <cstdint>
#include <cstdio>

#include "vevo_core_std_crt.h"

namespace kz_tools {

// The ids of the heap trackers' messages (tools/heap_tracker/README.md, "The log").
struct HeapMessages {
    int32_t start, leak, bad_free, summary, category, live, module, sample, peak, peak_site, site,
        runtime_held;
};

// Registers every message of the heap trackers' log under `source`.
inline void register_heap_messages(int32_t source, HeapMessages &ids) {
    static const char *start[] = {"program", "pid", "parent_pid", nullptr};
    static const char *leak[] = {"site", "blocks", "bytes", nullptr};
    static const char *bad[] = {"function", "address", "reason", nullptr};
    static const char *summary[] = {"reason",      "current_bytes", "peak_bytes",
                                    "current_blocks", "allocations", "frees",
                                    "bad_frees",   "sites",         nullptr};
    static const char *category[] = {"category", "current_bytes", "peak_bytes", nullptr};
    static const char *module[] = {"module", "base", "size", "build_id", "link_base", nullptr};
    static const char *sample[] = {"time_ms", "current_bytes", "current_blocks", "tool_bytes",
                                   nullptr};
    static const char *peak[] = {"time_ms", "peak_bytes", "peak_blocks", nullptr};
    static const char *site[] = {"site",         "allocations",   "allocated_bytes", "temporary",
                                 "leaked_blocks", "leaked_bytes", "peak_bytes",      nullptr};
    KzLogMessageDesc d[] = {{"HEAP_TRACKER_START", start, 0, source},
                            {"LEAK", leak, 0, source},
                            {"BAD_FREE", bad, 0, source},
                            {"HEAP_SUMMARY", summary, 0, source},
                            {"MEMORY_CATEGORY", category, 0, source},
                            {"LIVE_SITE", leak, 0, source},
                            {"HEAP_MODULE", module, 0, source},
                            {"HEAP_SAMPLE", sample, 0, source},
                            {"HEAP_PEAK", peak, 0, source},
                            {"HEAP_PEAK_SITE", leak, 0, source},
                            {"HEAP_SITE", site, 0, source},
                            {"RUNTIME_HELD", leak, 0, source}};
    int32_t *out[] = {&ids.start,  &ids.leak,   &ids.bad_free,  &ids.summary,
                      &ids.category, &ids.live, &ids.module,    &ids.sample,
                      &ids.peak,   &ids.peak_site, &ids.site,   &ids.runtime_held};
    for (size_t i = 0; i < sizeof d / sizeof d[0]; ++i) *out[i] = __KzRegisterLogMessage(&d[i]);
}

// HEAP_TRACKER_OPTIONS split at blanks into argv (at most max words, in buffer); single or double
// quotes keep blanks inside a value. Returns the number of words.
inline uint32_t split_option_text(const char *text, char *buffer, size_t size, const char **argv,
                                  uint32_t max) {
    std::snprintf(buffer, size, "%s", text ? text : "");
    uint32_t argc = 0;
    char *r = buffer, *w = buffer;
    while (*r && argc < max) {
        while (*r == ' ' || *r == '\t' || *r == '\n') ++r;
        if (!*r) break;
        argv[argc++] = w;
        char quote = 0;
        for (; *r && (quote || (*r != ' ' && *r != '\t' && *r != '\n')); ++r) {
            if (!quote && (*r == '\'' || *r == '"')) quote = *r;
            else if (quote && *r == quote) quote = 0;
            else *w++ = *r;
        }
        if (*r) ++r;
        *w++ = 0;
    }
    return argc;
}

// A figure as the log's text argument (the log's integers are 32 bits wide; figures are not).
struct Number {
    char text[24];
    explicit Number(uint64_t v) { std::snprintf(text, sizeof text, "%llu", (unsigned long long)v); }
    explicit Number(int64_t v) { std::snprintf(text, sizeof text, "%lld", (long long)v); }
    explicit Number(uint32_t v) : Number(uint64_t(v)) {}
    explicit Number(int32_t v) : Number(int64_t(v)) {}
};

// One MEMORY_CATEGORY message per memory category of the tool (current and peak bytes), then
// one for their "total"; `message` is the registered MEMORY_CATEGORY.
inline void log_memory_categories(int32_t message) {
    const uint32_t categories = __KzGetNumMemoryCategories();
    uint64_t total = 0;
    for (uint32_t i = 0; i < categories; ++i) {
        KzMemoryCategory c;
        if (!__KzGetMemoryInfoByCategory(i, &c)) continue;
        total += c.currentBytes;
        __KzLogInternal(KZ_LOG_INFO, message, 0, KZ_LOG_ARG_STRING, c.name, KZ_LOG_ARG_STRING,
                        Number(c.currentBytes).text, KZ_LOG_ARG_STRING,
                        Number(c.bytesAtPeak).text);
    }
    __KzLogInternal(KZ_LOG_INFO, message, 0, KZ_LOG_ARG_STRING, "total", KZ_LOG_ARG_STRING,
                    Number(total).text, KZ_LOG_ARG_STRING,
                    Number(__KzGetPeakTotalMemoryAllocated()).text);
}

// HEAP_TRACKER_OPTIONS as words for the library's option parser: split(text) fills argv and
// returns how many; each call replaces the last one's words.
struct OptionWords {
    static constexpr uint32_t kMaxWords = 64;
    char text[4096];
    const char *argv[kMaxWords];
    uint32_t split(const char *options) {
        return split_option_text(options, text, sizeof text, argv, kMaxWords);
    }
};

}  // namespace kz_tools

#endif  // KZ_TOOLS_HEAP_LOG_MESSAGES_H

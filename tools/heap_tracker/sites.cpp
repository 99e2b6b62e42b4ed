// SPDX-License-Identifier: Apache-2.0
// The heap tracker's allocation sites and call stacks: the walk of the program's stack, the table
// of sites keyed by their call stack, and the module registry that names the frames.
//
// Stacks are unwound from the unwind tables (.eh_frame) with libunwind, whose per-thread cache
// makes a stack it has walked before cheap, or along frame pointers (-unwind fp). Every frame
// must lie in the executable segment of a loaded object: a walk stops at the first that does
// not (a stale return address, a heap pointer, the end of a corrupt chain).
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <string.h>

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include "internal.h"

namespace heap_tracker {

pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

KzHashTable *g_sites;
std::atomic<uint32_t> g_next_site{1};

// Site records that lost a race to register the same stack, kept for the next new site; the
// memory collector gives them back when memory is short.
constexpr int kMaxSpares = 64;
std::atomic<Site *> g_spares[kMaxSpares];

// A spare with room for `count` frames, or null.
Site *take_spare(uint16_t count) {
    for (auto &slot : g_spares) {
        Site *s = slot.load(std::memory_order_relaxed);
        if (s && s->capacity >= count &&
            slot.compare_exchange_strong(s, nullptr, std::memory_order_acquire))
            return s;
    }
    return nullptr;
}

void keep_spare(Site *site) {
    for (auto &slot : g_spares) {
        Site *empty = nullptr;
        if (slot.compare_exchange_strong(empty, site, std::memory_order_release)) return;
    }
    __KzFree(site);
}

void KZ_CALL give_back_spares() {
    for (auto &slot : g_spares)
        if (Site *s = slot.exchange(nullptr, std::memory_order_acquire)) __KzFree(s);
}

// One multiplication a frame, the full mix at the end.
uint64_t stack_key(const KzAddress *frames, uint16_t count) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ count;
    for (uint16_t i = 0; i < count; ++i) {
        h = (h ^ frames[i]) * 0xff51afd7ed558ccdull;
        h = (h << 29) | (h >> 35);
    }
    return mix(h);
}

Site *find_or_add_site(uint64_t key, const KzAddress *frames, uint16_t count) {
    if (KzAddress found = __KzLookupHashTable(g_sites, key)) return reinterpret_cast<Site *>(found);
    Site *site = take_spare(count);
    if (!site) {
        uint32_t size = uint32_t(sizeof(Site) + count * sizeof(KzAddress));
        site = static_cast<Site *>(__KzMalloc(g_categories.sites, size, 0));
        site->capacity = count;
    }
    site->key = key;
    site->live_blocks.store(0, std::memory_order_relaxed);
    site->live_bytes.store(0, std::memory_order_relaxed);
    site->allocations.store(0, std::memory_order_relaxed);
    site->allocated_bytes.store(0, std::memory_order_relaxed);
    site->temporary.store(0, std::memory_order_relaxed);
    site->max_bytes.store(0, std::memory_order_relaxed);
    site->peak_epoch.store(peak_epoch(), std::memory_order_relaxed);  // held nothing at the peak
    site->at_peak_blocks = site->at_peak_bytes = 0;
    site->written = 0;
    site->count = count;
    memcpy(site->frames, frames, count * sizeof(KzAddress));
    KzAddress stored = __KzInsertHashTableEntry(g_sites, key, reinterpret_cast<KzAddress>(site));
    if (stored != reinterpret_cast<KzAddress>(site)) {
        keep_spare(site);  // another thread registered the same stack first
        return reinterpret_cast<Site *>(stored);
    }
    site->id = g_next_site.fetch_add(1, std::memory_order_relaxed);
    return site;
}

// Each thread remembers the sites it used last; sites live as long as the process, so a
// remembered one never dangles.
constexpr int kSiteCache = 256;
struct CachedSite {
    uint64_t key;
    Site *site;
};
TLS CachedSite t_site_cache[kSiteCache];

}  // namespace

Site *site_for(const KzAddress *frames, uint16_t count) {
    uint64_t key = stack_key(frames, count);
    CachedSite &cached = t_site_cache[key & (kSiteCache - 1)];
    if (cached.site && cached.key == key) return cached.site;
    Site *site = find_or_add_site(key, frames, count);
    cached.key = key;
    cached.site = site;
    return site;
}

namespace {

// --- modules ---------------------------------------------------------------------------------
// Every loaded object the tracker has seen, from its first loaded segment on: an offset in the
// log plus the object's link base (its first loaded segment's link-time address, 0 for shared
// objects and position-independent programs) is the address its own symbols use. An object
// closed by dlclose stays in the registry, so that the blocks it allocated are still named by it,
// until another object is loaded over its addresses. Each one is written to the log once
// (HEAP_MODULE) with its build-id, when it is first seen.

constexpr int kMaxModules = 4096;
constexpr int kMaxBuildId = 64;

struct Module {
    KzAddress start, end, link_base;
    char *path;  // the tool's copy
    uint8_t build_id[kMaxBuildId];
    uint8_t build_id_size;
    bool present;  // loaded at the last scan
    uint32_t logged;  // the log generation it was last written to
};
Module g_modules[kMaxModules];
int g_module_count = 0;

// The executable segments of the loaded objects, sorted, read without a lock: a writer makes the
// sequence odd while it changes them (under the module lock), readers try again.
struct CodeRange {
    KzAddress start, end;
};
constexpr int kMaxRanges = 2 * kMaxModules;
CodeRange g_code[kMaxRanges];
std::atomic<int> g_code_count{0};
std::atomic<uint32_t> g_code_sequence{0};
std::atomic<uint64_t> g_loader_events{~uint64_t(0)};  // the loader's adds + subs at the last scan
KzAddress g_tool_start = 0, g_tool_end = 0;           // the tracker's own object
uint32_t g_log_generation = 1;

bool in_tool(KzAddress a) { return a >= g_tool_start && a < g_tool_end; }

struct Scan {
    CodeRange code[kMaxRanges];
    int code_count;
    KzAddress starts[kMaxModules];
    int count;
    int fresh[kMaxModules];  // indexes of the modules first seen in this scan
    int fresh_count;
};
Scan g_scan;

void read_build_id(const struct dl_phdr_info *info, Module &m) {
    m.build_id_size = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE) continue;
        auto *p = reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr);
        const unsigned char *end = p + ph.p_memsz;
        while (p + sizeof(ElfW(Nhdr)) <= end) {
            auto *note = reinterpret_cast<const ElfW(Nhdr) *>(p);
            const unsigned char *name = p + sizeof(ElfW(Nhdr));
            const unsigned char *desc = name + ((note->n_namesz + 3) & ~3u);
            const unsigned char *next = desc + ((note->n_descsz + 3) & ~3u);
            if (next > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                memcmp(name, "GNU", 4) == 0 && note->n_descsz <= kMaxBuildId) {
                memcpy(m.build_id, desc, note->n_descsz);
                m.build_id_size = uint8_t(note->n_descsz);
                return;
            }
            p = next;
        }
    }
}

bool overlaps(const Module &m, KzAddress start, KzAddress end) {
    return m.start < end && start < m.end;
}

int add_module(struct dl_phdr_info *info, size_t, void *context) {
    auto *scan = static_cast<Scan *>(context);
    KzAddress first = ~KzAddress(0), end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr + ph.p_memsz > end) end = ph.p_vaddr + ph.p_memsz;
        if ((ph.p_vaddr & ~KzAddress(4095)) < first) first = ph.p_vaddr & ~KzAddress(4095);
        if ((ph.p_flags & PF_X) && scan->code_count < kMaxRanges)
            scan->code[scan->code_count++] = {info->dlpi_addr + ph.p_vaddr,
                                              info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
    }
    if (end == 0 || scan->count >= kMaxModules) return 0;
    KzAddress start = info->dlpi_addr + first;
    end += info->dlpi_addr;
    const char *name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : g_process.program;
    scan->starts[scan->count++] = start;
    for (int i = 0; i < g_module_count; ++i) {
        Module &m = g_modules[i];
        if (m.start == start && m.end == end && strcmp(m.path, name) == 0) {
            m.present = true;
            return 0;
        }
    }
    // A new object: one that was closed and lay where it lies now is forgotten first.
    for (int i = 0; i < g_module_count; ++i) {
        Module &m = g_modules[i];
        if (!overlaps(m, start, end)) continue;
        __KzUnloadModule(m.start);
        __KzFree(m.path);
        g_modules[i] = g_modules[--g_module_count];
        --i;
    }
    if (g_module_count >= kMaxModules) return 0;
    Module &m = g_modules[g_module_count];
    m.start = start;
    m.end = end;
    m.link_base = first;
    m.path = __KzStrdup(name);
    m.present = true;
    m.logged = 0;
    read_build_id(info, m);
    __KzLoadModule(name, start, end);
    scan->fresh[scan->fresh_count++] = g_module_count++;
    return 0;
}

int count_loader_events(struct dl_phdr_info *info, size_t, void *context) {
    *static_cast<uint64_t *>(context) = info->dlpi_adds + info->dlpi_subs;
    return 1;
}

uint64_t loader_events() {
    uint64_t events = 0;
    dl_iterate_phdr(count_loader_events, &events);
    return events;
}

void publish_code(Scan &scan) {
    CodeRange *r = scan.code;
    int n = scan.code_count;
    for (int i = 1; i < n; ++i)  // few entries, mostly sorted already
        for (int j = i; j > 0 && r[j].start < r[j - 1].start; --j) {
            CodeRange t = r[j];
            r[j] = r[j - 1];
            r[j - 1] = t;
        }
    g_code_sequence.fetch_add(1, std::memory_order_acq_rel);
    memcpy(g_code, r, size_t(n) * sizeof(CodeRange));
    g_code_count.store(n, std::memory_order_relaxed);
    g_code_sequence.fetch_add(1, std::memory_order_acq_rel);
}

bool in_code_once(KzAddress a, bool *torn) {
    uint32_t before = g_code_sequence.load(std::memory_order_acquire);
    int lo = 0, hi = g_code_count.load(std::memory_order_relaxed);
    bool found = false;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (a < g_code[mid].start) {
            hi = mid;
        } else if (a >= g_code[mid].end) {
            lo = mid + 1;
        } else {
            found = true;
            break;
        }
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    *torn = (before & 1) != 0 || g_code_sequence.load(std::memory_order_relaxed) != before;
    return found;
}

// Each thread remembers return addresses it found to be code, until the code table changes.
constexpr int kKnownCode = 256;
struct KnownCode {
    uint32_t sequence;
    KzAddress addresses[kKnownCode];
};
TLS KnownCode t_known_code;

bool in_code(KzAddress a) {
    uint32_t sequence = g_code_sequence.load(std::memory_order_relaxed);
    KzAddress &known = t_known_code.addresses[mix(a) & (kKnownCode - 1)];
    if (t_known_code.sequence == sequence && known == a) return true;
    for (;;) {
        bool torn = false;
        bool found = in_code_once(a, &torn);
        if (torn) continue;
        if (found) {
            if (t_known_code.sequence != sequence) {
                memset(t_known_code.addresses, 0, sizeof t_known_code.addresses);
                t_known_code.sequence = sequence;
            }
            known = a;
        }
        return found;
    }
}

void write_module(const Module &m) {
    static const char digits[] = "0123456789abcdef";
    char id[2 * kMaxBuildId + 1];
    for (int i = 0; i < m.build_id_size; ++i) {
        id[2 * i] = digits[m.build_id[i] >> 4];
        id[2 * i + 1] = digits[m.build_id[i] & 15];
    }
    id[2 * m.build_id_size] = 0;
    log_module(m.path, m.start, m.end - m.start, id, m.link_base);
}

// Whether a return address is code; a miss after the loader changed something scans again.
bool code_frame(KzAddress a) {
    if (in_code(a)) return true;
    if (loader_events() == g_loader_events.load(std::memory_order_relaxed)) return false;
    scan_modules();
    return in_code(a);
}

// The tool's own frames at the top of a walk are left out: the program's stack starts at its call.
uint16_t keep_program_frames(void *const *raw, int n, KzAddress *frames) {
    int i = 0;
    while (i < n && in_tool(KzAddress(raw[i]))) ++i;
    uint16_t count = 0;
    for (; i < n && count < g_config.depth; ++i) {
        KzAddress a = KzAddress(raw[i]);
        if (a == 0 || !code_frame(a)) break;
        frames[count++] = a;
    }
    return count;
}

}  // namespace

// --- call stacks ------------------------------------------------------------------------------

void thread_stack() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        t_stack_hi = 1;  // asked; unknown
        return;
    }
    void *base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    t_stack_lo = reinterpret_cast<KzAddress>(base);
    t_stack_hi = t_stack_lo + size;
}

// The program's call stack, innermost first, at most -depth frames. With frame pointers it
// starts at the interposed function's frame; only the part of the stack above this frame is
// read, which is mapped whatever the frame pointers hold.
//
// The unwinder needs several KiB of stack: on a thread with less than kUnwindRoom left (one
// started with a tiny stack), the frame pointers are followed instead.
constexpr KzAddress kUnwindRoom = 32 * 1024;

uint16_t capture(void *frame, KzAddress *frames) {
    if (t_stack_hi == 0) thread_stack();
    KzAddress here = reinterpret_cast<KzAddress>(__builtin_frame_address(0));
    bool room = t_stack_hi == 1 || here < t_stack_lo || here - t_stack_lo > kUnwindRoom;
    if (g_config.unwind_tables && room) {
        constexpr int kToolFrames = 16;  // room for the tool's own frames at the top
        void *raw[kMaxDepth + kToolFrames];
        int n = unw_backtrace(raw, g_config.depth + kToolFrames);
        return keep_program_frames(raw, n, frames);
    }
    if (t_stack_hi <= here) return 0;
    KzAddress walked[KZ_CALLSTACK_MAX_FRAMES];
    int32_t n = __KzCaptureStackBackTrace(t_stack_hi, here, reinterpret_cast<KzAddress>(frame), 0,
                                          0, walked);
    void *raw[KZ_CALLSTACK_MAX_FRAMES];
    for (int32_t i = 0; i < n; ++i) raw[i] = reinterpret_cast<void *>(walked[i]);
    return keep_program_frames(raw, n, frames);
}

void start_sites() {
    g_sites = __KzCreateHashTable(KZ_HASH_SHIFT_10, nullptr, 2, nullptr, nullptr,
                                  g_categories.sites, 0);
    __KzRegisterMemoryCollector(give_back_spares);
    struct Find {
        KzAddress probe, start, end;
    } find{reinterpret_cast<KzAddress>(&start_sites), 0, 0};
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *context) {
            auto *f = static_cast<Find *>(context);
            KzAddress lo = ~KzAddress(0), hi = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD) continue;
                KzAddress start = info->dlpi_addr + ph.p_vaddr;
                if (start < lo) lo = start;
                if (start + ph.p_memsz > hi) hi = start + ph.p_memsz;
            }
            if (f->probe < lo || f->probe >= hi) return 0;
            f->start = lo;
            f->end = hi;
            return 1;
        },
        &find);
    g_tool_start = find.start;
    g_tool_end = find.end;
    unw_set_caching_policy(unw_local_addr_space, UNW_CACHE_PER_THREAD);
}

uint32_t site_count() { return g_next_site.load() - 1; }

void scan_sites(int32_t(KZ_CALL *visit)(KzAddress, void *), void *context) {
    int32_t count = 0;
    __KzScanHashTable(g_sites, visit, context, 0, nullptr, &count);
}

// --- modules ----------------------------------------------------------------------------------

void scan_modules(bool reporting) {
    InTool guard;
    lock(g_module_lock);
    Scan &scan = g_scan;
    scan.count = scan.code_count = scan.fresh_count = 0;
    for (int i = 0; i < g_module_count; ++i) g_modules[i].present = false;
    uint64_t events = loader_events();
    dl_iterate_phdr(add_module, &scan);
    g_loader_events.store(events, std::memory_order_relaxed);
    publish_code(scan);
    bool fresh = false;  // a module not yet in this log
    for (int i = 0; i < g_module_count && !fresh; ++i)
        fresh = g_modules[i].logged != g_log_generation;
    unlock(g_module_lock);
    // Outside a report, only into a log that is open (not after the end, as an exiting process's
    // other threads may still allocate); the next log writes them all anyway.
    if (!fresh || (!reporting && g_state.load() != kReady)) return;
    if (!reporting) lock(g_report_lock);
    lock(g_module_lock);
    for (int i = 0; i < g_module_count; ++i) {
        Module &m = g_modules[i];
        if (m.logged == g_log_generation) continue;
        m.logged = g_log_generation;
        write_module(m);
    }
    unlock(g_module_lock);
    if (!reporting) unlock(g_report_lock);
}

uint32_t log_generation() { return g_log_generation; }

void write_modules() {
    lock(g_module_lock);
    ++g_log_generation;
    for (int i = 0; i < g_module_count; ++i) {
        g_modules[i].logged = g_log_generation;
        write_module(g_modules[i]);
    }
    unlock(g_module_lock);
}

void log_stack(const char *name, const KzAddress *frames, uint16_t count) {
    lock(g_module_lock);
    __KzLogCallstack(name, frames, count);
    unlock(g_module_lock);
}

}  // namespace heap_tracker

// SPDX-License-Identifier: Apache-2.0
// The heap tracker's allocation sites and call stacks: the walk of the program's stack, the table
// of sites keyed by their call stack, and the module registry that names the frames.
#include <elf.h>
#include <link.h>
#include <string.h>

#include "internal.h"

namespace heap_tracker {

pthread_mutex_t g_module_lock = PTHREAD_MUTEX_INITIALIZER;

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

namespace {

KzHashTable *g_sites;
std::atomic<uint32_t> g_next_site{1};

// Site records that lost a race to register the same stack, kept for the next new site; the
// memory collector gives them back when memory is short.
constexpr int kMaxSpares = 64;
std::atomic<Site *> g_spares[kMaxSpares];

Site *take_spare() {
    for (auto &slot : g_spares)
        if (Site *s = slot.exchange(nullptr, std::memory_order_acquire)) return s;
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

uint64_t stack_key(const KzAddress *frames, uint16_t count) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ count;
    for (uint16_t i = 0; i < count; ++i) h = mix(h ^ frames[i]) + i;
    return h;
}

Site *find_or_add_site(uint64_t key, const KzAddress *frames, uint16_t count) {
    if (KzAddress found = __KzLookupHashTable(g_sites, key)) return reinterpret_cast<Site *>(found);
    Site *site = take_spare();
    if (!site) site = static_cast<Site *>(__KzMalloc(g_categories.sites, sizeof(Site), 0));
    site->key = key;
    site->live_blocks.store(0, std::memory_order_relaxed);
    site->live_bytes.store(0, std::memory_order_relaxed);
    site->allocations.store(0, std::memory_order_relaxed);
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
// --- modules ----------------------------------------------------------------------------------
// The registry holds every loaded object from its first loaded segment; an offset in the log plus
// that segment's link-time address (0 for shared objects and position-independent programs) is
// the address the object's own symbols use. It is brought up to date with what dlopen and
// dlclose changed before every report that names modules.

constexpr int kMaxModules = 4096;
KzAddress g_module_starts[kMaxModules];
int g_module_count = 0;

struct Seen {
    KzAddress starts[kMaxModules];
    int count;
};

int add_module(struct dl_phdr_info *info, size_t, void *context) {
    auto *seen = static_cast<Seen *>(context);
    KzAddress first = ~KzAddress(0), end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr + ph.p_memsz > end) end = ph.p_vaddr + ph.p_memsz;
        if ((ph.p_vaddr & ~KzAddress(4095)) < first) first = ph.p_vaddr & ~KzAddress(4095);
    }
    if (end == 0 || seen->count >= kMaxModules) return 0;
    KzAddress start = info->dlpi_addr + first;
    end += info->dlpi_addr;
    const char *name = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : g_process.program;
    __KzLoadModule(name, start, end);
    seen->starts[seen->count++] = start;
    return 0;
}

Seen g_seen;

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

// The program's call stack from the interposed function's frame outwards. Only the part of the
// stack above this frame is read, which is mapped whatever the frame pointers hold.
uint16_t capture(void *frame, KzAddress *frames) {
    if (t_stack_hi == 0) thread_stack();
    KzAddress here = reinterpret_cast<KzAddress>(__builtin_frame_address(0));
    if (t_stack_hi <= here) return 0;
    int32_t n = __KzCaptureStackBackTrace(t_stack_hi, here, reinterpret_cast<KzAddress>(frame), 0,
                                          0, frames);
    return static_cast<uint16_t>(n < g_config.depth ? n : g_config.depth);
}

void start_sites() {
    g_sites = __KzCreateHashTable(KZ_HASH_SHIFT_10, nullptr, 2, nullptr, nullptr,
                                  g_categories.sites, 0);
    __KzRegisterMemoryCollector(give_back_spares);
}

uint32_t site_count() { return g_next_site.load() - 1; }

void scan_sites(int32_t(KZ_CALL *visit)(KzAddress, void *), void *context) {
    int32_t count = 0;
    __KzScanHashTable(g_sites, visit, context, 0, nullptr, &count);
}

// --- modules ----------------------------------------------------------------------------------

// Brings the registry up to date with the loaded objects: new ones in, closed ones out.
void scan_modules() {
    InTool guard;
    lock(g_module_lock);
    g_seen.count = 0;
    dl_iterate_phdr(add_module, &g_seen);
    for (int i = 0; i < g_module_count; ++i) {
        bool present = false;
        for (int j = 0; j < g_seen.count && !present; ++j)
            present = g_seen.starts[j] == g_module_starts[i];
        if (!present) __KzUnloadModule(g_module_starts[i]);
    }
    memcpy(g_module_starts, g_seen.starts, g_seen.count * sizeof(KzAddress));
    g_module_count = g_seen.count;
    unlock(g_module_lock);
}

void log_stack(const char *name, const KzAddress *frames, uint16_t count) {
    lock(g_module_lock);
    __KzLogCallstack(name, frames, count);
    unlock(g_module_lock);
}

}  // namespace heap_tracker

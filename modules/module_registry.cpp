// SPDX-License-Identifier: Apache-2.0
// The registry of loaded modules: a skip list ordered by start address. Call-stack logging looks
// every frame up here, so a lookup touches at most one node per level and allocates nothing.
//
// Invariants: at level 0 the chain from the head holds every record in ascending order of start
// (starts are unique); level i > 0 holds a subsequence of level i - 1; every chain ends by coming
// back to the head. Levels 0..top are in use; a record has links for every level it was inserted
// with, which is top + 1 at the time of its insertion.
#include <cstddef>
#include <cstring>

#include "modules/modules_internal.h"

namespace kz::modules {
namespace {

constexpr int kMaxLevels = KZ_MODULE_MAX_LEVELS;
constexpr int kMaxTop = kMaxLevels - 1;
// A new level is opened with a chance of 3276 in 32768, just under one in ten.
constexpr uint32_t kRaiseBelow = 3276;

KzModule *g_head = nullptr;
int g_top = 0;
uint32_t g_random = 1;

// The links live right behind the record's fixed fields; reach them through a pointer so that a
// record of h links is indexed only within the memory it was allocated with.
inline KzModule **links(KzModule *m) { return m->next; }

size_t record_size(int levels) {
    return offsetof(KzModule, next) + sizeof(KzModule *) * static_cast<size_t>(levels);
}

// The registry's own 15-bit generator (the run-time library's linear congruence), so that the
// tool's rand sequence is left alone.
uint32_t random15() {
    g_random = g_random * 214013u + 2531011u;
    return (g_random >> 16) & 0x7FFFu;
}

// Leaves in pred[i] the last record at level i whose start is below a (or the head) and returns
// pred[0].
KzModule *search(KzAddress a, KzModule **pred) {
    KzModule *x = g_head;
    for (int i = g_top; i >= 0; --i) {
        for (KzModule *n = links(x)[i]; n != g_head && n->start < a; n = links(x)[i]) x = n;
        if (pred) pred[i] = x;
    }
    return x;
}

KzModule *find(KzAddress a) {
    if (!g_head) return nullptr;
    KzModule *x = search(a, nullptr);
    return x != g_head && x->start < a && a < x->end ? x : nullptr;
}

}  // namespace

KzModule *registry_head() { return g_head; }
int top_level() { return g_top; }

}  // namespace kz::modules

using namespace kz::modules;

extern "C" {

KZ_EXPORT void KZ_CALL __KzLoadModule(const char *name, KzAddress start, KzAddress end) {
    if (!g_head) {
        g_head = static_cast<KzModule *>(__KzMalloc(0, record_size(kMaxLevels), 0));
        std::memset(g_head, 0, record_size(kMaxLevels));
        for (int i = 0; i < kMaxLevels; ++i) links(g_head)[i] = g_head;
        g_top = 0;
    }
    KzModule *pred[kMaxLevels];
    KzModule *x = search(start, pred);
    KzModule *y = links(x)[0];
    if (y != g_head && y->start == start) return;  // already registered: the first record stays
    if (g_top < kMaxTop && random15() < kRaiseBelow) {
        ++g_top;
        pred[g_top] = g_head;
    }
    KzModule *m = static_cast<KzModule *>(__KzMalloc(0, record_size(g_top + 1), 0));
    m->name = __KzStrdup(name);
    m->start = start;
    m->end = end;
    for (int i = 0; i <= g_top; ++i) {
        links(m)[i] = links(pred[i])[i];
        links(pred[i])[i] = m;
    }
}

KZ_EXPORT void KZ_CALL __KzUnloadModule(KzAddress start) {
    if (!g_head) return;
    KzModule *pred[kMaxLevels];
    KzModule *y = links(search(start, pred))[0];
    if (y == g_head || y->start != start) return;
    for (int i = 0; i <= g_top && links(pred[i])[i] == y; ++i) links(pred[i])[i] = links(y)[i];
    __KzFree(y->name);
    __KzFree(y);
    while (g_top > 0 && links(g_head)[g_top] == g_head) --g_top;
}

KZ_EXPORT KzModule *KZ_CALL __KzFindModuleByAddress(KzAddress address) { return find(address); }

KZ_EXPORT KzAddress KZ_CALL __KzGetModuleForVariable(KzAddress address, char **nameOut) {
    KzModule *m = find(address);
    if (!m) return 0;
    if (nameOut) *nameOut = m->name;
    return m->start;
}

}  // extern "C"

// Host procedures for running the library outside the framework.
#include "vevo_native_host.h"

#include <atomic>
#include <cstdlib>

#include "platform/os/os.h"

namespace {

std::atomic<uint32_t> g_next_thread_number{1};
thread_local uint32_t t_thread_number = 0;
thread_local uint32_t t_parent_native_id = 0;

// Slot ownership is process-wide, values are per thread. Every allocation of a slot starts a
// new generation of it; a value a thread stored under an older generation reads as 0, so a slot
// allocated again after a free is 0 on every thread, as TlsAlloc gives it.
std::atomic<uint8_t> g_slot_taken[KZ_NATIVE_HOST_TLS_SLOTS];
std::atomic<uint32_t> g_slot_generation[KZ_NATIVE_HOST_TLS_SLOTS];
thread_local KzAddress t_slots[KZ_NATIVE_HOST_TLS_SLOTS];
thread_local uint32_t t_generations[KZ_NATIVE_HOST_TLS_SLOTS];

bool slot_in_use(uint32_t slot) {
    return slot < KZ_NATIVE_HOST_TLS_SLOTS && g_slot_taken[slot].load() != 0;
}

}  // namespace

extern "C" {

uint32_t KZ_CALL KzNativeHostNativeThreadId(void) { return kz::os::current_thread_id(); }

uint32_t KZ_CALL KzNativeHostCurrentThreadId(void) {
    if (t_thread_number == 0) t_thread_number = g_next_thread_number.fetch_add(1);
    return t_thread_number;
}

uint32_t KZ_CALL KzNativeHostParentThreadId(void) { return t_parent_native_id; }

uint32_t KZ_CALL KzNativeHostTlsAlloc(void) {
    for (uint32_t slot = 0; slot < KZ_NATIVE_HOST_TLS_SLOTS; ++slot) {
        uint8_t free_slot = 0;
        if (g_slot_taken[slot].compare_exchange_strong(free_slot, 1)) {
            g_slot_generation[slot].fetch_add(1);
            return slot;
        }
    }
    return 0xFFFFFFFFu;
}

int32_t KZ_CALL KzNativeHostTlsFree(uint32_t slot) {
    if (slot >= KZ_NATIVE_HOST_TLS_SLOTS) return 0;
    uint8_t taken = 1;
    return g_slot_taken[slot].compare_exchange_strong(taken, 0) ? 1 : 0;
}

KzAddress KZ_CALL KzNativeHostTlsGetValue(uint32_t slot) {
    if (!slot_in_use(slot) || t_generations[slot] != g_slot_generation[slot].load()) return 0;
    return t_slots[slot];
}

int32_t KZ_CALL KzNativeHostTlsSetValue(uint32_t slot, KzAddress value) {
    if (!slot_in_use(slot)) return 0;
    t_slots[slot] = value;
    t_generations[slot] = g_slot_generation[slot].load();
    return 1;
}

void *KZ_CALL KzNativeHostAllocate(uint32_t size) { return std::malloc(size); }

void KZ_CALL KzNativeHostRelease(void *memory) { std::free(memory); }

int KZ_CALL KzNativeHostGetPid(void) { return static_cast<int>(kz::os::process_id()); }

}  // extern "C"

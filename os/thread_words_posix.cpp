// SPDX-License-Identifier: Apache-2.0
// The sub-allocator's per-thread words: kAllocatorThreadWords words in a page mapped for the
// thread, reached through one initial-exec TLS pointer (os.h reads it inline; the words are not
// TLS themselves, so that the library keeps to the few hundred bytes of static TLS a library
// loaded by dlopen may take), and the process-wide barrier
// that lets other threads take a parked block out of them safely. The notice at thread end is a
// POSIX thread key whose destructor gets the words: it needs no C++ run time (the heap tracker
// links none) and, among the first keys of a process, setting it allocates nothing. The main
// thread gets no notice: its words end with the process.
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "os/os.h"

namespace kz::os {

__thread uintptr_t *t_allocator_words __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Set once the thread's words are gone (after its end notice) or could not be mapped: the
// allocator then parks nothing for it.
__thread bool t_no_words __attribute__((tls_model("initial-exec"))) = false;

constexpr size_t kWordsBytes = kAllocatorThreadWords * sizeof(uintptr_t);
size_t words_mapping_size() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (kWordsBytes + page - 1) / page * page;
}

std::atomic<void (*)(uintptr_t *)> g_thread_end{nullptr};
pthread_key_t g_key;
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
std::atomic<bool> g_key_made{false};

// The allocator takes the thread out of its registry and hands its parked blocks back; then no
// other thread refers to the words, and later calls of this thread (other keys' destructors) find
// none.
void at_thread_end(void *words) {
    if (auto proc = g_thread_end.load(std::memory_order_acquire))
        proc(static_cast<uintptr_t *>(words));
    t_no_words = true;
    t_allocator_words = nullptr;
    munmap(words, words_mapping_size());
}

void make_key() { g_key_made = pthread_key_create(&g_key, at_thread_end) == 0; }

// A library unloaded while threads still run must not leave them a destructor in code that is
// gone: the key goes with the library (at process exit too, where it no longer matters). A
// thread arming after that is refused and caches nothing.
struct KeyRelease {
    ~KeyRelease() {
        if (g_key_made) {
            g_key_made = false;
            pthread_key_delete(g_key);
        }
    }
} g_key_release;

}  // namespace

// 0 not asked yet, 1 registered, 2 not available. Registering twice is harmless, so threads that
// ask at the same time need no guard (and the heap tracker has no C++ run time for one).
static std::atomic<int> g_barrier{0};

bool process_barrier_available() {
    int state = g_barrier.load(std::memory_order_acquire);
    if (state == 0) {
        const long registered =
            syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);
        state = registered == 0 ? 1 : 2;
        g_barrier.store(state, std::memory_order_release);
    }
    return state == 1;
}

void process_barrier() { syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0); }

uintptr_t *map_allocator_thread_words() {
    if (t_no_words) return nullptr;
    void *page = mmap(nullptr, words_mapping_size(), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        t_no_words = true;
        return nullptr;
    }
    t_allocator_words = static_cast<uintptr_t *>(page);  // zero, as a new thread's words are
    // The page goes at the thread's end, whether or not the allocator asks for the notice.
    pthread_once(&g_key_once, make_key);
    if (g_key_made) pthread_setspecific(g_key, page);
    return t_allocator_words;
}

bool call_at_thread_end(void (*proc)(uintptr_t *words)) {
    g_thread_end.store(proc, std::memory_order_release);
    pthread_once(&g_key_once, make_key);
    return g_key_made && t_allocator_words && pthread_getspecific(g_key) == t_allocator_words;
}

}  // namespace kz::os

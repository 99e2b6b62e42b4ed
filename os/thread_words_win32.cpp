// SPDX-License-Identifier: Apache-2.0
// The DLL turns thread attach and detach notifications off and its run time keeps thread_local
// data through emulated TLS (a call and the C run time's heap on first use): there is no cheap
// per-thread storage with a notice at thread end, so the sub-allocator caches no blocks here
// (os.h gives it no words).
#include "os/os.h"

namespace kz::os {

bool call_at_thread_end(void (*)(uintptr_t *)) { return false; }
bool process_barrier_available() { return false; }
void process_barrier() {}

}  // namespace kz::os

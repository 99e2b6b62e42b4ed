// SPDX-License-Identifier: Apache-2.0
/* A library the fixtures load with dlopen: a block allocated here is named by this module. */
#include <stdlib.h>

__attribute__((noinline)) void *plugin_leak(void) { return malloc(77); }

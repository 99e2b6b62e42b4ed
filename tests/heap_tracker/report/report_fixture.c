// SPDX-License-Identifier: Apache-2.0
// A module whose functions the report's fixture logs name as their frames: built with -O2 and
// debug information, so that naming meets inlined calls, and copied stripped by the tests.
#include <stdlib.h>
#include <string.h>

#define KEEP __attribute__((noinline, used))

static inline __attribute__((always_inline)) char *copy_word(const char *word) {
  size_t n = strlen(word) + 1;
  char *copy = malloc(n);
  return copy ? memcpy(copy, word, n) : NULL;
}

static KEEP void *scratch(size_t n) {
  char *p = calloc(1, n + 1);
  if (p) p[n] = 1;  // not a tail call: its frame stays on the stack
  return p;
}

KEEP void *make_table(size_t rows) {
  void **table = malloc(rows * sizeof *table);
  for (size_t i = 0; table && i < rows; i++) table[i] = scratch(i);
  return table;
}

KEEP char *keep_name(const char *name) {
  char *copy = copy_word(name);
  if (copy && copy[0]) copy[0] ^= 0x20;
  return copy;
}

KEEP void *grow_list(void *list, size_t n) {
  void *grown = realloc(list, n * 16);
  return grown ? grown : list;
}

static void *last_scratch(size_t n);

KEEP int report_main(int argc, char **argv) {
  void *t = make_table((size_t)argc * 4);
  char *n = keep_name(argc ? argv[0] : "x");
  void *l = grow_list(NULL, (size_t)argc);
  return t && n && l && last_scratch((size_t)argc);
}

// Static, so absent from the dynamic symbols: in a stripped copy the nearest symbol below its
// code is the exported function placed before it, which it is not.
static KEEP void *last_scratch(size_t n) {
  char *p = malloc(n + 1);
  if (p) p[0] = 2;
  return p;
}

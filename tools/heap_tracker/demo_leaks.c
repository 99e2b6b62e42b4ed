// SPDX-License-Identifier: Apache-2.0
/* The heap tracker's demo program: counts the words of a small text, and forgets two things on
   the way, a copy of every long word (keep_long_word) and the table it counts in (new_table). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct entry {
    char *word;
    int count;
};

static const char text[] =
    "the library exists to serve analysis tools and the tool exists to find the blocks "
    "a program forgets so the program that forgets two things is the demo of the tool";

__attribute__((noinline)) static struct entry *new_table(size_t n) {
    return calloc(n, sizeof(struct entry));
}

__attribute__((noinline)) static char *keep_long_word(const char *word) {
    size_t n = strlen(word) + 1;
    return memcpy(malloc(n), word, n); /* never freed */
}

int main(void) {
    struct entry *table = new_table(64);
    size_t used = 0;
    char *copy = strdup(text);
    for (char *word = strtok(copy, " "); word; word = strtok(NULL, " ")) {
        size_t i = 0;
        while (i < used && strcmp(table[i].word, word) != 0) ++i;
        if (i == used) table[used++].word = strlen(word) > 6 ? keep_long_word(word) : word;
        table[i].count++;
    }
    for (size_t i = 0; i < used; ++i)
        if (table[i].count > 1) printf("%-8s %d\n", table[i].word, table[i].count);
    free(copy);
    return fclose(stdout) == 0 ? 0 : 1; /* the output is complete, and stdio's buffer freed */
}

// SPDX-License-Identifier: Apache-2.0
/* A leak six calls deep, built twice at -O2: with and without frame pointers. Each call does work
   after its callee returns, so that none of them becomes a jump. */
#include <stdlib.h>

#define NOINLINE __attribute__((noinline))

void *volatile sink;
volatile int marks;

NOINLINE void *d6(void) {
    void *p = malloc(666);
    marks++;
    return p;
}
NOINLINE void *d5(void) {
    void *p = d6();
    marks++;
    return p;
}
NOINLINE void *d4(void) {
    void *p = d5();
    marks++;
    return p;
}
NOINLINE void *d3(void) {
    void *p = d4();
    marks++;
    return p;
}
NOINLINE void *d2(void) {
    void *p = d3();
    marks++;
    return p;
}
NOINLINE void *d1(void) {
    void *p = d2();
    marks++;
    return p;
}

int main(void) {
    sink = d1();
    marks++;
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
// Compiled with g++ -O2 -g for the annotation decoding test: calls whose arguments the debug
// information describes as registers, as callee-saved registers plus offsets of every LEB128
// length, and as small literals. Never linked into anything.
__attribute__((noinline)) void sink(long a, long b, const char *c);
__attribute__((noinline)) void sink3(int a, int b, int c);

void offsets(long x, const char *p) {
    for (long i = 0; i < x; ++i) {
        sink(i - 8, 5, p - 100);
        sink(i + 1000, 31, p + 70000);
        sink(i - 3000000, 0, p);
    }
}

void constants(int n) {
    for (int i = 0; i < n; ++i) {
        sink3(1, 2, 3);
        sink3(i, 17, 30);
        sink3(i - 64, i + 63, i);
    }
}

int locals(int a, int b) {
    volatile int v[4] = {a, b, a + b, a - b};
    sink3(v[0], v[1], v[2]);
    return v[3];
}

// SPDX-License-Identifier: Apache-2.0
// A 32-bit Windows program with known allocations for the Windows heap tracker's tests. Each
// leaking line carries a "site:" mark that the test finds to check the first frame's file:line.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static void *keep[64];
static int kept = 0;

static void leak_malloc(void) {
    for (int i = 0; i < 3; ++i) keep[kept++] = malloc(100);  // site:malloc
}

static void leak_others(void) {
    keep[kept++] = calloc(4, 25);  // site:calloc
    char *p = malloc(10);
    p = realloc(p, 20);
    p = realloc(p, 30);  // site:realloc
    keep[kept++] = p;
    keep[kept++] = _strdup("hello");  // site:strdup
    keep[kept++] = _aligned_malloc(64, 32);  // site:aligned
    _aligned_free(_aligned_malloc(48, 64));
    for (int i = 0; i < 10; ++i) free(malloc(i + 1));
}

// A program that looks malloc up itself gets the tracked one.
static void looked_up(void) {
    FARPROC found = GetProcAddress(GetModuleHandleA("msvcrt.dll"), "malloc");
    void *(__cdecl *allocate)(size_t) = (void *(__cdecl *)(size_t))(void (*)(void))found;
    keep[kept++] = allocate(55);  // site:getproc
}

static void heaps(void) {
    HANDLE heap = HeapCreate(0, 0, 0);
    for (int i = 0; i < 5; ++i) HeapAlloc(heap, 0, 64);
    HeapDestroy(heap);  // its five blocks go with it
    for (int i = 0; i < 2; ++i) keep[kept++] = HeapAlloc(GetProcessHeap(), 0, 48);  // site:heap
    void *p = HeapAlloc(GetProcessHeap(), 0, 16);
    keep[kept++] = HeapReAlloc(GetProcessHeap(), 0, p, 32);  // site:heaprealloc
    HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8));
}

// Threads that free each other's blocks: one allocates, the other frees.
#define HANDED 1000
static void *handed[HANDED];
static HANDLE ready, done;

// The process's peak is when the last handed block is allocated: what follows is smaller.
static DWORD WINAPI producer(void *unused) {
    (void)unused;
    for (int i = 0; i < HANDED; ++i) handed[i] = malloc(8);
    SetEvent(ready);
    WaitForSingleObject(done, INFINITE);
    for (int i = 0; i < 7; ++i) keep[kept++] = malloc(24);  // site:thread
    return 0;
}

static DWORD WINAPI consumer(void *unused) {
    (void)unused;
    WaitForSingleObject(ready, INFINITE);
    for (int i = 0; i < HANDED; ++i) free(handed[i]);
    SetEvent(done);
    return 0;
}

static void threads(void) {
    ready = CreateEventW(NULL, TRUE, FALSE, NULL);
    done = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE a = CreateThread(NULL, 0, producer, NULL, 0, NULL);
    HANDLE b = CreateThread(NULL, 0, consumer, NULL, 0, NULL);
    WaitForSingleObject(a, INFINITE);
    WaitForSingleObject(b, INFINITE);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(ready);
    CloseHandle(done);
}

static DWORD WINAPI churn(void *unused) {
    (void)unused;
    for (;;) {
        void *p[16];
        for (int i = 0; i < 16; ++i) p[i] = malloc(16 + i * 8);
        for (int i = 0; i < 16; ++i) free(p[i]);
        HeapFree(GetProcessHeap(), 0, HeapAlloc(GetProcessHeap(), 0, 40));
    }
    return 0;
}

// A DLL loaded after start-up whose allocation stays after it is unloaded.
static int plugin(const char *self) {
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s", self);
    char *slash = strrchr(path, '\\');
    snprintf(slash ? slash + 1 : path, sizeof path - (slash ? slash + 1 - path : 0),
             "kz_heap_win_plugin.dll");
    HMODULE m = LoadLibraryA(path);
    if (!m) return 0;
    void *(*leak)(void) = (void *(*)(void))(void (*)(void))GetProcAddress(m, "plugin_leak");
    keep[kept++] = leak ? leak() : NULL;
    FreeLibrary(m);
    return leak != NULL;
}

static int child(const char *self) {
    char command[MAX_PATH + 16];
    snprintf(command, sizeof command, "\"%s\" child", self);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info))
        return -1;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return (int)code;
}

// The frees are wrong on purpose; the compiler is told not to mind.
#pragma GCC diagnostic ignored "-Wuse-after-free"
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
static void bad_frees(void) {
    char *p = malloc(40);
    free(p);
    free(p);  // double free
    int local = 0;
    free(&local);  // stack address
    char *q = malloc(40);
    free(q + 8);  // inside a block
    free(q);
    HeapFree(GetProcessHeap(), 0, (void *)0x10);  // not allocated
    if (realloc(&local, 10) != NULL) puts("realloc of a stack address answered a block");
}

int main(int argc, char **argv) {
    char self[MAX_PATH];
    GetModuleFileNameA(NULL, self, sizeof self);
    const char *mode = argc > 1 ? argv[1] : "all";
    if (strcmp(mode, "child") == 0) {
        keep[kept++] = malloc(4242);  // site:child
        return 5;
    }
    if (strcmp(mode, "lasterror") == 0) {  // what each call leaves in the last error
        SetLastError(1234);
        void *p = malloc(10);
        printf("malloc %lu\n", GetLastError());
        p = realloc(p, 5000);
        printf("realloc %lu\n", GetLastError());
        free(p);
        printf("free %lu\n", GetLastError());
        SetLastError(4321);
        p = HeapAlloc(GetProcessHeap(), 0, 64);
        printf("HeapAlloc %lu\n", GetLastError());
        p = HeapReAlloc(GetProcessHeap(), 0, p, 128);
        printf("HeapReAlloc %lu\n", GetLastError());
        BOOL freed = HeapFree(GetProcessHeap(), 0, p);
        printf("HeapFree %d %lu\n", freed, GetLastError());
        return 0;
    }
    if (strcmp(mode, "bad") == 0) {
        bad_frees();
        puts("bad frees done");
        return 0;
    }
    if (strcmp(mode, "wait") == 0 && argc > 2) {  // holds blocks until the file argv[2] exists
        for (int i = 0; i < 3; ++i) keep[kept++] = malloc(500);  // site:waiting
        for (int i = 0; i < 1200 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i)
            Sleep(50);
        return 0;
    }
    // exit while another thread allocates and frees. (With several such threads, Wine 8 itself
    // hangs in one exit of four: a thread it ends holds the spin lock of its address waits.)
    if (strcmp(mode, "busy_exit") == 0) {
        CloseHandle(CreateThread(NULL, 0, churn, NULL, 0, NULL));
        Sleep(300);
        exit(7);
    }
    if (strcmp(mode, "terminate") == 0) {
        keep[kept++] = malloc(1000);
        Sleep(2500);
        TerminateProcess(GetCurrentProcess(), 9);
        return 1;
    }
    leak_malloc();
    leak_others();
    looked_up();
    heaps();
    threads();
    int loaded = plugin(self);
    int status = child(self);
    printf("plugin %d child %d\n", loaded, status);
    return 3;
}

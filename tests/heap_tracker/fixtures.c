// SPDX-License-Identifier: Apache-2.0
/* Programs with known heap behaviour, one per mode (argv[1]), run under the heap tracker by
   test_heap_tracker.py. They write no standard output, so that the C library keeps no buffer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#define NOINLINE __attribute__((noinline))

static void *volatile keep[16];  /* leaked blocks stay referenced, so nothing optimises them out */

NOINLINE static void *leak_small(void) { return malloc(100); }
NOINLINE static void *leak_page(void) { return malloc(4096); }

static int leaks(void) {
    for (int i = 0; i < 3; ++i) keep[i] = leak_small();
    keep[3] = leak_page();
    for (int i = 0; i < 1000; ++i) free(malloc((size_t)i)); /* freed: no site */
    return 0;
}

NOINLINE static void *alloc_it(void) { return malloc(48); }
NOINLINE static void free_once(void *p) { free(p); }
NOINLINE static void free_twice(void *p) { free(p); }
/* The pointer passes through a volatile, so that the compiler cannot see it is the stack's. */
NOINLINE static void free_stack(void) {
    char local[64];
    memset(local, 1, sizeof local);
    char *volatile wild = local + 16;
    free(wild);
}

static int bad_frees(void) {
    void *p = alloc_it();
    free_once(p);
    free_twice(p);
    free_stack();
    return 0;
}

/* Eight threads allocate; each block is freed by the next thread round the ring. */
#define THREADS 8
#define BLOCKS 20000
static void *volatile handoff[THREADS][BLOCKS];
static pthread_barrier_t barrier;

static void *worker(void *arg) {
    int me = (int)(intptr_t)arg;
    for (int i = 0; i < BLOCKS; ++i) handoff[me][i] = malloc((size_t)(16 + (i * 7 + me) % 300));
    pthread_barrier_wait(&barrier);
    int victim = (me + 1) % THREADS;
    for (int i = 0; i < BLOCKS; ++i) free(handoff[victim][i]);
    return NULL;
}

static int threads(void) {
    pthread_t t[THREADS];
    pthread_barrier_init(&barrier, NULL, THREADS);
    for (int i = 0; i < THREADS; ++i) pthread_create(&t[i], NULL, worker, (void *)(intptr_t)i);
    for (int i = 0; i < THREADS; ++i) pthread_join(t[i], NULL);
    return 0;
}

NOINLINE static void *parent_before(void) { return malloc(111); }
NOINLINE static void *child_leak(void) { return malloc(222); }
NOINLINE static void *parent_after(void) { return malloc(333); }

static int forks(void) {
    keep[0] = parent_before();
    void *shared = malloc(50);
    pid_t child = fork();
    if (child == 0) {
        keep[1] = child_leak();
        free(shared);
        exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    keep[2] = parent_after();
    free(shared);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

NOINLINE static void *grow_and_keep(void *p, size_t n) { return realloc(p, n); }

static int reallocs(void) {
    char *p = NULL;
    for (size_t n = 10; n <= 40960; n *= 2) { /* a chain that ends freed */
        p = realloc(p, n);
        p[n - 1] = 1;
    }
    free(p);
    void *q = malloc(10);
    for (size_t n = 20; n <= 5000; n += 20) q = grow_and_keep(q, n);
    keep[0] = q; /* one block of 5000 bytes left at grow_and_keep */
    void *z = malloc(30);
    if (realloc(z, 0) != NULL) return 1; /* frees z */
    void *r = reallocarray(NULL, 10, 10);
    free(r);
    return 0;
}

NOINLINE static void *keep_aligned(size_t alignment) {
    void *p = NULL;
    return posix_memalign(&p, alignment, 1000) == 0 ? p : NULL;
}

static int aligned(void) {
    static const size_t alignments[] = {16, 64, 4096, 65536, 1u << 20, 1u << 24};
    for (size_t i = 0; i < sizeof alignments / sizeof *alignments; ++i) {
        void *p = NULL;
        if (posix_memalign(&p, alignments[i], 3000) != 0) return 2;
        if ((uintptr_t)p % alignments[i] != 0) return 3;
        memset(p, 0, 3000);
        free(p);
    }
    void *p = NULL;
    if (posix_memalign(&p, 24, 10) != EINVAL) return 4;
    void *a = aligned_alloc(1u << 16, 1u << 16);
    void *m = memalign(8192, 100);
    void *v = valloc(10);
    void *pv = pvalloc(10);
    if (!a || (uintptr_t)a % (1u << 16) || !m || (uintptr_t)m % 8192 || !v || (uintptr_t)v % 4096 ||
        !pv || (uintptr_t)pv % 4096 || malloc_usable_size(pv) < 4096)
        return 5;
    free(a);
    free(m);
    free(v);
    free(pv);
    keep[0] = keep_aligned(1u << 21);
    return keep[0] && (uintptr_t)keep[0] % (1u << 21) == 0 ? 0 : 6;
}

static int signals(void) {
    keep[0] = leak_small();
    raise(SIGTERM);
    return 0;
}

/* Loads the plugin named by argv[2], leaks a block from it, and with argv[3] = "close" unloads it
   again before the end. */
static int plugins(int argc, char **argv) {
    if (argc < 3) return 2;
    void *plugin = dlopen(argv[2], RTLD_NOW);
    if (!plugin) return 3;
    void *(*leak)(void) = (void *(*)(void))dlsym(plugin, "plugin_leak");
    if (!leak) return 4;
    keep[0] = leak();
    if (argc > 3 && !strcmp(argv[3], "close")) dlclose(plugin);
    return 0;
}

/* Holds a block and waits (at most 30 s) for a file named "stop" in the current directory, so that
   a controller can ask for summaries meanwhile. */
NOINLINE static void *serve_block(void) { return malloc(4321); }

static int serve(void) {
    keep[0] = serve_block();
    for (int i = 0; i < 3000 && access("stop", F_OK) != 0; ++i) usleep(10000);
    return 0;
}

/* Ends with _exit or _Exit (argv[2]), which skip the destructors, after leaking one block. */
static int quick_exit_mode(int argc, char **argv) {
    keep[0] = leak_small();
    if (argc > 2 && !strcmp(argv[2], "_Exit")) _Exit(4);
    _exit(3);
}

/* Closes every descriptor one way (argv[2]: loop, closefrom, close_range, dup2), then writes a
   file of its own ("mine.txt"), whose content must be exactly its own. */
static int close_all(int argc, char **argv) {
    if (argc < 3) return 2;
    keep[0] = leak_small();
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    int top = limit.rlim_cur > 65536 ? 65536 : (int)limit.rlim_cur;
    if (!strcmp(argv[2], "loop")) {
        for (int fd = 0; fd < 65536; ++fd) close(fd);
    } else if (!strcmp(argv[2], "closefrom")) {
        closefrom(0);
    } else if (!strcmp(argv[2], "close_range")) {
        if (close_range(0, ~0u, 0) != 0) return 3;
    } else if (!strcmp(argv[2], "dup2")) {
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < top; ++fd)
            if (fd != null) dup2(null, fd);
        for (int fd = 3; fd < top; ++fd) close(fd); /* room for its own file again */
    } else {
        return 2;
    }
    int mine = open("mine.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (mine < 0 || write(mine, "mine\n", 5) != 5) return 4;
    keep[1] = malloc(10); /* allocations go on after the descriptors went */
    free(keep[1]);
    return close(mine) == 0 ? 0 : 5;
}

/* An exec that fails after its target passed every check (a file with the execute bit but no
   known format): the process goes on and leaks. */
static int exec_fails(void) {
    int fd = open("notexec", O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0 || write(fd, "no format\n", 10) != 10 || close(fd) != 0) return 2;
    char *args[] = {"notexec", NULL};
    execv("./notexec", args);
    if (errno != ENOEXEC) return 3;
    keep[0] = leak_small();
    return 0;
}

/* Becomes /bin/true through one of the execl calls (argv[2]), after leaking one block. */
static int exec_list(int argc, char **argv) {
    if (argc < 3) return 2;
    keep[0] = leak_small();
    extern char **environ;
    if (!strcmp(argv[2], "execl")) execl("/bin/true", "true", (char *)NULL);
    if (!strcmp(argv[2], "execlp")) execlp("true", "true", (char *)NULL);
    if (!strcmp(argv[2], "execle")) execle("/bin/true", "true", (char *)NULL, environ);
    return 3;
}

/* A thread with the smallest stack the system allows, which the tool's thread-local data must
   leave room in, allocates and frees. */
static void *small_work(void *arg) {
    free(malloc(100));
    return arg;
}

static int small_stack(void) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstacksize(&attr, (size_t)sysconf(_SC_THREAD_STACK_MIN)) != 0) return 2;
    pthread_t t;
    if (pthread_create(&t, &attr, small_work, NULL) != 0) return 3;
    return pthread_join(t, NULL) == 0 ? 0 : 4;
}

/* The main thread exits while four others allocate and free without pause. */
static void *churn(void *arg) {
    (void)arg;
    for (;;) {
        void *p = malloc(64);
        void *q = malloc(200);
        free(p);
        free(q);
    }
    return NULL;
}

static int exit_while_busy(void) {
    pthread_t t;
    for (int i = 0; i < 4; ++i) pthread_create(&t, NULL, churn, NULL);
    usleep(50000);
    exit(0);
}

/* Per-site figures with known answers: fig_a makes ten 100-byte blocks, each freed at once;
   fig_b holds five of 1,000 bytes at the peak, then frees them in order; fig_c leaks three of
   64 after the peak. */
NOINLINE static void *fig_a(void) { return malloc(100); }
NOINLINE static void *fig_b(void) { return malloc(1000); }
NOINLINE static void *fig_c(void) { return malloc(64); }

static int figures(void) {
    for (int i = 0; i < 10; ++i) free(fig_a());
    void *b[5];
    for (int i = 0; i < 5; ++i) b[i] = fig_b();
    for (int i = 0; i < 5; ++i) free(b[i]);
    for (int i = 0; i < 3; ++i) keep[i] = fig_c();
    return 0;
}

/* Grows by 1 KiB a millisecond for about 300 ms, then frees it all. */
static int grow(void) {
    static void *blocks[300];
    for (int i = 0; i < 300; ++i) {
        blocks[i] = malloc(1024);
        usleep(1000);
    }
    for (int i = 0; i < 300; ++i) free(blocks[i]);
    return 0;
}

/* Random allocations and frees of many sizes over 200,000 slots (the block table's growth,
   shrinking and freed slots); every block's usable size is checked before it goes. Writes the
   blocks and bytes it holds at the end to "expected.txt". */
static int random_blocks(void) {
    enum { N = 200000 };
    static void *b[N];
    static size_t size[N];
    unsigned x = 12345;
    long blocks = 0;
    for (long k = 0; k < 3000000; ++k) {
        x = x * 1103515245u + 12345u;
        unsigned i = (x >> 8) % N;
        if (b[i]) {
            if (malloc_usable_size(b[i]) < size[i]) return 3;
            free(b[i]);
            b[i] = NULL;
            --blocks;
        } else {
            size[i] = (x >> 3) % ((x & 1) ? 64 : 9000);
            if (!(b[i] = malloc(size[i]))) return 4;
            ++blocks;
        }
    }
    size_t bytes = 0;
    for (int i = 0; i < N; ++i)
        if (b[i]) bytes += size[i];
    char text[64];
    int n = snprintf(text, sizeof text, "%ld %zu\n", blocks, bytes);
    int fd = open("expected.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd >= 0 && write(fd, text, (size_t)n) == n && close(fd) == 0 ? 0 : 5;
}

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (!strcmp(mode, "leaks")) return leaks();
    if (!strcmp(mode, "bad_frees")) return bad_frees();
    if (!strcmp(mode, "threads")) return threads();
    if (!strcmp(mode, "fork")) return forks();
    if (!strcmp(mode, "realloc")) return reallocs();
    if (!strcmp(mode, "aligned")) return aligned();
    if (!strcmp(mode, "signal")) return signals();
    if (!strcmp(mode, "dlopen")) return plugins(argc, argv);
    if (!strcmp(mode, "serve")) return serve();
    if (!strcmp(mode, "figures")) return figures();
    if (!strcmp(mode, "random_blocks")) return random_blocks();
    if (!strcmp(mode, "grow")) return grow();
    if (!strcmp(mode, "quick_exit")) return quick_exit_mode(argc, argv);
    if (!strcmp(mode, "close_all")) return close_all(argc, argv);
    if (!strcmp(mode, "exec_fails")) return exec_fails();
    if (!strcmp(mode, "small_stack")) return small_stack();
    if (!strcmp(mode, "exec_list")) return exec_list(argc, argv);
    if (!strcmp(mode, "exit_while_busy")) return exit_while_busy();
    return 100;
}

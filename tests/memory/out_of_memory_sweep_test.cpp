// SPDX-License-Identifier: Apache-2.0
// Every host allocation of a tool's typical work, failed in turn: the Nth request only
// (transient), and every request from the Nth on (persistent). Each run is a child process of its
// own; whatever N is, it ends one of two ways:
// - the work completes (the failure was survived, or recovered from through the reserves), or
// - the process ends through the fatal exit with code -1, the tool's exit procedure has run, and
//   OUT_OF_MEMORY was written: into the log, or to standard error when no log could be had.
// Nothing else: no crash, no other exit, no silent end.
//
// The outcome is judged by what the child leaves behind (an outcome file, the log, its standard
// error), not by its exit status alone: under Wine the wine process itself sometimes dies after a
// multi-threaded program has already ended, and then its status says nothing about the library.
//
// A first run without failures counts the requests. Every ordinal up to that count is tried when
// it is small; a scenario with more (eight threads allocate in many size classes) is sampled at
// evenly spaced ordinals, more sparsely under Wine, where every child costs a Wine start-up.
// KZ_OOM_SWEEP_FULL=1 tries every ordinal of every scenario (scripts/oom-sweep.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "memory_fixture.h"

namespace fs = std::filesystem;

namespace {

using kz_test::TestHost;

// --- what the child leaves behind --------------------------------------------------------------

void write_outcome(const std::string &text) {
    std::FILE *f = std::fopen("outcome.txt", "wb");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

void KZ_CALL record_exit(int32_t code) {
    write_outcome("exit " + std::to_string(code) + " " +
                  std::to_string(TestHost::get().request_count()));
}

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// --- the scenarios: a tool's typical work, each in a fresh process ----------------------------

void create_log() { __KzCreateLogger("oom", "oom.log", 0); }

void startup_and_first_message() {
    __KzEnableMemoryStatisticsCollection();
    int32_t mine = __KzRegisterMemoryCategory("shadow");
    create_log();
    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_INTERNAL, 0, "first message %d", 1);
    for (int i = 0; i < 64; ++i) __KzFree(__KzMalloc(mine, 4000, 0));
    __KzLogInternal(KZ_LOG_WARNING, KZ_LOG_MSG_COMMENT, 0, "second message");
    __KzCloseLogger();
}

void options() {
    create_log();
    int32_t parser = __KzGetOptionParser("oomtool");
    __KzRegisterBooleanOption(parser, "-verbose", "talk more", 0, 0, 1);
    __KzRegisterIntegerOption(parser, "-depth", "stack depth", 16, 0, 1);
    __KzRegisterStringOption(parser, "-tag", "tags", nullptr, 0, 1, 1);
    __KzRegisterPathOption(parser, "-out", "output file", "out.xml", 0, 0, 1);
    const char *argv[] = {"-verbose", "-depth", "0x20", "-tag", "a", "-tag", "b", "-out", "x.xml"};
    __KzParseOptions(parser, 9, argv);
    __KzLogToolOptionValues(parser);
    __KzReleaseOptionParserHandle(parser, "oomtool");
}

void hash_and_range_tables() {
    create_log();
    int32_t cat = __KzRegisterMemoryCategory("tables");
    KzHashTable *h = __KzCreateHashTable(0, nullptr, 3, nullptr, nullptr, cat, 0);
    for (KzAddress k = 1; k <= 3000; ++k) __KzInsertHashTableEntry(h, k * 977, k);
    for (KzAddress k = 1; k <= 3000; k += 2) __KzRemoveHashTableEntry(h, k * 977);
    __KzDestroyHashTable(h, nullptr);
    KzRangeTable *r = __KzCreateRangeTable(1 << 20, cat, 0, 0, nullptr);
    for (KzAddress a = 0; a < 2000; ++a) __KzInsertRangeTableEntry(r, 0x100000 + a * 96, 0x100000 + a * 96 + 80, a + 1);
    __KzLookupRangeTable(r, 0x100000 + 500 * 96 + 3, nullptr, nullptr);
    __KzDestroyRangeTableSpan(r, 0x100000, 1000 * 96, nullptr, nullptr);
    __KzScanAndEmptyRangeTable(r);
    __KzDestroyRangeTable(r);
}

void tree_vector_sets_strings() {
    create_log();
    KzRedBlackTree *t = __KzCreateRedBlackTree(0, nullptr, nullptr, nullptr);
    for (uint32_t k = 0; k < 2000; ++k) __KzInsertRedBlackEntry(t, k * 7919u, k + 1);
    __KzDestroyRedBlackRange(t, 0, 1000 * 7919u);
    __KzDestroyRedBlackTree(t);
    KzVector *v = __KzCreateVector(0);
    for (uint32_t i = 0; i < 5000; i += 3) __KzSetVectorElement(v, i * 37, i);
    KzVector *copy = __KzDuplicateVector(v, 0);
    __KzDestroyVector(copy);
    __KzDestroyVector(v);
    KzSet a{}, b{}, c{};
    KzMultiSet m{};
    for (uint32_t e = 0; e < 4000; e += 3) __KzAddAnElementToSet(&a, e);
    for (uint32_t e = 0; e < 4000; e += 5) __KzAddAnElementToSet(&b, e);
    for (uint32_t e = 0; e < 1000; ++e) __KzAddAnElementToMultiSet(&m, e % 77);
    __KzIntersectSet(&c, &a, &b);
    __KzUnionSet(&a, &b);
    __KzUnionMultiSetSet(&m, &c);
    __KzDestroySet(&a);
    __KzDestroySet(&b);
    __KzDestroySet(&c);
    __KzDestroyMultiSet(&m);
    KzString *s = __KzStrAlloc(0, 4, "x");
    for (int i = 0; i < 200; ++i) __KzStrAppend(s, "0123456789");
    __KzStrDestroy(s);
}

void module_registry() {
    create_log();
    char name[32];
    for (KzAddress i = 0; i < 300; ++i) {
        std::snprintf(name, sizeof name, "module_%u.dll", static_cast<unsigned>(i));
        __KzLoadModule(name, 0x10000000 + i * 0x10000, 0x10000000 + i * 0x10000 + 0x8000);
    }
    __KzFindModuleByAddress(0x10000000 + 150 * 0x10000 + 4);
    for (KzAddress i = 0; i < 300; i += 2) __KzUnloadModule(0x10000000 + i * 0x10000);
}

void *g_hoard[64];
void KZ_CALL give_back() {
    for (void *&p : g_hoard) {
        __KzFree(p);
        p = nullptr;
    }
}

void collectors_and_reserves() {
    __KzInitializeMemoryCollectorAndReserveMemory(2);
    __KzEnableMemoryStatisticsCollection();
    __KzRegisterMemoryCollector(give_back);
    create_log();
    int32_t cat = __KzRegisterMemoryCategory("hoard");
    for (void *&p : g_hoard) p = __KzMalloc(cat, 30000, 0);
    std::vector<void *> kept;
    for (int i = 0; i < 40; ++i) kept.push_back(__KzMalloc(cat, 20000, 1));
    __KzAsynchronousCollectMemory(1 << 20);
    for (void *p : kept) __KzFree(p);
}

void eight_threads() {
    create_log();
    int32_t shared = __KzRegisterMemoryCategory("shared");
    KzHashTable *h = __KzCreateHashTable(0, nullptr, 1, nullptr, nullptr, shared, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([=] {
            char name[16];
            std::snprintf(name, sizeof name, "own_%d", t);
            int32_t own = __KzRegisterMemoryCategory(name);
            std::vector<void *> blocks;
            for (int i = 0; i < 200; ++i) {
                blocks.push_back(__KzMalloc(i % 2 ? shared : own, 16 + (i * 37) % 3000, 0));
                __KzInsertHashTableEntry(h, static_cast<KzAddress>(t) << 20 | i, i + 1);
                if (i % 100 == 0)
                    __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_INTERNAL, 0, "thread %d at %d", t, i);
            }
            for (void *p : blocks) __KzFree(p);
        });
    }
    for (std::thread &t : threads) t.join();
    __KzDestroyHashTable(h, nullptr);
}

// --- the sweep ---------------------------------------------------------------------------------

enum Mode { kOnce, kFrom, kNever };

[[noreturn]] void run_child(void (*scenario)(), size_t n, Mode mode) {
    std::freopen("stderr.txt", "w", stderr);
    kz_test::start_library();
    TestHost &host = TestHost::get();
    host.fail_when([n, mode](size_t i, uint32_t) {
        return mode == kOnce ? i == n : mode == kFrom && i >= n;
    });
    __KzSetExitHandler(record_exit);
    __KzInitializeSubAllocator(TestHost::allocate, TestHost::release);
    scenario();
    write_outcome("done 0 " + std::to_string(host.request_count()));
    std::fflush(nullptr);
    std::_Exit(0);
}

struct Outcome {
    bool done = false, exited = false;
    int code = 0;
    size_t requests = 0;
};

Outcome read_outcome() {
    Outcome o;
    std::istringstream in(slurp("outcome.txt"));
    std::string what;
    in >> what >> o.code >> o.requests;
    o.done = what == "done";
    o.exited = what == "exit";
    return o;
}

// Ordinals tried per scenario unless the full sweep is asked for.
#ifdef _WIN32
constexpr size_t kSampledOrdinals = 24;
#else
constexpr size_t kSampledOrdinals = 100;
#endif

size_t stride(size_t requests) {
    const char *full = std::getenv("KZ_OOM_SWEEP_FULL");
    if ((full && *full == '1') || requests <= kSampledOrdinals) return 1;
    return (requests + kSampledOrdinals - 1) / kSampledOrdinals;
}

struct Scenario {
    const char *first;  // its name
    void (*second)();   // its work
};
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.first; }

class OutOfMemorySweep : public ::testing::TestWithParam<Scenario> {};

// Where the runs keep their files: fixed by the first process, so that a death test's child on
// Windows (which runs the test again from the start, in the run's directory) finds the same.
fs::path sweep_base() {
    if (const char *set = std::getenv("KZ_OOM_SWEEP_BASE")) return set;
    fs::path base = fs::current_path() / "oom_out";
#ifdef _WIN32
    _putenv_s("KZ_OOM_SWEEP_BASE", base.string().c_str());
#else
    setenv("KZ_OOM_SWEEP_BASE", base.c_str(), 1);
#endif
    return base;
}

TEST_P(OutOfMemorySweep, EveryOrdinalSurvivesOrEndsThroughTheFatalExit) {
    const fs::path base = sweep_base() / GetParam().first;
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) fs::remove_all(base);
    auto run = [&](size_t n, Mode mode) {
        static const char *const kNames[] = {"-once", "-from", "-never"};
        fs::path dir = base / (std::to_string(n) + kNames[mode]);
        fs::create_directories(dir);
        fs::current_path(dir);
        EXPECT_EXIT(run_child(GetParam().second, n, mode), [](int) { return true; }, "");
    };
    run(0, kNever);
    Outcome probe = read_outcome();
    fs::current_path(base);
    ASSERT_TRUE(probe.done) << "the work fails without any failure injected";
    const size_t step = stride(probe.requests);
    size_t tried = 0, fatal = 0;
    bool finished = false;
    for (size_t n = 0; !finished && n <= 4 * probe.requests + 64; n += n < 8 ? 1 : step) {
        for (Mode mode : {kOnce, kFrom}) {
            run(n, mode);
            Outcome o = read_outcome();
            std::string log = slurp("oom.log") + slurp("kzlog.log"), err = slurp("stderr.txt");
            fs::current_path(base);
            ++tried;
            SCOPED_TRACE("ordinal " + std::to_string(n) + (mode == kOnce ? " once" : " from on"));
            ASSERT_TRUE(o.done || o.exited) << "the child ended without an outcome\n" << err;
            if (o.exited) {
                ++fatal;
                EXPECT_EQ(o.code, -1);
                EXPECT_TRUE(log.find("<type>OUT_OF_MEMORY</type>") != std::string::npos ||
                            err.find("OUT_OF_MEMORY") != std::string::npos)
                    << "OUT_OF_MEMORY written nowhere\nlog:\n" << log << "\nstderr:\n" << err;
            }
            // The sweep ends once a run made no request at or after the failing ordinal.
            if (mode == kFrom && o.done && o.requests <= n) finished = true;
        }
    }
    EXPECT_TRUE(finished);
    std::printf("%s: %zu host requests; %zu runs (ordinal step %zu), %zu through the fatal exit\n",
                GetParam().first, probe.requests, tried, step, fatal);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, OutOfMemorySweep,
    ::testing::Values(Scenario{"StartupAndFirstMessage", startup_and_first_message},
                      Scenario{"Options", options},
                      Scenario{"HashAndRangeTables", hash_and_range_tables},
                      Scenario{"TreeVectorSetsStrings", tree_vector_sets_strings},
                      Scenario{"ModuleRegistry", module_registry},
                      Scenario{"CollectorsAndReserves", collectors_and_reserves},
                      Scenario{"EightThreads", eight_threads}),
    [](const auto &info) { return std::string(info.param.first); });

}  // namespace

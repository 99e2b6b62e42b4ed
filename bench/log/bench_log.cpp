// SPDX-License-Identifier: Apache-2.0
// Logging one message with the message on disk's side of the process when the call returns
// (a flush after every message): the library's typed and free-form messages against spdlog with
// flush_on(trace) and against a plain fprintf + fflush, 1 and 8 threads on one file. And the
// cost of a disabled debug call against an empty call.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <string>

#include "vevo_core_std_crt.h"
#include "vevo_native_host.h"

namespace {

namespace fs = std::filesystem;

struct Setup {
    fs::path dir = fs::temp_directory_path() / ("kz_bench_log." + std::to_string(getpid()));
    int32_t typed = -1;
    std::shared_ptr<spdlog::logger> spd;
    FILE *plain = nullptr;
    Setup() {
        fs::create_directories(dir);
        KzNativeHostStartLibrary();
        __KzCreateLogger("bench", (dir / "kz.log").string().c_str(), 0);
        static const char *names[] = {"path", "count", nullptr};
        KzLogMessageDesc desc = {"TWO_ARGS", names, 0, 0};
        typed = __KzRegisterLogMessage(&desc);
        spd = spdlog::basic_logger_mt("bench", (dir / "spdlog.log").string(), true);
        spd->flush_on(spdlog::level::trace);
        plain = std::fopen((dir / "plain.log").string().c_str(), "w");
    }
    ~Setup() {
        __KzCloseLogger();
        std::fclose(plain);
        spdlog::drop_all();
        fs::remove_all(dir);
    }
};
Setup *g;

void kz_typed(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        __KzLogInternal(KZ_LOG_INFO, static_cast<uint32_t>(g->typed), 0, KZ_LOG_ARG_STRING,
                        "C:\\app\\module.dll", KZ_LOG_ARG_INTEGER, ++i);
    state.SetItemsProcessed(state.iterations());
}
void kz_free_form(benchmark::State &state) {
    int i = 0;
    for (auto _ : state)
        __KzLogInternal(KZ_LOG_INFO, KZ_LOG_MSG_INTERNAL, 0, "loaded %s as module %d",
                        "C:\\app\\module.dll", ++i);
    state.SetItemsProcessed(state.iterations());
}
void spdlog_typed(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) g->spd->info("TWO_ARGS path={} count={}", "C:\\app\\module.dll", ++i);
    state.SetItemsProcessed(state.iterations());
}
void spdlog_free_form(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) g->spd->info("loaded {} as module {}", "C:\\app\\module.dll", ++i);
    state.SetItemsProcessed(state.iterations());
}
// The baseline: one formatted write and a flush under the stream's own lock, no timestamp.
void fprintf_typed(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        flockfile(g->plain);
        std::fprintf(g->plain, "<msg><type>TWO_ARGS</type><arg>%s</arg><arg>%d</arg></msg>\n",
                     "C:\\app\\module.dll", ++i);
        std::fflush(g->plain);
        funlockfile(g->plain);
    }
    state.SetItemsProcessed(state.iterations());
}
void fprintf_free_form(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) {
        flockfile(g->plain);
        std::fprintf(g->plain, "loaded %s as module %d\n", "C:\\app\\module.dll", ++i);
        std::fflush(g->plain);
        funlockfile(g->plain);
    }
    state.SetItemsProcessed(state.iterations());
}

__attribute__((noipa)) void empty_call(uint32_t channel, const char *format, int value) {
    benchmark::DoNotOptimize(channel);
    benchmark::DoNotOptimize(format);
    benchmark::DoNotOptimize(value);
}
// The least a variadic function that may read its arguments costs: its prologue saves the
// argument registers for va_start whether or not it goes on to use them.
__attribute__((noipa)) void empty_variadic_call(uint32_t channel, const char *format, ...) {
    va_list args;
    va_start(args, format);
    benchmark::DoNotOptimize(channel);
    if (channel >= 32) benchmark::DoNotOptimize(va_arg(args, int));
    va_end(args);
}
void empty_variadic(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) empty_variadic_call(3, "value %d", ++i);
}
void dbg_disabled(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) __KzDbgMessageDumpInternal(3 /* MEM, off */, "value %d", ++i);
}
void empty_function(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) empty_call(3, "value %d", ++i);
}
// An exported function of the library that does nothing: the same call through the PLT.
void empty_exported(benchmark::State &state) {
    for (auto _ : state) __VeVoShutdown();
}

void register_all() {
    struct Entry {
        const char *workload, *impl;
        void (*fn)(benchmark::State &);
        bool threaded;
    } entries[] = {
        {"typed 2 args", "vevo", kz_typed, true},
        {"typed 2 args", "spdlog", spdlog_typed, true},
        {"typed 2 args", "fprintf+fflush", fprintf_typed, true},
        {"free-form", "vevo", kz_free_form, true},
        {"free-form", "spdlog", spdlog_free_form, true},
        {"free-form", "fprintf+fflush", fprintf_free_form, true},
        {"disabled debug call", "__KzDbgMessageDumpInternal", dbg_disabled, false},
        {"disabled debug call", "empty function", empty_function, false},
        {"disabled debug call", "empty exported function", empty_exported, false},
        {"disabled debug call", "empty variadic function", empty_variadic, false},
    };
    for (const Entry &e : entries) {
        std::string name = std::string(e.workload) + "[" + e.impl + "]";
        auto *b = benchmark::RegisterBenchmark(name.c_str(), e.fn);
        if (e.threaded) b->Threads(1)->Threads(8)->UseRealTime();
    }
}

}  // namespace

int main(int argc, char **argv) {
    Setup setup;
    g = &setup;
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

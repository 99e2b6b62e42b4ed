// SPDX-License-Identifier: Apache-2.0
// A soak: threads that log, allocate in a shared category and in categories of their own, check
// the bytes of every block before they free it, and keep entries in one shared hash table, for a
// given time (KZ_SOAK_SECONDS, 30 by default; KZ_SOAK_THREADS, 16 by default). At the end every
// figure is checked exactly: each message is in the log once, with ids 1..N in file order; the
// table holds exactly the entries the threads left in it; the categories' chunk figures equal the
// chunks the host still has out, and go back to the same once everything is freed.
//
// scripts/soak.sh runs it for longer, on both targets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "xml_check.h"

namespace {

// The host's memory, counted: the chunk requests outstanding, by size.
std::mutex g_host_mutex;
std::map<void *, uint32_t> g_host_blocks;

void *KZ_CALL host_allocate(uint32_t size) {
    void *p = std::malloc(size);
    std::lock_guard<std::mutex> hold(g_host_mutex);
    if (p) g_host_blocks[p] = size;
    return p;
}
void KZ_CALL host_release(void *p) {
    {
        std::lock_guard<std::mutex> hold(g_host_mutex);
        g_host_blocks.erase(p);
    }
    std::free(p);
}

// Bytes of chunks the host has out, as the statistics count them (a chunk of 2^(16+e) - 16 bytes
// counts 2^(16+e)).
uint64_t host_chunk_bytes() {
    std::lock_guard<std::mutex> hold(g_host_mutex);
    uint64_t total = 0;
    for (const auto &[p, size] : g_host_blocks)
        for (uint32_t e = 0; e <= 15; ++e)
            if (size == (1u << (16 + e)) - 16) total += size + 16;
    return total;
}

uint64_t category_bytes() {
    uint64_t total = 0;
    KzMemoryCategory info;
    for (uint32_t i = 0; i < __KzGetNumMemoryCategories(); ++i)
        if (__KzGetMemoryInfoByCategory(i, &info)) total += info.currentBytes;
    return total;
}

long env_number(const char *name, long fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

long number_after(const std::string &line, const std::string &key) {
    size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stol(line.substr(at + key.size()));
}

struct Block {
    unsigned char *p;
    uint32_t size;
    unsigned char fill;
};

TEST(SoakStress, ThreadsLogAllocateAndShareATable) {
    kz_xml_test::enter_test_directory();
    kz_test::start_library();
    __KzInitializeSubAllocator(host_allocate, host_release);
    __KzEnableMemoryStatisticsCollection();
    ASSERT_EQ(__KzCreateLogger("soak", "soak.log", 0), 1);
    const int threads = static_cast<int>(env_number("KZ_SOAK_THREADS", 16));
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::seconds(env_number("KZ_SOAK_SECONDS", 30));
    const char *names[] = {"thread", "seq", nullptr};
    KzLogMessageDesc desc = {"SOAK", names, 0, 0};
    const int32_t msg = __KzRegisterLogMessage(&desc);
    const int32_t shared = __KzRegisterMemoryCategory("soak shared");
    KzHashTable *table = __KzCreateHashTable(0, nullptr, 2, nullptr, nullptr, shared, 0);
    ASSERT_NE(table, nullptr);
    const uint64_t baseline = category_bytes();

    std::vector<long> logged(threads), kept(threads);
    std::vector<std::map<KzAddress, KzAddress>> models(threads);
    std::atomic<long> corrupt{0}, wrong_lookups{0};
    kz_test::run_threads(threads, [&](int t) {
        std::mt19937 rng(1234u + t);
        const int32_t own = __KzRegisterMemoryCategory(("soak own " + std::to_string(t)).c_str());
        std::vector<Block> blocks;
        std::map<KzAddress, KzAddress> &model = models[t];
        long seq = 0;
        for (long round = 0; std::chrono::steady_clock::now() < until; ++round) {
            for (int i = 0; i < 64; ++i) {
                uint32_t size = 8 + rng() % (rng() % 8 ? 256 : 8192);
                auto *p = static_cast<unsigned char *>(
                    __KzMalloc(rng() % 2 ? shared : own, size, rng() % 2));
                unsigned char fill = static_cast<unsigned char>(rng());
                std::memset(p, fill, size);
                blocks.push_back({p, size, fill});
            }
            while (blocks.size() > 200) {
                size_t k = rng() % blocks.size();
                Block b = blocks[k];
                for (uint32_t j = 0; j < b.size; ++j)
                    if (b.p[j] != b.fill) {
                        ++corrupt;
                        break;
                    }
                __KzFree(b.p);
                blocks[k] = blocks.back();
                blocks.pop_back();
            }
            for (int i = 0; i < 32; ++i) {
                KzAddress key = (static_cast<KzAddress>(t + 1) << 24) | (rng() % 4096);
                if (rng() % 3) {
                    KzAddress item = __KzInsertHashTableEntry(table, key, key ^ 0x5A5A);
                    model.emplace(key, key ^ 0x5A5A);
                    if (item != (key ^ 0x5A5A)) ++wrong_lookups;
                } else {
                    KzAddress item = __KzRemoveHashTableEntry(table, key);
                    if (item != (model.erase(key) ? (key ^ 0x5A5A) : 0)) ++wrong_lookups;
                }
            }
            if (round % 4 == 0)
                __KzLogInternal(KZ_LOG_INFO, msg, 0, KZ_LOG_ARG_INTEGER, t, KZ_LOG_ARG_INTEGER,
                                static_cast<int32_t>(seq++));
        }
        for (const Block &b : blocks) __KzFree(b.p);
        logged[t] = seq;
        kept[t] = static_cast<long>(model.size());
    });

    EXPECT_EQ(corrupt.load(), 0) << "blocks whose bytes changed while they were held";
    EXPECT_EQ(wrong_lookups.load(), 0);
    // Chunk figures: what the host has out, exactly.
    EXPECT_EQ(category_bytes(), host_chunk_bytes());
    long total_kept = 0;
    for (int t = 0; t < threads; ++t) {
        total_kept += kept[t];
        for (const auto &[key, item] : models[t])
            ASSERT_EQ(__KzLookupHashTable(table, key), item) << std::hex << key;
    }
    int32_t count = -1;
    EXPECT_EQ(__KzScanAndEmptyHashTable(table, nullptr, &count), total_kept);
    EXPECT_EQ(count, total_kept);
    __KzDestroyHashTable(table, nullptr);
    EXPECT_EQ(category_bytes(), host_chunk_bytes());
    EXPECT_GE(category_bytes(), baseline);

    __KzCloseLogger();
    kz_xml_test::expect_valid_log("soak.log");
    std::istringstream log(kz_xml_test::read_file("soak.log"));
    std::vector<long> next(threads, 0);
    long id = 1, current = -1, messages = 0;
    for (std::string line; std::getline(log, line);) {
        long n = number_after(line, "<msg id='");
        if (n >= 0) {
            EXPECT_EQ(n, id++);
            current = -1;
        }
        long t = number_after(line, "<arg name='thread'>");
        if (t >= 0 && t < threads) current = t;
        long s = number_after(line, "<arg name='seq'>");
        if (s >= 0 && current >= 0) {
            EXPECT_EQ(s, next[current]++) << "thread " << current;
            ++messages;
        }
    }
    long expected = 0;
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(next[t], logged[t]) << "thread " << t;
        expected += logged[t];
    }
    EXPECT_EQ(messages, expected);
    std::printf("soak: %d threads, %ld messages checked, %ld table entries left\n", threads,
                messages, total_kept);
}

}  // namespace

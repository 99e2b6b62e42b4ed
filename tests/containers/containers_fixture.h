// SPDX-License-Identifier: Apache-2.0
// What the container tests share: a started library whose sub-allocator takes its memory from
// the native host, and a seeded random source that names its seed when a check fails.
#pragma once

#include <cstdint>
#include <random>

#include "test_support.h"

namespace kz_test {

class ContainerTest : public ::testing::Test {
protected:
    void SetUp() override {
        KzNativeHostStartLibrary();
    }
};

// Random numbers for the model-based tests, from a fixed seed so that a failure repeats.
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_); }
    uint32_t any() { return static_cast<uint32_t>(engine_()); }
    bool chance(uint32_t percent) { return below(100) < percent; }

private:
    std::mt19937 engine_;
};

}  // namespace kz_test

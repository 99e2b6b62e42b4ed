// SPDX-License-Identifier: Apache-2.0
// Tuning parameters of the library's internal locks and lists, in one place. Each value was chosen
// by the benchmarks in bench/ (figures in bench/README.md, "Tuning parameters"); change one only
// with a run of the suite that measures it.
#pragma once

#include <cstdint>

namespace kz::tuning {

// Sub-allocator: freed blocks a thread may keep parked, in slots of one bucket each; a block of
// class k goes to slot k mod this (requests of 16 to 256 bytes, classes 2 to 17, all have slots
// of their own). A power of two (bench/memory random_live_set, alternating_sizes).
constexpr uint32_t kAllocatorParkingSlots = 16;
// Blocks one slot may hold (its most recent frees of that bucket, handed out last freed first).
// When a free finds the slot full, the older half goes back to the chunks under one lock. 6 left
// the random live set on 8 threads at about 100 ns per call (a slot ran empty or full on about
// one call in seven, each a wait on the shared bucket lock), 14 at 12-29 ns; a slot is 16 words.
constexpr uint32_t kAllocatorParkingDepth = 14;
// Busy observations of a bucket lock before the waiter yields (0 acts as 1).
constexpr uint32_t kAllocatorSpinCount = 0;

// Hash table: busy observations of a slot whose sub-table another thread is creating before the
// waiter yields (a creation takes one allocation and a few stores).
constexpr uint32_t kHashTablePublishSpinCount = 500;

}  // namespace kz::tuning

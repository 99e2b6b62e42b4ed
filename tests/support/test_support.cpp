// SPDX-License-Identifier: Apache-2.0
#include "test_support.h"

namespace kz_test {

void run_threads(int n, const std::function<void(int)> &body) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            body(i);
        });
    go.store(true);
    for (auto &t : threads) t.join();
}

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kz_test

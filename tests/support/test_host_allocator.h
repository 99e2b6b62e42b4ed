// SPDX-License-Identifier: Apache-2.0
// A host memory procedure pair for tests: it records every request and release, can be told to
// fail requests, and can run a callback inside a request (where the framework would run a memory
// collector). Process-wide, since the host procedures are plain functions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "vevo_core_std_crt.h"

namespace kz_test {

class TestHost {
public:
    struct Request {
        uint32_t size;
        void *result;  // null when the request was failed
    };

    static TestHost &get() {
        static TestHost host;
        return host;
    }

    // The procedures to hand to __KzInitializeSubAllocator.
    static void *KZ_CALL allocate(uint32_t size) { return get().do_allocate(size); }
    static void KZ_CALL release(void *memory) { get().do_release(memory); }

    // Fails every request for which fail(index, size) holds; index counts requests from 0.
    void fail_when(std::function<bool(size_t index, uint32_t size)> fail) {
        std::lock_guard<std::mutex> hold(mutex_);
        fail_ = std::move(fail);
    }
    void fail_from(size_t index) {
        fail_when([index](size_t i, uint32_t) { return i >= index; });
    }
    void fail_none() { fail_when(nullptr); }
    // From now on, fails a request that would take the bytes the host holds for the library
    // more than `extra` above what it holds now (checked after the request's hook has run, so
    // that what a collection inside the request gave back makes room). 0: no limit.
    void budget(size_t extra) {
        std::lock_guard<std::mutex> hold(mutex_);
        budget_ = extra ? live_ + extra : 0;
    }
    // Runs inside every request, before it is answered, on the requesting thread.
    void on_request(std::function<void(uint32_t size)> hook) {
        std::lock_guard<std::mutex> hold(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    std::vector<void *> releases() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return releases_;
    }
    // Requests of exactly this size.
    size_t count(uint32_t size) const {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t n = 0;
        for (const Request &r : requests_) n += r.size == size;
        return n;
    }
    size_t request_count() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_.size();
    }
    size_t release_count() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return releases_.size();
    }

private:
    void *do_allocate(uint32_t size) {
        std::function<void(uint32_t)> hook;
        bool fail = false;
        size_t index = 0;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            hook = hook_;
            index = requests_.size();
            fail = fail_ && fail_(index, size);
            requests_.push_back({size, nullptr});
        }
        // Outside the mutex: the hook may free memory, which may come back here as a release.
        if (hook) hook(size);
        std::lock_guard<std::mutex> hold(mutex_);
        if (budget_ && live_ + size > budget_) fail = true;
        void *memory = fail ? nullptr : std::malloc(size);
        requests_[index].result = memory;
        if (memory) {
            sizes_[memory] = size;
            live_ += size;
        }
        return memory;
    }
    void do_release(void *memory) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            releases_.push_back(memory);
            auto known = sizes_.find(memory);
            if (known != sizes_.end()) {
                live_ -= known->second;
                sizes_.erase(known);
            }
        }
        std::free(memory);
    }

    mutable std::mutex mutex_;
    std::function<bool(size_t, uint32_t)> fail_;
    std::function<void(uint32_t)> hook_;
    std::vector<Request> requests_;
    std::vector<void *> releases_;
    std::map<void *, uint32_t> sizes_;  // what the host holds for the library, by address
    size_t live_ = 0, budget_ = 0;
};

}  // namespace kz_test

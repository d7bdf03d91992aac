// A flag held for a few stores or probes: the store's stripes, where threads seldom meet
// and a section never blocks, so spinning a little before yielding beats a system lock.
#pragma once

#include <atomic>
#include <thread>

class SpinLock {
public:
    explicit SpinLock(std::atomic<bool>& flag) : flag_(flag) {
        // A holder may have been descheduled mid-section: past this many spins the waiter
        // gives its core away rather than burn it.
        constexpr int SPINS_BEFORE_YIELD = 64;
        int spins = 0;
        while (flag_.exchange(true, std::memory_order_acquire)) {
            while (flag_.load(std::memory_order_relaxed)) {
                if (++spins >= SPINS_BEFORE_YIELD) {
                    std::this_thread::yield();
                    spins = 0;
                }
            }
        }
    }
    ~SpinLock() { flag_.store(false, std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

private:
    std::atomic<bool>& flag_;
};

#include "store/monitor_waiters.h"

#include <cstdint>

namespace {

std::size_t bucketOf(ThreadHash monitorHash) {
    // Unsigned, so that a negative hash still lands inside the table.
    return static_cast<std::uint32_t>(monitorHash) % MONITOR_WAITER_BUCKETS;
}

void unlink(MonitorWaiters& waiters, std::size_t bucket, MonitorWaiter* waiter) {
    if (waiter->prev != nullptr) waiter->prev->next = waiter->next;
    else waiters.heads[bucket] = waiter->next;
    if (waiter->next != nullptr) waiter->next->prev = waiter->prev;
    else waiters.tails[bucket] = waiter->prev;
    waiter->prev = nullptr;
    waiter->next = nullptr;
}

}  // namespace

void addMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter) {
    std::size_t bucket = bucketOf(waiter->monitorHash);
    waiter->offer = nullptr;
    waiter->offeredBy = 0;
    waiter->offeredAt = nullptr;
    waiter->woken = false;
    waiter->prev = waiters.tails[bucket];
    waiter->next = nullptr;
    if (waiter->prev != nullptr) waiter->prev->next = waiter;
    else waiters.heads[bucket] = waiter;
    waiters.tails[bucket] = waiter;
}

void removeMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter) {
    // A woken node is already off the list, and its links now chain the woken ones.
    if (waiter->woken) return;
    std::size_t bucket = bucketOf(waiter->monitorHash);
    // Removed once already: a second removal must not take the bucket's head with it.
    if (waiter->prev == nullptr && waiters.heads[bucket] != waiter) return;
    unlink(waiters, bucket, waiter);
}

MonitorWaiter* wakeMonitorWaiters(MonitorWaiters& waiters, ThreadHash monitorHash, jobject monitor, bool all,
                                  SameMonitorObjectFn same, void* context) {
    std::size_t bucket = bucketOf(monitorHash);
    MonitorWaiter* first = nullptr;
    MonitorWaiter* last = nullptr;
    MonitorWaiter* next = nullptr;
    for (MonitorWaiter* waiter = waiters.heads[bucket]; waiter != nullptr; waiter = next) {
        next = waiter->next;
        if (waiter->monitorHash != monitorHash || !same(context, waiter->monitor, monitor)) continue;
        unlink(waiters, bucket, waiter);
        waiter->woken = true;
        if (last != nullptr) last->next = waiter;
        else first = waiter;
        last = waiter;
        if (!all) break;
    }
    return first;
}

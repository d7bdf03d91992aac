#include "store/monitor_waiters.h"

#include <thread>

#include "store/spin_lock.h"

namespace {

std::size_t bucketOf(ThreadHash hash) {
    // Unsigned, so that a negative hash still lands inside the table.
    return static_cast<std::uint32_t>(hash) % MONITOR_WAITER_BUCKETS;
}

// The flag of the stripe a bucket belongs to.
std::atomic<bool>& stripeOf(MonitorWaiterStripe* stripes, std::size_t bucket) {
    return stripes[bucket % MONITOR_WAITER_STRIPES].locked;
}

void unlink(MonitorWaiters& waiters, std::size_t bucket, MonitorWaiter* waiter) {
    if (waiter->prev != nullptr) waiter->prev->next = waiter->next;
    else waiters.heads[bucket] = waiter->next;
    if (waiter->next != nullptr) waiter->next->prev = waiter->prev;
    else waiters.tails[bucket] = waiter->prev;
    waiter->prev = nullptr;
    waiter->next = nullptr;
    waiter->woken = true;
}

}  // namespace

void addMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter) {
    std::size_t bucket = bucketOf(waiter->monitorHash);
    // Not listed yet: nobody else sees the record before the lock.
    waiter->offer = nullptr;
    waiter->offeredBy = 0;
    waiter->offeredAt = nullptr;
    waiter->woken = false;
    waiter->ended = false;
    waiter->timedOut = false;
    waiter->nextUnmounted = nullptr;
    waiter->next = nullptr;
    SpinLock lock(stripeOf(waiters.byMonitor, bucket));
    waiter->prev = waiters.tails[bucket];
    if (waiter->prev != nullptr) waiter->prev->next = waiter;
    else waiters.heads[bucket] = waiter;
    waiters.tails[bucket] = waiter;
}

void removeMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter) {
    std::size_t bucket = bucketOf(waiter->monitorHash);
    // A notify on its way may be the one that woke this waiter: it must find it listed.
    // It holds its monitor and makes no call that waits on this thread: it ends soon.
    while (true) {
        {
            SpinLock lock(stripeOf(waiters.byMonitor, bucket));
            if (waiters.notifying[bucket] == 0) {
                // A woken node is already off the list.
                if (!waiter->woken) unlink(waiters, bucket, waiter);
                return;
            }
        }
        std::this_thread::yield();
    }
}

void beginNotify(MonitorWaiters& waiters, ThreadHash monitorHash) {
    std::size_t bucket = bucketOf(monitorHash);
    SpinLock lock(stripeOf(waiters.byMonitor, bucket));
    ++waiters.notifying[bucket];
}

void endNotify(MonitorWaiters& waiters, ThreadHash monitorHash) {
    std::size_t bucket = bucketOf(monitorHash);
    SpinLock lock(stripeOf(waiters.byMonitor, bucket));
    --waiters.notifying[bucket];
}

std::size_t wakeMonitorWaiters(MonitorWaiters& waiters, ThreadHash monitorHash, jobject monitor, bool all,
                               SameMonitorObjectFn same, MayHaveLeftFn mayHaveLeft, OfferFn offer, void* context) {
    std::size_t bucket = bucketOf(monitorHash);
    std::size_t woken = 0;
    bool unsureBefore = false;
    SpinLock lock(stripeOf(waiters.byMonitor, bucket));
    --waiters.notifying[bucket];
    MonitorWaiter* next = nullptr;
    for (MonitorWaiter* waiter = waiters.heads[bucket]; waiter != nullptr; waiter = next) {
        next = waiter->next;
        if (waiter->monitorHash != monitorHash || !same(context, waiter->monitor, monitor)) continue;
        if (!waiter->unsure && mayHaveLeft(context, waiter)) waiter->unsure = true;
        if (all) {
            // Whoever is still in the VM's set is woken now; an unsure one may have left
            // before, so it is offered nothing, but it waits no more either way.
            unlink(waiters, bucket, waiter);
            if (waiter->unsure) continue;
        } else if (waiter->unsure) {
            unsureBefore = true;
            continue;
        } else if (unsureBefore) {
            // The VM woke this one or an unsure one before it: nobody can be told.
            waiter->unsure = true;
            return 0;
        } else {
            unlink(waiters, bucket, waiter);
        }
        offer(context, waiter);
        ++woken;
        if (!all) break;
    }
    return woken;
}

void keepUnmountedWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter) {
    std::size_t bucket = bucketOf(waiter->threadHash);
    SpinLock lock(stripeOf(waiters.byThread, bucket));
    waiter->nextUnmounted = waiters.unmounted[bucket];
    waiters.unmounted[bucket] = waiter;
}

MonitorWaiter* takeUnmountedWaiter(MonitorWaiters& waiters, ThreadHash threadHash, jobject thread,
                                   SameMonitorObjectFn same, void* context) {
    std::size_t bucket = bucketOf(threadHash);
    SpinLock lock(stripeOf(waiters.byThread, bucket));
    for (MonitorWaiter** link = &waiters.unmounted[bucket]; *link != nullptr; link = &(*link)->nextUnmounted) {
        MonitorWaiter* waiter = *link;
        if (waiter->threadHash != threadHash || !same(context, waiter->thread, thread)) continue;
        *link = waiter->nextUnmounted;
        waiter->nextUnmounted = nullptr;
        return waiter;
    }
    return nullptr;
}

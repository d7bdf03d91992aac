#include "store/monitor_waiters.h"

namespace {

std::size_t bucketOf(ThreadHash hash) {
    // Unsigned, so that a negative hash still lands inside the table.
    return static_cast<std::uint32_t>(hash) % MONITOR_WAITER_BUCKETS;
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
    waiter->offer = nullptr;
    waiter->offeredBy = 0;
    waiter->offeredAt = nullptr;
    waiter->woken = false;
    waiter->ended = false;
    waiter->timedOut = false;
    waiter->nextUnmounted = nullptr;
    waiter->prev = waiters.tails[bucket];
    waiter->next = nullptr;
    if (waiter->prev != nullptr) waiter->prev->next = waiter;
    else waiters.heads[bucket] = waiter;
    waiters.tails[bucket] = waiter;
}

void removeMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter) {
    // A woken node is already off the list, and its links may chain the woken ones.
    if (waiter->woken) return;
    unlink(waiters, bucketOf(waiter->monitorHash), waiter);
}

MonitorWaiter* wakeMonitorWaiters(MonitorWaiters& waiters, ThreadHash monitorHash, jobject monitor, bool all,
                                  SameMonitorObjectFn same, MayHaveLeftFn mayHaveLeft, void* context) {
    std::size_t bucket = bucketOf(monitorHash);
    MonitorWaiter* first = nullptr;
    MonitorWaiter* last = nullptr;
    MonitorWaiter* next = nullptr;
    bool unsureBefore = false;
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
            return nullptr;
        } else {
            unlink(waiters, bucket, waiter);
        }
        waiter->next = nullptr;
        if (last != nullptr) last->next = waiter;
        else first = waiter;
        last = waiter;
        if (!all) break;
    }
    return first;
}

void keepUnmountedWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter) {
    MonitorWaiter*& head = waiters.unmounted[bucketOf(waiter->threadHash)];
    waiter->nextUnmounted = head;
    head = waiter;
}

MonitorWaiter* takeUnmountedWaiter(MonitorWaiters& waiters, ThreadHash threadHash, jobject thread,
                                   SameMonitorObjectFn same, void* context) {
    for (MonitorWaiter** link = &waiters.unmounted[bucketOf(threadHash)]; *link != nullptr;
         link = &(*link)->nextUnmounted) {
        MonitorWaiter* waiter = *link;
        if (waiter->threadHash != threadHash || !same(context, waiter->thread, thread)) continue;
        *link = waiter->nextUnmounted;
        waiter->nextUnmounted = nullptr;
        return waiter;
    }
    return nullptr;
}

// Threads inside Object.wait, by monitor, in the order they began to wait, which is the
// order in which the VM wakes them. A node lives on the waiting thread's stack for the
// length of its wait; a notify takes nodes off and leaves the woken thread an offer.
#pragma once

#include <cstddef>

#include <jni.h>

#include "store/thread_contexts.h"
#include "store/uid_table.h"

constexpr std::size_t MONITOR_WAITER_BUCKETS = 4096;

struct MonitorWaiter {
    jobject monitor;          // global reference, the waiter's own
    ThreadHash monitorHash;
    ContextGroup* offer;      // held group a notify left; null: none
    ThreadHash offeredBy;     // hash of the thread that notified
    const char* offeredAt;    // "notify" or "notifyAll", a static text
    bool woken;               // a notify took the node off its list
    MonitorWaiter* prev;
    MonitorWaiter* next;
};

// Zero-initialised is empty. Waiters of monitors whose hashes share a bucket share a list,
// in wait order.
struct MonitorWaiters {
    MonitorWaiter* heads[MONITOR_WAITER_BUCKETS];
    MonitorWaiter* tails[MONITOR_WAITER_BUCKETS];
};

// Tells whether two references name the same monitor.
using SameMonitorObjectFn = bool (*)(void* context, jobject a, jobject b);

// At the tail of its monitor's waiters; clears woken and the offer.
void addMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter);
// Off the list, unless a notify took it off already.
void removeMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter);
// Takes off the list the waiters that a notify of this monitor wakes: the one waiting
// longest, or every one when all. Gives them in wait order as a chain through next (null:
// none), each marked woken.
MonitorWaiter* wakeMonitorWaiters(MonitorWaiters& waiters, ThreadHash monitorHash, jobject monitor, bool all,
                                  SameMonitorObjectFn same, void* context);

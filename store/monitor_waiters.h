// Threads inside Object.wait, by monitor, in the order they began to wait, which is the
// order in which the VM wakes them. A record lives from the start of a wait until the
// VM reports its end (or, for a virtual thread the VM unmounted inside the wait, until it
// runs again); a notify takes records off and leaves the one it surely woke an offer.
//
// Why a notify's context reaches only a thread the VM woke. The VM keeps its own wait set
// in wait order and a notify wakes its first member. Every wait that the agent lists
// joined this list before it joined the VM's set, both while owning the monitor, so the
// two agree in order; they differ only by members that left the VM's set unseen: a wait
// that timed out, or whose thread was interrupted, and has not yet been reported ended.
// The agent does not list those as sure: a record may have left when its deadline has
// passed or its thread's interrupt status is set (the road checks both, after the VM's
// notify), or when it is marked unsure for good. So at a notify:
// - the first record of the monitor that is sure, with no unsure record before it, is the
//   one the VM woke: it alone is offered the context;
// - behind an unsure record the VM woke either one of the unsure ones or that first sure
//   one: nobody is offered anything, and the sure one is marked unsure (it may be gone);
// - notifyAll wakes everyone still in the VM's set: every sure record is offered the
//   context, unsure ones nothing; all leave the list.
// A context can be missed this way, never given to a thread the VM did not wake.
#pragma once

#include <cstddef>
#include <cstdint>

#include <jni.h>

#include "store/thread_contexts.h"
#include "store/uid_table.h"

constexpr std::size_t MONITOR_WAITER_BUCKETS = 4096;

struct MonitorWaiter {
    jobject monitor;          // global reference, the record's own
    jobject thread;           // the waiting thread, a global reference, the record's own
    ThreadHash monitorHash;
    ThreadHash threadHash;
    std::int64_t deadline;    // steady-clock nanoseconds from which the wait may time out; 0: untimed
    bool unsure;              // may have left the VM's wait set unseen, for good
    bool woken;               // off its monitor's list: a notify took it, or the wait ended
    bool ended;               // the VM reported the end of the wait (MonitorWaited)
    bool timedOut;            // ... and said it timed out
    ContextGroup* offer;      // held group a notify left; null: none
    ThreadHash offeredBy;     // hash of the thread that notified
    const char* offeredAt;    // "notify" or "notifyAll", a static text
    MonitorWaiter* prev;      // on the monitor's list; a woken chain links through next
    MonitorWaiter* next;
    MonitorWaiter* nextUnmounted;   // among the unmounted waits of the same thread bucket
};

// Zero-initialised is empty. Waiters of monitors whose hashes share a bucket share a list,
// in wait order. Unmounted waits are kept by their threads' hashes.
struct MonitorWaiters {
    MonitorWaiter* heads[MONITOR_WAITER_BUCKETS];
    MonitorWaiter* tails[MONITOR_WAITER_BUCKETS];
    MonitorWaiter* unmounted[MONITOR_WAITER_BUCKETS];
};

// Tells whether two references name the same object.
using SameMonitorObjectFn = bool (*)(void* context, jobject a, jobject b);
// Tells whether a listed wait may have ended unseen: its deadline passed, its thread was
// interrupted.
using MayHaveLeftFn = bool (*)(void* context, const MonitorWaiter* waiter);

// At the tail of its monitor's waiters; clears the flags the list and notifies set and
// the offer, keeps unsure as the caller set it.
void addMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter);
// Off the list, unless a notify took it off already.
void removeMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter);
// Takes off the list the waiters that a notify of this monitor surely woke (see the top of
// this file): the one waiting longest when no record before it is unsure, or every sure
// one when all. Gives them in wait order as a chain through next (null: none), each marked
// woken.
MonitorWaiter* wakeMonitorWaiters(MonitorWaiters& waiters, ThreadHash monitorHash, jobject monitor, bool all,
                                  SameMonitorObjectFn same, MayHaveLeftFn mayHaveLeft, void* context);

// A virtual thread's wait the VM unmounted: kept, still listed, until the thread runs
// again and takeUnmountedWaiter finds it by its thread.
void keepUnmountedWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter);
MonitorWaiter* takeUnmountedWaiter(MonitorWaiters& waiters, ThreadHash threadHash, jobject thread,
                                   SameMonitorObjectFn same, void* context);

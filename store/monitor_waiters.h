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
//
// A notify is on its way from before the VM's notify until its offers are made. The VM
// may report a woken waiter's end (MonitorWaited) inside that span: its park can return
// at once (a wake-up left over from an earlier monitor enter) and it reports the end
// before it takes the monitor back. A record whose wait ended while a notify of its bucket
// is on its way therefore stays listed until that notify is done, so that the notify finds
// the waiter it woke; the notifier holds the monitor throughout, so the wait is over as
// soon as the notify is. A waiter that left on its own in that span (timed out,
// interrupted) is unsure to the notify as above; only a wake-up of the VM's own with
// neither, in the few instructions between the notify's start and the VM's, is taken for
// the notify's, and such a waiter returns to see what the notifier did.
//
// Who guards what. Threads reach the list at once, without a lock of the agent's:
// - Monitors are split into stripes by identity hash (a bucket's list belongs to stripe
//   bucket % MONITOR_WAITER_STRIPES), each with a small spin lock of its own. A stripe's
//   lists, and of every record on them its links, woken, unsure and offer fields, are read
//   and written only under that lock. Monitors that share a hash share a stripe (with
//   -XX:hashCode=2 every monitor is in one); only the order within one monitor matters,
//   and the references tell monitors apart.
// - Adds and notifies of one monitor hold that monitor too, so they come in the order the
//   VM sees them: the argument above holds per monitor whatever the stripes. A wait's end
//   (MonitorWaited, before the thread takes the monitor back) leaves under the stripe's
//   lock alone: that is why the list has a lock of its own.
// - A notify sets the offer of each waiter it woke while it still holds the stripe's lock,
//   since the waiter's thread may take its record the moment the lock is free. A record
//   its thread took off the list, or found woken, under the lock is that thread's alone.
// - monitor, thread, monitorHash, monitorIsThread and deadline are set before the record
//   is listed and only read while it is; ended, timedOut, threadHash, kept, waiting and
//   entry are the waiting thread's own (MonitorWaited comes on it; threadHash is set
//   before an unmounted wait is kept). A record is reused only by its thread and only once
//   it is off the list: its thread took it off, or found it woken, under the stripe's lock,
//   after which no notify reads it; listing it again takes that lock too.
// - Each bucket counts the notifies on their way of its monitors, under the stripe's lock;
//   a record leaves the list only when its bucket has none.
// - The unmounted waits are split the same way by thread hash, each stripe with its own
//   lock over its lists and their nextUnmounted links.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <jni.h>

#include "store/thread_contexts.h"
#include "store/uid_table.h"

constexpr std::size_t MONITOR_WAITER_BUCKETS = 4096;
// Locks over the buckets: enough that waits on distinct monitors seldom meet on one.
constexpr std::size_t MONITOR_WAITER_STRIPES = 64;

// A thread keeps one record for all its waits (in its entry: store/thread_contexts.h), so
// that its reference and hash are made once, and the monitor's reference, hash and class
// are made again only when it waits on another monitor; a wait without that record (no
// entry, or a wait inside a wait) has one of its own.
struct MonitorWaiter {
    jobject monitor;          // weak global reference, the record's own: it outlives the wait
    jobject thread;           // the waiting thread, a global reference, the record's own
    ThreadHash monitorHash;
    ThreadHash threadHash;    // a kept record's from its making; else 0 (never a hash) until a
                              // hand-over's record or an unmounted wait needs it
    bool monitorIsThread;     // the monitor is a thread object
    bool kept;                // the thread's own, kept across its waits
    bool waiting;             // its thread is in a wait with it
    ThreadEntry* entry;       // the waiting thread's, which takes an offer; null: it takes none
    std::int64_t deadline;    // steady-clock nanoseconds from which the wait may time out; 0: untimed
    bool unsure;              // may have left the VM's wait set unseen, for good
    bool woken;               // off its monitor's list: a notify took it, or the wait ended
    bool ended;               // the VM reported the end of the wait (MonitorWaited)
    bool timedOut;            // ... and said it timed out
    ContextGroup* offer;      // held group a notify left; null: none
    ThreadHash offeredBy;     // hash of the thread that notified
    const char* offeredAt;    // "notify" or "notifyAll", a static text
    MonitorWaiter* prev;      // on the monitor's list
    MonitorWaiter* next;
    MonitorWaiter* nextUnmounted;   // among the unmounted waits of the same thread bucket
};

// One lock, alone on its cache line.
struct alignas(64) MonitorWaiterStripe {
    std::atomic<bool> locked;
};

// Zero-initialised is empty and ready. Waiters of monitors whose hashes share a bucket share
// a list, in wait order. Unmounted waits are kept by their threads' hashes.
struct MonitorWaiters {
    MonitorWaiter* heads[MONITOR_WAITER_BUCKETS];
    MonitorWaiter* tails[MONITOR_WAITER_BUCKETS];
    MonitorWaiter* unmounted[MONITOR_WAITER_BUCKETS];
    std::uint32_t notifying[MONITOR_WAITER_BUCKETS];   // notifies on their way, by bucket
    MonitorWaiterStripe byMonitor[MONITOR_WAITER_STRIPES];   // over heads and tails
    MonitorWaiterStripe byThread[MONITOR_WAITER_STRIPES];    // over unmounted
};

// Tells whether two references name the same object.
using SameMonitorObjectFn = bool (*)(void* context, jobject a, jobject b);
// Tells whether a listed wait may have ended unseen: its deadline passed, its thread was
// interrupted.
using MayHaveLeftFn = bool (*)(void* context, const MonitorWaiter* waiter);
// Leaves its offer on a waiter a notify surely woke, under the stripe's lock.
using OfferFn = void (*)(void* context, MonitorWaiter* waiter);

// Each function below takes the lock of the stripe it touches, for its own span.

// At the tail of its monitor's waiters; clears the flags the list and notifies set and
// the offer, keeps unsure as the caller set it.
void addMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter);
// Off the list, unless a notify took it off already; first waits (yielding) for the
// notifies on their way in its bucket to be done.
void removeMonitorWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter);
// A notify of this monitor is on its way, by the thread that owns the monitor, before the
// VM's notify; wakeMonitorWaiters, or endNotify where it offers nothing, ends it.
void beginNotify(MonitorWaiters& waiters, ThreadHash monitorHash);
void endNotify(MonitorWaiters& waiters, ThreadHash monitorHash);
// Takes off the list the waiters that a notify of this monitor surely woke (see the top of
// this file): the one waiting longest when no record before it is unsure, or every sure
// one when all. Each is marked woken and handed to offer, in wait order, before the lock
// is let go; how many were. Ends the notify begun with beginNotify.
std::size_t wakeMonitorWaiters(MonitorWaiters& waiters, ThreadHash monitorHash, jobject monitor, bool all,
                               SameMonitorObjectFn same, MayHaveLeftFn mayHaveLeft, OfferFn offer, void* context);

// A virtual thread's wait the VM unmounted: kept, still listed, until the thread runs
// again and takeUnmountedWaiter finds it by its thread.
void keepUnmountedWaiter(MonitorWaiters& waiters, MonitorWaiter* waiter);
MonitorWaiter* takeUnmountedWaiter(MonitorWaiters& waiters, ThreadHash threadHash, jobject thread,
                                   SameMonitorObjectFn same, void* context);

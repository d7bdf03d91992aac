// The notify road through the natives themselves (wait, notify, notifyAll): the agent
// keeps who waits on which monitor, in the order the VM wakes them, and a notify by a
// thread with a context leaves the waiters it surely woke an offer of that context (why
// only those: store/monitor_waiters.h). A waiter takes the offer when its wait ends,
// unless the wait ended otherwise: timed out, interrupted. No thread is stopped, no
// monitor usage is read, and no lock of the agent's is taken: the list guards itself by
// stripes of monitors, and a thread writes only its own entry (a notify leaves a hold of
// its group on the record; the waiter adopts it). The VM's death is read without a lock:
// a road already on its way then makes only tool calls that answer WRONG_PHASE from the
// death on, which it takes as "do nothing"; its JNI calls work as before. A thread keeps
// one record for its waits, from its first wait to its end (store/monitor_waiters.h).
#pragma once

#include <jvmti.h>

#include "store/monitor_waiters.h"

// Before the VM's wait, by a thread that owns the monitor (owns: whether that was
// checked): its record, listed from now on; null outside the live phase, when nothing is
// recorded.
MonitorWaiter* beginWait(JNIEnv* jni, jobject monitor, jlong millis, bool owns);
// The VM reported the end of this thread's wait (MonitorWaited), before the thread takes
// the monitor back: it leaves the list at once.
void noteWaitEnded(MonitorWaiter* waiter, bool timedOut);
// After the VM's wait returned to the wrapper, threw telling whether with an exception.
// The thread takes the offer a notify left it when the VM reported the wait ended neither
// timed out nor by an exception. A wait the VM reported no end of, that threw nothing, is
// a virtual thread's that the VM unmounted: its record stays listed until the thread runs
// again (endUnmountedWait).
void endWait(JNIEnv* jni, MonitorWaiter* waiter, bool threw);
// MonitorWaited on a virtual thread that runs again after the VM unmounted it inside a
// wait: it takes the offer now, unless the wait timed out or the thread was interrupted.
// False when the thread had no such wait.
bool endUnmountedWait(JNIEnv* jni, jthread thread, bool timedOut);
// A notify on its way: begun before the VM's notify, so that a waiter it wakes stays listed
// until its offer is made (store/monitor_waiters.h).
struct NotifyFlight {
    ThreadHash monitorHash;
    bool begun;               // false: nobody waits through the wrapper, or outside the live phase
    ThreadEntry* notifier;    // the calling thread's entry; null: none
};
NotifyFlight beginNotifyFlight(JNIEnv* jni, jobject monitor);
// After the VM's notify (one waiter, the longest waiting) or notifyAll (every one), threw
// telling whether it threw: the notifier still owns the monitor, so no woken waiter has
// taken it back yet. Ends the flight, whatever happened; a flight not begun needs no call.
void offerAtNotify(JNIEnv* jni, jobject monitor, bool all, NotifyFlight flight, bool threw);

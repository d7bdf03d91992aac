// The notify road through the natives themselves (wait, notify, notifyAll): the agent
// keeps who waits on which monitor, in the order the VM wakes them, and a notify by a
// thread with a context leaves each waiter it wakes an offer of that context. The waiter
// takes it when its wait returns, unless the wait ended otherwise: timed out, interrupted.
// No thread is stopped, no monitor usage is read.
#pragma once

#include <jni.h>

#include "store/monitor_waiters.h"

// Before the VM's wait, by a thread that owns the monitor: it waits from now on. False
// outside the live phase, when nothing is recorded.
bool beginWait(JNIEnv* jni, jobject monitor, MonitorWaiter* waiter);
// After the VM's wait: the thread waits no more; it takes the offer a notify left when
// woken is true (the wait was neither timed out nor interrupted).
void endWait(JNIEnv* jni, MonitorWaiter* waiter, bool woken);
// After the VM's notify (one waiter, the longest waiting) or notifyAll (every one): the
// notifier still owns the monitor, so no woken waiter has left its wait yet.
void offerAtNotify(JNIEnv* jni, jobject monitor, bool all);

/*
 * Hands a notifying thread's context to the threads its notify woke, by comparing waiter lists. At
 * the entry of a notify, queueMonitorSnapshots queues one waiter snapshot per monitor the caller
 * owns, keyed by the caller's hash and the monitor. At the exit, handOverToWokenThreads takes a
 * fresh snapshot of each owned monitor and hands over to every earlier waiter missing from it. The
 * entry call must come first, and a caller's unmatched snapshots are dropped at its next entry.
 */
#include "handlers/notify_road.h"

#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"
#include "handlers/monitor_snapshots.h"
#include "handlers/thread_classes.h"

namespace {

// Linear scan by object identity; false when the fresh snapshot lists no waiters.
bool stillWaits(JNIEnv* jni, const MonitorSnapshot& after, jobject waiter) {
    for (jint i = 0; i < after.notify_waiter_count; ++i) {
        if (isSameObject(jni, after.notify_waiters[i], waiter)) return true;
    }
    return false;
}

// Hands the caller's uid to the before-waiters missing from now.
void handOverMonitor(JNIEnv* jni, jthread caller, jobject monitor, ThreadHash callerHash, const char* name) {
    ThrInfo* before = takeThrInfo(agentState.snapshotQueue, callerHash, monitor, isSameObject, jni);
    if (before == nullptr) return;   // no snapshot of this monitor: nobody to compare
    MonitorSnapshot* after = takeMonitorSnapshot(monitor);
    for (jint i = 0; i < before->snapshot->notify_waiter_count; ++i) {
        jobject waiter = before->snapshot->notify_waiters[i];
        // A waiter still listed was not woken, and a left-out virtual thread receives nothing.
        if (stillWaits(jni, *after, waiter) || isLeftOut(jni, waiter)) continue;
        handOverContext(jni, caller, callerHash, waiter, hashOfObject(waiter), name);
    }
    freeMonitorSnapshot(jni, after, false);
    releaseThrInfo(jni, before);
}

}  // namespace

void queueMonitorSnapshots(JNIEnv* jni, jthread caller, ThreadHash callerHash) {
    // Snapshots of an earlier call whose exit never came would only mislead.
    releaseSnapshotsOf(jni, callerHash);
    OwnedMonitors owned = getOwnedMonitors(caller);
    for (jint i = 0; i < owned.count; ++i) {
        MonitorSnapshot* snapshot = takeMonitorSnapshot(owned.monitors[i]);
        keepSnapshotWaiters(jni, snapshot);
        // A global reference, since the queued entry outlives this call's local frame until the
        // exit.
        jobject monitor = newGlobalRef(jni, owned.monitors[i]);
        int status = insertThrInfo(agentState.snapshotQueue, snapshot, callerHash, monitor);
        if (status != 0) abortOnToolError("insertThrInfo", status);
    }
    deallocate(owned.monitors);
}

void handOverToWokenThreads(JNIEnv* jni, jthread caller, ThreadHash callerHash, const char* name) {
    OwnedMonitors owned = getOwnedMonitors(caller);
    for (jint i = 0; i < owned.count; ++i) handOverMonitor(jni, caller, owned.monitors[i], callerHash, name);
    deallocate(owned.monitors);
}

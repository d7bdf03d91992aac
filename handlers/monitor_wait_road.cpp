#include "handlers/monitor_wait_road.h"

#include <chrono>
#include <cstdlib>

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"
#include "handlers/thread_classes.h"

namespace {

// A timed wait counts as possibly over this long before its deadline: the VM measures
// from a moment after the agent's, so only a clock that jumps could end it earlier.
constexpr std::int64_t DEADLINE_MARGIN_NS = 1000000;

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Read after the VM's notify, which took the VM's set under its lock: a waiter that had
// left that set unseen before had its deadline pass or its interrupt status set first,
// and the status stays set until the waiter takes the monitor back, which the notifier
// still holds.
bool mayHaveLeft(void* jni, const MonitorWaiter* waiter) {
    if (waiter->deadline != 0 && steadyNanos() + DEADLINE_MARGIN_NS >= waiter->deadline) return true;
    return isInterrupted(static_cast<JNIEnv*>(jni), waiter->thread);
}

void freeRecord(JNIEnv* jni, MonitorWaiter* waiter) {
    jni->DeleteGlobalRef(waiter->monitor);
    jni->DeleteGlobalRef(waiter->thread);
    std::free(waiter);
}

// Off the list; the offer it holds goes to the calling thread when it takes it, else back.
void closeRecord(MonitorWaiter* waiter, bool takes) {
    removeMonitorWaiter(agentState.monitorWaiters, waiter);
    agentState.waitingThreads.fetch_sub(1, std::memory_order_relaxed);
    ThreadEntry* entry = waiter->offer != nullptr && takes && !vmHasDied() ? callerEntry(true) : nullptr;
    if (entry != nullptr) {
        adoptGroup(agentState.threadContexts, entry, waiter->offer);
        recordHandOver(waiter->offeredBy, waiter->threadHash, waiter->offeredAt);
    } else {
        releaseGroup(agentState.threadContexts, waiter->offer);   // declined, or none
    }
    waiter->offer = nullptr;
}

}  // namespace

MonitorWaiter* beginWait(JNIEnv* jni, jobject monitor, jlong millis, bool owns) {
    AgentLock lock;
    if (vmHasDied()) return nullptr;
    ThreadHash monitorHash = 0;
    // Before the live phase no thread carries a context: nothing to record.
    if (!hashOfEventThread(monitor, &monitorHash)) return nullptr;
    auto* waiter = static_cast<MonitorWaiter*>(std::calloc(1, sizeof(MonitorWaiter)));
    if (waiter == nullptr) abortOnNoMemory();
    jthread self = currentThread();
    waiter->monitor = newGlobalRef(jni, monitor);
    waiter->thread = newGlobalRef(jni, self);
    waiter->monitorHash = monitorHash;
    waiter->threadHash = hashOfObject(self);
    jni->DeleteLocalRef(self);
    waiter->deadline = millis > 0 ? steadyNanos() + millis * 1000000 : 0;
    // A thread that may not own the monitor may never wait; the VM itself wakes the
    // waiters of a thread object when that thread ends; without the VM's word on the end
    // of each wait, nothing tells whether a waiter left: none of them can be told apart.
    waiter->unsure = !owns || !agentState.waitEndsReported || jni->IsInstanceOf(monitor, threadClass(jni)) == JNI_TRUE;
    addMonitorWaiter(agentState.monitorWaiters, waiter);
    agentState.waitingThreads.fetch_add(1, std::memory_order_relaxed);
    return waiter;
}

void noteWaitEnded(MonitorWaiter* waiter, bool timedOut) {
    AgentLock lock;
    waiter->ended = true;
    waiter->timedOut = timedOut;
    removeMonitorWaiter(agentState.monitorWaiters, waiter);
}

void endWait(JNIEnv* jni, MonitorWaiter* waiter, bool threw) {
    {
        AgentLock lock;
        if (!waiter->ended && !threw && agentState.virtualThreadsTakePart && !vmHasDied() &&
            isVirtualThread(jni, waiter->thread)) {
            keepUnmountedWaiter(agentState.monitorWaiters, waiter);
            return;
        }
        closeRecord(waiter, waiter->ended && !waiter->timedOut && !threw);
    }
    freeRecord(jni, waiter);
}

bool endUnmountedWait(JNIEnv* jni, jthread thread, bool timedOut) {
    MonitorWaiter* waiter = nullptr;
    {
        AgentLock lock;
        if (vmHasDied()) return false;
        ThreadHash threadHash = 0;
        if (!hashOfEventThread(thread, &threadHash)) return false;
        waiter = takeUnmountedWaiter(agentState.monitorWaiters, threadHash, thread, isSameObject, jni);
        if (waiter == nullptr) return false;
        // The VM says "not timed out" for an interrupted virtual waiter too.
        closeRecord(waiter, !timedOut && !isInterrupted(jni, thread));
    }
    freeRecord(jni, waiter);
    return true;
}

void offerAtNotify(JNIEnv* jni, jobject monitor, bool all) {
    // Whoever waits on this monitor entered the count while owning it, before this thread
    // could own it to notify: a count of 0 read here means nobody waits on it.
    if (agentState.waitingThreads.load(std::memory_order_relaxed) == 0) return;
    AgentLock lock;
    if (vmHasDied()) return;
    ThreadHash monitorHash = 0;
    if (!hashOfEventThread(monitor, &monitorHash)) return;
    MonitorWaiter* woken =
        wakeMonitorWaiters(agentState.monitorWaiters, monitorHash, monitor, all, isSameObject, mayHaveLeft, jni);
    if (woken == nullptr) return;
    const ThreadEntry* notifier = callerEntry(false);
    // A notifier without a context offers nothing; its waiters keep what they carry.
    if (uidOf(notifier) == 0) return;
    ThreadHash notifierHash = hashOfObject(currentThread());
    for (MonitorWaiter* waiter = woken; waiter != nullptr; waiter = waiter->next) {
        waiter->offer = holdGroupOf(agentState.threadContexts, notifier);
        waiter->offeredBy = notifierHash;
        waiter->offeredAt = all ? "notifyAll" : "notify";
    }
}

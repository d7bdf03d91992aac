#include "handlers/monitor_wait_road.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/tool_calls.h"

bool beginWait(JNIEnv* jni, jobject monitor, MonitorWaiter* waiter) {
    AgentLock lock;
    // Before the live phase (the VM's own threads waiting at start-up) and after it, no
    // thread carries a context: nothing to record.
    if (!hashOfEventThread(monitor, &waiter->monitorHash)) return false;
    waiter->monitor = newGlobalRef(jni, monitor);
    addMonitorWaiter(agentState.monitorWaiters, waiter);
    agentState.waitingThreads.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void endWait(JNIEnv* jni, MonitorWaiter* waiter, bool woken) {
    {
        AgentLock lock;
        removeMonitorWaiter(agentState.monitorWaiters, waiter);
        agentState.waitingThreads.fetch_sub(1, std::memory_order_relaxed);
        ThreadEntry* entry = waiter->offer != nullptr && woken ? callerEntry(true) : nullptr;
        if (entry != nullptr) {
            adoptGroup(agentState.threadContexts, entry, waiter->offer);
            recordHandOver(waiter->offeredBy, hashOfObject(currentThread()), waiter->offeredAt);
        } else {
            releaseGroup(agentState.threadContexts, waiter->offer);   // declined, or none
        }
        waiter->offer = nullptr;
    }
    jni->DeleteGlobalRef(waiter->monitor);
}

void offerAtNotify(JNIEnv* jni, jobject monitor, bool all) {
    // Whoever waits on this monitor entered the count while owning it, before this thread
    // could own it to notify: a count of 0 read here means nobody waits on it.
    if (agentState.waitingThreads.load(std::memory_order_relaxed) == 0) return;
    AgentLock lock;
    ThreadHash monitorHash = 0;
    if (!hashOfEventThread(monitor, &monitorHash)) return;
    MonitorWaiter* woken = wakeMonitorWaiters(agentState.monitorWaiters, monitorHash, monitor, all, isSameObject, jni);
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

#include "handlers/monitor_wait_road.h"

#include <cstdlib>
#include <ctime>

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

// The C library's clock rather than C++'s: the agent then needs no C++ runtime library, which
// every VM start would otherwise load and relocate.
std::int64_t steadyNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The thread classes are looked up once, under the agent's lock, as VMInit does; a wait can
// come before VMInit. Read only after the flag says they were.
void knowThreadClasses(JNIEnv* jni) {
    if (agentState.waitRoadKnowsThreadClasses.load(std::memory_order_acquire)) return;
    AgentLock lock;
    threadClass(jni);
    agentState.waitRoadKnowsThreadClasses.store(true, std::memory_order_release);
}

// What a notify hands the waiters it surely woke.
struct NotifyOffer {
    JNIEnv* jni;
    const ThreadEntry* notifier;   // null: offers nothing
    ThreadHash notifierHash;
    const char* name;              // "notify" or "notifyAll", a static text
};

bool sameMonitor(void* notify, jobject a, jobject b) {
    return isSameObject(static_cast<NotifyOffer*>(notify)->jni, a, b);
}

// Read after the VM's notify, which took the VM's set under its lock: a waiter that had
// left that set unseen before had its deadline pass or its interrupt status set first,
// and the status stays set until the waiter takes the monitor back, which the notifier
// still holds.
bool mayHaveLeft(void* notify, const MonitorWaiter* waiter) {
    if (waiter->deadline != 0 && steadyNanos() + DEADLINE_MARGIN_NS >= waiter->deadline) return true;
    return isInterrupted(static_cast<NotifyOffer*>(notify)->jni, waiter->thread);
}

// Under the stripe's lock: the waiter's thread may take its record once it is let go.
void offerTo(void* notify, MonitorWaiter* waiter) {
    const NotifyOffer& offer = *static_cast<NotifyOffer*>(notify);
    if (offer.notifier == nullptr) return;
    waiter->offer = holdGroupOf(agentState.threadContexts, offer.notifier);
    waiter->offeredBy = offer.notifierHash;
    waiter->offeredAt = offer.name;
}

void freeRecord(JNIEnv* jni, MonitorWaiter* waiter) {
    jni->DeleteGlobalRef(waiter->monitor);
    jni->DeleteGlobalRef(waiter->thread);
    std::free(waiter);
}

// The waiting thread's hash, asked only where it is needed (a hand-over's record, an
// unmounted wait), so that it costs nothing while the thread still holds the monitor
// before its wait; false outside the live phase.
bool hashOfWaiter(MonitorWaiter* waiter) {
    return waiter->threadHash != 0 || hashOfEventThread(waiter->thread, &waiter->threadHash);
}

// Off the list; the offer it holds goes to the calling thread when it takes it, else back.
// Only the thread's own entry is written: no lock of the agent's.
void closeRecord(MonitorWaiter* waiter, bool takes) {
    removeMonitorWaiter(agentState.monitorWaiters, waiter);
    agentState.waitingThreads.fetch_sub(1, std::memory_order_relaxed);
    bool adopts = waiter->offer != nullptr && takes && !vmHasDied() && hashOfWaiter(waiter);
    ThreadEntry* entry = adopts ? callerEntry(true) : nullptr;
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
    if (vmHasDied()) return nullptr;
    ThreadHash monitorHash = 0;
    // Before the live phase no thread carries a context: nothing to record.
    if (!hashOfEventThread(monitor, &monitorHash)) return nullptr;
    jthread self = liveCurrentThread();
    if (self == nullptr) return nullptr;
    knowThreadClasses(jni);
    auto* waiter = static_cast<MonitorWaiter*>(std::calloc(1, sizeof(MonitorWaiter)));
    if (waiter == nullptr) abortOnNoMemory();
    waiter->monitor = newGlobalRef(jni, monitor);
    waiter->thread = newGlobalRef(jni, self);
    waiter->monitorHash = monitorHash;
    jni->DeleteLocalRef(self);
    waiter->deadline = millis > 0 ? steadyNanos() + millis * 1000000 : 0;
    // A thread that may not own the monitor may never wait; the VM itself wakes the
    // waiters of a thread object when that thread ends; without the VM's word on the end
    // of each wait, nothing tells whether a waiter left: none of them can be told apart.
    waiter->unsure = !owns || !agentState.waitEndsReported || jni->IsInstanceOf(monitor, threadClass(jni)) == JNI_TRUE;
    // Counted before it is listed: a notify that finds it reads a count above 0.
    agentState.waitingThreads.fetch_add(1, std::memory_order_relaxed);
    addMonitorWaiter(agentState.monitorWaiters, waiter);
    return waiter;
}

void noteWaitEnded(MonitorWaiter* waiter, bool timedOut) {
    waiter->ended = true;
    waiter->timedOut = timedOut;
    removeMonitorWaiter(agentState.monitorWaiters, waiter);
}

void endWait(JNIEnv* jni, MonitorWaiter* waiter, bool threw) {
    if (!waiter->ended && !threw && agentState.virtualThreadsTakePart && !vmHasDied() &&
        isVirtualThread(jni, waiter->thread) && hashOfWaiter(waiter)) {
        keepUnmountedWaiter(agentState.monitorWaiters, waiter);
        return;
    }
    closeRecord(waiter, waiter->ended && !waiter->timedOut && !threw);
    freeRecord(jni, waiter);
}

bool endUnmountedWait(JNIEnv* jni, jthread thread, bool timedOut) {
    if (vmHasDied()) return false;
    ThreadHash threadHash = 0;
    if (!hashOfEventThread(thread, &threadHash)) return false;
    MonitorWaiter* waiter = takeUnmountedWaiter(agentState.monitorWaiters, threadHash, thread, isSameObject, jni);
    if (waiter == nullptr) return false;
    // The VM says "not timed out" for an interrupted virtual waiter too.
    closeRecord(waiter, !timedOut && !isInterrupted(jni, thread));
    freeRecord(jni, waiter);
    return true;
}

NotifyFlight beginNotifyFlight(JNIEnv*, jobject monitor) {
    NotifyFlight flight{0, false};
    // Whoever waits on this monitor entered the count while owning it, before this thread
    // could own it to notify: a count of 0 read here means nobody waits on it. A caller
    // that does not own the monitor gets an exception from the VM and offers nothing.
    if (monitor == nullptr || agentState.waitingThreads.load(std::memory_order_relaxed) == 0) return flight;
    if (vmHasDied() || !hashOfEventThread(monitor, &flight.monitorHash)) return flight;
    beginNotify(agentState.monitorWaiters, flight.monitorHash);
    flight.begun = true;
    return flight;
}

void offerAtNotify(JNIEnv* jni, jobject monitor, bool all, NotifyFlight flight, bool threw) {
    if (!flight.begun) return;
    ThreadHash monitorHash = flight.monitorHash;
    if (threw || vmHasDied()) {
        endNotify(agentState.monitorWaiters, monitorHash);
        return;
    }
    NotifyOffer offer{jni, callerEntry(false), 0, all ? "notifyAll" : "notify"};
    // A notifier without a context offers nothing; its waiters keep what they carry. Whom
    // it woke leave the list all the same.
    if (uidOf(offer.notifier) == 0) offer.notifier = nullptr;
    if (offer.notifier != nullptr && !hashOfCurrentThread(jni, &offer.notifierHash)) offer.notifier = nullptr;
    wakeMonitorWaiters(agentState.monitorWaiters, monitorHash, monitor, all, sameMonitor, mayHaveLeft, offerTo, &offer);
}

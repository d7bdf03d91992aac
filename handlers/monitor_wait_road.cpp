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

// A zeroed record, not yet listed. Not calloc, whose blocks skip malloc's per-thread cache.
MonitorWaiter* newRecord() {
    auto* record = static_cast<MonitorWaiter*>(std::malloc(sizeof(MonitorWaiter)));
    if (record == nullptr) abortOnNoMemory();
    *record = MonitorWaiter{};
    return record;
}

// A record for one wait only, for a thread that takes offers into entry (null: none); its
// hash is asked where it is needed.
MonitorWaiter* recordForOneWait(JNIEnv* jni, jthread self, ThreadEntry* entry) {
    MonitorWaiter* record = newRecord();
    record->thread = newGlobalRef(jni, self);
    record->entry = entry;
    return record;
}

// The calling thread's own record, made at its first wait and kept in its entry (made now
// if it has none): its thread's reference and hash are asked once. Null where it can have
// no entry (the cap), or with live false outside the live phase.
MonitorWaiter* keptRecord(JNIEnv* jni, ThreadEntry* entry, jthread self, bool* live) {
    ThreadHash selfHash = 0;
    *live = hashOfEventThread(self, &selfHash);
    if (!*live) return nullptr;
    if (entry == nullptr) entry = callerEntry(true);
    if (entry == nullptr) return nullptr;
    MonitorWaiter* record = recordForOneWait(jni, self, entry);
    record->threadHash = selfHash;
    record->kept = true;
    entry->waits = record;
    return record;
}

// The record names this monitor from now on.
void nameMonitor(JNIEnv* jni, MonitorWaiter* record, jobject monitor, ThreadHash monitorHash) {
    if (record->monitor != nullptr) jni->DeleteWeakGlobalRef(record->monitor);
    record->monitor = jni->NewWeakGlobalRef(monitor);
    if (record->monitor == nullptr) abortOnNoMemory();
    record->monitorHash = monitorHash;
    record->monitorIsThread = jni->IsInstanceOf(monitor, threadClass(jni)) == JNI_TRUE;
}

// Whether the thread's own record, out of any wait, names this monitor already.
bool namesMonitor(JNIEnv* jni, const MonitorWaiter* own, jobject monitor) {
    return own != nullptr && !own->waiting && jni->IsSameObject(monitor, own->monitor) == JNI_TRUE;
}

// A wait is over: the thread's own record waits for its next wait, another goes.
void putRecordAway(JNIEnv* jni, MonitorWaiter* waiter) {
    if (waiter->kept) {
        waiter->waiting = false;
    } else {
        freeWaitRecord(jni, waiter);
    }
}

// The waiting thread's hash: a kept record has it from its making; a record for one wait
// asks it only where it is needed (a hand-over's record, an unmounted wait), so that it
// costs nothing while the thread still holds the monitor before its wait. False outside
// the live phase.
bool hashOfWaiter(MonitorWaiter* waiter) {
    return waiter->threadHash != 0 || hashOfEventThread(waiter->thread, &waiter->threadHash);
}

// Off the list; the offer it holds goes to the calling thread's entry when it takes it,
// else back. Only the thread's own entry is written: no lock of the agent's.
void closeRecord(MonitorWaiter* waiter, bool takes) {
    removeMonitorWaiter(agentState.monitorWaiters, waiter);
    agentState.waitingThreads.fetch_sub(1, std::memory_order_relaxed);
    if (waiter->offer != nullptr && takes && waiter->entry != nullptr && !vmHasDied() && hashOfWaiter(waiter)) {
        adoptGroup(agentState.threadContexts, waiter->entry, waiter->offer);
        recordHandOver(waiter->offeredBy, waiter->threadHash, waiter->offeredAt);
    } else {
        releaseGroup(agentState.threadContexts, waiter->offer);   // declined, or none
    }
    waiter->offer = nullptr;
}

}  // namespace

MonitorWaiter* beginWait(JNIEnv* jni, jobject monitor, jlong millis, bool owns) {
    if (vmHasDied()) return nullptr;
    ThreadEntry* entry = callerEntry(false);
    MonitorWaiter* own = entry == nullptr ? nullptr : entry->waits;
    MonitorWaiter* waiter = nullptr;
    if (namesMonitor(jni, own, monitor)) {
        // Its hash and class are known: nothing to ask the VM.
        waiter = own;
    } else {
        ThreadHash monitorHash = 0;
        // Before the live phase no thread carries a context: nothing to record.
        if (!hashOfEventThread(monitor, &monitorHash)) return nullptr;
        knowThreadClasses(jni);
        if (own != nullptr && !own->waiting) {
            waiter = own;
        } else {
            jthread self = liveCurrentThread();
            if (self == nullptr) return nullptr;
            bool live = true;
            // A virtual thread that the mode leaves out (its end is not reported) keeps no
            // entry: it takes no offer either.
            if (own == nullptr && !isLeftOut(jni, self)) waiter = keptRecord(jni, entry, self, &live);
            // No entry, or a wait inside a wait (its own record is in use).
            if (live && waiter == nullptr) waiter = recordForOneWait(jni, self, own == nullptr ? nullptr : entry);
            jni->DeleteLocalRef(self);
            if (waiter == nullptr) return nullptr;
        }
        nameMonitor(jni, waiter, monitor, monitorHash);
    }
    waiter->waiting = true;
    waiter->deadline = millis > 0 ? steadyNanos() + millis * 1000000 : 0;
    // A thread that may not own the monitor may never wait; the VM itself wakes the
    // waiters of a thread object when that thread ends; without the VM's word on the end
    // of each wait, nothing tells whether a waiter left: none of them can be told apart.
    waiter->unsure = !owns || !agentState.waitEndsReported || waiter->monitorIsThread;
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
    putRecordAway(jni, waiter);
}

bool endUnmountedWait(JNIEnv* jni, jthread thread, bool timedOut) {
    if (vmHasDied()) return false;
    ThreadHash threadHash = 0;
    if (!hashOfEventThread(thread, &threadHash)) return false;
    MonitorWaiter* waiter = takeUnmountedWaiter(agentState.monitorWaiters, threadHash, thread, isSameObject, jni);
    if (waiter == nullptr) return false;
    // The VM says "not timed out" for an interrupted virtual waiter too.
    closeRecord(waiter, !timedOut && !isInterrupted(jni, thread));
    putRecordAway(jni, waiter);
    return true;
}

NotifyFlight beginNotifyFlight(JNIEnv* jni, jobject monitor) {
    NotifyFlight flight{0, false, nullptr};
    // Whoever waits on this monitor entered the count while owning it, before this thread
    // could own it to notify: a count of 0 read here means nobody waits on it. A caller
    // that does not own the monitor gets an exception from the VM and offers nothing.
    if (monitor == nullptr || agentState.waitingThreads.load(std::memory_order_relaxed) == 0) return flight;
    if (vmHasDied()) return flight;
    flight.notifier = callerEntry(false);
    MonitorWaiter* own = flight.notifier == nullptr ? nullptr : flight.notifier->waits;
    if (namesMonitor(jni, own, monitor)) {
        flight.monitorHash = own->monitorHash;
    } else if (!hashOfEventThread(monitor, &flight.monitorHash)) {
        return flight;
    }
    beginNotify(agentState.monitorWaiters, flight.monitorHash);
    flight.begun = true;
    return flight;
}

void offerAtNotify(JNIEnv* jni, jobject monitor, bool all, NotifyFlight flight, bool threw) {
    ThreadHash monitorHash = flight.monitorHash;
    if (threw || vmHasDied()) {
        endNotify(agentState.monitorWaiters, monitorHash);
        return;
    }
    NotifyOffer offer{jni, flight.notifier, 0, all ? "notifyAll" : "notify"};
    // A notifier without a context offers nothing; its waiters keep what they carry. Whom
    // it woke leave the list all the same.
    if (uidOf(offer.notifier) == 0) offer.notifier = nullptr;
    if (offer.notifier != nullptr) {
        // A thread that waited before knows its hash from its record.
        const MonitorWaiter* own = offer.notifier->waits;
        if (own != nullptr) {
            offer.notifierHash = own->threadHash;
        } else if (!hashOfCurrentThread(jni, &offer.notifierHash)) {
            offer.notifier = nullptr;
        }
    }
    wakeMonitorWaiters(agentState.monitorWaiters, monitorHash, monitor, all, sameMonitor, mayHaveLeft, offerTo, &offer);
}

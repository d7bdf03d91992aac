#include "agent/context_store.h"

#include <cstdint>
#include <cstdlib>

#include "agent/agent_state.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"
#include "store/monitor_waiters.h"

namespace {

bool scales() { return agentState.breakpointMode; }

ThreadHash hashOf(jobject thread, ThreadHash known) { return known != 0 ? known : hashOfObject(thread); }

// A thread that has not begun, or has ended, has no storage: null. Nor has any thread
// before the live phase (threads the VM starts for itself) or after it: nothing carried
// a context then.
ThreadEntry* entryOf(jthread thread) {
    void* stored = nullptr;
    jvmtiError error = agentState.jvmti->GetThreadLocalStorage(thread, &stored);
    if (error == JVMTI_ERROR_THREAD_NOT_ALIVE || error == JVMTI_ERROR_WRONG_PHASE) return nullptr;
    checkToolCall(error, "GetThreadLocalStorage");
    return static_cast<ThreadEntry*>(stored);
}

// False outside the live phase: a native may run on after the VM's death, and then stores
// nothing.
bool storeEntry(jthread thread, ThreadEntry* entry) {
    jvmtiError error = agentState.jvmti->SetThreadLocalStorage(thread, entry);
    if (error == JVMTI_ERROR_WRONG_PHASE) return false;
    checkToolCall(error, "SetThreadLocalStorage");
    return true;
}

// The entry of a live thread, made when it has none; null at the cap, or outside the live
// phase (then nothing is made).
ThreadEntry* madeEntryOf(jthread thread) {
    ThreadEntry* entry = entryOf(thread);
    if (entry != nullptr) return entry;
    entry = newThreadEntry(agentState.threadContexts);
    if (entry != nullptr && !storeEntry(thread, entry)) {
        forgetThreadEntry(agentState.threadContexts, entry);
        return nullptr;
    }
    return entry;
}

// The entry goes, with the wait record its thread kept in it.
void dropEntry(JNIEnv* jni, ThreadEntry* entry) {
    if (entry == nullptr) return;
    freeWaitRecord(jni, entry->waits);
    forgetThreadEntry(agentState.threadContexts, entry);
}

// A thread object that has not begun yet: its entry waits in the started threads.
void handOverToUnstarted(JNIEnv* jni, const ThreadEntry* parent, jobject to, ThreadHash toHash) {
    ThreadEntry* child = newThreadEntry(agentState.threadContexts);
    if (child == nullptr) return;
    handOverUid(agentState.threadContexts, parent, child);
    addStartedThread(agentState.startedThreads, toHash, newGlobalRef(jni, to), child);
    agentState.threadsToBegin.fetch_add(1, std::memory_order_release);
}

}  // namespace

void freeWaitRecord(JNIEnv* jni, MonitorWaiter* record) {
    if (record == nullptr) return;
    if (record->monitor != nullptr) jni->DeleteWeakGlobalRef(record->monitor);
    jni->DeleteGlobalRef(record->thread);
    std::free(record);
}

void recordHandOver(ThreadHash from, ThreadHash to, const char* name) {
    int status = insertThrContext(agentState.contextHistory, from, to, name);
    if (status != 0) abortOnToolError("insertThrContext", status);
}


bool entriesAreTheirThreadsOwn() { return scales() && notifiesThroughNatives(agentState.vmFunctions); }

ThreadEntry* callerEntry(bool make) { return make ? madeEntryOf(nullptr) : entryOf(nullptr); }

void enterContext(JNIEnv*, jthread self, ThreadHash selfHash, jint uid) {
    if (!scales()) {
        registerThread(agentState.uidTable, hashOf(self, selfHash), uid);
        return;
    }
    ThreadEntry* entry = callerEntry(uid != 0);
    if (entry != nullptr) enterUid(agentState.threadContexts, entry, uid);
}

jint contextOf(jthread self, ThreadHash selfHash) {
    if (!scales()) return lookupUid(agentState.uidTable, hashOf(self, selfHash));
    return uidOf(callerEntry(false));
}

jlong joinContext(JNIEnv*, jthread self, ThreadHash selfHash, jint uid) {
    if (!scales()) {
        CarriedUid carried = joinUidGroup(agentState.uidTable, hashOf(self, selfHash), uid);
        return static_cast<jlong>(std::uint64_t{carried.group} << 32 | static_cast<std::uint32_t>(carried.uid));
    }
    return joinUid(agentState.threadContexts, callerEntry(true), uid);
}

void leaveContext(jthread self, ThreadHash selfHash, jlong join) {
    if (!scales()) {
        std::uint64_t token = static_cast<std::uint64_t>(join);
        CarriedUid carried{static_cast<std::int32_t>(static_cast<std::uint32_t>(token)),
                           static_cast<std::uint32_t>(token >> 32)};
        leaveUidGroup(agentState.uidTable, hashOf(self, selfHash), carried);
        return;
    }
    leaveUid(agentState.threadContexts, callerEntry(false), join);
}

void handOverContext(JNIEnv* jni, jthread self, ThreadHash selfHash, jobject to, ThreadHash toHash,
                     const char* name) {
    ThreadHash fromHash = hashOf(self, selfHash);
    toHash = hashOf(to, toHash);
    if (!scales()) {
        propagateUid(agentState.uidTable, fromHash, toHash);
    } else {
        const ThreadEntry* parent = callerEntry(false);
        // A live receiver's entry is another thread's: only the notify road at breakpoints
        // hands over to one, and there every operation on entries holds the agent's lock.
        jint state = 0;
        checkToolCall(agentState.jvmti->GetThreadState(to, &state), "GetThreadState");
        if ((state & (JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_TERMINATED)) == 0) {
            // Nothing to take away from a thread that never carried anything.
            if (uidOf(parent) == 0) return;
            handOverToUnstarted(jni, parent, to, toHash);
        } else {
            ThreadEntry* child = entryOf(to);
            if (child == nullptr && uidOf(parent) == 0) return;
            if (child == nullptr) child = madeEntryOf(to);
            if (child == nullptr) return;
            handOverUid(agentState.threadContexts, parent, child);
        }
    }
    recordHandOver(fromHash, toHash, name);
}

void handOverToNewThread(JNIEnv* jni, jobject to, const char* name) {
    const ThreadEntry* parent = callerEntry(false);
    if (uidOf(parent) == 0) return;
    // Without the agent's lock the VM may die meanwhile: then nothing is handed over.
    ThreadHash fromHash = 0;
    ThreadHash toHash = 0;
    if (!hashOfCurrentThread(jni, &fromHash) || !hashOfEventThread(to, &toHash)) return;
    handOverToUnstarted(jni, parent, to, toHash);
    recordHandOver(fromHash, toHash, name);
}

void forgetThread(JNIEnv* jni, jthread self, ThreadHash selfHash) {
    if (!scales()) {
        removeThread(agentState.uidTable, hashOf(self, selfHash));
        return;
    }
    // The calling thread's own storage, asked as the current thread's: for a virtual thread
    // the VM then takes no transition guard.
    ThreadEntry* entry = entryOf(nullptr);
    if (entry == nullptr || !storeEntry(nullptr, nullptr)) return;
    dropEntry(jni, entry);
}

bool mayTakeEntryMadeAtStart() { return agentState.threadsToBegin.load(std::memory_order_acquire) != 0; }

void takeEntryMadeAtStart(JNIEnv* jni, jthread self) {
    ThreadHash hash = 0;
    if (!hashOfEventThread(self, &hash)) return;
    ThreadEntry* entry = nullptr;
    jobject stored = nullptr;
    if (!takeStartedThread(agentState.startedThreads, hash, self, isSameObject, jni, &entry, &stored)) return;
    agentState.threadsToBegin.fetch_sub(1, std::memory_order_relaxed);
    jni->DeleteGlobalRef(stored);
    // The one it had goes; outside the live phase the one made at the start does instead.
    ThreadEntry* replaced = entryOf(nullptr);
    dropEntry(jni, storeEntry(nullptr, entry) ? replaced : entry);
}

void withdrawEntryMadeAtStart(JNIEnv* jni, jobject thread) {
    ThreadEntry* entry = nullptr;
    jobject stored = nullptr;
    if (!takeStartedThread(agentState.startedThreads, hashOfObject(thread), thread, isSameObject, jni, &entry,
                           &stored)) {
        return;
    }
    agentState.threadsToBegin.fetch_sub(1, std::memory_order_relaxed);
    jni->DeleteGlobalRef(stored);
    forgetThreadEntry(agentState.threadContexts, entry);
}

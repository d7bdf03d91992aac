#include "handlers/start_road.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/fatal_report.h"
#include "agent/method_event_switch.h"
#include "agent/tool_calls.h"
#include "handlers/thread_classes.h"

namespace {

// Only a thread that has not run yet is really started: a start on a thread that has
// run, or runs, throws and starts nothing.
bool isUnstartedThread(JNIEnv* jni, jobject object) {
    if (jni->IsInstanceOf(object, threadClass(jni)) != JNI_TRUE) return false;
    if (isLeftOut(jni, object)) return false;
    jint state = 0;
    checkToolCall(agentState.jvmti->GetThreadState(object, &state), "GetThreadState");
    return (state & (JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_TERMINATED)) == 0;
}

// Slot 0 of a static or native start holds no thread; such a call starts nothing.
bool isNoThreadSlot(jvmtiError error) {
    return error == JVMTI_ERROR_INVALID_SLOT || error == JVMTI_ERROR_TYPE_MISMATCH ||
           error == JVMTI_ERROR_OPAQUE_FRAME;
}

// A second start reaches here too, before the start's own check throws: only a thread
// still new is handed anything.
bool handOverToNewVirtualThread(JNIEnv* jni, jobject thread) {
    if (vmHasDied() || contextOf(nullptr, 0) == 0 || !isNewVirtualThread(jni, thread)) return false;
    handOverToNewThread(jni, thread, "start");
    return true;
}

}  // namespace

ThreadHash handOverAtStart(JNIEnv* jni, jthread caller, ThreadHash callerHash, const char* name) {
    jobject started = nullptr;
    jvmtiError error = agentState.jvmti->GetLocalObject(caller, 0, 0, &started);
    if (isNoThreadSlot(error)) return 0;
    checkToolCall(error, "GetLocalObject");
    if (started == nullptr) return 0;
    bool isStart = isUnstartedThread(jni, started);
    ThreadHash startedHash = isStart ? hashOfObject(started) : 0;
    if (isStart) handOverContext(jni, caller, callerHash, started, startedHash, name);
    jni->DeleteLocalRef(started);
    return startedHash;
}

bool handOverBeforeStart(JNIEnv* jni, jobject thread) {
    // A thread that never carried anything has no entry: its starts cost no lock. Nor do
    // those of a thread with an entry but no context (one that waited has an entry), where
    // only a thread itself writes its entry and so reads it without the lock.
    const ThreadEntry* own = callerEntry(false);
    if (own == nullptr || (entriesAreTheirThreadsOwn() && uidOf(own) == 0)) return false;
    AgentLock lock;
    if (vmHasDied()) return false;
    if (contextOf(nullptr, 0) == 0) return false;
    // start0 reached otherwise than through Thread.start (reflection, JNI) on a thread that
    // runs or has run starts nothing: its context stays as it is.
    if (!isUnstartedThread(jni, thread)) return false;
    handOverContext(jni, currentThread(), 0, thread, 0, "start");
    return true;
}

bool handOverBeforeVirtualStart(JNIEnv* jni, jobject thread) {
    if (callerEntry(false) == nullptr) return false;
    // Where only a thread itself writes its entry, a virtual start touches the parent's own
    // entry and a new one, and the started threads guard themselves: no lock, so that
    // carriers beginning and ending virtual threads never queue behind a starter.
    if (entriesAreTheirThreadsOwn() && readsVirtualState(jni, thread)) return handOverToNewVirtualThread(jni, thread);
    AgentLock lock;
    return handOverToNewVirtualThread(jni, thread);
}

void withdrawStart(JNIEnv* jni, jobject thread) {
    AgentLock lock;
    if (vmHasDied()) return;
    withdrawEntryMadeAtStart(jni, thread);
}

void switchAfterStart(ThreadHash callerHash) {
    ThreadHash started = 0;
    if (!popPendingStart(agentState.pendingStarts, callerHash, &started)) return;
    if (!wasStartedRecently(agentState.recentStarts, started)) switchMethodEvents(false);
}

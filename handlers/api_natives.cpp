#include "handlers/api_natives.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/tool_calls.h"
#include "handlers/thread_classes.h"

namespace {

// The default mode's table knows threads by their objects' hashes, and either mode may
// leave virtual threads out; the breakpoints mode otherwise finds the caller's entry
// through its own storage, without the thread object.
// (The breakpoints mode looks the virtual threads' class up at VMInit; a call before it,
// from another agent's premain, is a platform thread's.)
bool needsThreadObject() {
    return !agentState.breakpointMode ||
           (!agentState.virtualThreadsTakePart && agentState.virtualThreadClass != nullptr);
}

// The calling thread, or null where the store does not need it; false for a thread the
// mode leaves out. Under the lock: the thread classes are looked up at first need, and in
// the default mode that may be here, while a handler looks them up too.
bool takesPart(JNIEnv* jni, jthread* self) {
    *self = needsThreadObject() ? currentThread() : nullptr;
    return *self == nullptr || !isLeftOut(jni, *self);
}

// The breakpoints mode where only a thread itself writes its entry: the natives take no
// lock. They check the VM's death without it; one that runs on into the VM's death makes
// no tool call but the calling thread's Get/SetThreadLocalStorage, which then answer
// WRONG_PHASE, and that means nothing is done (see context_store.h).
bool takesNoLock() { return !needsThreadObject() && entriesAreTheirThreadsOwn(); }

}  // namespace

jboolean apiBound(JNIEnv*, jclass) { return JNI_TRUE; }

void JNICALL apiEnter(JNIEnv* jni, jclass, jint uid) {
    if (takesNoLock()) {
        if (!vmHasDied()) enterContext(jni, nullptr, 0, uid);
        return;
    }
    AgentLock lock;
    if (vmHasDied()) return;
    jthread self = nullptr;
    if (!takesPart(jni, &self)) return;
    enterContext(jni, self, 0, uid);
}

jint JNICALL apiCurrent(JNIEnv* jni, jclass) {
    if (takesNoLock()) return vmHasDied() ? 0 : contextOf(nullptr, 0);
    // A thread that never carried anything has no entry: where the store needs no thread
    // object, its reads cost no lock.
    if (!needsThreadObject() && callerEntry(false) == nullptr) return 0;
    AgentLock lock;
    if (vmHasDied()) return 0;
    jthread self = nullptr;
    if (!takesPart(jni, &self)) return 0;
    return contextOf(self, 0);
}

jlong apiJoin(JNIEnv* jni, jclass, jint uid) {
    if (takesNoLock()) return vmHasDied() ? 0 : joinContext(jni, nullptr, 0, uid);
    AgentLock lock;
    if (vmHasDied()) return 0;
    jthread self = nullptr;
    if (!takesPart(jni, &self)) return 0;
    return joinContext(jni, self, 0, uid);
}

void apiLeave(JNIEnv* jni, jclass, jlong previous) {
    if (takesNoLock()) {
        if (!vmHasDied()) leaveContext(nullptr, 0, previous);
        return;
    }
    AgentLock lock;
    if (vmHasDied()) return;
    jthread self = nullptr;
    if (!takesPart(jni, &self)) return;
    leaveContext(self, 0, previous);
}

/*
 * Shared wrappers over tool-interface and JNI calls, all made through agentState.jvmti. Most end
 * the process on any error. The live-phase variants instead turn WRONG_PHASE into false or null,
 * so a way in that is still running at shutdown stops quietly.
 */
#include "agent/tool_calls.h"

#include "agent/agent_state.h"
#include "agent/fatal_report.h"

void deallocate(void* memory) {
    checkToolCall(agentState.jvmti->Deallocate(static_cast<unsigned char*>(memory)), "Deallocate");
}

ThreadHash hashOfObject(jobject object) {
    jint hash = 0;
    checkToolCall(agentState.jvmti->GetObjectHashCode(object, &hash), "GetObjectHashCode");
    return hash;
}

bool hashOfEventThread(jthread thread, ThreadHash* hash) {
    *hash = 0;
    jvmtiError error = agentState.jvmti->GetObjectHashCode(thread, hash);
    if (error == JVMTI_ERROR_WRONG_PHASE) return false;
    checkToolCall(error, "GetObjectHashCode");
    return true;
}

jthread liveCurrentThread() {
    jthread thread = nullptr;
    jvmtiError error = agentState.jvmti->GetCurrentThread(&thread);
    if (error == JVMTI_ERROR_WRONG_PHASE) return nullptr;
    checkToolCall(error, "GetCurrentThread");
    return thread;
}

bool hashOfCurrentThread(JNIEnv* jni, ThreadHash* hash) {
    *hash = 0;
    jthread self = liveCurrentThread();
    if (self == nullptr) return false;
    bool live = hashOfEventThread(self, hash);
    // The thread reference is local and only its hash is needed, so it is released here.
    jni->DeleteLocalRef(self);
    return live;
}

bool isSameObject(void* jni, jobject a, jobject b) {
    return static_cast<JNIEnv*>(jni)->IsSameObject(a, b) == JNI_TRUE;
}

jthread currentThread() {
    jthread thread = nullptr;
    checkToolCall(agentState.jvmti->GetCurrentThread(&thread), "GetCurrentThread");
    return thread;
}

jobject newGlobalRef(JNIEnv* jni, jobject object) {
    jobject global = jni->NewGlobalRef(object);
    // A null result for a non-null object can only mean the VM ran out of memory; a null object
    // simply gives null.
    if (global == nullptr && object != nullptr) abortOnNoMemory();
    return global;
}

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

bool hashOfCurrentThread(ThreadHash* hash) {
    *hash = 0;
    jthread self = nullptr;
    jvmtiError error = agentState.jvmti->GetCurrentThread(&self);
    if (error == JVMTI_ERROR_WRONG_PHASE) return false;
    checkToolCall(error, "GetCurrentThread");
    return hashOfEventThread(self, hash);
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
    if (global == nullptr && object != nullptr) abortOnNoMemory();
    return global;
}

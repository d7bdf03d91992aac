#include "handlers/thread_classes.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"

jclass threadClass(JNIEnv* jni) {
    if (agentState.threadClass == nullptr) {
        jclass local = jni->FindClass("java/lang/Thread");
        if (local == nullptr) abortOnToolError("FindClass", JVMTI_ERROR_INTERNAL);
        agentState.threadClass = static_cast<jclass>(newGlobalRef(jni, local));
        jni->DeleteLocalRef(local);
        // Thread keeps its interrupt status in a field on JDK 17 and later; without it,
        // the VM is asked.
        agentState.threadInterrupted = jni->GetFieldID(agentState.threadClass, "interrupted", "Z");
        if (agentState.threadInterrupted == nullptr) jni->ExceptionClear();
        // Absent on a JDK without virtual threads (17): the lookup then throws, which
        // must not reach the application.
        jclass virtualLocal = jni->FindClass("java/lang/BaseVirtualThread");
        if (virtualLocal == nullptr) {
            jni->ExceptionClear();
        } else {
            agentState.virtualThreadClass = static_cast<jclass>(newGlobalRef(jni, virtualLocal));
            jni->DeleteLocalRef(virtualLocal);
        }
    }
    return agentState.threadClass;
}

bool isThreadClassMethod(JNIEnv* jni, jmethodID method) {
    jclass declaring = nullptr;
    checkToolCall(agentState.jvmti->GetMethodDeclaringClass(method, &declaring), "GetMethodDeclaringClass");
    bool isThread = jni->IsAssignableFrom(declaring, threadClass(jni)) == JNI_TRUE;
    jni->DeleteLocalRef(declaring);
    return isThread;
}

bool isVirtualThread(JNIEnv* jni, jobject thread) {
    threadClass(jni);
    return agentState.virtualThreadClass != nullptr &&
           jni->IsInstanceOf(thread, agentState.virtualThreadClass) == JNI_TRUE;
}

bool isInterrupted(JNIEnv* jni, jobject thread) {
    threadClass(jni);
    if (agentState.threadInterrupted != nullptr) {
        return jni->GetBooleanField(thread, agentState.threadInterrupted) == JNI_TRUE;
    }
    jint state = 0;
    jvmtiError error = agentState.jvmti->GetThreadState(thread, &state);
    // A wait road already on its way at the VM's death: counting the thread interrupted
    // hands nothing over.
    if (error == JVMTI_ERROR_WRONG_PHASE) return true;
    checkToolCall(error, "GetThreadState");
    return (state & JVMTI_THREAD_STATE_INTERRUPTED) != 0;
}

bool isLeftOut(JNIEnv* jni, jobject thread) {
    return !agentState.virtualThreadsTakePart && isVirtualThread(jni, thread);
}

bool readsVirtualState(JNIEnv* jni, jobject thread) {
    // VirtualThread keeps its state in an int field, 0 while new. Read at the start of its
    // start, it answers without the VM's transition guard that GetThreadState takes for a
    // virtual thread. Looked up at the first start, once the class is surely initialized;
    // under the lock, as starts may come at once.
    if (!agentState.virtualStateLookedUp.load(std::memory_order_acquire)) {
        AgentLock lock;
        if (!agentState.virtualStateLookedUp.load(std::memory_order_relaxed)) {
            jclass klass = jni->GetObjectClass(thread);
            agentState.virtualState = jni->GetFieldID(klass, "state", "I");
            if (agentState.virtualState == nullptr) jni->ExceptionClear();
            jni->DeleteLocalRef(klass);
            agentState.virtualStateLookedUp.store(true, std::memory_order_release);
        }
    }
    return agentState.virtualState != nullptr;
}

bool isNewVirtualThread(JNIEnv* jni, jobject thread) {
    if (readsVirtualState(jni, thread)) return jni->GetIntField(thread, agentState.virtualState) == 0;
    jint state = 0;
    checkToolCall(agentState.jvmti->GetThreadState(thread, &state), "GetThreadState");
    return (state & (JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_TERMINATED)) == 0;
}

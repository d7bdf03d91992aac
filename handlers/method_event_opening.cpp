#include "handlers/method_event_opening.h"

#include "agent/fatal_report.h"
#include "agent/tool_calls.h"
#include "handlers/method_names.h"
#include "handlers/thread_classes.h"

namespace {

MethodKind kindOfName(const char* name) {
    if (isNamed(name, "beforeAdvice")) return METHOD_BEFORE_ADVICE;
    if (isNamed(name, "afterAdvice")) return METHOD_AFTER_ADVICE;
    if (isNamed(name, "notify")) return METHOD_NOTIFY;
    if (isNamed(name, "notifyAll")) return METHOD_NOTIFY_ALL;
    if (isNamed(name, "start")) return METHOD_OTHER_START;
    return METHOD_ORDINARY;
}

// METHOD_UNKNOWN once the VM is dead.
MethodKind classifyMethod(JNIEnv* jni, jmethodID method) {
    char* name = nullptr;
    char* signature = nullptr;
    char* genericSignature = nullptr;
    jvmtiError error = agentState.jvmti->GetMethodName(method, &name, &signature, &genericSignature);
    if (error == JVMTI_ERROR_WRONG_PHASE) return METHOD_UNKNOWN;
    checkToolCall(error, "GetMethodName");
    MethodKind kind = kindOfName(name);
    // Only the start of java.lang.Thread or a subclass starts a thread.
    if (kind == METHOD_OTHER_START && isThreadClassMethod(jni, method)) kind = METHOD_THREAD_START;
    deallocate(name);
    deallocate(signature);
    deallocate(genericSignature);
    // A full table keeps answering unknown: that method takes this road every time.
    recordMethodKind(agentState.methodKinds, method, kind);
    return kind;
}

}  // namespace

bool openMethodEvent(JNIEnv* jni, jthread thread, jmethodID method, unsigned roads, MethodKind* kind,
                     ThreadHash* hash) {
    // Another thread may have named the method while this one waited for the lock.
    *kind = findMethodKind(agentState.methodKinds, method);
    if (*kind != METHOD_UNKNOWN) return hasRoad(*kind, roads) && hashOfEventThread(thread, hash);
    *kind = classifyMethod(jni, method);
    if (*kind == METHOD_UNKNOWN || !hasRoad(*kind, roads)) return false;
    // Only the first call of a handler may meet the dead phase quietly.
    *hash = hashOfObject(thread);
    return true;
}

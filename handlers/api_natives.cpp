#include "handlers/api_natives.h"

#include <cstring>

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"
#include "handlers/thread_classes.h"

namespace {

constexpr const char* API_CLASS = "Lveskline/Context;";

// The default mode's table knows threads by their objects' hashes, and either mode may
// leave virtual threads out; the breakpoints mode otherwise finds the caller's entry
// through its own storage, without the thread object.
// (The breakpoints mode looks the virtual threads' class up at VMInit, before any of this
// runs.)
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

jboolean JNICALL bound(JNIEnv*, jclass) { return JNI_TRUE; }

jlong JNICALL join(JNIEnv* jni, jclass, jint uid) {
    AgentLock lock;
    jthread self = nullptr;
    if (!takesPart(jni, &self)) return 0;
    return joinContext(jni, self, 0, uid);
}

void JNICALL leave(JNIEnv* jni, jclass, jlong previous) {
    AgentLock lock;
    jthread self = nullptr;
    if (!takesPart(jni, &self)) return;
    leaveContext(self, 0, previous);
}

}  // namespace

void JNICALL apiEnter(JNIEnv* jni, jclass, jint uid) {
    AgentLock lock;
    jthread self = nullptr;
    if (!takesPart(jni, &self)) return;
    enterContext(jni, self, 0, uid);
}

jint JNICALL apiCurrent(JNIEnv* jni, jclass) {
    // A thread that never carried anything has no entry: where the store needs no thread
    // object, its reads cost no lock.
    if (!needsThreadObject() && callerEntry(false) == nullptr) return 0;
    AgentLock lock;
    jthread self = nullptr;
    if (!takesPart(jni, &self)) return 0;
    return contextOf(self, 0);
}

namespace {

bool isApiClass(jclass klass) {
    char* signature = nullptr;
    checkToolCall(agentState.jvmti->GetClassSignature(klass, &signature, nullptr), "GetClassSignature");
    bool isApi = std::strcmp(signature, API_CLASS) == 0;
    deallocate(signature);
    return isApi;
}

}  // namespace

void bindApiNatives(JNIEnv* jni, jclass klass) {
    if (!isApiClass(klass)) return;
    JNINativeMethod natives[] = {
        {const_cast<char*>("bound0"), const_cast<char*>("()Z"), reinterpret_cast<void*>(bound)},
        {const_cast<char*>("enter0"), const_cast<char*>("(I)V"), reinterpret_cast<void*>(apiEnter)},
        {const_cast<char*>("current0"), const_cast<char*>("()I"), reinterpret_cast<void*>(apiCurrent)},
        {const_cast<char*>("join0"), const_cast<char*>("(I)J"), reinterpret_cast<void*>(join)},
        {const_cast<char*>("leave0"), const_cast<char*>("(J)V"), reinterpret_cast<void*>(leave)},
    };
    jint status = jni->RegisterNatives(klass, natives, static_cast<jint>(sizeof natives / sizeof natives[0]));
    if (status != JNI_OK) {
        // A copy of the class without these natives (an older jar) runs as without the agent.
        jni->ExceptionClear();
    }
}

void JNICALL onApiClassPrepare(jvmtiEnv*, JNIEnv* jni, jthread, jclass klass) {
    AgentLock lock;
    bindApiNatives(jni, klass);
}

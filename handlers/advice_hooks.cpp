#include "handlers/advice_hooks.h"

#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/fatal_report.h"
#include "handlers/thread_classes.h"

namespace {
constexpr jint ADVICE_SLOT = 1;
}

// The two words name the slot's content, not the call: they are the report lines
// applications already know.
void onBeforeAdvice(JNIEnv* jni, jthread thread, ThreadHash hash) {
    if (isLeftOut(jni, thread)) return;
    jint uid = 0;
    checkToolCall(agentState.jvmti->GetLocalInt(thread, 0, ADVICE_SLOT, &uid), "GetLocalObjectUid");
    enterContext(jni, thread, hash, uid);
}

void onAfterAdvice(JNIEnv* jni, jthread thread, ThreadHash hash) {
    jint uid = isLeftOut(jni, thread) ? 0 : contextOf(thread, hash);
    checkToolCall(agentState.jvmti->SetLocalInt(thread, 0, ADVICE_SLOT, uid), "SetLocalObjectUid");
}

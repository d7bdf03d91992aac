#include "handlers/method_entry.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "handlers/advice_hooks.h"
#include "handlers/method_event_opening.h"
#include "handlers/method_names.h"
#include "handlers/notify_road.h"
#include "handlers/start_road.h"
#include "handlers/thread_classes.h"

void JNICALL onMethodEntry(jvmtiEnv*, JNIEnv* jni, jthread thread, jmethodID method) {
    AgentLock lock;
    MethodEvent event;
    if (!openMethodEvent(thread, method, &event)) return;
    const char* name = event.names.name;
    ThreadHash hash = event.threadHash;

    bool keepName = false;
    if (isNamed(name, "beforeAdvice")) {
        onBeforeAdvice(jni, thread, hash);
    } else if (isNamed(name, "afterAdvice")) {
        onAfterAdvice(jni, thread, hash);
    } else if (isNotifyName(name)) {
        if (lookupUid(agentState.uidTable, hash) != 0) queueMonitorSnapshots(jni, thread, hash);
    } else if (isNamed(name, "start") && isThreadClassMethod(jni, method)) {
        ThreadHash started = handOverAtStart(jni, thread, hash, name);
        if (started != 0) {
            // The exit decides whether method events go off: remember what it started.
            pushPendingStart(agentState.pendingStarts, hash, started);
            keepName = true;
        }
    }
    closeMethodEvent(event, keepName);
}

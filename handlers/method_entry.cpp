/*
 * Handles each MethodEntry event. A method already known to have no entry road returns before the
 * lock. Otherwise, under the agent's lock, openMethodEvent gives the method's kind and the
 * thread's hash, and the kind picks the road.
 */
#include "handlers/method_entry.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "handlers/advice_hooks.h"
#include "handlers/method_event_opening.h"
#include "handlers/notify_road.h"
#include "handlers/start_road.h"

void JNICALL onMethodEntry(jvmtiEnv*, JNIEnv* jni, jthread thread, jmethodID method) {
    if (!mayHaveRoad(method, ENTRY_ROADS)) return;
    AgentLock lock;
    if (vmHasDied()) return;
    MethodKind kind = METHOD_UNKNOWN;
    ThreadHash hash = 0;
    if (!openMethodEvent(jni, thread, method, ENTRY_ROADS, &kind, &hash)) return;

    switch (kind) {
        case METHOD_BEFORE_ADVICE: onBeforeAdvice(jni, thread, method, hash); break;
        case METHOD_AFTER_ADVICE: onAfterAdvice(jni, thread, method, hash); break;
        case METHOD_NOTIFY:
        case METHOD_NOTIFY_ALL:
            // A thread without a context has nothing to hand on, so no snapshots are queued for
            // its notify.
            if (contextOf(thread, hash) != 0) queueMonitorSnapshots(jni, thread, hash);
            break;
        case METHOD_THREAD_START: {
            ThreadHash started = handOverAtStart(jni, thread, hash, "start");
            // The exit decides whether method events go off: remember what it started.
            if (started != 0) pushPendingStart(agentState.pendingStarts, hash, started);
            break;
        }
        default: break;
    }
}

/*
 * Handles each MethodExit event with the same opening as the entry handler. A Thread start's exit
 * settles the method event switch. A notify's exit, by a thread with a context, hands over to the
 * threads it woke and then calls switchMethodEvents(false).
 */
#include "handlers/method_exit.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/method_event_switch.h"
#include "handlers/method_event_opening.h"
#include "handlers/notify_road.h"
#include "handlers/start_road.h"

// An exit by exception is handled like a normal return.
void JNICALL onMethodExit(jvmtiEnv*, JNIEnv* jni, jthread thread, jmethodID method, jboolean, jvalue) {
    if (!mayHaveRoad(method, EXIT_ROADS)) return;
    AgentLock lock;
    if (vmHasDied()) return;
    MethodKind kind = METHOD_UNKNOWN;
    ThreadHash hash = 0;
    if (!openMethodEvent(jni, thread, method, EXIT_ROADS, &kind, &hash)) return;

    if (kind == METHOD_THREAD_START) {
        switchAfterStart(hash);
    } else if (contextOf(thread, hash) != 0) {
        handOverToWokenThreads(jni, thread, hash, kind == METHOD_NOTIFY_ALL ? "notifyAll" : "notify");
        switchMethodEvents(false);
    }
}

#include "handlers/breakpoint_events.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"
#include "handlers/advice_class_edit.h"
#include "handlers/advice_hooks.h"
#include "handlers/breakpoint_placement.h"
#include "handlers/notify_road.h"
#include "handlers/start_road.h"
#include "handlers/thread_classes.h"

void JNICALL onVMInit(jvmtiEnv*, JNIEnv* jni, jthread) {
    {
        AgentLock lock;
        if (vmHasDied()) return;
        agentState.vmInitialized.store(true, std::memory_order_release);
        // Looked up before any breakpoint exists, so no Java code it might run can hit one.
        threadClass(jni);
        // Advice methods by name are edited as their classes load from here on: the classes
        // the VM loaded during its start are its own, and had they any, the scan would give
        // them breakpoints. From VMInit rather than from the load, the VM's start-up classes
        // skip the hook (and the VM keeps its class data sharing).
        agentState.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, nullptr);
    }
    // Outside the lock, which the load hook a retransformation brings about takes.
    beginVirtualStartsTakeOver(jni);
    {
        AgentLock lock;
        if (vmHasDied()) return;
        // Switched on before the scan: a class prepared meanwhile is met twice at worst,
        // never missed.
        agentState.jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr);
        placeBreakpointsInLoadedClasses(jni);
    }
    takeOverVirtualStartsIfBuildersLoaded(jni);
}

void JNICALL onClassPrepare(jvmtiEnv*, JNIEnv* jni, jthread, jclass klass) {
    takeOverVirtualStartsAtPrepare(jni, klass);
    AgentLock lock;
    if (vmHasDied()) return;
    placeBreakpointsIn(jni, klass);
}

void JNICALL onBreakpoint(jvmtiEnv*, JNIEnv* jni, jthread thread, jmethodID method, jlocation location) {
    AgentLock lock;
    if (vmHasDied()) return;
    unsigned site = findBreakpointSite(agentState.breakpointSites, method, location);
    ThreadHash hash = 0;
    if (site == 0 || !hashOfEventThread(thread, &hash)) return;

    // The instruction after one notify call may be the next one: the first is compared
    // before the second takes its snapshots.
    if ((site & (SITE_AFTER_NOTIFY | SITE_AFTER_NOTIFY_ALL)) != 0 && contextOf(thread, hash) != 0) {
        handOverToWokenThreads(jni, thread, hash, (site & SITE_AFTER_NOTIFY_ALL) != 0 ? "notifyAll" : "notify");
    }
    if ((site & SITE_NOTIFY_CALL) != 0 && contextOf(thread, hash) != 0) {
        queueMonitorSnapshots(jni, thread, hash);
    }
    if ((site & SITE_BEFORE_ADVICE) != 0) onBeforeAdvice(jni, thread, method, hash);
    if ((site & SITE_AFTER_ADVICE) != 0) onAfterAdvice(jni, thread, method, hash);
    if ((site & SITE_THREAD_START) != 0) handOverAtStart(jni, thread, hash, "start");
}

// The library's exported face: the load sequence of each mode, wiring the VM's events
// to the handlers, and the empty unload.
//
// Default mode: thread starts switch method entry and exit events on for all threads;
// the handlers learn of the advice methods, Thread.start and notify through them.
// Breakpoints mode ("breakpoints" among the options): Thread.start0, Object.wait, notify
// and notifyAll are wrapped as the VM binds them, breakpoints placed as classes are
// prepared lead the advice methods the load hook could not edit (and a road whose native
// the VM lacks) to the same roads, a virtual thread's start reaches the start road through
// the call VMInit has java.lang.VirtualThread's start retransformed to make, and method
// events stay off. In either mode the Java API's natives are exported below under their JNI
// names, and VMDeath quiets every way in.
#include <cstdio>
#include <cstring>

#include <jvmti.h>

#include "agent/agent_capabilities.h"
#include "agent/agent_state.h"
#include "agent/vm_functions.h"
#include "handlers/advice_class_edit.h"
#include "handlers/api_natives.h"
#include "handlers/breakpoint_events.h"
#include "handlers/method_entry.h"
#include "handlers/method_exit.h"
#include "handlers/native_wrappers.h"
#include "handlers/start_road.h"
#include "handlers/thread_events.h"
#include "handlers/vm_death.h"

namespace {

// Events after the last one JDK 17's header knows: its callback table stops at 86.
constexpr int VIRTUAL_THREAD_START_EVENT = 87;
constexpr int VIRTUAL_THREAD_END_EVENT = 88;
constexpr int FIRST_EVENT = JVMTI_MIN_EVENT_TYPE_VAL;
constexpr std::size_t CALLBACK_SLOT_COUNT = VIRTUAL_THREAD_END_EVENT - FIRST_EVENT + 1;

// The callback table as the VM reads it: one function pointer per event from 50 on, as
// long as the size passed says; wide enough for VirtualThreadEnd whatever the header.
union CallbackTable {
    jvmtiEventCallbacks named;
    unsigned char bytes[sizeof(jvmtiEventCallbacks) > CALLBACK_SLOT_COUNT * sizeof(void*)
                            ? sizeof(jvmtiEventCallbacks)
                            : CALLBACK_SLOT_COUNT * sizeof(void*)];
};

jint refuseLoad(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
    return JNI_ERR;
}

// The options are a comma-separated list of words; only "breakpoints" means anything. A
// word the agent does not know gets one line on standard error, so that a mistyped mode
// does not pass unnoticed, and is otherwise ignored; standard output stays for the fatal
// lines. Empty words (",," or a trailing comma) say nothing.
constexpr char BREAKPOINTS_WORD[] = "breakpoints";

bool asksForBreakpoints(const char* options) {
    if (options == nullptr) return false;
    bool breakpoints = false;
    const std::size_t known = std::strlen(BREAKPOINTS_WORD);
    for (const char* start = options;; ) {
        const char* end = std::strchr(start, ',');
        std::size_t size = end != nullptr ? static_cast<std::size_t>(end - start) : std::strlen(start);
        if (size == known && std::strncmp(start, BREAKPOINTS_WORD, known) == 0) {
            breakpoints = true;
        } else if (size > 0) {
            std::fprintf(stderr, "[Vesk] WARNING: unknown option \"%.*s\", ignored (known options: %s)\n",
                         static_cast<int>(size), start, BREAKPOINTS_WORD);
        }
        if (end == nullptr) return breakpoints;
        start = end + 1;
    }
}

bool vmOffersVirtualThreads(jvmtiEnv* jvmti) {
    jvmtiCapabilities potential;
    std::memset(&potential, 0, sizeof potential);
    return jvmti->GetPotentialCapabilities(&potential) == JVMTI_ERROR_NONE && offersVirtualThreads(potential);
}

void setCallback(CallbackTable& table, int event, void (JNICALL* handler)(jvmtiEnv*, JNIEnv*, jthread)) {
    std::memcpy(table.bytes + static_cast<std::size_t>(event - FIRST_EVENT) * sizeof(void*), &handler, sizeof(void*));
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
    clearUidTable(agentState.uidTable);
    bool breakpoints = asksForBreakpoints(options);

    jvmtiEnv* jvmti = nullptr;
    jint got = vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0);
    agentState.jvmti = jvmti;
    if (got != JNI_OK || jvmti == nullptr) return refuseLoad("ERROR: Unable to access JVMTI!");

    bool virtualThreads = breakpoints && vmOffersVirtualThreads(jvmti);
    if (breakpoints) agentState.vmFunctions = findVmFunctions();
    const VmFunctions& natives = agentState.vmFunctions;
    bool wrapsNatives = startsThroughNative(natives) || notifiesThroughNatives(natives);
    agentState.capabilities = breakpoints ? breakpointModeCapabilities(virtualThreads, natives) : agentCapabilities();
    if (jvmti->AddCapabilities(&agentState.capabilities) != JVMTI_ERROR_NONE) {
        return refuseLoad("ERROR: Can't get JVMTI capabilities");
    }
    agentState.breakpointMode = breakpoints;
    agentState.virtualThreadsTakePart = virtualThreads;

    CallbackTable callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.named.ThreadEnd = onThreadEnd;
    callbacks.named.VMDeath = onVMDeath;
    if (breakpoints) {
        callbacks.named.VMInit = onVMInit;
        callbacks.named.ClassPrepare = onClassPrepare;
        callbacks.named.Breakpoint = onBreakpoint;
        callbacks.named.ClassFileLoadHook = onClassFileLoadHook;
        callbacks.named.ThreadStart = onThreadBegins;
        if (wrapsNatives) callbacks.named.NativeMethodBind = onNativeMethodBind;
        if (notifiesThroughNatives(natives)) callbacks.named.MonitorWaited = onMonitorWaited;
        if (virtualThreads) {
            setCallback(callbacks, VIRTUAL_THREAD_START_EVENT, onThreadBegins);
            setCallback(callbacks, VIRTUAL_THREAD_END_EVENT, onVirtualThreadEnd);
        }
    } else {
        callbacks.named.ThreadStart = onThreadStart;
        callbacks.named.MethodEntry = onMethodEntry;
        callbacks.named.MethodExit = onMethodExit;
    }
    jint callbacksSize = static_cast<jint>(virtualThreads ? sizeof callbacks : sizeof callbacks.named);
    if (jvmti->SetEventCallbacks(&callbacks.named, callbacksSize) != JVMTI_ERROR_NONE) {
        return refuseLoad("ERROR: Can't set jvmti callback!");
    }

    if (jvmti->CreateRawMonitor("Vesk", &agentState.agentRawMonitor) != JVMTI_ERROR_NONE) {
        return refuseLoad("ERROR: Can't create raw monitor!");
    }

    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
    if (breakpoints) {
        // Breakpoints can be set from VMInit on; it also switches the load hook and class
        // preparation on.
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr);
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr);
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr);
        // Bindings are reported from the first moments of the VM on: Thread's natives are
        // bound before VMInit.
        if (wrapsNatives) jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_NATIVE_METHOD_BIND, nullptr);
        if (notifiesThroughNatives(natives)) {
            // Without the ends of waits no notify can be sure whom it woke: it hands nothing over.
            agentState.waitEndsReported =
                jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_MONITOR_WAITED, nullptr) == JVMTI_ERROR_NONE;
        }
        if (virtualThreads) {
            jvmti->SetEventNotificationMode(JVMTI_ENABLE, static_cast<jvmtiEvent>(VIRTUAL_THREAD_START_EVENT), nullptr);
            jvmti->SetEventNotificationMode(JVMTI_ENABLE, static_cast<jvmtiEvent>(VIRTUAL_THREAD_END_EVENT), nullptr);
        }
        return JNI_OK;
    }
    // Method events stay off until the first thread start switches them on.
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr);
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr);
    return JNI_OK;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* /*vm*/) {}

// The Java API's natives (veskline.Context), found by the VM under these names in the
// agent's library.
extern "C" JNIEXPORT jboolean JNICALL Java_veskline_Context_bound0(JNIEnv* jni, jclass klass) {
    return apiBound(jni, klass);
}
extern "C" JNIEXPORT void JNICALL Java_veskline_Context_enter0(JNIEnv* jni, jclass klass, jint uid) {
    apiEnter(jni, klass, uid);
}
extern "C" JNIEXPORT jint JNICALL Java_veskline_Context_current0(JNIEnv* jni, jclass klass) {
    return apiCurrent(jni, klass);
}
extern "C" JNIEXPORT jlong JNICALL Java_veskline_Context_join0(JNIEnv* jni, jclass klass, jint uid) {
    return apiJoin(jni, klass, uid);
}
extern "C" JNIEXPORT void JNICALL Java_veskline_Context_leave0(JNIEnv* jni, jclass klass, jlong previous) {
    apiLeave(jni, klass, previous);
}

// The native of the class VMInit defines for the virtual start (handlers/advice_class_edit),
// called at the start of java.lang.VirtualThread's start: the VM finds it under this name in
// the agent's library the first time a virtual thread starts. Only ever called where virtual
// threads take part.
extern "C" JNIEXPORT void JNICALL Java_java_lang_VesklineVirtualStarts_beforeStart(JNIEnv* jni, jclass,
                                                                                  jobject thread) {
    handOverBeforeVirtualStart(jni, thread);
}

// The library's exported face: the load sequence and the empty unload.
#include <cstdio>
#include <cstring>

#include <jvmti.h>

#include "agent/agent_capabilities.h"
#include "agent/agent_state.h"
#include "handlers/method_entry.h"
#include "handlers/method_exit.h"
#include "handlers/thread_events.h"

namespace {

// Prints the reason to standard output and flushes it at once, so the line reaches a file or pipe
// before the VM gives up; JNI_ERR is what Agent_OnLoad returns to refuse the load.
jint refuseLoad(const char* message) {
    std::fputs(message, stdout);
    std::fflush(stdout);
    return JNI_ERR;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* /*options*/, void* /*reserved*/) {
    // The default mode's table is emptied before any callback can run, so no thread starts out
    // carrying a uid.
    clearUidTable(agentState.uidTable);

    jvmtiEnv* jvmti = nullptr;
    jint got = vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_0);
    agentState.jvmti = jvmti;
    if (got != JNI_OK || jvmti == nullptr) return refuseLoad("ERROR: Unable to access JVMTI!");

    // Only the default mode's capabilities are asked for; the set is kept in agentState, and a VM
    // that cannot grant one of them ends the load here.
    agentState.capabilities = agentCapabilities();
    if (jvmti->AddCapabilities(&agentState.capabilities) != JVMTI_ERROR_NONE) {
        return refuseLoad("ERROR: Can't get JVMTI capabilities");
    }

    jvmtiEventCallbacks callbacks;
    // Zeroed so that every callback not set below stays null and its event reaches no handler.
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.ThreadStart = onThreadStart;
    callbacks.ThreadEnd = onThreadEnd;
    callbacks.MethodEntry = onMethodEntry;
    callbacks.MethodExit = onMethodExit;
    if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) != JVMTI_ERROR_NONE) {
        return refuseLoad("ERROR: Can't set jvmti callback!");
    }

    // The lock must exist before any event is enabled, since every handler enters it first.
    if (jvmti->CreateRawMonitor("Vesk", &agentState.agentRawMonitor) != JVMTI_ERROR_NONE) {
        return refuseLoad("ERROR: Can't create raw monitor!");
    }

    // Method events stay off until the first thread start switches them on.
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr);
    // Thread events are switched on last, for all threads, once the callbacks and the lock are in
    // place.
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr);
    return JNI_OK;
}

// Nothing to tear down: the agent's state lives until the process ends.
extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM* /*vm*/) {}

/*
 * Turns method entry and exit events on or off together, for every thread, through the agent's one
 * tool environment.
 */
#include "agent/method_event_switch.h"

#include "agent/agent_state.h"

void switchMethodEvents(bool on) {
    jvmtiEventMode mode = on ? JVMTI_ENABLE : JVMTI_DISABLE;
    agentState.jvmti->SetEventNotificationMode(mode, JVMTI_EVENT_METHOD_ENTRY, nullptr);
    agentState.jvmti->SetEventNotificationMode(mode, JVMTI_EVENT_METHOD_EXIT, nullptr);
}

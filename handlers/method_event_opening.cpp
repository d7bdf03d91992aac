#include "handlers/method_event_opening.h"

#include "agent/agent_state.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"

bool openMethodEvent(jthread thread, jmethodID method, MethodEvent* event) {
    MethodNames& names = event->names;
    names = MethodNames{nullptr, nullptr, nullptr};
    jvmtiError error = agentState.jvmti->GetMethodName(method, &names.name, &names.signature,
                                                       &names.genericSignature);
    if (error == JVMTI_ERROR_WRONG_PHASE) return false;
    checkToolCall(error, "GetMethodName");
    event->threadHash = hashOfObject(thread);
    return true;
}

void closeMethodEvent(const MethodEvent& event, bool keepName) {
    if (!keepName) deallocate(event.names.name);
    deallocate(event.names.signature);
    deallocate(event.names.genericSignature);
}

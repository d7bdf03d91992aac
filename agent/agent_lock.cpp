/*
 * Enters and leaves the agent's raw monitor, ending the process if either call fails, and reads
 * the VM's death flag.
 */
#include "agent/agent_lock.h"

#include "agent/agent_state.h"
#include "agent/fatal_report.h"

void lockAgent() {
    checkToolCall(agentState.jvmti->RawMonitorEnter(agentState.agentRawMonitor), "RawMonitorEnter");
}

bool vmHasDied() { return agentState.vmDied.load(std::memory_order_relaxed); }

void unlockAgent() {
    checkToolCall(agentState.jvmti->RawMonitorExit(agentState.agentRawMonitor), "RawMonitorExit");
}

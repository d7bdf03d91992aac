/*
 * Records the VM's death for every later way in.
 */
#include "handlers/vm_death.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv*) {
    AgentLock lock;
    agentState.vmDied.store(true, std::memory_order_relaxed);
}

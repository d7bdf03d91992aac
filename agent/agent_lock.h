// The agent's one lock: the raw monitor "Vesk", held by every callback for its whole
// body, so handlers never overlap and the store needs no lock of its own.
#pragma once

// Enter and exit the raw monitor; a failure ends the process ("RawMonitorEnter",
// "RawMonitorExit").
void lockAgent();
void unlockAgent();

// The VM reported its death. Daemon threads still run Java code after it, but the tool
// interface refuses most calls, so every way in does nothing from then on, as without the
// agent. Read it under the lock: the death handler sets it under the lock, so a way in
// that read false finishes before the VM leaves the live phase.
bool vmHasDied();

// Declared first in every callback: holds the lock until the callback returns. A fatal
// report ends the process with the lock still held, so no other handler runs after it.
class AgentLock {
public:
    AgentLock() { lockAgent(); }
    ~AgentLock() { unlockAgent(); }
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;
};

// The agent's one lock: the raw monitor "Vesk", held by every callback for its whole
// body, so handlers never overlap. The breakpoints mode's store of thread entries is the
// exception: it guards itself (store/thread_contexts.h), so the Java API's natives reach it
// without this lock; so is the list of waiters (store/monitor_waiters.h), so the wrapped
// wait, notify and notifyAll and MonitorWaited take it only for a wait's first lookup of
// the thread classes.
#pragma once

// Enter and exit the raw monitor; a failure ends the process ("RawMonitorEnter",
// "RawMonitorExit").
void lockAgent();
void unlockAgent();

// The VM reported its death. Daemon threads still run Java code after it, but the tool
// interface refuses most calls, so every way in does nothing from then on, as without the
// agent. A way in that holds the lock reads it under the lock: the death handler sets it
// under the lock, so a way in that read false finishes before the VM leaves the live
// phase. The Java API's natives in the breakpoints mode read it without the lock (see
// api_natives.cpp): their only tool calls are the calling thread's own
// Get/SetThreadLocalStorage, whose WRONG_PHASE after the death means "do nothing". The
// wait road reads it without the lock too, and takes WRONG_PHASE from each of its tool
// calls the same way (handlers/monitor_wait_road.h).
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

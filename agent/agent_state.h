// The agent's process-wide state: one of each, zero at process start, never torn down.
#pragma once

#include <atomic>
#include <cstddef>

#include <jvmti.h>

#include "agent/vm_functions.h"
#include "store/breakpoint_sites.h"
#include "store/context_history.h"
#include "store/method_kinds.h"
#include "store/monitor_waiters.h"
#include "store/snapshot_queue.h"
#include "store/started_threads.h"
#include "store/thread_contexts.h"
#include "store/thread_starts.h"
#include "store/uid_table.h"

struct AgentState {
    jvmtiEnv* jvmti;                  // every tool-interface call goes through this one
    jrawMonitorID agentRawMonitor;    // "Vesk", serialises all handlers
    jvmtiCapabilities capabilities;
    UidTable uidTable;                // the default mode's contexts
    ThreadContexts threadContexts;    // the breakpoints mode's contexts
    StartedThreads startedThreads;    // entries made for threads not yet begun
    std::atomic<std::size_t> threadsToBegin;   // how many are in startedThreads: a thread that begins with none skips the lock
    MonitorWaiters monitorWaiters;    // who waits on which monitor, through the wrapped wait
    std::atomic<std::size_t> waitingThreads;   // how many are in monitorWaiters: a notify with none skips the list
    std::atomic<bool> waitRoadKnowsThreadClasses;   // the wait road looked the thread classes up, under the lock
    SnapshotQueue snapshotQueue;
    ContextHistory contextHistory;
    RecentStarts recentStarts;
    PendingStarts pendingStarts;
    jclass threadClass;               // global reference to java.lang.Thread, found at first need
    jclass virtualThreadClass;        // the same for the virtual threads' base class; null on a JDK without them
    jfieldID threadInterrupted;       // Thread.interrupted, found with the thread classes; null: asked of the VM
    jfieldID virtualState;            // VirtualThread.state, found at the first virtual start; null: asked of the VM
    std::atomic<bool> virtualStateLookedUp;
    std::atomic<bool> vmInitialized;  // VMInit came: the load hook edits any class from then on
    std::atomic<bool> vmDied;         // VMDeath came: every way in does nothing from then on
    bool waitEndsReported;            // MonitorWaited is on: the wait road can tell whom a notify woke
    bool breakpointMode;              // breakpoints lead calls to the roads; method events stay off
    bool virtualThreadsTakePart;      // the VM reports virtual thread ends to this agent
    std::atomic<int> virtualStartsTakeOver;        // how far the virtual start's edit is (handlers/advice_class_edit)
    std::atomic<bool> virtualStartHolderDefined;   // the class of the virtual start's native is defined
    bool virtualStartEdited;          // the load hook put the call in VirtualThread.start
    BreakpointSites breakpointSites;  // what each breakpoint placed marks
    MethodKinds methodKinds;          // what each method met by a method event is
    VmFunctions vmFunctions;          // the VM's natives the breakpoints mode wraps; null: not wrapped
};

extern AgentState agentState;

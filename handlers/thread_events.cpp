#include "handlers/thread_events.h"

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/method_event_switch.h"
#include "agent/tool_calls.h"
#include "handlers/monitor_snapshots.h"

namespace {

// The thread leaves the table and gives back what it left queued.
void forgetEndedThread(JNIEnv* jni, jthread thread) {
    ThreadHash hash = 0;
    if (!hashOfEventThread(thread, &hash)) return;
    forgetThread(jni, thread, hash);
    releaseSnapshotsOf(jni, hash);
    forgetPendingStartsOf(agentState.pendingStarts, hash);
}

// Where notifies go through the natives, the breakpoints mode keeps nothing for a thread
// but its entry, which only the thread itself writes: a thread begins and ends without the
// agent's lock (the started threads and the store guard themselves), and one that never
// carried a context nor waited ends without touching the store. The VM reports a thread's beginning
// and end on the thread itself.
bool keepsOnlyItsEntry() { return entriesAreTheirThreadsOwn(); }

// The end of a thread where it keeps only its entry: forgetThread reads the thread's own
// storage once, and a thread without an entry stops there.
void endAlone(JNIEnv* jni, jthread thread) {
    if (!vmHasDied()) forgetThread(jni, thread, 0);
}

}  // namespace

void JNICALL onThreadStart(jvmtiEnv*, JNIEnv*, jthread thread) {
    AgentLock lock;
    if (vmHasDied()) return;
    switchMethodEvents(true);
    ThreadHash hash = 0;
    if (hashOfEventThread(thread, &hash)) noteThreadStart(agentState.recentStarts, hash);
}

void JNICALL onThreadBegins(jvmtiEnv*, JNIEnv* jni, jthread thread) {
    // Its parent made its entry before starting it, so a thread with one waiting sees it.
    if (!mayTakeEntryMadeAtStart()) return;
    if (keepsOnlyItsEntry()) {
        if (!vmHasDied()) takeEntryMadeAtStart(jni, thread);
        return;
    }
    AgentLock lock;
    if (vmHasDied()) return;
    takeEntryMadeAtStart(jni, thread);
}

void JNICALL onThreadEnd(jvmtiEnv*, JNIEnv* jni, jthread thread) {
    if (keepsOnlyItsEntry()) {
        endAlone(jni, thread);
        return;
    }
    AgentLock lock;
    if (vmHasDied()) return;
    forgetEndedThread(jni, thread);
}

// A virtual thread leaves as a platform thread does.
void JNICALL onVirtualThreadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) { onThreadEnd(jvmti, jni, thread); }

// Where a thread's context lives, in whichever store the mode keeps: the default mode's
// fixed table of identity hashes, or the breakpoints mode's store at scale, where each
// thread's entry sits in the thread's own tool-interface storage. Roads write through
// these and never ask which. `self` is always the calling thread and `selfHash` its
// identity hash where the caller has it (event handlers do), or 0 to have it taken only
// where it is needed. The caller holds the agent's lock, save where
// entriesAreTheirThreadsOwn: there the calling thread's enterContext, contextOf,
// joinContext, leaveContext, handOverToNewThread, takeEntryMadeAtStart and forgetThread go
// without it (the store and the started threads guard themselves: see
// store/thread_contexts.h and store/started_threads.h), and their only tool calls are the
// calling thread's Get/SetThreadLocalStorage and identity hashes, which do nothing outside
// the live phase.
#pragma once

#include <jvmti.h>

#include "store/thread_contexts.h"
#include "store/uid_table.h"

// The calling thread becomes the only carrier of uid (0: it carries nothing).
void enterContext(JNIEnv* jni, jthread self, ThreadHash selfHash, jint uid);
// The calling thread's uid, 0 when none.
jint contextOf(jthread self, ThreadHash selfHash);
// The calling thread joins uid's group for a task run on another's behalf; gives what
// leaveContext needs to put back what it carried: in the default mode that context itself
// (its uid and which group of it), in the breakpoints mode the join's number.
jlong joinContext(JNIEnv* jni, jthread self, ThreadHash selfHash, jint uid);
// Puts back what the join that gave `join` replaced, whatever leaves of joins inside it
// were skipped; unless its uid was registered anew meanwhile: then nothing.
void leaveContext(jthread self, ThreadHash selfHash, jlong join);
// The calling thread hands its context to another thread, alive or not yet started (which
// receives it when it begins); recorded under name, a static text.
void handOverContext(JNIEnv* jni, jthread self, ThreadHash selfHash, jobject to, ThreadHash toHash,
                     const char* name);
// The breakpoints mode's own: handOverContext for a thread the caller knows has not
// begun (a virtual thread at its start), without asking the VM its state.
void handOverToNewThread(JNIEnv* jni, jobject to, const char* name);
// The ending thread leaves the store, with its wait record.
void forgetThread(JNIEnv* jni, jthread self, ThreadHash selfHash);

// Gives a wait record back with its references (the monitor's weak, the thread's global);
// null is accepted.
void freeWaitRecord(JNIEnv* jni, MonitorWaiter* record);

// Records a hand-over the caller made itself ("insertThrContext").
void recordHandOver(ThreadHash from, ThreadHash to, const char* name);

// The breakpoints mode's own: the calling thread's entry ("GetThreadLocalStorage",
// "SetThreadLocalStorage"); null when it has none and make is false, or when the store is
// at its cap.
ThreadEntry* callerEntry(bool make);
// Whether any entry waits for its thread to begin; read without the lock, so a thread that
// begins while none does skips it.
bool mayTakeEntryMadeAtStart();
// The breakpoints mode where every notify reaches the agent through the natives: no thread
// ever writes another live thread's entry, so a thread's own operations need no lock.
bool entriesAreTheirThreadsOwn();
// A thread that begins takes the entry its parent made for it when it started it.
void takeEntryMadeAtStart(JNIEnv* jni, jthread self);
// A start that failed gives back the entry made for it.
void withdrawEntryMadeAtStart(JNIEnv* jni, jobject thread);

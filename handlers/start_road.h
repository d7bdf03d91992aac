// The start road: a thread that starts another hands it its uid before the thread can run:
// in start0, the native that starts it, or, where the VM's function behind start0 is not
// known, at the entry of Thread.start, where the frame at depth 0 holds the thread in slot 0.
#pragma once

#include <jvmti.h>

#include "store/uid_table.h"

// The thread in slot 0 joins the caller's group, and the hand-over is recorded under
// name ("start"), a static text. Gives the started thread's hash, or 0 when
// nothing was handed over: a start without a thread in slot 0, of a thread that has
// run or runs, or of a virtual thread left out.
ThreadHash handOverAtStart(JNIEnv* jni, jthread caller, ThreadHash callerHash, const char* name);

// In start0, before the VM starts the thread: true when something was handed over.
bool handOverBeforeStart(JNIEnv* jni, jobject thread);
// At the start of java.lang.VirtualThread's start (through the agent's own class that the edit calls), on the
// starting thread: the same for a virtual thread that is still new.
bool handOverBeforeVirtualStart(JNIEnv* jni, jobject thread);
// start0 threw, so the thread never ran: what was handed over to it goes back.
void withdrawStart(JNIEnv* jni, jobject thread);

// With method events: at the exit of a Thread start that handed over, method events go
// off unless the started thread already runs, since no later thread start would switch
// them on for it.
void switchAfterStart(ThreadHash callerHash);

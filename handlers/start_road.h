// The start road: a thread that starts another hands it its uid, at the entry of
// Thread.start, where the frame at depth 0 holds the thread to start in slot 0.
#pragma once

#include <jvmti.h>

#include "store/uid_table.h"

// The thread in slot 0 joins the caller's group, and the hand-over is recorded under
// name ("start"), a static text. Gives the started thread's hash, or 0 when
// nothing was handed over: a start without a thread in slot 0, of a thread that has
// run or runs, or of a virtual thread left out.
ThreadHash handOverAtStart(JNIEnv* jni, jthread caller, ThreadHash callerHash, const char* name);

// With method events: at the exit of a Thread start that handed over, method events go
// off unless the started thread already runs, since no later thread start would switch
// them on for it.
void switchAfterStart(ThreadHash callerHash);

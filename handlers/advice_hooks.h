// The application's two touch points, at the entry of the advice method (the frame at
// depth 0): beforeAdvice hands a uid in through its int in slot 1, afterAdvice has the
// thread's uid written into its slot 1 before its body runs.
#pragma once

#include <jvmti.h>

#include "store/uid_table.h"

// The thread becomes the only member of the uid's group ("GetLocalObjectUid"); a
// virtual thread left out registers nothing.
void onBeforeAdvice(JNIEnv* jni, jthread thread, jmethodID method, ThreadHash hash);
// Slot 1 gets the thread's uid, 0 when it has none or is a virtual thread left out
// ("SetLocalObjectUid").
void onAfterAdvice(JNIEnv* jni, jthread thread, jmethodID method, ThreadHash hash);
// A slot 1 the VM refuses (no slot 1, not an int, a native method) is a misdeclared
// method: one line on standard error names it and what its slot 1 holds, then the fatal
// line on standard output ends the process.

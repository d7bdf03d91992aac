// The application's two touch points, at the entry of the advice method (the frame at
// depth 0): beforeAdvice hands a uid in through its int in slot 1, afterAdvice has the
// thread's uid written into its slot 1 before its body runs.
#pragma once

#include <jvmti.h>

#include "store/uid_table.h"

// The thread becomes the only member of the uid's group ("GetLocalObjectUid").
void onBeforeAdvice(jthread thread, ThreadHash hash);
// Slot 1 gets the thread's uid, 0 when it has none ("SetLocalObjectUid").
void onAfterAdvice(jthread thread, ThreadHash hash);

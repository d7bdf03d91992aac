#pragma once

#include <jvmti.h>

// The MethodEntry handler: names the method and takes its road: advice hooks, the
// hand-over at a Thread start, the snapshots before a notify.
void JNICALL onMethodEntry(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method);

// Thread start and end: a start switches method events on for every thread; an end
// takes the thread out of the table and gives back what it left queued.
#pragma once

#include <jvmti.h>

void JNICALL onThreadStart(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL onThreadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
// Where the VM reports them, virtual threads leave the same way.
void JNICALL onVirtualThreadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);

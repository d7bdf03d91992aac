// Thread start and end. Default mode: a start switches method events on for every
// thread. Breakpoints mode: a thread that begins takes the entry its parent made for it in
// start0 (or a virtual thread's start). Either mode: an end takes the thread out of the store and gives back what it
// left queued.
#pragma once

#include <jvmti.h>

void JNICALL onThreadStart(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL onThreadBegins(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL onThreadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
// Where the VM reports them, virtual threads leave the same way; they begin through
// onThreadBegins too, taking the entry made at their start (VirtualThread's start, see
// method_names.h).
void JNICALL onVirtualThreadEnd(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);

// The breakpoint mode's handlers: breakpoints are placed as classes are prepared, and
// each one hit leads to the road of what it marks.
#pragma once

#include <jvmti.h>

// Switches the load hook (advice_class_edit) and class preparation on, takes over virtual
// starts where virtual threads take part, then places breakpoints in every class prepared
// so far and binds the natives of those edited.
void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL onClassPrepare(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass klass);
// An advice method's entry, a Thread start's entry, a notify call or the instruction
// after one: the same roads the method events lead to.
void JNICALL onBreakpoint(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method, jlocation location);

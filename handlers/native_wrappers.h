// The ways in through the natives the breakpoints mode wraps: the VM binds Thread.start0,
// Object.wait, notify and notifyAll to its own functions and reports each binding, and the
// agent puts its wrappers in their place. Every call reaches them, compiled, reflective or
// through JNI, on the calling thread, at the cost of a C call.
#pragma once

#include <jvmti.h>

// NativeMethodBind: a native bound to one of the VM's functions the agent knows is bound
// to its wrapper instead; every other binding is left as it is.
void JNICALL onNativeMethodBind(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method, void* address,
                                void** newAddress);
// MonitorWaited: the wait in progress on this thread ended, timed out or not; on a
// virtual thread that runs again after the VM unmounted it inside a wait, that wait ends.
void JNICALL onMonitorWaited(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject monitor, jboolean timedOut);

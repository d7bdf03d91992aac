// java.lang.Thread and the virtual threads' base class, looked up once and kept as
// global references.
#pragma once

#include <jvmti.h>

jclass threadClass(JNIEnv* jni);
// True for a method of java.lang.Thread or a subclass of it; only those start threads
// ("GetMethodDeclaringClass").
bool isThreadClassMethod(JNIEnv* jni, jmethodID method);
// True for an instance of the virtual threads' base class; always false on a JDK
// without virtual threads.
bool isVirtualThread(JNIEnv* jni, jobject thread);
// The thread's interrupt status, read without stopping it; true outside the live phase.
bool isInterrupted(JNIEnv* jni, jobject thread);
// A virtual thread takes no part (it registers nothing, reads 0, receives nothing)
// unless the VM reports its end: they would otherwise fill the table for good.
bool isLeftOut(JNIEnv* jni, jobject thread);
// Whether VirtualThread's state field was found, so that isNewVirtualThread asks the VM
// nothing. Looked up at the first call.
bool readsVirtualState(JNIEnv* jni, jobject thread);
// At the start of java.lang.VirtualThread's start: whether the thread is still new, so
// that the start may succeed ("GetThreadState" where the class lacks its state field, which
// the caller must then ask under the agent's lock).
bool isNewVirtualThread(JNIEnv* jni, jobject thread);

// Small checked wrappers over the tool and JNI calls that several handlers make; each
// ends the process with its own operation word when the call fails.
#pragma once

#include <jvmti.h>

#include "store/uid_table.h"

// Gives one block of tool-interface memory back ("Deallocate"); null is accepted.
void deallocate(void* memory);

// The object's identity hash ("GetObjectHashCode").
ThreadHash hashOfObject(jobject object);
// The same for the thread of a thread event, or any object a way in meets; false outside
// the live phase, so that a handler already on its way at shutdown stops quietly rather
// than turn a clean shutdown into a failure.
bool hashOfEventThread(jthread thread, ThreadHash* hash);

// The calling thread, a local reference; null outside the live phase, as for
// hashOfEventThread: a way in already on its way at the VM's death does nothing.
jthread liveCurrentThread();
// The calling thread's identity hash; false outside the live phase, as hashOfEventThread.
bool hashOfCurrentThread(JNIEnv* jni, ThreadHash* hash);

// Whether two references name the same object: the comparison the store's searches are
// handed, with the JNI environment as their context.
bool isSameObject(void* jni, jobject a, jobject b);

// The calling thread ("GetCurrentThread"), a local reference.
jthread currentThread();

// A global reference, for what must outlive its callback: a local reference used in a
// later callback silently names another object. Running out of memory is the only way
// it fails.
jobject newGlobalRef(JNIEnv* jni, jobject object);

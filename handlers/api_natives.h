// The Java API's way in: veskline.Context's natives, bound by the agent itself when the
// class is prepared, in either mode and in any class loader. A call reaches the agent
// directly: no frame is read, no thread is stopped.
#pragma once

#include <jvmti.h>

// Context.enter0 and Context.current0, also bound to the natives the advice edit adds to
// classes with advice methods by name: the calling thread enters uid / reads its uid.
void JNICALL apiEnter(JNIEnv* jni, jclass klass, jint uid);
jint JNICALL apiCurrent(JNIEnv* jni, jclass klass);
// At ClassPrepare: binds the natives when the class is veskline.Context ("GetClassSignature",
// "RegisterNatives").
void bindApiNatives(JNIEnv* jni, jclass klass);
// The default mode's ClassPrepare handler: the API's binding is all it looks for.
void JNICALL onApiClassPrepare(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass klass);

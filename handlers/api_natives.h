// The Java API's way in: veskline.Context's natives. The library exports them under their
// JNI names, and the VM looks a native up among its agents' libraries when nothing else
// binds it, so they are found however and whenever the class was loaded (from an archive
// or cache, before the agent listened, in any class loader, redefined). A call reaches the
// agent directly: no frame is read, no thread is stopped.
#pragma once

#include <jni.h>

// Context.bound0: the agent is here.
jboolean apiBound(JNIEnv* jni, jclass klass);
// Context.enter0, current0, join0, leave0. The first two are also bound to the natives the
// advice edit adds to classes with advice methods by name: the calling thread enters uid /
// reads its uid.
void JNICALL apiEnter(JNIEnv* jni, jclass klass, jint uid);
jint JNICALL apiCurrent(JNIEnv* jni, jclass klass);
jlong apiJoin(JNIEnv* jni, jclass klass, jint uid);
void apiLeave(JNIEnv* jni, jclass klass, jlong previous);

// The VM's death, in either mode.
#pragma once

#include <jvmti.h>

// VMDeath: from now on every way in does nothing (see vmHasDied).
void JNICALL onVMDeath(jvmtiEnv* jvmti, JNIEnv* jni);

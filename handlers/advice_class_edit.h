// The advice methods by name as classes load, in the breakpoints mode: ClassFileLoadHook
// edits each class that declares beforeAdvice or afterAdvice (classfile/advice_edit) so that
// its advice calls a native added to the class itself, and the class's preparation binds
// those natives to the Java API's. A call then costs what Context.enter or Context.current
// costs, with no breakpoint, no frame read, no safepoint. A method the editor declines keeps
// its breakpoint (breakpoint_placement asks callsAddedNative which ones it took).
//
// Why natives in the class itself: they resolve in any class loader and any module with
// nothing to find, and private static synthetic methods change nothing the application's
// serialization sees. A redefinition or retransformation reaches the hook too: the new
// bytes are edited again and keep the same natives, whose bindings the VM carries over.
#pragma once

#include <jvmti.h>

#include "store/class_bytes.h"

// At load, redefinition and retransformation: java.lang.VirtualThread gets the virtual
// start's call (from the VM's first classes on, where virtual threads take part); any other
// class before VMInit passes on its name. A class without the two names costs a search of
// its bytes; one that has them is edited under the agent's lock ("GetClassStatus",
// "GetClassMethods", "GetMethodName" for a class being redefined).
void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* jni, jclass classBeingRedefined, jobject loader,
                                 const char* name, jobject protectionDomain, jint classDataLength,
                                 const unsigned char* classData, jint* newClassDataLength,
                                 unsigned char** newClassData);

// The added native a method name is (ADVICE_NATIVE_BEFORE or _AFTER), 0 for any other name.
unsigned addedNativeNamed(const char* name);
// At ClassPrepare, for a class with added natives: binds them ("RegisterNatives").
void bindAddedNatives(JNIEnv* jni, jclass klass, unsigned natives);

// The references to the added natives in one class's pool, read from the VM at the first
// advice method of the class whose code starts as an edited one does ("GetConstantPool").
struct AddedNativeCalls {
    jclass klass;
    bool read;
    CalledRefs refs;   // release with releaseCalledRefs
};
// Whether an advice method's code (GetBytecodes) starts with the call the edit inserts: its
// advice then reaches the agent through the native, and it needs no breakpoint.
bool callsAddedNative(AddedNativeCalls* calls, const unsigned char* code, jint length);

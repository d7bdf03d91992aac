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

// At load, redefinition and retransformation, from VMInit on: java.lang.VirtualThread gets
// the virtual start's call once its callee's class is defined (below). A
// class without the two advice names costs a search of its bytes; one that has them is
// edited under the agent's lock ("GetClassStatus", "GetClassMethods", "GetMethodName" for a
// class being redefined).
void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* jni, jclass classBeingRedefined, jobject loader,
                                 const char* name, jobject protectionDomain, jint classDataLength,
                                 const unsigned char* classData, jint* newClassDataLength,
                                 unsigned char** newClassData);

// Where virtual threads take part, the virtual start is taken over once, when the first
// virtual thread is about to be made: at the preparation of java.lang.ThreadBuilders, whose
// static method makes every one, or at VMInit where that class is loaded already (or where
// notifies have breakpoints, which the retransformation must come before). A program that
// makes no virtual thread pays nothing for them at its start. The take-over defines the
// holder of the virtual start's native in the boot loader (java.lang, so in java.base, where
// VirtualThread may call it), then retransforms java.lang.VirtualThread so that the load
// hook puts the call in its start. A retransformation may add pool entries but no methods,
// hence a class of its own for the native, which the VM finds by its JNI name among the
// agent's exports (RegisterNatives from no Java caller would have the VM print a warning on
// standard output). The VM's class data sharing and an ahead-of-time cache stay on: the hook
// is never on before VMInit. A run that writes a class archive keeps VirtualThread as it is,
// silently. Where the VM refuses a step, or start is not of a shape the edit knows, virtual
// threads inherit nothing at their start, as on a JDK without them, and one line on standard
// error says why ("DefineClass", "RetransformClasses", none of them fatal; "GetLoadedClasses",
// "GetClassSignature").
//
// At VMInit, without the agent's lock: before any breakpoint is placed, takes over or waits
// for java.lang.ThreadBuilders; once class preparation is on, takes over if that class was
// loaded before (an ahead-of-time cache links its classes early). Loaded after the wait
// began, the hook or this look finds it, whichever comes first.
void beginVirtualStartsTakeOver(JNIEnv* jni);
void takeOverVirtualStartsIfBuildersLoaded(JNIEnv* jni);
// At each ClassPrepare, without the agent's lock: no tool call until the hook has seen
// java.lang.ThreadBuilders load.
void takeOverVirtualStartsAtPrepare(JNIEnv* jni, jclass klass);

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

// The VM's own functions behind the natives the breakpoints mode wraps (Thread.start0,
// Object.wait, notify, notifyAll), found in libjvm by their exported names at load. The
// wrappers call them; a road whose function is missing keeps its breakpoints instead.
#pragma once

#include <jni.h>

using StartThreadFn = void(JNICALL*)(JNIEnv*, jobject);
using MonitorWaitFn = void(JNICALL*)(JNIEnv*, jobject, jlong);
using MonitorNotifyFn = void(JNICALL*)(JNIEnv*, jobject);
using HoldsLockFn = jboolean(JNICALL*)(JNIEnv*, jclass, jobject);

struct VmFunctions {
    StartThreadFn startThread;          // JVM_StartThread
    MonitorWaitFn monitorWait;          // JVM_MonitorWait
    MonitorNotifyFn monitorNotify;      // JVM_MonitorNotify
    MonitorNotifyFn monitorNotifyAll;   // JVM_MonitorNotifyAll
    HoldsLockFn holdsLock;              // JVM_HoldsLock: optional, sharpens the wait road
};

// Looks each one up among the process's exported symbols; a missing one stays null.
VmFunctions findVmFunctions();

// The start road goes through start0 when the VM's function is known.
inline bool startsThroughNative(const VmFunctions& vm) { return vm.startThread != nullptr; }
// The notify road needs every side: who waits (wait) and whom each call wakes (notify,
// notifyAll). With any missing, notifies keep their breakpoints.
inline bool notifiesThroughNatives(const VmFunctions& vm) {
    return vm.monitorWait != nullptr && vm.monitorNotify != nullptr && vm.monitorNotifyAll != nullptr;
}

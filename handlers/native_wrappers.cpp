#include "handlers/native_wrappers.h"

#include "agent/agent_state.h"
#include "handlers/monitor_wait_road.h"
#include "handlers/start_road.h"

namespace {

// The wait this thread is in, inside the VM's wait. A virtual thread's wait runs on its
// carrier's stack, which serves nothing else until the wait returns to the wrapper, so
// the carrier's thread-locals serve it.
thread_local MonitorWaiter* waitInProgress = nullptr;

void JNICALL startThread(JNIEnv* jni, jobject thread) {
    bool handedOver = handOverBeforeStart(jni, thread);
    agentState.vmFunctions.startThread(jni, thread);
    if (!handedOver || jni->ExceptionCheck() != JNI_TRUE) return;
    // The thread never ran (it had run before, or the VM could not start it). The
    // exception is put aside while the agent makes its JNI calls.
    jthrowable thrown = jni->ExceptionOccurred();
    jni->ExceptionClear();
    withdrawStart(jni, thread);
    jni->Throw(thrown);
    jni->DeleteLocalRef(thrown);
}

bool ownsMonitor(JNIEnv* jni, jobject monitor) {
    HoldsLockFn holdsLock = agentState.vmFunctions.holdsLock;
    return holdsLock == nullptr || holdsLock(jni, nullptr, monitor) == JNI_TRUE;
}

void JNICALL monitorWait(JNIEnv* jni, jobject monitor, jlong millis) {
    // A thread that does not own the monitor never waits: the VM throws at once.
    MonitorWaiter* waiter = nullptr;
    if (monitor != nullptr && ownsMonitor(jni, monitor)) {
        waiter = beginWait(jni, monitor, millis, agentState.vmFunctions.holdsLock != nullptr);
    }
    if (waiter == nullptr) {
        agentState.vmFunctions.monitorWait(jni, monitor, millis);
        return;
    }
    waitInProgress = waiter;
    agentState.vmFunctions.monitorWait(jni, monitor, millis);
    waitInProgress = nullptr;
    endWait(jni, waiter, jni->ExceptionCheck() == JNI_TRUE);
}

void JNICALL monitorNotify(JNIEnv* jni, jobject monitor) {
    NotifyFlight flight = beginNotifyFlight(jni, monitor);
    agentState.vmFunctions.monitorNotify(jni, monitor);
    if (flight.begun) offerAtNotify(jni, monitor, false, flight, jni->ExceptionCheck() == JNI_TRUE);
}

void JNICALL monitorNotifyAll(JNIEnv* jni, jobject monitor) {
    NotifyFlight flight = beginNotifyFlight(jni, monitor);
    agentState.vmFunctions.monitorNotifyAll(jni, monitor);
    if (flight.begun) offerAtNotify(jni, monitor, true, flight, jni->ExceptionCheck() == JNI_TRUE);
}

template <typename Fn>
bool isBoundTo(void* address, Fn function) {
    return function != nullptr && address == reinterpret_cast<void*>(function);
}

}  // namespace

void JNICALL onNativeMethodBind(jvmtiEnv*, JNIEnv*, jthread, jmethodID, void* address, void** newAddress) {
    // Reported from the first moments of the VM, before most of the tool interface works:
    // addresses alone decide.
    const VmFunctions& vm = agentState.vmFunctions;
    if (isBoundTo(address, vm.startThread)) {
        *newAddress = reinterpret_cast<void*>(startThread);
    } else if (!notifiesThroughNatives(vm)) {
        return;
    } else if (isBoundTo(address, vm.monitorWait)) {
        *newAddress = reinterpret_cast<void*>(monitorWait);
    } else if (isBoundTo(address, vm.monitorNotify)) {
        *newAddress = reinterpret_cast<void*>(monitorNotify);
    } else if (isBoundTo(address, vm.monitorNotifyAll)) {
        *newAddress = reinterpret_cast<void*>(monitorNotifyAll);
    }
}

void JNICALL onMonitorWaited(jvmtiEnv*, JNIEnv* jni, jthread thread, jobject monitor, jboolean timedOut) {
    MonitorWaiter* waiter = waitInProgress;
    if (waiter != nullptr && jni->IsSameObject(monitor, waiter->monitor) == JNI_TRUE) {
        noteWaitEnded(waiter, timedOut == JNI_TRUE);
    } else if (agentState.virtualThreadsTakePart) {
        endUnmountedWait(jni, thread, timedOut == JNI_TRUE);
    }
}

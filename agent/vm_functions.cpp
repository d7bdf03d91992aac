/*
 * Looks up the VM's own start, wait, notify, notifyAll and holds-lock functions by their exported
 * names across the whole process. Any symbol that is not found stays null, and that turns off the
 * road through its native.
 */
#include "agent/vm_functions.h"

#include <dlfcn.h>

namespace {

template <typename Fn>
Fn exported(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

VmFunctions findVmFunctions() {
    VmFunctions vm;
    vm.startThread = exported<StartThreadFn>("JVM_StartThread");
    vm.monitorWait = exported<MonitorWaitFn>("JVM_MonitorWait");
    vm.monitorNotify = exported<MonitorNotifyFn>("JVM_MonitorNotify");
    vm.monitorNotifyAll = exported<MonitorNotifyFn>("JVM_MonitorNotifyAll");
    vm.holdsLock = exported<HoldsLockFn>("JVM_HoldsLock");
    return vm;
}

// The capabilities the agent asks the VM for, and nothing more. Default mode: the owned
// monitors and their usage at a notify, the locals of advice and start frames, and method
// entry and exit events. Breakpoints mode: the class load hook with retransformation for the
// advice edit, breakpoints and the locals of advice frames it declines, the
// natives' bindings and the end of each wait for the roads through the natives, and, for a
// road whose native the VM does not offer, what its breakpoints need; virtual threads
// where the VM offers them (their start's edit is a retransformation at VMInit).
#pragma once

#include <cstring>

#include <jvmti.h>

#include "agent/vm_functions.h"

inline jvmtiCapabilities agentCapabilities() {
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_get_owned_monitor_info = 1;
    capabilities.can_get_monitor_info = 1;
    capabilities.can_access_local_variables = 1;
    capabilities.can_generate_method_entry_events = 1;
    capabilities.can_generate_method_exit_events = 1;
    return capabilities;
}

// can_support_virtual_threads came with JDK 21's header; older headers keep its bit (44
// of the set, in the second 32-bit word) reserved, and a JDK 21+ VM still reads it there.
constexpr int VIRTUAL_THREADS_BYTE = 5;
constexpr unsigned char VIRTUAL_THREADS_BIT = 0x10;

inline bool offersVirtualThreads(const jvmtiCapabilities& capabilities) {
    return (reinterpret_cast<const unsigned char*>(&capabilities)[VIRTUAL_THREADS_BYTE] & VIRTUAL_THREADS_BIT) != 0;
}

inline jvmtiCapabilities breakpointModeCapabilities(bool virtualThreads, const VmFunctions& vm) {
    jvmtiCapabilities capabilities;
    std::memset(&capabilities, 0, sizeof capabilities);
    capabilities.can_generate_breakpoint_events = 1;
    capabilities.can_access_local_variables = 1;
    bool starts = startsThroughNative(vm);
    bool notifies = notifiesThroughNatives(vm);
    if (starts || notifies) capabilities.can_generate_native_method_bind_events = 1;
    if (notifies) {
        capabilities.can_generate_monitor_events = 1;
    } else {
        capabilities.can_get_owned_monitor_info = 1;
        capabilities.can_get_monitor_info = 1;
    }
    // The advice edit: every class passes the load hook, a retransformation by another agent
    // keeps the edit, and placement reads an advice method's code to see whether it was
    // taken over; a road whose native the VM lacks reads code and pools as well.
    capabilities.can_generate_all_class_hook_events = 1;
    capabilities.can_retransform_classes = 1;
    capabilities.can_get_bytecodes = 1;
    capabilities.can_get_constant_pool = 1;
    if (virtualThreads) reinterpret_cast<unsigned char*>(&capabilities)[VIRTUAL_THREADS_BYTE] |= VIRTUAL_THREADS_BIT;
    return capabilities;
}

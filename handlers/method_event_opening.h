// The opening and close shared by the method entry and exit handlers, which run with
// the agent lock held: the method's strings and the thread's hash.
#pragma once

#include <jvmti.h>

#include "store/uid_table.h"

struct MethodNames {
    char* name;
    char* signature;
    char* genericSignature;   // null when the method has none
};

struct MethodEvent {
    MethodNames names;
    ThreadHash threadHash;
};

// Names the method ("GetMethodName") and hashes its thread ("GetObjectHashCode"). False
// once the VM has entered its dead phase: a handler already on its way then stops
// quietly rather than turn a clean shutdown into a failure.
bool openMethodEvent(jthread thread, jmethodID method, MethodEvent* event);
// Gives the strings back, name first unless the history keeps it.
void closeMethodEvent(const MethodEvent& event, bool keepName);

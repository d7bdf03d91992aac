// The opening shared by the method entry and exit handlers. Each method is named once,
// at its first event, and its kind recorded; every later event of a method without a
// road returns after one lookup, before the lock: no tool call, no hash.
#pragma once

#include <jvmti.h>

#include "agent/agent_state.h"
#include "store/method_kinds.h"
#include "store/uid_table.h"

// The kinds that have a road at a method's entry, and at its exit.
constexpr unsigned ENTRY_ROADS = 1u << METHOD_BEFORE_ADVICE | 1u << METHOD_AFTER_ADVICE | 1u << METHOD_NOTIFY |
                                 1u << METHOD_NOTIFY_ALL | 1u << METHOD_THREAD_START;
constexpr unsigned EXIT_ROADS = 1u << METHOD_NOTIFY | 1u << METHOD_NOTIFY_ALL | 1u << METHOD_THREAD_START;

inline bool hasRoad(MethodKind kind, unsigned roads) { return (roads & 1u << kind) != 0; }

// Before the lock, from any thread: false when the method is known to have no road here.
inline bool mayHaveRoad(jmethodID method, unsigned roads) {
    MethodKind kind = findMethodKind(agentState.methodKinds, method);
    return kind == METHOD_UNKNOWN || hasRoad(kind, roads);
}

// Under the lock: what the method is (named at its first event: "GetMethodName", and for
// a start "GetMethodDeclaringClass"; the strings go back at once) and, when it has a road
// here, the thread's hash ("GetObjectHashCode"). False when there is no road to take, or
// once the VM has entered its dead phase: a handler already on its way then stops quietly
// rather than turn a clean shutdown into a failure.
bool openMethodEvent(JNIEnv* jni, jthread thread, jmethodID method, unsigned roads, MethodKind* kind,
                     ThreadHash* hash);

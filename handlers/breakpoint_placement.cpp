#include "handlers/breakpoint_placement.h"

#include "agent/agent_state.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"
#include "handlers/access_flags.h"
#include "handlers/advice_class_edit.h"
#include "handlers/method_names.h"
#include "handlers/thread_classes.h"
#include "store/class_bytes.h"

namespace {

const char* const NOTIFY_NAMES[] = {"notify"};
const char* const NOTIFY_ALL_NAMES[] = {"notifyAll"};
const char* const START0_NAMES[] = {"start0"};

void placeSite(jmethodID method, jlocation location, unsigned flag) {
    // One breakpoint serves every purpose of its location.
    if (addBreakpointSite(agentState.breakpointSites, method, location, flag) != 0) return;
    // A breakpoint the VM already holds there serves as well as a new one.
    jvmtiError error = agentState.jvmti->SetBreakpoint(method, location);
    if (error != JVMTI_ERROR_DUPLICATE) checkToolCall(error, "SetBreakpoint");
}

bool isOfBootLoader(JNIEnv* jni, jclass klass) {
    jobject loader = nullptr;
    checkToolCall(agentState.jvmti->GetClassLoader(klass, &loader), "GetClassLoader");
    if (loader == nullptr) return true;
    jni->DeleteLocalRef(loader);
    return false;
}

jlocation firstLocation(jmethodID method) {
    jlocation start = 0;
    jlocation end = 0;
    checkToolCall(agentState.jvmti->GetMethodLocation(method, &start, &end), "GetMethodLocation");
    return start;
}

// The method references a class's code may call, by name; the pool is read once.
struct NamedCalls {
    PoolFindings findings;
    CalledRefs refs;
};

struct ClassCalls {
    NamedCalls notify;
    NamedCalls notifyAll;
    NamedCalls start0;   // looked for in java.lang.Thread only
};

NamedCalls findCalls(jint count, jint byteCount, const unsigned char* bytes, const char* const* names) {
    NamedCalls calls{POOL_NAMES_ABSENT, CalledRefs{nullptr, 0}};
    calls.findings = findCalledRefs(count, byteCount, bytes, names, 1, &calls.refs);
    return calls;
}

ClassCalls callsOfClass(jclass klass, bool isThread) {
    ClassCalls calls;
    calls.notify = calls.notifyAll = calls.start0 = NamedCalls{POOL_NAMES_ABSENT, CalledRefs{nullptr, 0}};
    // Roads that go through the natives need no call sites; with both, the pool is not read.
    bool notifies = !notifiesThroughNatives(agentState.vmFunctions);
    bool starts = isThread && !startsThroughNative(agentState.vmFunctions);
    if (!notifies && !starts) return calls;
    jint count = 0;
    jint byteCount = 0;
    unsigned char* bytes = nullptr;
    checkToolCall(agentState.jvmti->GetConstantPool(klass, &count, &byteCount, &bytes), "GetConstantPool");
    if (notifies) {
        calls.notify = findCalls(count, byteCount, bytes, NOTIFY_NAMES);
        calls.notifyAll = findCalls(count, byteCount, bytes, NOTIFY_ALL_NAMES);
    }
    if (starts) calls.start0 = findCalls(count, byteCount, bytes, START0_NAMES);
    deallocate(bytes);
    return calls;
}

struct NotifySites {
    jmethodID method;
    unsigned after;   // SITE_AFTER_NOTIFY or SITE_AFTER_NOTIFY_ALL
};

void placeNotifySites(void* context, jlocation call, jlocation next) {
    const NotifySites& sites = *static_cast<const NotifySites*>(context);
    placeSite(sites.method, call, SITE_NOTIFY_CALL);
    placeSite(sites.method, next, sites.after);
}

void noteCall(void* context, jlocation, jlocation) { *static_cast<bool*>(context) = true; }

unsigned adviceSiteOf(const char* name) {
    if (isNamed(name, "beforeAdvice")) return SITE_BEFORE_ADVICE;
    if (isNamed(name, "afterAdvice")) return SITE_AFTER_ADVICE;
    return 0;
}

// Returns the added native the method is (advice_class_edit), 0 for any other method.
unsigned placeBreakpointsInMethod(jmethodID method, const ClassCalls& calls, bool isThread,
                                  AddedNativeCalls* nativeCalls) {
    char* name = nullptr;
    checkToolCall(agentState.jvmti->GetMethodName(method, &name, nullptr, nullptr), "GetMethodName");
    unsigned adviceSite = adviceSiteOf(name);
    unsigned addedNative = addedNativeNamed(name);
    bool maybeThreadStart = isThread && calls.start0.findings == POOL_HAS_CALLS && isNamed(name, "start");
    bool notifyCalls = calls.notify.findings == POOL_HAS_CALLS || calls.notifyAll.findings == POOL_HAS_CALLS;
    deallocate(name);
    if (adviceSite == 0 && !maybeThreadStart && !notifyCalls) return addedNative;

    jint modifiers = 0;
    checkToolCall(agentState.jvmti->GetMethodModifiers(method, &modifiers), "GetMethodModifiers");
    // A native or abstract method has no code to break in.
    if ((modifiers & (ACC_NATIVE | ACC_ABSTRACT)) != 0) return addedNative;
    maybeThreadStart = maybeThreadStart && (modifiers & ACC_STATIC) == 0;
    if (adviceSite == 0 && !maybeThreadStart && !notifyCalls) return addedNative;

    jint length = 0;
    unsigned char* code = nullptr;
    checkToolCall(agentState.jvmti->GetBytecodes(method, &length, &code), "GetBytecodes");
    // An advice method the load hook edited calls its native first: no breakpoint.
    if (adviceSite != 0 && !callsAddedNative(nativeCalls, code, length)) {
        placeSite(method, firstLocation(method), adviceSite);
    }
    if (maybeThreadStart) {
        // Only a start that calls start0 itself starts the thread; on JDK 21+ there are
        // two, and neither calls the other.
        bool callsStart0 = false;
        scanInvokes(calls.start0.refs, code, length, noteCall, &callsStart0);
        if (callsStart0) placeSite(method, firstLocation(method), SITE_THREAD_START);
    }
    if (calls.notify.findings == POOL_HAS_CALLS) {
        NotifySites sites{method, SITE_AFTER_NOTIFY};
        scanInvokes(calls.notify.refs, code, length, placeNotifySites, &sites);
    }
    if (calls.notifyAll.findings == POOL_HAS_CALLS) {
        NotifySites sites{method, SITE_AFTER_NOTIFY_ALL};
        scanInvokes(calls.notifyAll.refs, code, length, placeNotifySites, &sites);
    }
    deallocate(code);
    return addedNative;
}

}  // namespace

void placeBreakpointsIn(JNIEnv* jni, jclass klass) {
    jint status = 0;
    checkToolCall(agentState.jvmti->GetClassStatus(klass, &status), "GetClassStatus");
    if ((status & JVMTI_CLASS_STATUS_PREPARED) == 0 ||
        (status & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) != 0) {
        return;
    }
    jint methodCount = 0;
    jmethodID* methods = nullptr;
    checkToolCall(agentState.jvmti->GetClassMethods(klass, &methodCount, &methods), "GetClassMethods");
    if (methodCount > 0) {
        bool isThread = jni->IsSameObject(klass, threadClass(jni)) == JNI_TRUE;
        ClassCalls calls = callsOfClass(klass, isThread);
        AddedNativeCalls nativeCalls{klass, false, CalledRefs{nullptr, 0}};
        unsigned addedNatives = 0;
        for (jint i = 0; i < methodCount; ++i) {
            addedNatives |= placeBreakpointsInMethod(methods[i], calls, isThread, &nativeCalls);
        }
        if (addedNatives != 0) bindAddedNatives(jni, klass, addedNatives);
        releaseCalledRefs(&nativeCalls.refs);
        releaseCalledRefs(&calls.notify.refs);
        releaseCalledRefs(&calls.notifyAll.refs);
        releaseCalledRefs(&calls.start0.refs);
    }
    deallocate(methods);
}

void placeBreakpointsInLoadedClasses(JNIEnv* jni) {
    // With both roads through the natives a class can need only an advice method's
    // breakpoint, and the boot loader's classes loaded by now are the VM's own start-up
    // classes, which declare none: one call each rather than one per method (some 2 ms of
    // every start).
    bool bootDeclaresNone = notifiesThroughNatives(agentState.vmFunctions) && startsThroughNative(agentState.vmFunctions);
    jint classCount = 0;
    jclass* classes = nullptr;
    checkToolCall(agentState.jvmti->GetLoadedClasses(&classCount, &classes), "GetLoadedClasses");
    for (jint i = 0; i < classCount; ++i) {
        if (!bootDeclaresNone || !isOfBootLoader(jni, classes[i])) placeBreakpointsIn(jni, classes[i]);
        jni->DeleteLocalRef(classes[i]);
    }
    deallocate(classes);
}

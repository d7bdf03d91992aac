// Every fatal path of the handlers, one row per call the agent makes and checks: the call
// the failure hits, the one stdout line, exit status 255, no tool call after.
#include <ostream>
#include <string>
#include <vector>

#include "handler_scene.h"

using namespace fake;

namespace {

// What the failing delivery is, and what happened before it.
enum class Scene {
    ThreadStart,         // B starts
    ThreadEnd,           // A ends with a queued notify snapshot of lock (waiter W)
    Entry,               // A enters an ordinary method with a generic signature
    Exit,                // A leaves it
    EntryInDeadPhase,    // the same entry, GetMethodName answering WRONG_PHASE: it only unlocks
    ExitInDeadPhase,     // the same for the exit
    BeforeAdvice,        // A enters beforeAdvice(9)
    AfterAdvice,         // A enters afterAdvice
    FirstAdvice,         // A enters beforeAdvice(9), the first advice the agent sees
    VirtualAwareAdvice,  // the same on a VM that has virtual threads
    ThreadStartEntry,    // A enters Thread.start for B
    NotifyEntry,         // A, with a uid, enters notify on lock, which W waits on
    NotifyReentry,       // the same while the snapshot of an earlier entry is still queued
    ThreadStartExit,     // A leaves Thread.start for B
    FirstThreadStartExit,   // A leaves a Thread.start whose entry the agent never saw
    NotifyExit,          // A leaves notify, which woke W
    FirstNotifyExit,     // A leaves a notify whose entry the agent never saw
    // The breakpoints mode.
    VmInit,              // VMInit places the scene's breakpoints (Thread.start, app/Aspect's advice, app/Waker's calls)
    ClassPrepare,        // app/Late, with a beforeAdvice and a call of notify, is prepared after VMInit
    BreakpointBeforeAdvice,   // A reaches beforeAdvice(9)
    BreakpointAfterAdvice,    // A reaches afterAdvice
    BreakpointStart,          // A reaches Thread.start for B
    BreakpointNotifyCall,     // A, with a uid, reaches its call of notify on lock, which W waits on
    BreakpointAfterNotify,    // A reaches the instruction after it, W woken
};

bool isBreakpointScene(Scene scene) { return scene >= Scene::VmInit; }

struct FatalPath {
    const char* label;
    Scene scene;
    const char* failingCall;   // as the fake logs it; "malloc(fails)"/"calloc(fails)": heap
    int nth;                   // which call of that function (heap: allocation) fails in the delivery
    jint error;
    std::string word;          // the report's operation word; empty: the no-memory report
    std::string note = {};     // a line on standard error before the report, and the calls that make it
    std::vector<std::string> noteCalls = {};
};

void PrintTo(const FatalPath& path, std::ostream* out) { *out << path.label << " at " << path.failingCall; }

std::string functionOf(const std::string& call) { return call.substr(0, call.find('(')); }
bool isHeap(const std::string& call) { return call == "malloc(fails)" || call == "calloc(fails)"; }

// The call answers error; the report names the function unless word says otherwise.
FatalPath fails(const char* label, Scene scene, const char* call, int nth, jint error, const char* word = nullptr) {
    return FatalPath{label, scene, call, nth, error, word != nullptr ? word : functionOf(call)};
}
// An advice slot refused as absent: the line naming the method comes first.
FatalPath failsAtAdviceSlot(const char* label, Scene scene, const char* call, const char* word, const char* method) {
    FatalPath path = fails(label, scene, call, 1, JVMTI_ERROR_INVALID_SLOT, word);
    path.note = std::string("[Vesk] misdeclared advice method app.Aspect.") + method +
                "(I)V: slot 1 holds nothing (the method has no slot 1), not an int (or short, char, byte, boolean)\n";
    path.noteCalls = {std::string("GetMethodDeclaringClass(") + method + ")", "GetClassSignature(app/Aspect)",
                      std::string("GetMethodName(") + method + ")", std::string("GetMethodModifiers(") + method + ")"};
    return path;
}
// A heap allocation or a new global reference answers null.
FatalPath outOfMemory(const char* label, Scene scene, const char* call, int nth) {
    return FatalPath{label, scene, call, nth, JVMTI_ERROR_OUT_OF_MEMORY, ""};
}

class HandlerFatalDeathTest : public HandlerTest, public ::testing::WithParamInterface<FatalPath> {
protected:
    ObjectId a = fk.newThread("A");
    ObjectId b = fk.newThread("B");
    ObjectId w = fk.newThread("W");
    ObjectId lock = fk.newObject("lock");
    jmethodID generic = fk.newMethod("get", fk.objectClass(), "<T:Ljava/lang/Object;>()TT;", "()Ljava/lang/Object;");
    ObjectId late = NO_OBJECT;

    WayIn way() const override { return isBreakpointScene(GetParam().scene) ? WayIn::Breakpoints : WayIn::MethodEvents; }
    bool initAtSetUp() const override { return GetParam().scene != Scene::VmInit; }

    // A class prepared after VMInit: beforeAdvice, and ping() calling notify.
    void makeLateClass() {
        late = fk.newClass("app/Late", fk.objectClass());
        fake::ConstantPool pool;
        jint notifyRef = pool.methodRef("java/lang/Object", "notify", "()V");
        fk.setConstantPool(late, pool);
        fk.newMethod("beforeAdvice", late, std::nullopt, "(I)V");
        fk.setBytecodes(fk.newMethod("ping", late), callOf(classbytes::INVOKEVIRTUAL, notifyRef));
    }

    void setUpScene(Scene scene) {
        if (scene == Scene::VirtualAwareAdvice) fk.newClass("java/lang/BaseVirtualThread", fk.threadClass());
        if (scene == Scene::VmInit) return;
        if (scene == Scene::ClassPrepare) {
            makeLateClass();
            return;
        }
        if (scene != Scene::FirstAdvice && scene != Scene::VirtualAwareAdvice) giveUid(a, 7);
        fk.setOwner(lock, a);
        fk.setNotifyWaiters(lock, {w});
        switch (scene) {
            case Scene::ThreadEnd:
            case Scene::NotifyReentry: ASSERT_TRUE(fk.methodEntry(a, notify)); break;
            case Scene::ThreadStartExit: ASSERT_TRUE(fk.methodEntry(a, threadStartMethod, Frame().withObject(0, b))); break;
            case Scene::NotifyExit:
            case Scene::BreakpointAfterNotify:
                ASSERT_TRUE(enterNotify(a, notify));
                fk.setNotifyWaiters(lock, {});
                break;
            default: break;
        }
    }

    void deliver(Scene scene) {
        switch (scene) {
            case Scene::ThreadStart: fk.threadStart(b); break;
            case Scene::ThreadEnd: fk.threadEnd(a); break;
            case Scene::Entry: fk.methodEntry(a, generic); break;
            case Scene::Exit: fk.methodExit(a, generic); break;
            case Scene::EntryInDeadPhase:
                fk.failCall("GetMethodName", JVMTI_ERROR_WRONG_PHASE);
                fk.methodEntry(a, generic);
                break;
            case Scene::ExitInDeadPhase:
                fk.failCall("GetMethodName", JVMTI_ERROR_WRONG_PHASE);
                fk.methodExit(a, generic);
                break;
            case Scene::BeforeAdvice:
            case Scene::FirstAdvice:
            case Scene::VirtualAwareAdvice: fk.methodEntry(a, beforeAdvice, Frame().withInt(1, 9)); break;
            case Scene::AfterAdvice: fk.methodEntry(a, afterAdvice, Frame().withInt(1, 0)); break;
            case Scene::ThreadStartEntry: fk.methodEntry(a, threadStartMethod, Frame().withObject(0, b)); break;
            case Scene::NotifyEntry:
            case Scene::NotifyReentry: fk.methodEntry(a, notify); break;
            case Scene::ThreadStartExit:
            case Scene::FirstThreadStartExit: fk.methodExit(a, threadStartMethod); break;
            case Scene::NotifyExit:
            case Scene::FirstNotifyExit: fk.methodExit(a, notify); break;
            case Scene::VmInit: fk.vmInit(mainThread); break;
            case Scene::ClassPrepare: fk.classPrepare(mainThread, late); break;
            case Scene::BreakpointBeforeAdvice: enter(a, beforeAdvice, Frame().withInt(1, 9)); break;
            case Scene::BreakpointAfterAdvice: enter(a, afterAdvice, Frame().withInt(1, 0)); break;
            case Scene::BreakpointStart: enter(a, threadStartMethod, Frame().withObject(0, b)); break;
            case Scene::BreakpointNotifyCall: enterNotify(a, notify); break;
            case Scene::BreakpointAfterNotify: leaveNotify(a, notify); break;
        }
    }
};

TEST_P(HandlerFatalDeathTest, EndsTheProcessWithItsLine) {
    const FatalPath& path = GetParam();
    ASSERT_NO_FATAL_FAILURE(setUpScene(path.scene));
    const std::string call = path.failingCall;
    const std::string line = path.word.empty() ? "[Vesk] FATAL ERROR: can't alloc mem!"
                                               : "[Vesk] ERROR: can't " + path.word + ", error code:" +
                                                     std::to_string(path.error) + "\n";
    fk.clearCalls();
    auto body = [&] {
        if (isHeap(call)) fk.failHeapAllocation(path.nth);
        else fk.failCall(functionOf(call), path.error, path.nth);
        deliver(path.scene);
    };
    if (path.note.empty()) expectFatalAt(call, body, line);
    else expectFatalAfterNote(call, body, path.note, path.noteCalls, line);
}

constexpr jint BAD_MONITOR = JVMTI_ERROR_INVALID_MONITOR;
constexpr jint NOT_OWNER = JVMTI_ERROR_NOT_MONITOR_OWNER;
constexpr jint BAD_OBJECT = JVMTI_ERROR_INVALID_OBJECT;
constexpr jint BAD_METHOD = JVMTI_ERROR_INVALID_METHODID;
constexpr jint BAD_THREAD = JVMTI_ERROR_INVALID_THREAD;
constexpr jint BAD_MEMORY = JVMTI_ERROR_ILLEGAL_ARGUMENT;
constexpr jint BAD_CLASS = JVMTI_ERROR_INVALID_CLASS;
constexpr jint BAD_LOCATION = JVMTI_ERROR_INVALID_LOCATION;

INSTANTIATE_TEST_SUITE_P(
    Paths, HandlerFatalDeathTest,
    ::testing::Values(
        // The lock, in and out of every handler.
        fails("ThreadStartLock", Scene::ThreadStart, "RawMonitorEnter(Vesk)", 1, BAD_MONITOR),
        fails("ThreadStartUnlock", Scene::ThreadStart, "RawMonitorExit(Vesk)", 1, NOT_OWNER),
        fails("ThreadEndLock", Scene::ThreadEnd, "RawMonitorEnter(Vesk)", 1, BAD_MONITOR),
        fails("ThreadEndUnlock", Scene::ThreadEnd, "RawMonitorExit(Vesk)", 1, NOT_OWNER),
        fails("EntryLock", Scene::Entry, "RawMonitorEnter(Vesk)", 1, BAD_MONITOR),
        fails("EntryUnlock", Scene::Entry, "RawMonitorExit(Vesk)", 1, NOT_OWNER),
        fails("ExitLock", Scene::Exit, "RawMonitorEnter(Vesk)", 1, BAD_MONITOR),
        fails("ExitUnlock", Scene::Exit, "RawMonitorExit(Vesk)", 1, NOT_OWNER),
        fails("EntryUnlockInDeadPhase", Scene::EntryInDeadPhase, "RawMonitorExit(Vesk)", 1, NOT_OWNER),
        fails("ExitUnlockInDeadPhase", Scene::ExitInDeadPhase, "RawMonitorExit(Vesk)", 1, NOT_OWNER),

        // Thread start and end.
        fails("ThreadStartHash", Scene::ThreadStart, "GetObjectHashCode(B)", 1, BAD_OBJECT),
        fails("ThreadEndHash", Scene::ThreadEnd, "GetObjectHashCode(A)", 1, BAD_OBJECT),
        fails("ThreadEndSnapshotWaiters", Scene::ThreadEnd, "Deallocate(waiters:lock)", 1, BAD_MEMORY),
        fails("ThreadEndSnapshotNotifyWaiters", Scene::ThreadEnd, "Deallocate(notify_waiters:lock)", 2, BAD_MEMORY),

        // The first event of every method names it and gives its strings back; only a
        // method with a road hashes its thread.
        fails("EntryMethodName", Scene::Entry, "GetMethodName(get)", 1, BAD_METHOD),
        fails("FirstAdviceThreadHash", Scene::FirstAdvice, "GetObjectHashCode(A)", 1, BAD_THREAD),
        fails("AdviceThreadHash", Scene::BeforeAdvice, "GetObjectHashCode(A)", 1, BAD_THREAD),
        fails("EntryName", Scene::Entry, "Deallocate(name:get)", 1, BAD_MEMORY),
        fails("EntrySignature", Scene::Entry, "Deallocate(signature:get)", 2, BAD_MEMORY),
        fails("EntryGenericSignature", Scene::Entry, "Deallocate(generic:get)", 3, BAD_MEMORY),
        fails("ExitMethodName", Scene::Exit, "GetMethodName(get)", 1, BAD_METHOD),
        fails("NotifyExitThreadHash", Scene::NotifyExit, "GetObjectHashCode(A)", 1, BAD_THREAD),
        fails("ExitName", Scene::Exit, "Deallocate(name:get)", 1, BAD_MEMORY),
        fails("ExitSignature", Scene::Exit, "Deallocate(signature:get)", 2, BAD_MEMORY),
        fails("ExitGenericSignature", Scene::Exit, "Deallocate(generic:get)", 3, BAD_MEMORY),

        // The advice slots.
        failsAtAdviceSlot("BeforeAdviceSlot", Scene::BeforeAdvice, "GetLocalInt(A,0,1)", "GetLocalObjectUid",
                          "beforeAdvice"),
        failsAtAdviceSlot("AfterAdviceSlot", Scene::AfterAdvice, "SetLocalInt(A,0,1,7)", "SetLocalObjectUid",
                          "afterAdvice"),

        // The thread classes, looked up at the first advice, which asks whether its thread
        // is a virtual one. FindClass only answers null; the report gives the code the
        // agent chose.
        fails("AdviceFindClass", Scene::FirstAdvice, "FindClass(java/lang/Thread)", 1, JVMTI_ERROR_INTERNAL),
        outOfMemory("AdviceThreadClassReference", Scene::FirstAdvice, "NewGlobalRef(java/lang/Thread)", 1),
        outOfMemory("AdviceVirtualThreadClassReference", Scene::VirtualAwareAdvice,
                    "NewGlobalRef(java/lang/BaseVirtualThread)", 2),

        // The entry of Thread.start: its class, the started thread, the record.
        fails("StartDeclaringClass", Scene::ThreadStartEntry, "GetMethodDeclaringClass(start)", 1, BAD_METHOD),
        fails("StartStartedThread", Scene::ThreadStartEntry, "GetLocalObject(A,0,0)", 1, BAD_THREAD),
        fails("StartThreadState", Scene::ThreadStartEntry, "GetThreadState(B)", 1, BAD_THREAD),
        fails("StartStartedHash", Scene::ThreadStartEntry, "GetObjectHashCode(B)", 2, BAD_OBJECT),
        fails("StartName", Scene::ThreadStartEntry, "Deallocate(name:start)", 1, BAD_MEMORY),
        fails("StartSignature", Scene::ThreadStartEntry, "Deallocate(signature:start)", 2, BAD_MEMORY),

        // The exit of Thread.start.
        fails("StartExitDeclaringClass", Scene::FirstThreadStartExit, "GetMethodDeclaringClass(start)", 1,
              BAD_METHOD),

        // The entry of notify: the old snapshots go, one new snapshot per owned monitor.
        fails("NotifyEntryOldWaiters", Scene::NotifyReentry, "Deallocate(waiters:lock)", 1, BAD_MEMORY),
        fails("NotifyEntryOldNotifyWaiters", Scene::NotifyReentry, "Deallocate(notify_waiters:lock)", 2, BAD_MEMORY),
        fails("NotifyEntryOwnedMonitors", Scene::NotifyEntry, "GetOwnedMonitorInfo(A)", 1, BAD_THREAD),
        outOfMemory("NotifyEntrySnapshot", Scene::NotifyEntry, "calloc(fails)", 1),
        fails("NotifyEntryUsage", Scene::NotifyEntry, "GetObjectMonitorUsage(lock)", 1, BAD_OBJECT),
        outOfMemory("NotifyEntryWaiterReference", Scene::NotifyEntry, "NewGlobalRef(W)", 1),
        outOfMemory("NotifyEntryMonitorReference", Scene::NotifyEntry, "NewGlobalRef(lock)", 2),
        outOfMemory("NotifyEntryQueueNode", Scene::NotifyEntry, "malloc(fails)", 2),
        fails("NotifyEntryMonitorArray", Scene::NotifyEntry, "Deallocate(monitors:A)", 4, BAD_MEMORY),

        // The exit of notify: a snapshot to compare with, the woken thread, then both go.
        fails("NotifyExitOwnedMonitors", Scene::NotifyExit, "GetOwnedMonitorInfo(A)", 1, BAD_THREAD),
        outOfMemory("NotifyExitSnapshot", Scene::NotifyExit, "calloc(fails)", 1),
        fails("NotifyExitUsage", Scene::NotifyExit, "GetObjectMonitorUsage(lock)", 1, BAD_OBJECT),
        fails("NotifyExitWokenHash", Scene::NotifyExit, "GetObjectHashCode(W)", 2, BAD_OBJECT),
        fails("NotifyExitAfterWaiters", Scene::NotifyExit, "Deallocate(waiters:lock)", 1, BAD_MEMORY),
        fails("NotifyExitAfterNotifyWaiters", Scene::NotifyExit, "Deallocate(notify_waiters:lock)", 2, BAD_MEMORY),
        fails("NotifyExitBeforeWaiters", Scene::NotifyExit, "Deallocate(waiters:lock)", 3, BAD_MEMORY),
        fails("NotifyExitBeforeNotifyWaiters", Scene::NotifyExit, "Deallocate(notify_waiters:lock)", 4, BAD_MEMORY),
        fails("NotifyExitMonitorArray", Scene::NotifyExit, "Deallocate(monitors:A)", 5, BAD_MEMORY),
        fails("NotifyExitSignature", Scene::FirstNotifyExit, "Deallocate(signature:notify)", 2, BAD_MEMORY),

        // The breakpoints mode. VMInit: the lock, the thread classes, then the scan of the
        // listed classes (Thread: start; app/Aspect: the advice; app/Waker: two notify calls).
        fails("VmInitLock", Scene::VmInit, "RawMonitorEnter(Vesk)", 1, BAD_MONITOR),
        fails("VmInitUnlock", Scene::VmInit, "RawMonitorExit(Vesk)", 1, NOT_OWNER),
        fails("VmInitFindClass", Scene::VmInit, "FindClass(java/lang/Thread)", 1, JVMTI_ERROR_INTERNAL),
        outOfMemory("VmInitThreadClassReference", Scene::VmInit, "NewGlobalRef(java/lang/Thread)", 1),
        fails("VmInitLoadedClasses", Scene::VmInit, "GetLoadedClasses()", 1, JVMTI_ERROR_OUT_OF_MEMORY),
        fails("VmInitClassStatus", Scene::VmInit, "GetClassStatus(java/lang/Object)", 1, BAD_CLASS),
        fails("VmInitClassMethods", Scene::VmInit, "GetClassMethods(java/lang/Object)", 1, JVMTI_ERROR_CLASS_NOT_PREPARED),
        fails("VmInitConstantPool", Scene::VmInit, "GetConstantPool(java/lang/Object)", 1, JVMTI_ERROR_ABSENT_INFORMATION),
        fails("VmInitMethodName", Scene::VmInit, "GetMethodName(beforeAdvice)", 7, BAD_METHOD),
        fails("VmInitModifiers", Scene::VmInit, "GetMethodModifiers(beforeAdvice)", 2, BAD_METHOD),
        fails("VmInitLocation", Scene::VmInit, "GetMethodLocation(beforeAdvice)", 2, BAD_METHOD),
        fails("VmInitAdviceBreakpoint", Scene::VmInit, "SetBreakpoint(app/Aspect.beforeAdvice@0)", 2, BAD_LOCATION),
        // An advice method's code is read to see whether the load hook took it over.
        fails("VmInitAdviceBytecodes", Scene::VmInit, "GetBytecodes(beforeAdvice)", 2, BAD_METHOD),
        fails("VmInitAdviceBytecodesBlock", Scene::VmInit, "Deallocate(bytecodes:beforeAdvice)", 14, BAD_MEMORY),
        fails("VmInitStartBytecodes", Scene::VmInit, "GetBytecodes(start)", 1, BAD_METHOD),
        fails("VmInitStartLocation", Scene::VmInit, "GetMethodLocation(start)", 1, BAD_METHOD),
        fails("VmInitStartBreakpoint", Scene::VmInit, "SetBreakpoint(java/lang/Thread.start@0)", 1, BAD_LOCATION),
        fails("VmInitNotifyBytecodes", Scene::VmInit, "GetBytecodes(ring)", 4, BAD_METHOD),
        fails("VmInitNotifyCallBreakpoint", Scene::VmInit, "SetBreakpoint(app/Waker.ring@1)", 4, BAD_LOCATION),
        fails("VmInitAfterNotifyBreakpoint", Scene::VmInit, "SetBreakpoint(app/Waker.ring@4)", 5, BAD_LOCATION),
        fails("VmInitEmptyPool", Scene::VmInit, "Deallocate(null)", 1, BAD_MEMORY),
        fails("VmInitMethodNameBlock", Scene::VmInit, "Deallocate(name:beforeAdvice)", 13, BAD_MEMORY),
        fails("VmInitMethodsBlock", Scene::VmInit, "Deallocate(methods:java/lang/Object)", 5, BAD_MEMORY),
        fails("VmInitPoolBlock", Scene::VmInit, "Deallocate(constant_pool:java/lang/Thread)", 6, BAD_MEMORY),
        fails("VmInitBytecodesBlock", Scene::VmInit, "Deallocate(bytecodes:start)", 8, BAD_MEMORY),
        fails("VmInitClassesBlock", Scene::VmInit, "Deallocate(classes)", 24, BAD_MEMORY),
        outOfMemory("VmInitSiteTable", Scene::VmInit, "calloc(fails)", 1),
        outOfMemory("VmInitCalledRefMarks", Scene::VmInit, "calloc(fails)", 2),

        // ClassPrepare of app/Late.
        fails("ClassPrepareLock", Scene::ClassPrepare, "RawMonitorEnter(Vesk)", 1, BAD_MONITOR),
        fails("ClassPrepareUnlock", Scene::ClassPrepare, "RawMonitorExit(Vesk)", 1, NOT_OWNER),
        fails("ClassPrepareStatus", Scene::ClassPrepare, "GetClassStatus(app/Late)", 1, BAD_CLASS),
        fails("ClassPrepareMethods", Scene::ClassPrepare, "GetClassMethods(app/Late)", 1, BAD_CLASS),
        fails("ClassPreparePool", Scene::ClassPrepare, "GetConstantPool(app/Late)", 1, BAD_CLASS),
        fails("ClassPrepareMethodName", Scene::ClassPrepare, "GetMethodName(beforeAdvice)", 1, BAD_METHOD),
        fails("ClassPrepareModifiers", Scene::ClassPrepare, "GetMethodModifiers(beforeAdvice)", 1, BAD_METHOD),
        fails("ClassPrepareLocation", Scene::ClassPrepare, "GetMethodLocation(beforeAdvice)", 1, BAD_METHOD),
        fails("ClassPrepareAdviceBreakpoint", Scene::ClassPrepare, "SetBreakpoint(app/Late.beforeAdvice@0)", 1,
              JVMTI_ERROR_OUT_OF_MEMORY),
        fails("ClassPrepareBytecodes", Scene::ClassPrepare, "GetBytecodes(ping)", 2, BAD_METHOD),
        fails("ClassPrepareCallBreakpoint", Scene::ClassPrepare, "SetBreakpoint(app/Late.ping@1)", 2, BAD_LOCATION),
        fails("ClassPreparePoolBlock", Scene::ClassPrepare, "Deallocate(constant_pool:app/Late)", 1, BAD_MEMORY),
        fails("ClassPrepareNameBlock", Scene::ClassPrepare, "Deallocate(name:ping)", 4, BAD_MEMORY),
        fails("ClassPrepareBytecodesBlock", Scene::ClassPrepare, "Deallocate(bytecodes:ping)", 5, BAD_MEMORY),
        fails("ClassPrepareMethodsBlock", Scene::ClassPrepare, "Deallocate(methods:app/Late)", 6, BAD_MEMORY),
        outOfMemory("ClassPrepareCalledRefMarks", Scene::ClassPrepare, "calloc(fails)", 1),

        // The Breakpoint handler: the lock, the hash, then each road's calls as with method events.
        fails("BreakpointLock", Scene::BreakpointBeforeAdvice, "RawMonitorEnter(Vesk)", 1, BAD_MONITOR),
        fails("BreakpointUnlock", Scene::BreakpointBeforeAdvice, "RawMonitorExit(Vesk)", 1, NOT_OWNER),
        fails("BreakpointHash", Scene::BreakpointBeforeAdvice, "GetObjectHashCode(A)", 1, BAD_THREAD),
        failsAtAdviceSlot("BreakpointBeforeAdviceSlot", Scene::BreakpointBeforeAdvice, "GetLocalInt(A,0,1)",
                          "GetLocalObjectUid", "beforeAdvice"),
        failsAtAdviceSlot("BreakpointAfterAdviceSlot", Scene::BreakpointAfterAdvice, "SetLocalInt(A,0,1,7)",
                          "SetLocalObjectUid", "afterAdvice"),
        fails("BreakpointStartStartedThread", Scene::BreakpointStart, "GetLocalObject(A,0,0)", 1, BAD_THREAD),
        fails("BreakpointStartThreadState", Scene::BreakpointStart, "GetThreadState(B)", 1, BAD_THREAD),
        fails("BreakpointStartStartedHash", Scene::BreakpointStart, "GetObjectHashCode(B)", 2, BAD_OBJECT),
        fails("BreakpointNotifyOwnedMonitors", Scene::BreakpointNotifyCall, "GetOwnedMonitorInfo(A)", 1, BAD_THREAD),
        outOfMemory("BreakpointNotifySnapshot", Scene::BreakpointNotifyCall, "calloc(fails)", 1),
        fails("BreakpointNotifyUsage", Scene::BreakpointNotifyCall, "GetObjectMonitorUsage(lock)", 1, BAD_OBJECT),
        outOfMemory("BreakpointNotifyWaiterReference", Scene::BreakpointNotifyCall, "NewGlobalRef(W)", 1),
        outOfMemory("BreakpointNotifyMonitorReference", Scene::BreakpointNotifyCall, "NewGlobalRef(lock)", 2),
        outOfMemory("BreakpointNotifyQueueNode", Scene::BreakpointNotifyCall, "malloc(fails)", 2),
        fails("BreakpointNotifyMonitorArray", Scene::BreakpointNotifyCall, "Deallocate(monitors:A)", 1, BAD_MEMORY),
        fails("BreakpointAfterNotifyOwnedMonitors", Scene::BreakpointAfterNotify, "GetOwnedMonitorInfo(A)", 1, BAD_THREAD),
        outOfMemory("BreakpointAfterNotifySnapshot", Scene::BreakpointAfterNotify, "calloc(fails)", 1),
        fails("BreakpointAfterNotifyUsage", Scene::BreakpointAfterNotify, "GetObjectMonitorUsage(lock)", 1, BAD_OBJECT),
        fails("BreakpointAfterNotifyWokenHash", Scene::BreakpointAfterNotify, "GetObjectHashCode(W)", 2, BAD_OBJECT),
        fails("BreakpointAfterNotifyAfterWaiters", Scene::BreakpointAfterNotify, "Deallocate(waiters:lock)", 1, BAD_MEMORY),
        fails("BreakpointAfterNotifyBeforeNotifyWaiters", Scene::BreakpointAfterNotify, "Deallocate(notify_waiters:lock)", 4,
              BAD_MEMORY),
        fails("BreakpointAfterNotifyMonitorArray", Scene::BreakpointAfterNotify, "Deallocate(monitors:A)", 5, BAD_MEMORY)),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace

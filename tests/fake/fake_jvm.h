// A scriptable stand-in for the virtual machine, for driving the agent's handlers
// without a JVM. It hands out real JavaVM, jvmtiEnv and JNIEnv objects whose
// function tables point at a small object model.
//
// Quick tour
//
//   FakeJvm fk;                                   // one per test; the fixtures below make it
//   Agent_OnLoad(fk.vm(), nullptr, nullptr);      // or derive from AgentTest, which does this
//   ObjectId a = fk.newThread("A");               // threads, objects, classes are ObjectIds
//   jmethodID before = fk.newMethod("beforeAdvice", fk.objectClass());
//   fk.threadStart(a);                            // delivers ThreadStart if the agent enabled it
//   fk.methodEntry(a, before, Frame().withInt(1, 7));   // false when MethodEntry is off
//   fk.callsOf("Deallocate");                     // {"Deallocate(name:beforeAdvice)", ...}
//
// Object model
//   objectClass(), threadClass() are java/lang/Object and java/lang/Thread;
//   newClass(name, super) adds more (a Thread subclass, java/util/regex/Matcher, ...).
//   newThread(name[, class][, hash]) and newObject(name[, class][, hash]); a hash of 0 picks a
//   fresh distinct one; hashOf(id) gives it. newMethod(name, class[, generic][, signature]
//   [, default frame]): generic is std::nullopt for a method without generic signature.
//   Monitors are plain objects: setOwner(monitor, thread) (NO_OBJECT releases it; the thread's
//   owned list keeps ownership order), setNotifyWaiters(monitor, {..}) (threads in wait(),
//   duplicates allowed, as JDK 17 lists them), setEntryWaiters(monitor, {..}). Change them
//   between an entry and an exit to show a notify. setThreadState(thread, bits) is what
//   GetThreadState answers: 0 (not yet started) until threadStart makes it alive, and
//   threadEnd terminated; setInterrupted(thread, on) sets Thread.interrupted, which
//   GetThreadState adds as its INTERRUPTED bit and GetBooleanField reads through the one
//   field GetFieldID knows, Thread's (or a subclass's) "interrupted" "Z" (any other, or an
//   injected failure: null with NoSuchFieldError pending). FindClass of a class the fake
//   does not know answers null with a JNI exception pending until ExceptionClear; a delivery
//   that ends with one pending is a violation. newClass("java/lang/BaseVirtualThread",
//   threadClass()) makes the fake look like JDK 21 or later; newVirtualThread(name) makes an
//   instance of java/lang/VirtualThread (its classes on demand).
//   Classes, for the breakpoint mode: GetLoadedClasses lists them in creation order
//   (setListed(cls, false) hides one); setClassStatus(cls, bits) is GetClassStatus's answer
//   (VERIFIED|PREPARED unless set; 0 makes GetClassMethods answer CLASS_NOT_PREPARED, and
//   classPrepare prepares it); setConstantPool(cls, ConstantPool) takes a pool built entry by
//   entry (utf8, classRef, methodRef, ..., raw bytes for malformed ones; empty: count 1);
//   GetClassSignature answers "L" + name + ";". Methods join their class in the order made;
//   setModifiers(method, ACC_...) (ACC_PUBLIC unless set) and setBytecodes(method, {..}) (a
//   lone return 0xb1 unless set, none for a native or abstract one). As HotSpot: a native
//   method answers NATIVE_METHOD to GetMethodLocation, GetBytecodes and SetBreakpoint; an
//   abstract one has locations -1..-1 and 0 bytecodes; empty arrays come back null.
//   Breakpoints: SetBreakpoint answers DUPLICATE, INVALID_LOCATION (outside 0..size-1);
//   ClearBreakpoint NOT_FOUND. breakpoints() lists them in the order set, as
//   "Worker.beforeAdvice@0"; isBreakpointSet(method, location).
//   Capabilities: GetPotentialCapabilities offers every JDK 17 one (bits 0..43) unless
//   setPotentialCapabilities; offerVirtualThreads(true) adds bit 44, which JDK 17's header
//   has no field for (capabilityBit/setCapabilityBit work by position). AddCapabilities of
//   one not offered answers NOT_AVAILABLE and adds nothing.
//   Frames: each delivery sets the thread's current frame, from the Frame given or else the
//   method's default frame: slot -> int, object (NO_OBJECT is null) or absent; opaque() makes
//   every local access answer OPAQUE_FRAME. A local of the wrong kind answers TYPE_MISMATCH, an
//   absent one INVALID_SLOT. localInt(thread, slot) reads back what SetLocalInt wrote.
//
// Events (deliveries)
//   threadStart, threadEnd, methodEntry, methodExit(thread, method[, frame][, byException]),
//   vmInit(thread), vmDeath(thread), classPrepare(thread, cls), breakpoint(thread, method,
//   location[, frame]) (only where a breakpoint is set) and virtualThreadEnd(thread) call the
//   callback the agent installed, on the calling OS thread, only while the agent has enabled that event at the
//   global level (and installed a callback); they return whether they delivered. Several OS
//   threads may deliver at once. The callback table is kept at the size the agent passed, so
//   VirtualThreadEnd (event 88, slot 38, past JDK 17's table) is found by position; enabling it
//   answers INVALID_EVENT_TYPE unless virtual threads are offered, MUST_POSSESS_CAPABILITY
//   unless added. isEnabled(event), callbacks(), callbackSlot(event), callbacksSize(),
//   capabilities(), rawMonitorNames() show what the agent set up.
//   After vmDeath the VM is in its dead phase: every tool function but RawMonitorEnter/Exit,
//   Allocate and Deallocate answers WRONG_PHASE (logged as usual; JNI and the VM's functions
//   work), and the fake's own events (ThreadStart at a start, MonitorWaited at a wait's end)
//   are no longer posted. The deliveries above still reach the agent: they stand for events
//   posted before the death whose handlers run after it.
//
// References and memory
//   Every jobject is a distinct handle. Local references handed out during a delivery die when
//   it ends; global references live until DeleteGlobalRef, weak ones (which name their
//   object throughout: the fake collects nothing) until DeleteWeakGlobalRef, and count among
//   liveGlobalRefs(). Using a dead one, deleting twice,
//   deleting a local as a global (or the reverse), giving back memory the fake never handed
//   out, a tool call made inside a delivery without the agent's raw monitor held by the calling
//   thread, entering the raw monitor twice, or ending a delivery with it held: each adds a line
//   to violations(). liveBlocks() are the Allocate'd blocks (method strings, monitor arrays,
//   usage arrays, "classes", "class_signature:C", "methods:C", "bytecodes:m",
//   "constant_pool:C", ...) not yet given back, liveGlobalRefs() the global references not yet deleted;
//   describe(...) names either, objectOf(ref) tells what a reference names.
//
// Faults
//   failCall(function, error[, nth]): the nth call (1-based, counted from now) of that
//   function answers error. Tool functions return it; GetEnv returns it as its jint; the JNI
//   functions that can fail (FindClass, NewGlobalRef, NewWeakGlobalRef) answer null for any
//   error.
//   getEnvGivesNull(): GetEnv answers JNI_OK with a null environment.
//   failHeapAllocation([nth]): the nth std::malloc/std::calloc made from now on by code linked
//   into the test executable (the agent's objects; the fake itself never uses them) answers
//   null. Executables that link veskline_fake are linked with -Wl,--wrap=malloc,--wrap=calloc,
//   so those calls pass through a counter; everything else (operator new, gtest, libc) is
//   untouched.
//
// Calls
//   Every call is recorded in order as "Function(key args)" (objects by name, memory blocks
//   as kind:method or kind:object, e.g. "Deallocate(generic:start)", "Deallocate(null)";
//   breakpoints as class.method@location, e.g. "SetBreakpoint(java/lang/Thread.start@0)").
//   calls(), callsOf(function), clearCalls(); recordCalls(false) for long runs.
//   callsAfterFailure(): the calls made after the first injected failure fired;
//   callsAfterLastFailure() the same after the latest one, lastFailedCall() the call that one
//   fired on ("" before any), e.g. "Deallocate(notify_waiters:lock)", or "calloc(fails)" for
//   a heap allocation.
//   reuseDeadRefs(true) recycles dead reference handles (long runs; stale use then goes
//   unnoticed, as on a real VM).
//
// Threads, storage and natives
//   The current thread is the thread of the delivery in progress on this OS thread, or of
//   the native call in progress: callNative(thread, body) runs body(jni) as a native method
//   called on that thread (a frame of its own: its local references die at its end, and it
//   may end with an exception pending, which callNative gives back as the throwable's
//   ObjectId, NO_OBJECT for none, cleared). Inside a native call the agent's lock is not
//   required: natives take it where they need it, and end without it. ref(object) is a local
//   reference in the frame in progress, for the arguments of a native.
//   GetCurrentThread answers the current thread (UNATTACHED_THREAD outside any). Get/
//   SetThreadLocalStorage keep one pointer per thread; a null thread is the current one, and
//   a thread's read of its own needs no agent lock inside a delivery; where both notifies are
//   offered as VM functions, a thread's start and end deliveries (ThreadStart, ThreadEnd,
//   VirtualThreadStart, VirtualThreadEnd) need none for its own storage, identity hashes,
//   GetCurrentThread and JNI either;
//   a thread not started or ended answers THREAD_NOT_ALIVE, but the current thread counts as
//   started, whatever its state says, until it has ended (the phases before the live one are
//   not modelled: failCall(..., JVMTI_ERROR_WRONG_PHASE) stands in; the dead one follows
//   vmDeath, above). threadLocalStorage(thread) reads it
//   back; takeThreadLocalStorage() hands every non-null one over and clears them,
//   threadLocalStorages() lists them.
//   JNI exceptions are per frame: throwable(className) makes one (its class on demand, not
//   listed by GetLoadedClasses);
//   ExceptionCheck, ExceptionOccurred, ExceptionClear and Throw work on the frame's.
//   RegisterNatives records the functions per class ("RegisterNatives(app/Worker:
//   vesk$beforeAdvice,...)"); boundNative(cls, name) gives the one bound, null when none.
//   Failed through failCall, it answers that error with NoSuchMethodError pending.
//   nativeMethodBind(thread, method, address) delivers NativeMethodBind and gives the address
//   the method ends up bound to (address itself when the agent wrote nothing, or when the
//   event did not reach it); monitorWaited(thread, monitor, timedOut) delivers MonitorWaited
//   (a virtual thread whose wait was unmounted, below, runs again first: it leaves the
//   monitor's waiters). Both deliveries let the agent make JNI calls without its lock; tool
//   calls there want it held, as anywhere (MonitorWaited's handler takes it).
//
// The VM's functions behind the natives
//   Executables that link veskline_fake are linked with -Wl,--wrap=dlsym: a lookup of a name
//   a test provided answers it, any other JVM_* name null (no road through the natives),
//   anything else the real dlsym. provideVmFunction(name, function) registers any function;
//   provideVmFunctions({...}) the fake's own, for JVM_StartThread, JVM_MonitorWait,
//   JVM_MonitorNotify, JVM_MonitorNotifyAll and JVM_HoldsLock (all of them when empty);
//   vmFunction(name) gives the fake's own (the address a binding reports). Each logs
//   "JVM_StartThread(child)", "JVM_MonitorWait(lock,0)", "JVM_MonitorNotify(lock)", ... and
//   acts on the current thread:
//   - start: a thread that is alive or ended gets IllegalThreadStateException pending; after
//     failNextStart(className) the next start gets that exception and the thread stays
//     unstarted; otherwise the thread runs: whileStarting(fn) runs fn(thread) in its place,
//     by default threadStart(thread) (alive, ThreadStart delivered on it).
//   - wait: a caller that does not own the monitor gets IllegalMonitorStateException. Else it
//     joins the monitor's notify waiters (the last of them), gives the monitor up, runs the
//     whileWaiting(fn) script as fn(waiter, monitor), takes the monitor back, delivers
//     MonitorWaited and returns. The end: notified when a notify took it off the waiters,
//     else timed out; endWaitAs(waiter, WaitEnd) forces it for the wait in progress and takes
//     the waiter off the waiters at once, as a wait that timed out or was interrupted leaves
//     the VM's set before it is reported (Interrupted: the interrupt status is set from then
//     on, MonitorWaited says not timed out, then the status is cleared and
//     InterruptedException is pending, as HotSpot does). After unmountVirtualWaits(true), a
//     virtual thread's wait (JDK 24+) returns as soon as the thread has joined the waiters
//     and given the monitor up: no script, no MonitorWaited, no exception;
//     isUnmountedInWait(thread) tells, and a later monitorWaited(thread, monitor, timedOut) is
//     the thread running again.
//   - notify, notifyAll: IllegalMonitorStateException unless the caller owns the monitor; else
//     the longest waiter, or every one, leaves the waiters.
//   - holdsLock: whether the current thread owns the monitor.
//
// Fixtures (bottom of this file)
//   FakeJvmTest: zeroed agentState, a fresh fake, the agent not loaded; checks violations() at
//   the end of every test. AgentTest: the same, loaded through Agent_OnLoad, with a thread
//   "main" started (so method events are on, as in a JVM) and the call log cleared; uidOf(),
//   expectClean(). expectFatal(body, stdoutText[, FatalSink::Pipe]) runs body in a death test
//   with stdout on a temporary file (or a pipe) and checks the exact text, exit status 255 and
//   that no tool call followed the injected failure (with several, the last to fire, which
//   ended the process). expectFatalAt(failedCall, body, stdoutText) also checks which call that
//   failure fired on, as lastFailedCall() writes it.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/started_threads.h"

namespace fake {

using ObjectId = int;
constexpr ObjectId NO_OBJECT = -1;

struct Local {
    enum class Kind { Int, Object };
    Kind kind;
    jint value;        // Int
    ObjectId object;   // Object; NO_OBJECT is null
};

struct Frame {
    bool isOpaque = false;
    std::map<jint, Local> slots;   // a slot not listed is absent

    Frame& withInt(jint slot, jint value) {
        slots[slot] = Local{Local::Kind::Int, value, NO_OBJECT};
        return *this;
    }
    Frame& withObject(jint slot, ObjectId object) {
        slots[slot] = Local{Local::Kind::Object, 0, object};
        return *this;
    }
    Frame& opaque() {
        isOpaque = true;
        return *this;
    }
};

// Capabilities by bit position (bit n is bit n%32 of 32-bit word n/32), for bits a header may
// lack: JDK 17's jvmtiCapabilities has no can_support_virtual_threads (bit 44).
constexpr int VIRTUAL_THREADS_CAPABILITY_BIT = 44;
bool capabilityBit(const jvmtiCapabilities& caps, int bit);
void setCapabilityBit(jvmtiCapabilities& caps, int bit, bool on);

// Events and callback slots past the end of JDK 17's tables (slot = event - 50).
constexpr jvmtiEvent EVENT_VIRTUAL_THREAD_START = static_cast<jvmtiEvent>(87);
constexpr jvmtiEvent EVENT_VIRTUAL_THREAD_END = static_cast<jvmtiEvent>(88);

// Method access flags as a class file writes them.
constexpr jint ACC_PUBLIC = 0x0001;
constexpr jint ACC_STATIC = 0x0008;
constexpr jint ACC_NATIVE = 0x0100;
constexpr jint ACC_ABSTRACT = 0x0400;

// A class's constant pool in class-file form, entry by entry; each add answers the entry's
// index (a long or double takes two). bytes() and count() are what setConstantPool takes.
class ConstantPool {
public:
    jint utf8(const std::string& text);
    jint integer(jint value);
    jint longValue(jlong value);   // two entries
    jint classRef(const std::string& internalName);
    jint nameAndType(const std::string& name, const std::string& descriptor);
    jint methodRef(const std::string& cls, const std::string& name, const std::string& descriptor);
    jint interfaceMethodRef(const std::string& cls, const std::string& name, const std::string& descriptor);
    ConstantPool& raw(const std::vector<unsigned char>& bytes, jint entries);   // anything, even malformed
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    jint count() const { return next_; }   // constant_pool_count: entries + 1

private:
    jint add(unsigned char tag, const std::vector<unsigned char>& body, jint slots = 1);
    std::vector<unsigned char> bytes_;
    jint next_ = 1;
};

class FakeJvm {
public:
    FakeJvm();
    ~FakeJvm();
    FakeJvm(const FakeJvm&) = delete;
    FakeJvm& operator=(const FakeJvm&) = delete;

    JavaVM* vm();
    jvmtiEnv* jvmti();
    JNIEnv* jni();

    // Object model.
    ObjectId objectClass() const;
    ObjectId threadClass() const;
    ObjectId newClass(const std::string& name, ObjectId superclass);
    ObjectId newThread(const std::string& name, ObjectId cls = NO_OBJECT, jint hash = 0);
    ObjectId newObject(const std::string& name, ObjectId cls = NO_OBJECT, jint hash = 0);
    jint hashOf(ObjectId object) const;
    std::string nameOf(ObjectId object) const;   // as made; "null" for NO_OBJECT
    jmethodID newMethod(const std::string& name, ObjectId declaringClass,
                        std::optional<std::string> genericSignature = std::nullopt,
                        const std::string& signature = "()V", const Frame& defaultFrame = Frame());
    void setOwner(ObjectId monitor, ObjectId thread);
    void setNotifyWaiters(ObjectId monitor, const std::vector<ObjectId>& threads);
    void setEntryWaiters(ObjectId monitor, const std::vector<ObjectId>& threads);
    // GetThreadState's answer; threads start as 0, not yet started.
    void setThreadState(ObjectId thread, jint state);
    std::optional<jint> localInt(ObjectId thread, jint slot) const;
    // An instance of java/lang/VirtualThread (made on demand, with java/lang/BaseVirtualThread).
    ObjectId newVirtualThread(const std::string& name, jint hash = 0);
    ObjectId findClass(const std::string& name) const;   // NO_OBJECT when unknown

    // Classes: GetClassStatus bits (VERIFIED|PREPARED unless set; 0 is loaded, not prepared),
    // whether GetLoadedClasses lists the class, its constant pool, its generic signature.
    void setClassStatus(ObjectId cls, jint status);
    // GetClassLoader's answer: the boot loader (null) unless set to an object.
    void setClassLoader(ObjectId cls, ObjectId loader);
    // A class's bytes as RetransformClasses hands them to the load hook (DefineClass keeps
    // the bytes defined), and what the hook gave back at the last retransformation.
    void setClassBytes(ObjectId cls, const std::vector<unsigned char>& bytes);
    std::vector<unsigned char> classBytes(ObjectId cls) const;
    std::optional<std::vector<unsigned char>> retransformedBytes(ObjectId cls) const;
    void setListed(ObjectId cls, bool listed);
    void setConstantPool(ObjectId cls, const ConstantPool& pool);
    void setConstantPool(ObjectId cls, jint count, const std::vector<unsigned char>& bytes);
    void setClassGeneric(ObjectId cls, std::optional<std::string> generic);
    // Methods: access flags (ACC_PUBLIC unless set) and bytecodes (unless set: none for a
    // native or abstract method, else one return, 0xb1); the location range is 0..size-1.
    void setModifiers(jmethodID method, jint modifiers);
    void setBytecodes(jmethodID method, const std::vector<unsigned char>& bytecodes);
    // Potential capabilities: every JDK 17 one (bits 0..43) unless set.
    void setPotentialCapabilities(const jvmtiCapabilities& caps);
    jvmtiCapabilities potentialCapabilities() const;
    void offerVirtualThreads(bool on);   // bit 44, as a JDK 21+ VM offers it
    // What jdk.internal.misc.CDS.isDumpingArchive() answers (the class must exist to be found).
    void writeClassArchive(bool on);

    // Deliveries; true when the event reached the agent.
    bool threadStart(ObjectId thread);
    bool threadEnd(ObjectId thread);
    bool methodEntry(ObjectId thread, jmethodID method, std::optional<Frame> frame = std::nullopt);
    bool methodExit(ObjectId thread, jmethodID method, std::optional<Frame> frame = std::nullopt,
                    bool byException = false);
    bool vmInit(ObjectId thread);
    bool vmDeath(ObjectId thread);   // the VM is in its dead phase afterwards
    bool classPrepare(ObjectId thread, ObjectId cls);   // the class is prepared from now on
    // ClassFileLoadHook for bytes being loaded (or for redefined, being redefined), under the
    // class name given: the bytes the agent gave back, none when it gave none (or the event
    // did not reach it).
    std::optional<std::vector<unsigned char>> classFileLoadHook(ObjectId thread, const std::vector<unsigned char>& bytes,
                                                                ObjectId redefined = NO_OBJECT,
                                                                const char* name = "Loaded");
    bool breakpoint(ObjectId thread, jmethodID method, jlocation location,
                    std::optional<Frame> frame = std::nullopt);
    bool virtualThreadEnd(ObjectId thread);   // the thread has ended afterwards

    // What the agent set up.
    bool isEnabled(jvmtiEvent event) const;
    jvmtiEventCallbacks callbacks() const;
    jint callbacksSize() const;
    void* callbackSlot(jvmtiEvent event) const;   // by position, also past JDK 17's table
    // Breakpoints set, in the order set: "Worker.beforeAdvice@0" (class name as made).
    std::vector<std::string> breakpoints() const;
    bool isBreakpointSet(jmethodID method, jlocation location) const;
    jvmtiCapabilities capabilities() const;
    std::vector<std::string> rawMonitorNames() const;
    bool rawMonitorHeld() const;   // by any thread

    // Threads, storage and natives.
    ObjectId callNative(ObjectId thread, const std::function<void(JNIEnv*)>& body);
    jobject ref(ObjectId object);
    void* threadLocalStorage(ObjectId thread) const;
    std::vector<void*> takeThreadLocalStorage();
    std::vector<void*> threadLocalStorages() const;   // every non-null one, left in place
    ObjectId throwable(const std::string& className);
    void* boundNative(ObjectId cls, const std::string& name) const;
    void* nativeMethodBind(ObjectId thread, jmethodID method, void* address);
    bool monitorWaited(ObjectId thread, ObjectId monitor, bool timedOut);
    // Thread.interrupted, as GetBooleanField and GetThreadState's INTERRUPTED bit answer it.
    void setInterrupted(ObjectId thread, bool on);
    bool isInterrupted(ObjectId thread) const;

    // The VM's functions behind the natives.
    enum class WaitEnd { Notified, TimedOut, Interrupted };
    void provideVmFunction(const std::string& name, void* function);
    void provideVmFunctions(const std::vector<std::string>& names = {});
    static void* vmFunction(const std::string& name);
    void whileStarting(std::function<void(ObjectId thread)> script);
    void failNextStart(const std::string& exceptionClass);
    void whileWaiting(std::function<void(ObjectId waiter, ObjectId monitor)> script);
    void endWaitAs(ObjectId waiter, WaitEnd end);
    void unmountVirtualWaits(bool on);   // JDK 24+: a virtual thread's wait returns at its unmount
    bool isUnmountedInWait(ObjectId thread) const;

    // Faults.
    void failCall(const std::string& function, jint error, int nth = 1);
    void getEnvGivesNull();
    void failHeapAllocation(int nth = 1);

    // Call log.
    std::vector<std::string> calls() const;
    std::vector<std::string> callsOf(const std::string& function) const;
    std::vector<std::string> callsAfterFailure() const;
    std::vector<std::string> callsAfterLastFailure() const;
    std::string lastFailedCall() const;
    void clearCalls();
    void recordCalls(bool on);
    void reuseDeadRefs(bool on);

    // Accounting.
    std::vector<std::string> violations() const;
    void clearViolations();
    std::set<const void*> liveBlocks() const;
    std::set<jobject> liveGlobalRefs() const;
    std::string describe(const void* block) const;
    std::string describe(jobject ref) const;
    ObjectId objectOf(jobject ref) const;   // NO_OBJECT for null or a handle never handed out

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

enum class FatalSink { File, Pipe };

// Runs body in a death test with stdout sent to sink; expects exit status 255, exactly
// stdoutText on stdout, and no tool call after the (last) failure that fake injected.
void expectFatal(FakeJvm& fk, const std::function<void()>& body, const std::string& stdoutText,
                 FatalSink sink = FatalSink::File);
// The same, and that failure fired on exactly failedCall.
void expectFatalAt(FakeJvm& fk, const std::string& failedCall, const std::function<void()>& body,
                   const std::string& stdoutText, FatalSink sink = FatalSink::File);

// The same for a path that explains itself first: exactly stderrText on standard error,
// and exactly callsAfter (in order) after the failure injected on failedCall. Where the
// fake refuses a call of its own accord (failedCall empty), no call after it is seen.
void expectFatalAfterNote(FakeJvm& fk, const std::string& failedCall, const std::function<void()>& body,
                          const std::string& stderrText, const std::vector<std::string>& callsAfter,
                          const std::string& stdoutText);

// Zeroes the agent's process-wide state, as at process start, first freeing the records
// and queue nodes a previous test's agent kept.
void resetAgentState();

// The entries the agent keeps for threads started but not begun, over all its stripes.
std::vector<const StartedThread*> startedThreadsWaiting();
// Unlinks every one of them and gives back its entry; each node's global reference is
// handed to dropRef (may be empty) before the node is freed.
void releaseStartedThreads(const std::function<void(jobject)>& dropRef);

// Gives back what the breakpoints mode's store holds for the fake's threads (their stored
// entries, the entries made for threads not begun) so that nothing outlives the test.
void releaseAgentStore(FakeJvm& fk);

class FakeJvmTest : public ::testing::Test {
protected:
    FakeJvm fk;
    void SetUp() override;
    void TearDown() override;
    jint loadAgent(const char* options = nullptr);
    void expectFatal(const std::function<void()>& body, const std::string& stdoutText,
                     FatalSink sink = FatalSink::File) {
        fake::expectFatal(fk, body, stdoutText, sink);
    }
    void expectFatalAt(const std::string& failedCall, const std::function<void()>& body,
                       const std::string& stdoutText, FatalSink sink = FatalSink::File) {
        fake::expectFatalAt(fk, failedCall, body, stdoutText, sink);
    }
    void expectFatalAfterNote(const std::string& failedCall, const std::function<void()>& body,
                              const std::string& stderrText, const std::vector<std::string>& callsAfter,
                              const std::string& stdoutText) {
        fake::expectFatalAfterNote(fk, failedCall, body, stderrText, callsAfter, stdoutText);
    }
};

class AgentTest : public FakeJvmTest {
protected:
    ObjectId mainThread = NO_OBJECT;
    void SetUp() override;
    // The thread's uid in the mode's store: the table by hash, or the thread's stored entry
    // (for a thread started but not begun, the entry made for it at its start).
    jint uidOf(ObjectId thread) const;
    // Nothing is held but what the agent keeps on purpose: the queued snapshots with their
    // references, the references to threads started but not begun, and its thread class
    // references. Every method name went back.
    void expectClean();
};

}  // namespace fake

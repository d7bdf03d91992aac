// What each handler road costs per event, driven through the fake virtual machine.
//
// How to read the figures
//   Every road runs on two sides. "agent" delivers the event to Veskline's own callback.
//   "fake_only" delivers it to a stand-in callback that makes exactly the tool-interface and
//   JNI calls the agent makes on that road, in the same order, and nothing else. The fake is
//   much slower than a VM on those calls (it checks, names and counts every one), so the
//   agent's own time on a road is agent minus fake_only; the fake's share is fake_only.
//   "delivery_only" is an empty callback: what the fake costs to deliver an event at all;
//   "delivery_only_one_by_one" adds the clock reads of the roads timed one by one (below).
//   Roads that read or change the uid table or the start rings run a second agent side,
//   "agent_full": all 30 records claimed with 58 members each (the caller, when it carries a
//   uid, in the very last slot, so every lookup scans the whole table), and full start rings
//   with the caller's hand-over the oldest. The plain "agent" side holds only what the road
//   needs. In the breakpoints mode, whose store at scale has no table to fill, "agent_full"
//   runs with 10,000 other running threads holding entries, each with a context of its own.
//   Method events (the default mode): each method is named once, at its first event, and its
//   kind kept. The MethodEntry and MethodExit roads run with every method of the scene already
//   named, as after a program's first call of each; the "first_event" roads time the naming
//   itself, the kind forgotten again (untimed) after each event. An ordinary method after its
//   first event makes no tool call at all: its stand-in is the empty callback, and the agent's
//   own time is the one lookup.
//   Breakpoints (the "breakpoints" mode): the agent is loaded with that option and VMInit has
//   placed its breakpoints; "Breakpoint/..." roads deliver the fake's Breakpoint event at an
//   advice method's first location, at Thread.start, at a notify call and at the instruction
//   after it. "ClassPrepare/..." roads time placement for one class of twelve methods: a class
//   whose constant pool names no notify (the pool is read, no code is), and one with notify
//   and notifyAll calls (every method's code is walked, four breakpoints are set; the sites
//   and breakpoints are taken away again, untimed, after each event).
//   The ways in through natives ("Native/...", "Api/..."): each event is one native call on a
//   thread of the fake, to what the agent bound (the breakpoints mode's wrappers of start0,
//   wait and notify over the fake's VM functions; the Java API's natives, as the library
//   exports them, in either mode), the fake_only side to a stand-in native. "start0" includes the child's ThreadStart (it takes
//   the entry its parent made); "wait_notify_one_waiter" is a wait whose notify, by a thread
//   with a context, comes from inside it; "notify_no_waiter" is the skip taken when nobody
//   waits anywhere; the API pair (enter, then current) runs beside 0, 10 and 10,000 other
//   threads holding entries and contexts, which should cost the same.
//   Roads whose event changes what the next one finds (an exit that switches method events
//   off, a start exit that consumes its hand-over, a notify that queues or consumes a
//   snapshot, a method named for the first time, a class whose breakpoints are placed) are
//   timed one event at a time on this thread's CPU clock; the restore between events is not
//   timed. Both sides of such a road pay the same two clock reads, so the difference holds.
//   Quote CPU time, which on a shared machine leaves out the time other processes took: the
//   CPU column, except for the roads timed one by one ("manual_time"), whose Time column is
//   the event's own CPU time (their CPU column includes the restore).
//   Call recording is off and dead reference handles are reused, so long runs stay flat in
//   memory; hand-over records the agent keeps are freed every few thousand events, untimed.
//
// Checks, never on a time: one untimed event of every road is run with the fake's call log
// on, and each agent side must make exactly the calls of its fake_only stand-in (else the
// subtraction means nothing). A road that stops doing what it should (an event not
// delivered, a hand-over not made, a method not named, a breakpoint not placed, a violation
// noticed by the fake) is reported as an error. Either makes the program exit with 1.
#include <benchmark/benchmark.h>

#include <jvmti.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_state.h"
#include "agent/vm_functions.h"
#include "handlers/monitor_snapshots.h"
#include "tests/fake/fake_jvm.h"
#include "tests/support/class_bytes_builder.h"

namespace {

using fake::FakeJvm;
using fake::Frame;
using fake::ObjectId;

enum class Side { Agent, AgentFull, FakeOnly };
enum class Mode { MethodEvents, Breakpoints };

constexpr jint CALLER_UID = 7;
constexpr jint ABSENT_UID = 999;   // no record carries it: beforeAdvice on a full table claims none
constexpr int CLEANUP_EVERY = 4096;
constexpr int OTHER_CONTEXTS = 10000;
constexpr const char* VM_FUNCTIONS[] = {"JVM_StartThread", "JVM_MonitorWait", "JVM_MonitorNotify",
                                        "JVM_MonitorNotifyAll", "JVM_HoldsLock"};

using ApiEnterFn = void(JNICALL*)(JNIEnv*, jclass, jint);
using ApiCurrentFn = jint(JNICALL*)(JNIEnv*, jclass);   // the breakpoints mode's full side: other threads with contexts

}  // namespace

// The Java API's natives, as the library exports them for the VM to find.
extern "C" {
JNIEXPORT void JNICALL Java_veskline_Context_enter0(JNIEnv* jni, jclass klass, jint uid);
JNIEXPORT jint JNICALL Java_veskline_Context_current0(JNIEnv* jni, jclass klass);
}

namespace {

// Carrier.handOff(Object lock): aload_1; invokevirtual Object.notify; return.
constexpr jlocation NOTIFY_CALL_AT = 1;
constexpr jlocation AFTER_NOTIFY_AT = 4;

bool anyRoadFailed = false;

void fail(benchmark::State& state, const std::string& why) {
    anyRoadFailed = true;
    if (!state.error_occurred()) state.SkipWithError(why.c_str());
}

// A class made for placement: its methods and, per method, the breakpoints the agent sets
// in it at ClassPrepare, in the order it sets them (empty for every method of a class whose
// pool names no notify; such methods' code is not even read).
struct PreparedClass {
    ObjectId cls = fake::NO_OBJECT;
    bool codeRead = false;
    std::vector<std::pair<jmethodID, std::vector<jlocation>>> methods;
};

// A loaded agent in one of its modes, the methods of every road, and the threads they name.
struct Scene {
    FakeJvm fk;
    bool full;
    Mode mode;
    ObjectId caller = fk.newThread("main");
    ObjectId child = fk.newThread("child");
    ObjectId waiter = fk.newThread("waiter");
    ObjectId ender = fk.newThread("ender");
    ObjectId lock = fk.newObject("lock");
    ObjectId matcherClass = fk.newClass("java/util/regex/Matcher", fk.objectClass());
    ObjectId matcher = fk.newObject("matcher", matcherClass);
    ObjectId carrierClass = fk.newClass("Carrier", fk.objectClass());
    jmethodID ordinary = fk.newMethod("compute", fk.objectClass(), std::nullopt, "(I)I");
    jmethodID beforeAdvice;
    jmethodID afterAdvice = fk.newMethod("afterAdvice", fk.objectClass(), std::nullopt, "(I)V",
                                         Frame().withInt(1, 0));
    jmethodID notify = fk.newMethod("notify", fk.objectClass());
    jmethodID threadStart = fk.newMethod("start", fk.threadClass(), std::nullopt, "()V",
                                         Frame().withObject(0, child));
    jmethodID matcherStart = fk.newMethod("start", matcherClass, std::nullopt, "()I",
                                          Frame().withObject(0, matcher));
    jmethodID handOff = fk.newMethod("handOff", carrierClass, std::nullopt, "(Ljava/lang/Object;)V",
                                     Frame().withObject(1, lock));
    PreparedClass plain = makeClass("app/Plain", false);
    PreparedClass notifier = makeClass("app/Notifier", true);
    ThreadHash callerHash = fk.hashOf(caller);
    ThreadHash childHash = fk.hashOf(child);

    // The stand-in callbacks' leftovers, given back untimed.
    std::vector<char*> keptNames;
    std::vector<jobject> keptRefs;
    std::vector<jobject*> keptArrays;

    // The ways in through natives: the agent's wrappers (the breakpoints mode, when the VM's
    // functions are provided; null when not bound) and the Java API's natives (either mode).
    StartThreadFn startNative = nullptr;
    MonitorWaitFn waitNative = nullptr;
    MonitorNotifyFn notifyNative = nullptr;
    ApiEnterFn apiEnter = Java_veskline_Context_enter0;
    ApiCurrentFn apiCurrent = Java_veskline_Context_current0;

    Scene(Side side, bool callerHasUid, Mode inMode = Mode::MethodEvents, bool natives = false)
        : full(side == Side::AgentFull),
          mode(inMode),
          beforeAdvice(fk.newMethod("beforeAdvice", fk.objectClass(), std::nullopt, "(I)V",
                                    Frame().withInt(1, full ? ABSENT_UID : CALLER_UID))) {
        fake::resetAgentState();
        fk.recordCalls(false);
        fk.reuseDeadRefs(true);
        giveCode();
        // The VM's functions behind the natives: found by the agent only where a road goes
        // through them (else the breakpoints mode keeps its start and notify breakpoints).
        for (const char* name : VM_FUNCTIONS) fk.provideVmFunction(name, natives ? FakeJvm::vmFunction(name) : nullptr);
        char breakpointsOption[] = "breakpoints";
        char* options = mode == Mode::Breakpoints ? breakpointsOption : nullptr;
        if (Agent_OnLoad(fk.vm(), options, nullptr) != JNI_OK) std::abort();
        if (mode == Mode::Breakpoints) {
            // Breakpoints placed in every class listed; the class the agent looks up is found.
            if (!fk.vmInit(caller)) std::abort();
        } else {
            fk.threadStart(caller);   // method events on, as once a JVM has started main
            // The class the agent looks up at its first start, found now so no road pays for it.
            jclass thread = fk.jni()->FindClass("java/lang/Thread");
            agentState.threadClass = static_cast<jclass>(fk.jni()->NewGlobalRef(thread));
            nameEveryMethod();
        }
        fk.setOwner(lock, caller);
        if (natives) bindNatives();
        if (mode == Mode::Breakpoints) {
            fillStore(callerHasUid);
        } else {
            fillTable(callerHasUid);
            fillStartRings();
        }
    }

    // The VM reports its bindings of start0, wait and notify (the breakpoints mode puts its
    // wrappers in their place).
    void bindNatives() {
        if (mode == Mode::Breakpoints) {
            jmethodID start0 = fk.newMethod("start0", fk.threadClass());
            jmethodID wait = fk.newMethod("wait", fk.objectClass(), std::nullopt, "(J)V");
            jmethodID notifyBound = fk.newMethod("notify0", fk.objectClass());
            for (jmethodID method : {start0, wait, notifyBound}) fk.setModifiers(method, fake::ACC_PUBLIC | fake::ACC_NATIVE);
            auto bind = [&](jmethodID method, const char* name) {
                return fk.nativeMethodBind(caller, method, FakeJvm::vmFunction(name));
            };
            void* boundStart = bind(start0, "JVM_StartThread");
            void* boundWait = bind(wait, "JVM_MonitorWait");
            void* boundNotify = bind(notifyBound, "JVM_MonitorNotify");
            if (boundStart == FakeJvm::vmFunction("JVM_StartThread") || boundWait == FakeJvm::vmFunction("JVM_MonitorWait") ||
                boundNotify == FakeJvm::vmFunction("JVM_MonitorNotify")) {
                std::abort();   // not wrapped: no road to time
            }
            startNative = reinterpret_cast<StartThreadFn>(boundStart);
            waitNative = reinterpret_cast<MonitorWaitFn>(boundWait);
            notifyNative = reinterpret_cast<MonitorNotifyFn>(boundNotify);
        }
    }

    ~Scene() {
        freeHistory();
        releaseSnapshotsOf(fk.jni(), callerHash);
        releaseKept();
        releaseStarted();
        fake::releaseAgentStore(fk);
        fake::resetAgentState();
    }

    // The breakpoints mode's store: the caller's entry carries its uid; on the full side
    // OTHER_CONTEXTS other running threads hold entries, each with a context of its own.
    void fillStore(bool callerHasUid) {
        if (callerHasUid) setStoredUid(caller, CALLER_UID);
        // The waiter runs and has an entry, with no context, from an earlier hand-over.
        fk.setThreadState(waiter, JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING);
        storedEntry(waiter);
        if (full) holdOtherContexts(OTHER_CONTEXTS);
    }

    // n more running threads, each with its entry and a uid no road uses.
    void holdOtherContexts(int n) {
        for (int i = 0; i < n; ++i) {
            ObjectId other = fk.newThread("other" + std::to_string(i));
            fk.setThreadState(other, JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE);
            setStoredUid(other, 100000 + i);
        }
    }

    // The thread's stored entry, made (and stored) when it has none; the thread runs.
    ThreadEntry* storedEntry(ObjectId thread) {
        ThreadEntry* entry = static_cast<ThreadEntry*>(fk.threadLocalStorage(thread));
        if (entry != nullptr) return entry;
        entry = newThreadEntry(agentState.threadContexts);
        fk.callNative(thread, [&](JNIEnv*) { fk.jvmti()->SetThreadLocalStorage(nullptr, entry); });
        return entry;
    }
    void setStoredUid(ObjectId thread, jint uid) { enterUid(agentState.threadContexts, storedEntry(thread), uid); }

    // The uid the breakpoints mode's store gives the thread: its stored entry's, or for a
    // thread started but not begun, the entry made for it at its start.
    jint storeUidOf(ObjectId thread) const {
        const ThreadEntry* entry = static_cast<const ThreadEntry*>(fk.threadLocalStorage(thread));
        for (const StartedThread* node : fake::startedThreadsWaiting()) {
            if (entry == nullptr && fk.objectOf(node->thread) == thread) entry = node->entry;
        }
        return ::uidOf(entry);
    }

    // The uid the mode's store gives the thread.
    jint uidIn(ObjectId thread) const {
        return mode == Mode::Breakpoints ? storeUidOf(thread) : lookupUid(agentState.uidTable, fk.hashOf(thread));
    }

    // Entries the agent made for threads started but not begun (a start road in the
    // breakpoints mode leaves one per event), given back untimed.
    void releaseStarted() {
        fake::releaseStartedThreads([this](jobject thread) { fk.jni()->DeleteGlobalRef(thread); });
    }

    // Code for what the breakpoints mode reads: Thread.start calls start0 itself, Carrier
    // calls notify, and the two classes of the placement roads.
    void giveCode() {
        using namespace classbytes;
        fake::ConstantPool threadPool;
        jint start0 = threadPool.methodRef("java/lang/Thread", "start0", "()V");
        fk.setConstantPool(fk.threadClass(), threadPool);
        CodeBuilder start;
        start.op(ALOAD_0);
        start.invoke(INVOKESPECIAL, start0);
        start.op(RETURN);
        fk.setBytecodes(threadStart, start.code());

        fake::ConstantPool carrierPool;
        jint notifyRef = carrierPool.methodRef("java/lang/Object", "notify", "()V");
        fk.setConstantPool(carrierClass, carrierPool);
        CodeBuilder hand;
        hand.op(ALOAD_1);
        hand.invoke(INVOKEVIRTUAL, notifyRef);
        hand.op(RETURN);
        fk.setBytecodes(handOff, hand.code());
    }

    // Twelve methods of ordinary code over a pool of about a hundred entries; with notify,
    // one method calls notify and another notifyAll. Not yet prepared: VMInit passes over it.
    PreparedClass makeClass(const std::string& name, bool withNotify) {
        using namespace classbytes;
        constexpr int METHODS = 12;
        PreparedClass made;
        made.cls = fk.newClass(name, fk.objectClass());
        made.codeRead = withNotify;
        fk.setListed(made.cls, false);
        fk.setClassStatus(made.cls, JVMTI_CLASS_STATUS_VERIFIED);
        fake::ConstantPool pool;
        pool.classRef(name);
        pool.classRef("java/lang/Object");
        std::vector<jint> helpers;
        for (int m = 0; m < METHODS; ++m) {
            helpers.push_back(pool.methodRef("app/Helper", "step" + std::to_string(m), "(I)I"));
            pool.utf8("run" + std::to_string(m));
            pool.utf8("(Ljava/lang/Object;I)I");
            pool.integer(100000 + m);
            pool.interfaceMethodRef("java/util/List", m % 2 == 0 ? "size" : "get", m % 2 == 0 ? "()I" : "(I)Ljava/lang/Object;");
        }
        pool.longValue(1234567890123LL);
        jint notifyRef = withNotify ? pool.methodRef("java/lang/Object", "notify", "()V") : 0;
        jint notifyAllRef = withNotify ? pool.methodRef("java/lang/Object", "notifyAll", "()V") : 0;
        fk.setConstantPool(made.cls, pool);
        for (int m = 0; m < METHODS; ++m) {
            jmethodID method = fk.newMethod("run" + std::to_string(m), made.cls, std::nullopt, "(Ljava/lang/Object;I)I");
            CodeBuilder code;
            std::vector<jlocation> sites;
            code.op(ILOAD, {2});
            code.op(BIPUSH, {5});
            code.invoke(INVOKESTATIC, helpers[static_cast<std::size_t>(m)]);
            code.op(ISTORE, {2});
            if (m == 3) code.tableswitch(0, 3);
            if (m == 7) code.lookupswitch(3);
            if (withNotify && (m == 4 || m == 9)) {
                code.op(ALOAD_1);
                code.op(MONITORENTER);
                code.op(ALOAD_1);
                jint call = code.invoke(INVOKEVIRTUAL, m == 4 ? notifyRef : notifyAllRef);
                jint next = code.op(ALOAD_1);
                code.op(MONITOREXIT);
                sites = {call, next};
            }
            code.op(ILOAD, {2});
            code.op(SIPUSH, {1, 0});
            code.op(IINC, {2, 1});
            code.op(IRETURN);
            fk.setBytecodes(method, code.code());
            made.methods.emplace_back(method, sites);
        }
        return made;
    }

    // Every method met once: its kind is kept, as after a program's first call of each.
    void nameEveryMethod() {
        const std::pair<jmethodID, MethodKind> kinds[] = {
            {ordinary, METHOD_ORDINARY},         {beforeAdvice, METHOD_BEFORE_ADVICE},
            {afterAdvice, METHOD_AFTER_ADVICE},  {notify, METHOD_NOTIFY},
            {threadStart, METHOD_THREAD_START},  {matcherStart, METHOD_OTHER_START},
        };
        for (const auto& kind : kinds) {
            if (!recordMethodKind(agentState.methodKinds, kind.first, kind.second)) std::abort();
        }
    }

    // Forgets a method's kind, so that its next event is its first. The map never removes a
    // key; a scene holds a handful of methods, which share no probe chain, so emptying the
    // slot is enough (a road that still finds the method named after this fails). The search
    // starts where the map's own hash puts the key (a copy of it, kept short); should that
    // ever change, the whole map is searched, slowly.
    static void forgetKind(jmethodID method) {
        MethodKinds& kinds = agentState.methodKinds;
        if (findMethodKind(kinds, method) == METHOD_UNKNOWN) return;
        std::uintptr_t key = reinterpret_cast<std::uintptr_t>(method);
        std::size_t home = static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9e3779b97f4a7c15ULL) >>
                                                    (64 - METHOD_KIND_SLOT_BITS));
        for (std::size_t probe = 0; probe < METHOD_KIND_SLOTS; ++probe) {
            std::size_t slot = (home + probe) & (METHOD_KIND_SLOTS - 1);
            if (kinds.keys[slot].load(std::memory_order_relaxed) != key) continue;
            kinds.keys[slot].store(0, std::memory_order_relaxed);
            kinds.kinds[slot].store(METHOD_UNKNOWN, std::memory_order_relaxed);
            --kinds.recorded;
            return;
        }
    }

    void fillTable(bool callerHasUid) {
        UidTable& table = agentState.uidTable;
        if (!full) {
            if (callerHasUid) {
                table.records[0].uid = CALLER_UID;
                table.records[0].slots[0] = callerHash;
            }
            return;
        }
        for (int r = 0; r < UID_RECORD_COUNT; ++r) {
            table.records[r].uid = 1000 + r;
            for (int s = 0; s < UID_SLOT_COUNT; ++s) table.records[r].slots[s] = 0x40000000 + r * UID_SLOT_COUNT + s;
        }
        if (callerHasUid) {
            table.records[UID_RECORD_COUNT - 1].uid = CALLER_UID;
            table.records[UID_RECORD_COUNT - 1].slots[UID_SLOT_COUNT - 1] = callerHash;
        }
    }

    void fillStartRings() {
        if (!full) return;
        for (int i = 0; i < RECENT_START_COUNT; ++i) noteThreadStart(agentState.recentStarts, 0x50000000 + i);
        for (int i = 0; i < PENDING_START_COUNT; ++i) {
            pushPendingStart(agentState.pendingStarts, 0x60000000 + i, 0x61000000 + i);
        }
    }

    // The caller's hand-over at a Thread start, as its entry left it: on a full ring the oldest.
    void pendHandOver() {
        PendingStarts& pending = agentState.pendingStarts;
        if (full) pending.entries[0] = PendingStart{callerHash, childHash, 1};   // the first push of the ring
        else pushPendingStart(pending, callerHash, childHash);
    }

    void methodEventsOn() {
        fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr);
        fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_METHOD_EXIT, nullptr);
    }
    bool methodEventsAreOn() const {
        return fk.isEnabled(JVMTI_EVENT_METHOD_ENTRY) && fk.isEnabled(JVMTI_EVENT_METHOD_EXIT);
    }

    // Takes the class's breakpoints away, in the agent's sites (their storage kept, as in a
    // running agent) and in the fake; true when every one was there.
    bool unplace(const PreparedClass& prepared) {
        BreakpointSites& sites = agentState.breakpointSites;
        if (sites.slots != nullptr) std::memset(static_cast<void*>(sites.slots), 0, sites.capacity * sizeof *sites.slots);
        sites.used = 0;
        bool allSet = true;
        for (const auto& method : prepared.methods) {
            for (jlocation at : method.second) {
                allSet = fk.jvmti()->ClearBreakpoint(method.first, at) == JVMTI_ERROR_NONE && allSet;
            }
        }
        return allSet;
    }

    // The history holds static names only: emptying it frees nothing.
    void freeHistory() { agentState.contextHistory.total = 0; }

    void releaseKept() {
        for (char* name : keptNames) fk.jvmti()->Deallocate(reinterpret_cast<unsigned char*>(name));
        for (jobject ref : keptRefs) fk.jni()->DeleteGlobalRef(ref);
        for (jobject* array : keptArrays) fk.jvmti()->Deallocate(reinterpret_cast<unsigned char*>(array));
        keptNames.clear();
        keptRefs.clear();
        keptArrays.clear();
    }

    void useCallbacks(const jvmtiEventCallbacks& callbacks) {
        fk.jvmti()->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks));
    }

    void reportViolations(benchmark::State& state) {
        std::vector<std::string> problems = fk.violations();
        if (!problems.empty()) fail(state, "fake noticed: " + problems.front());
    }
};

Scene* scene = nullptr;   // the stand-in callbacks' view of the running road

// ---- The stand-in callbacks: the agent's tool calls on each road, nothing else. ----
//
// Each body is the calls of one road; the adapters below deliver it as a method entry, a
// method exit or a breakpoint.

using Body = void (*)(jvmtiEnv*, JNIEnv*, jthread, jmethodID);

void lockAndHash(jvmtiEnv* jvmti, jthread thread) {
    jvmti->RawMonitorEnter(agentState.agentRawMonitor);
    jint hash = 0;
    jvmti->GetObjectHashCode(thread, &hash);
}

void unlock(jvmtiEnv* jvmti) { jvmti->RawMonitorExit(agentState.agentRawMonitor); }

// The breakpoints mode reads a thread's context through its entry, in the thread's storage
// (null: the calling thread's); the method events mode reads the uid table, no call.
void readStore(jvmtiEnv* jvmti, jthread thread = nullptr) {
    if (scene->mode != Mode::Breakpoints) return;
    void* entry = nullptr;
    jvmti->GetThreadLocalStorage(thread, &entry);
}

// The first event of a method: its name, for a start its class, the strings given back.
void nameMethod(jvmtiEnv* jvmti, JNIEnv* jni, jmethodID method, bool isStart) {
    char* name = nullptr;
    char* signature = nullptr;
    char* generic = nullptr;
    jvmti->GetMethodName(method, &name, &signature, &generic);
    if (isStart) {
        jclass declaring = nullptr;
        jvmti->GetMethodDeclaringClass(method, &declaring);
        jni->IsAssignableFrom(declaring, agentState.threadClass);
        jni->DeleteLocalRef(declaring);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(generic));
}

void firstOrdinaryCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread, jmethodID method) {
    jvmti->RawMonitorEnter(agentState.agentRawMonitor);
    nameMethod(jvmti, jni, method, false);
    unlock(jvmti);
}

void firstOtherStartCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread, jmethodID method) {
    jvmti->RawMonitorEnter(agentState.agentRawMonitor);
    nameMethod(jvmti, jni, method, true);
    unlock(jvmti);
}

// notify without a uid, and a start exit whose started thread already runs.
void hashOnlyCalls(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID) {
    lockAndHash(jvmti, thread);
    readStore(jvmti);
    unlock(jvmti);
}

void beforeAdviceCalls(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID) {
    lockAndHash(jvmti, thread);
    jint uid = 0;
    jvmti->GetLocalInt(thread, 0, 1, &uid);
    readStore(jvmti);
    unlock(jvmti);
}

void afterAdviceCalls(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID) {
    lockAndHash(jvmti, thread);
    readStore(jvmti);
    jvmti->SetLocalInt(thread, 0, 1, CALLER_UID);
    unlock(jvmti);
}

void threadStartCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID) {
    lockAndHash(jvmti, thread);
    jobject started = nullptr;
    jvmti->GetLocalObject(thread, 0, 0, &started);
    jni->IsInstanceOf(started, agentState.threadClass);
    jint state = 0;
    jvmti->GetThreadState(started, &state);
    jint startedHash = 0;
    jvmti->GetObjectHashCode(started, &startedHash);
    if (scene->mode == Mode::Breakpoints) {
        // The child has not begun: an entry is made for it and waits with a reference to it.
        readStore(jvmti);
        jvmti->GetThreadState(started, &state);
        scene->keptRefs.push_back(jni->NewGlobalRef(started));
    }
    jni->DeleteLocalRef(started);
    unlock(jvmti);
}

void switchingOffCalls(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID) {
    lockAndHash(jvmti, thread);
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr);
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_METHOD_EXIT, nullptr);
    unlock(jvmti);
}

// notify with a uid: one owned monitor, one thread in wait(); the snapshot is kept.
void snapshotCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID) {
    lockAndHash(jvmti, thread);
    readStore(jvmti);
    jint count = 0;
    jobject* monitors = nullptr;
    jvmti->GetOwnedMonitorInfo(thread, &count, &monitors);
    for (jint i = 0; i < count; ++i) {
        jvmtiMonitorUsage usage;
        jvmti->GetObjectMonitorUsage(monitors[i], &usage);
        for (jint w = 0; w < usage.notify_waiter_count; ++w) {
            usage.notify_waiters[w] = jni->NewGlobalRef(usage.notify_waiters[w]);
            scene->keptRefs.push_back(usage.notify_waiters[w]);
        }
        scene->keptRefs.push_back(jni->NewGlobalRef(monitors[i]));
        scene->keptArrays.push_back(usage.waiters);
        scene->keptArrays.push_back(usage.notify_waiters);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(monitors));
    unlock(jvmti);
}

// After the notify: the waiter kept before it waits no more and is handed the uid.
void handOverCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, bool switchOff) {
    lockAndHash(jvmti, thread);
    readStore(jvmti);
    jint count = 0;
    jobject* monitors = nullptr;
    jvmti->GetOwnedMonitorInfo(thread, &count, &monitors);
    // What the snapshot kept: the waiter, the monitor, the two arrays.
    jobject keptWaiter = scene->keptRefs[0];
    jobject keptMonitor = scene->keptRefs[1];
    jni->IsSameObject(keptMonitor, monitors[0]);
    jvmtiMonitorUsage after;
    jvmti->GetObjectMonitorUsage(monitors[0], &after);
    for (jint w = 0; w < after.notify_waiter_count; ++w) jni->IsSameObject(after.notify_waiters[w], keptWaiter);
    jint waiterHash = 0;
    jvmti->GetObjectHashCode(keptWaiter, &waiterHash);
    if (scene->mode == Mode::Breakpoints) {
        // The waiter runs and has its entry: the caller's group is handed to it.
        readStore(jvmti);
        jint state = 0;
        jvmti->GetThreadState(keptWaiter, &state);
        readStore(jvmti, keptWaiter);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(after.waiters));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(after.notify_waiters));
    jni->DeleteGlobalRef(keptWaiter);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(scene->keptArrays[0]));
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(scene->keptArrays[1]));
    jni->DeleteGlobalRef(keptMonitor);
    scene->keptRefs.clear();
    scene->keptArrays.clear();
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(monitors));
    if (switchOff) {
        jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr);
        jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_METHOD_EXIT, nullptr);
    }
    unlock(jvmti);
}

void handOverSwitchingOffCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID) {
    handOverCalls(jvmti, jni, thread, true);
}
void handOverCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID) {
    handOverCalls(jvmti, jni, thread, false);
}

template <Body body>
void JNICALL asEntry(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method) {
    body(jvmti, jni, thread, method);
}
template <Body body>
void JNICALL asExit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method, jboolean, jvalue) {
    body(jvmti, jni, thread, method);
}
template <Body body>
void JNICALL asBreakpoint(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method, jlocation) {
    body(jvmti, jni, thread, method);
}

void JNICALL emptyEntry(jvmtiEnv*, JNIEnv*, jthread, jmethodID) {}
void JNICALL emptyExit(jvmtiEnv*, JNIEnv*, jthread, jmethodID, jboolean, jvalue) {}

void JNICALL threadStartEventCalls(jvmtiEnv* jvmti, JNIEnv*, jthread thread) {
    jvmti->RawMonitorEnter(agentState.agentRawMonitor);
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr);
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_METHOD_EXIT, nullptr);
    jint hash = 0;
    jvmti->GetObjectHashCode(thread, &hash);
    jvmti->RawMonitorExit(agentState.agentRawMonitor);
}

void JNICALL threadEndEventCalls(jvmtiEnv* jvmti, JNIEnv*, jthread thread) {
    jvmti->RawMonitorEnter(agentState.agentRawMonitor);
    jint hash = 0;
    jvmti->GetObjectHashCode(thread, &hash);
    jvmti->RawMonitorExit(agentState.agentRawMonitor);
}

// Placement at ClassPrepare: the class's status, methods and pool; each method's name;
// where the pool names notify, each method's flags and code, and the breakpoints.
void JNICALL classPrepareCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread, jclass klass) {
    jvmti->RawMonitorEnter(agentState.agentRawMonitor);
    jint status = 0;
    jvmti->GetClassStatus(klass, &status);
    jint methodCount = 0;
    jmethodID* methods = nullptr;
    jvmti->GetClassMethods(klass, &methodCount, &methods);
    jni->IsSameObject(klass, agentState.threadClass);
    jint count = 0;
    jint byteCount = 0;
    unsigned char* pool = nullptr;
    jvmti->GetConstantPool(klass, &count, &byteCount, &pool);
    jvmti->Deallocate(pool);
    const PreparedClass& prepared = scene->fk.objectOf(klass) == scene->plain.cls ? scene->plain : scene->notifier;
    for (jint i = 0; i < methodCount; ++i) {
        char* name = nullptr;
        jvmti->GetMethodName(methods[i], &name, nullptr, nullptr);
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
        if (!prepared.codeRead) continue;
        jint modifiers = 0;
        jvmti->GetMethodModifiers(methods[i], &modifiers);
        jint length = 0;
        unsigned char* code = nullptr;
        jvmti->GetBytecodes(methods[i], &length, &code);
        for (jlocation at : prepared.methods[static_cast<std::size_t>(i)].second) jvmti->SetBreakpoint(methods[i], at);
        jvmti->Deallocate(code);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
    jvmti->RawMonitorExit(agentState.agentRawMonitor);
}

// ---- Timing loops. ----

// The tool calls of one event on each side of each road, compared once all have run.
std::map<std::string, std::vector<std::string>> traces;
std::string runningRoad;   // "<road>/<side>" of the benchmark running now

// One event, untimed, with the fake's call log on: the calls the road makes.
template <typename Event>
bool traceOneEvent(Scene& s, Event event) {
    s.fk.clearCalls();
    s.fk.recordCalls(true);
    bool delivered = event();
    s.fk.recordCalls(false);
    traces.emplace(runningRoad, s.fk.calls());
    s.fk.clearCalls();
    return delivered;
}

// Events that leave the scene as they found it, back to back. Hand-over records and kept
// names pile up, so every few thousand events they are given back with the clock stopped.
template <typename Event>
void eachInTurn(benchmark::State& state, Scene& s, Event event) {
    if (!traceOneEvent(s, event)) return fail(state, "event not delivered");
    long count = 0;
    for (auto _ : state) {
        if (!event()) {
            fail(state, "event not delivered");
            break;
        }
        if (++count % CLEANUP_EVERY == 0) {
            state.PauseTiming();
            s.freeHistory();
            s.releaseKept();
            s.releaseStarted();
            state.ResumeTiming();
        }
    }
}

// CPU time of this thread: a shared machine's other work does not count.
double threadSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Events timed one by one; restore runs untimed after each and says whether the event
// did what the road is about.
template <typename Event, typename Restore>
void oneByOne(benchmark::State& state, Scene& s, Event event, Restore restore) {
    if (!traceOneEvent(s, event)) return fail(state, "event not delivered");
    if (!restore()) return fail(state, "the road did not do its work");
    long count = 0;
    for (auto _ : state) {
        double begin = threadSeconds();
        bool delivered = event();
        state.SetIterationTime(threadSeconds() - begin);
        if (!delivered) {
            fail(state, "event not delivered");
            break;
        }
        if (!restore()) {
            fail(state, "the road did not do its work");
            break;
        }
        if (++count % CLEANUP_EVERY == 0) {
            s.freeHistory();
            s.releaseStarted();
        }
    }
}

// The stand-ins of the method events mode: thread start and end as the agent's.
jvmtiEventCallbacks standIn(jvmtiEventMethodEntry entry, jvmtiEventMethodExit exit = nullptr) {
    jvmtiEventCallbacks callbacks{};
    callbacks.ThreadStart = threadStartEventCalls;
    callbacks.ThreadEnd = threadEndEventCalls;
    callbacks.MethodEntry = entry;
    callbacks.MethodExit = exit;
    return callbacks;
}

// The stand-ins of the breakpoints mode.
jvmtiEventCallbacks breakpointStandIn(jvmtiEventBreakpoint breakpoint, jvmtiEventClassPrepare prepare = nullptr) {
    jvmtiEventCallbacks callbacks{};
    callbacks.ThreadEnd = threadEndEventCalls;
    callbacks.Breakpoint = breakpoint;
    callbacks.ClassPrepare = prepare;
    return callbacks;
}

// Runs a road: the scene, the stand-in callbacks on the fake_only side, the loop, the checks.
template <typename Run>
void road(benchmark::State& state, Side side, bool callerHasUid, const jvmtiEventCallbacks& standIns, Run run,
          Mode mode = Mode::MethodEvents, bool natives = false) {
    Scene s(side, callerHasUid, mode, natives);
    scene = &s;
    if (side == Side::FakeOnly) s.useCallbacks(standIns);
    run(s);
    s.reportViolations(state);
    scene = nullptr;
}

// ---- The roads of the method events mode. ----

void deliveryOnly(benchmark::State& state) {
    road(state, Side::FakeOnly, false, standIn(emptyEntry), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodEntry(s.caller, s.ordinary); });
    });
}

// The same, timed one by one: the fake's delivery plus the two clock reads every
// one-by-one road pays on both sides.
void deliveryOnlyOneByOne(benchmark::State& state) {
    road(state, Side::FakeOnly, false, standIn(emptyEntry), [&](Scene& s) {
        oneByOne(
            state, s, [&] { return s.fk.methodEntry(s.caller, s.ordinary); }, [] { return true; });
    });
}

// After its first event an ordinary method makes no call: the agent's time is one lookup.
void entryOrdinary(benchmark::State& state, Side side) {
    road(state, side, false, standIn(emptyEntry), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodEntry(s.caller, s.ordinary); });
    });
}

void exitOrdinary(benchmark::State& state, Side side) {
    road(state, side, false, standIn(nullptr, emptyExit), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodExit(s.caller, s.ordinary); });
    });
}

// The first event of a method: named, its kind kept; forgotten again untimed.
void firstEvent(benchmark::State& state, Side side, jmethodID Scene::*which, MethodKind expected,
                jvmtiEventMethodEntry standInEntry) {
    road(state, side, false, standIn(standInEntry), [&](Scene& s) {
        jmethodID method = s.*which;
        Scene::forgetKind(method);
        oneByOne(
            state, s, [&] { return s.fk.methodEntry(s.caller, method); },
            [&] {
                bool named = side == Side::FakeOnly || findMethodKind(agentState.methodKinds, method) == expected;
                Scene::forgetKind(method);
                return named && findMethodKind(agentState.methodKinds, method) == METHOD_UNKNOWN;
            });
    });
}

void firstEventOrdinary(benchmark::State& state, Side side) {
    firstEvent(state, side, &Scene::ordinary, METHOD_ORDINARY, asEntry<firstOrdinaryCalls>);
}

// A start: the class of the method is asked too.
void firstEventMatcherStart(benchmark::State& state, Side side) {
    firstEvent(state, side, &Scene::matcherStart, METHOD_OTHER_START, asEntry<firstOtherStartCalls>);
}

void entryBeforeAdvice(benchmark::State& state, Side side) {
    road(state, side, true, standIn(asEntry<beforeAdviceCalls>), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodEntry(s.caller, s.beforeAdvice); });
        jint expected = side == Side::Agent ? CALLER_UID : 0;   // a full table has no record for it
        if (side != Side::FakeOnly && lookupUid(agentState.uidTable, s.callerHash) != expected) {
            fail(state, "beforeAdvice did not register as expected");
        }
    });
}

void entryAfterAdvice(benchmark::State& state, Side side) {
    road(state, side, true, standIn(asEntry<afterAdviceCalls>), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodEntry(s.caller, s.afterAdvice); });
        if (s.fk.localInt(s.caller, 1) != CALLER_UID) fail(state, "afterAdvice did not see the uid");
    });
}

void entryThreadStart(benchmark::State& state, Side side) {
    road(state, side, true, standIn(asEntry<threadStartCalls>), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodEntry(s.caller, s.threadStart); });
        jint expected = side == Side::Agent ? CALLER_UID : 0;   // a full group turns the child away
        if (side != Side::FakeOnly && lookupUid(agentState.uidTable, s.childHash) != expected) {
            fail(state, "the start did not hand over as expected");
        }
    });
}

// A start that is no Thread's is an ordinary method once named.
void entryMatcherStart(benchmark::State& state, Side side) {
    road(state, side, true, standIn(emptyEntry), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodEntry(s.caller, s.matcherStart); });
        if (contextHistoryLength(agentState.contextHistory) != 0) fail(state, "Matcher.start handed over");
    });
}

void exitMatcherStart(benchmark::State& state, Side side) {
    road(state, side, true, standIn(nullptr, emptyExit), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodExit(s.caller, s.matcherStart); });
    });
}

// Thread.start returns before the started thread runs: method events go off.
void exitThreadStartSwitchesOff(benchmark::State& state, Side side) {
    road(state, side, true, standIn(nullptr, asExit<switchingOffCalls>), [&](Scene& s) {
        if (side != Side::FakeOnly) s.pendHandOver();
        oneByOne(
            state, s, [&] { return s.fk.methodExit(s.caller, s.threadStart); },
            [&] {
                bool switchedOff = !s.methodEventsAreOn();
                s.methodEventsOn();
                if (side != Side::FakeOnly) s.pendHandOver();
                return switchedOff;
            });
    });
}

// Thread.start returns after the started thread began to run: method events stay on.
void exitThreadStartStartedRuns(benchmark::State& state, Side side) {
    road(state, side, true, standIn(nullptr, asExit<hashOnlyCalls>), [&](Scene& s) {
        if (side != Side::FakeOnly) {
            // The child has begun to run; on full rings it sits where the search ends.
            if (s.full) agentState.recentStarts.hashes[RECENT_START_COUNT - 1] = s.childHash;
            else noteThreadStart(agentState.recentStarts, s.childHash);
            s.pendHandOver();
        }
        oneByOne(
            state, s, [&] { return s.fk.methodExit(s.caller, s.threadStart); },
            [&] {
                if (side != Side::FakeOnly) s.pendHandOver();
                return s.methodEventsAreOn();
            });
    });
}

void entryNotifyWithoutUid(benchmark::State& state, Side side) {
    road(state, side, false, standIn(asEntry<hashOnlyCalls>), [&](Scene& s) {
        s.fk.setNotifyWaiters(s.lock, {s.waiter});
        eachInTurn(state, s, [&] { return s.fk.methodEntry(s.caller, s.notify); });
        if (agentState.snapshotQueue.head != nullptr) fail(state, "a snapshot without a uid");
    });
}

void exitNotifyWithoutUid(benchmark::State& state, Side side) {
    road(state, side, false, standIn(nullptr, asExit<hashOnlyCalls>), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.methodExit(s.caller, s.notify); });
    });
}

// One owned monitor with one thread in wait(); the hand-over of the earlier notify came,
// so the queue is empty at each snapshot.
template <typename Deliver>
void takeSnapshots(benchmark::State& state, Side side, Scene& s, Deliver deliver) {
    s.fk.setNotifyWaiters(s.lock, {s.waiter});
    oneByOne(state, s, deliver, [&] {
        bool queued = side == Side::FakeOnly || agentState.snapshotQueue.head != nullptr;
        releaseSnapshotsOf(s.fk.jni(), s.callerHash);
        s.releaseKept();
        return queued;
    });
}

void entryNotifyWithUid(benchmark::State& state, Side side) {
    road(state, side, true, standIn(asEntry<snapshotCalls>), [&](Scene& s) {
        takeSnapshots(state, side, s, [&] { return s.fk.methodEntry(s.caller, s.notify); });
    });
}

// The waiter seen in the snapshot is gone after the notify: it gets the uid; in the method
// events mode, method events go off too.
template <typename Snapshot, typename Deliver>
void handOver(benchmark::State& state, Side side, Scene& s, Snapshot snapshot, Deliver deliver) {
    auto snapshotWithWaiter = [&] {
        s.fk.setNotifyWaiters(s.lock, {s.waiter});
        bool taken = snapshot();
        s.fk.setNotifyWaiters(s.lock, {});
        return taken;
    };
    if (!snapshotWithWaiter()) fail(state, "the notify's snapshot was not delivered");
    oneByOne(state, s, deliver, [&] {
        bool done = s.mode == Mode::Breakpoints || !s.methodEventsAreOn();
        // The store at scale has room on the full side too; the uid table has none.
        bool handed = side == Side::Agent || (side == Side::AgentFull && s.mode == Mode::Breakpoints);
        if (handed) done = done && s.uidIn(s.waiter) == CALLER_UID;
        if (s.mode == Mode::MethodEvents) s.methodEventsOn();
        // The waiter lets the uid go again, so that each hand-over is seen to happen.
        if (s.mode == Mode::Breakpoints) s.setStoredUid(s.waiter, 0);
        return snapshotWithWaiter() && done;
    });
}

void exitNotifyWithUid(benchmark::State& state, Side side) {
    road(state, side, true, standIn(asEntry<snapshotCalls>, asExit<handOverSwitchingOffCalls>), [&](Scene& s) {
        handOver(
            state, side, s, [&] { return s.fk.methodEntry(s.caller, s.notify); },
            [&] { return s.fk.methodExit(s.caller, s.notify); });
    });
}

void threadStartEvent(benchmark::State& state, Side side) {
    road(state, side, false, standIn(nullptr), [&](Scene& s) {
        eachInTurn(state, s, [&] { return s.fk.threadStart(s.child); });
    });
}

void threadEndEvent(benchmark::State& state, Side side) {
    road(state, side, false, standIn(nullptr), [&](Scene& s) {
        if (s.full) agentState.uidTable.records[0].slots[UID_SLOT_COUNT - 1] = s.fk.hashOf(s.ender);
        eachInTurn(state, s, [&] { return s.fk.threadEnd(s.ender); });
        if (lookupUid(agentState.uidTable, s.fk.hashOf(s.ender)) != 0) fail(state, "the ended thread kept its uid");
    });
}

// ---- The roads of the breakpoints mode. ----

void breakpointBeforeAdvice(benchmark::State& state, Side side) {
    road(
        state, side, true, breakpointStandIn(asBreakpoint<beforeAdviceCalls>),
        [&](Scene& s) {
            eachInTurn(state, s, [&] { return s.fk.breakpoint(s.caller, s.beforeAdvice, 0); });
            // The store at scale has room for any uid: the full side's frame names one nobody carries.
            jint expected = side == Side::Agent ? CALLER_UID : ABSENT_UID;
            if (side != Side::FakeOnly && s.storeUidOf(s.caller) != expected) {
                fail(state, "beforeAdvice did not register as expected");
            }
        },
        Mode::Breakpoints);
}

void breakpointAfterAdvice(benchmark::State& state, Side side) {
    road(
        state, side, true, breakpointStandIn(asBreakpoint<afterAdviceCalls>),
        [&](Scene& s) {
            eachInTurn(state, s, [&] { return s.fk.breakpoint(s.caller, s.afterAdvice, 0); });
            if (s.fk.localInt(s.caller, 1) != CALLER_UID) fail(state, "afterAdvice did not see the uid");
        },
        Mode::Breakpoints);
}

// No pending start is kept in this mode: nothing is switched at the start's return.
void breakpointThreadStart(benchmark::State& state, Side side) {
    road(
        state, side, true, breakpointStandIn(asBreakpoint<threadStartCalls>),
        [&](Scene& s) {
            eachInTurn(state, s, [&] { return s.fk.breakpoint(s.caller, s.threadStart, 0); });
            // The child has not begun: its entry waits among the started threads.
            if (side != Side::FakeOnly && s.storeUidOf(s.child) != CALLER_UID) {
                fail(state, "the start did not hand over as expected");
            }
        },
        Mode::Breakpoints);
}

void breakpointNotifyWithoutUid(benchmark::State& state, Side side) {
    road(
        state, side, false, breakpointStandIn(asBreakpoint<hashOnlyCalls>),
        [&](Scene& s) {
            s.fk.setNotifyWaiters(s.lock, {s.waiter});
            eachInTurn(state, s, [&] { return s.fk.breakpoint(s.caller, s.handOff, NOTIFY_CALL_AT); });
            if (agentState.snapshotQueue.head != nullptr) fail(state, "a snapshot without a uid");
        },
        Mode::Breakpoints);
}

void breakpointNotifyWithUid(benchmark::State& state, Side side) {
    road(
        state, side, true, breakpointStandIn(asBreakpoint<snapshotCalls>),
        [&](Scene& s) {
            takeSnapshots(state, side, s, [&] { return s.fk.breakpoint(s.caller, s.handOff, NOTIFY_CALL_AT); });
        },
        Mode::Breakpoints);
}

// Both breakpoints of the call site go to one stand-in, which tells them by location.
void JNICALL notifySiteCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jmethodID method, jlocation at) {
    if (at == NOTIFY_CALL_AT) snapshotCalls(jvmti, jni, thread, method);
    else handOverCalls(jvmti, jni, thread, method);
}

void breakpointAfterNotifyWithUid(benchmark::State& state, Side side) {
    road(
        state, side, true, breakpointStandIn(notifySiteCalls),
        [&](Scene& s) {
            handOver(
                state, side, s, [&] { return s.fk.breakpoint(s.caller, s.handOff, NOTIFY_CALL_AT); },
                [&] { return s.fk.breakpoint(s.caller, s.handOff, AFTER_NOTIFY_AT); });
        },
        Mode::Breakpoints);
}

// A class whose pool names no notify: the pool is read, each method named, nothing placed.
void classPrepareNoNotify(benchmark::State& state, Side side) {
    road(
        state, side, false, breakpointStandIn(nullptr, classPrepareCalls),
        [&](Scene& s) {
            eachInTurn(state, s, [&] { return s.fk.classPrepare(s.caller, s.plain.cls); });
            if (!s.fk.breakpoints().empty() && s.fk.isBreakpointSet(s.plain.methods[0].first, 0)) {
                fail(state, "a breakpoint in a class without notify");
            }
        },
        Mode::Breakpoints);
}

// A class with a notify and a notifyAll call: every method's code walked, four breakpoints
// set; taken away again untimed.
void classPrepareNotifyCalls(benchmark::State& state, Side side) {
    road(
        state, side, false, breakpointStandIn(nullptr, classPrepareCalls),
        [&](Scene& s) {
            oneByOne(
                state, s, [&] { return s.fk.classPrepare(s.caller, s.notifier.cls); },
                [&] { return s.unplace(s.notifier); });
        },
        Mode::Breakpoints);
}

// ---- The ways in through natives. ----
//
// Each event is a native call made on a thread of the fake (callNative): the agent's side
// calls what the agent bound or exports, the fake_only side a stand-in native that makes the same calls
// and calls the fake's own VM function where the wrapper does; events delivered inside (the
// started thread's ThreadStart, MonitorWaited) go to stand-in callbacks on that side.

void JNICALL startStandIn(JNIEnv* jni, jobject thread);
void JNICALL waitStandIn(JNIEnv* jni, jobject monitor, jlong millis);
void forgetStandInRecord(JNIEnv* jni);
void JNICALL notifyStandIn(JNIEnv* jni, jobject monitor);
void JNICALL apiEnterStandIn(JNIEnv* jni, jclass, jint uid);
jint JNICALL apiCurrentStandIn(JNIEnv* jni, jclass);
void JNICALL threadBeginsCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL monitorWaitedCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject monitor, jboolean timedOut);

jvmtiEventCallbacks nativeStandIn() {
    jvmtiEventCallbacks callbacks = breakpointStandIn(nullptr);
    callbacks.ThreadStart = threadBeginsCalls;
    callbacks.MonitorWaited = monitorWaitedCalls;
    return callbacks;
}

// The thread object of start0 back to not started, given back what it took at its start.
bool unstart(Scene& s, ObjectId thread) {
    void* stored = s.fk.threadLocalStorage(thread);
    if (stored != nullptr) {
        s.fk.callNative(thread, [&](JNIEnv*) { s.fk.jvmti()->SetThreadLocalStorage(nullptr, nullptr); });
        forgetThreadEntry(agentState.threadContexts, static_cast<ThreadEntry*>(stored));
    }
    s.fk.setThreadState(thread, 0);
    return fake::startedThreadsWaiting().empty();
}

// The caller starts the child through start0; the child begins at once (ThreadStart on it,
// where it takes the entry its parent made), all within the timed call.
void start0Road(benchmark::State& state, Side side, bool parentHasContext) {
    road(
        state, side, parentHasContext, nativeStandIn(),
        [&](Scene& s) {
            StartThreadFn start = side == Side::FakeOnly ? startStandIn : s.startNative;
            oneByOne(
                state, s,
                [&] { return s.fk.callNative(s.caller, [&](JNIEnv* jni) { start(jni, s.fk.ref(s.child)); }) == fake::NO_OBJECT; },
                [&] {
                    jint expected = parentHasContext ? CALLER_UID : 0;
                    bool handed = side == Side::FakeOnly || s.storeUidOf(s.child) == expected;
                    return unstart(s, s.child) && handed;
                });
        },
        Mode::Breakpoints, true);
}

void start0WithContext(benchmark::State& state, Side side) { start0Road(state, side, true); }
void start0WithoutContext(benchmark::State& state, Side side) { start0Road(state, side, false); }

// One waiter in wait(); the caller, with a context, notifies it from inside the wait; the
// waiter takes the context as its wait returns. The whole pair is one event.
void waitNotifyOneWaiter(benchmark::State& state, Side side) {
    road(
        state, side, true, nativeStandIn(),
        [&](Scene& s) {
            MonitorWaitFn wait = side == Side::FakeOnly ? waitStandIn : s.waitNative;
            MonitorNotifyFn notify = side == Side::FakeOnly ? notifyStandIn : s.notifyNative;
            s.fk.whileWaiting([&](ObjectId, ObjectId monitor) {
                s.fk.setOwner(monitor, s.caller);
                s.fk.callNative(s.caller, [&](JNIEnv* jni) { notify(jni, s.fk.ref(monitor)); });
                s.fk.setOwner(monitor, fake::NO_OBJECT);
            });
            // The process's first wait alone looks the thread classes up, under the agent's
            // lock: that one is not the road's steady cost, nor in its trace.
            s.fk.setOwner(s.lock, s.waiter);
            s.fk.callNative(s.waiter, [&](JNIEnv* jni) { wait(jni, s.fk.ref(s.lock), 0); });
            s.setStoredUid(s.waiter, 0);
            oneByOne(
                state, s,
                [&] {
                    s.fk.setOwner(s.lock, s.waiter);
                    return s.fk.callNative(s.waiter, [&](JNIEnv* jni) { wait(jni, s.fk.ref(s.lock), 0); }) ==
                           fake::NO_OBJECT;
                },
                [&] {
                    bool handed = side == Side::FakeOnly || s.storeUidOf(s.waiter) == CALLER_UID;
                    s.setStoredUid(s.waiter, 0);
                    return handed && agentState.waitingThreads.load() == 0;
                });
            s.fk.whileWaiting(nullptr);
            if (side == Side::FakeOnly) s.fk.callNative(s.waiter, forgetStandInRecord);
        },
        Mode::Breakpoints, true);
}

// A notify while no thread waits anywhere: the wrapper reads one count and takes no lock.
void notifyNoWaiter(benchmark::State& state, Side side) {
    road(
        state, side, true, nativeStandIn(),
        [&](Scene& s) {
            MonitorNotifyFn notify = side == Side::FakeOnly ? notifyStandIn : s.notifyNative;
            eachInTurn(state, s, [&] {
                return s.fk.callNative(s.caller, [&](JNIEnv* jni) { notify(jni, s.fk.ref(s.lock)); }) == fake::NO_OBJECT;
            });
        },
        Mode::Breakpoints, true);
}

// The Java API's enter then current, on a thread that runs; others: threads that hold
// entries and contexts of their own meanwhile (the breakpoints mode's store at scale).
void apiEnterCurrent(benchmark::State& state, Side side, Mode mode, int others) {
    // The caller carries the uid it enters again: its entry (or record) is there already.
    road(
        state, side, true, nativeStandIn(),
        [&](Scene& s) {
            if (mode == Mode::Breakpoints) s.holdOtherContexts(others);
            ApiEnterFn enter = side == Side::FakeOnly ? apiEnterStandIn : s.apiEnter;
            ApiCurrentFn current = side == Side::FakeOnly ? apiCurrentStandIn : s.apiCurrent;
            jint read = 0;
            eachInTurn(state, s, [&] {
                return s.fk.callNative(s.caller, [&](JNIEnv* jni) {
                    enter(jni, nullptr, CALLER_UID);
                    read = current(jni, nullptr);
                }) == fake::NO_OBJECT;
            });
            if (side != Side::FakeOnly && (read != CALLER_UID || s.uidIn(s.caller) != CALLER_UID)) {
                fail(state, "current did not read what enter set");
            }
        },
        mode, true);
}

void apiDefaultMode(benchmark::State& state, Side side) { apiEnterCurrent(state, side, Mode::MethodEvents, 0); }
void apiBreakpointsMode(benchmark::State& state, Side side) { apiEnterCurrent(state, side, Mode::Breakpoints, 0); }
void apiBreakpointsMode10(benchmark::State& state, Side side) { apiEnterCurrent(state, side, Mode::Breakpoints, 10); }
void apiBreakpointsMode10000(benchmark::State& state, Side side) {
    apiEnterCurrent(state, side, Mode::Breakpoints, OTHER_CONTEXTS);
}

// The stand-ins of the natives. Like the agent, they tell a caller with an entry from one
// without by what its storage holds (the scene stores the same entries on both sides).

jvmtiEnv* standInTools() { return scene->fk.jvmti(); }

// The fake's own VM functions, each looked up once (the lookup is by name).
#define VM_FUNCTION(Fn, name)                                                          \
    ([] {                                                                              \
        static const Fn function = reinterpret_cast<Fn>(FakeJvm::vmFunction(name));    \
        return function;                                                               \
    }())

void* storedOfCaller(jvmtiEnv* jvmti) {
    void* entry = nullptr;
    jvmti->GetThreadLocalStorage(nullptr, &entry);
    return entry;
}

// The caller's hash and the calling thread object, as the agent asks for it.
void hashOfCurrent(jvmtiEnv* jvmti) {
    jthread self = nullptr;
    jvmti->GetCurrentThread(&self);
    jint hash = 0;
    jvmti->GetObjectHashCode(self, &hash);
}

// A parent with an entry hands over under the lock: the entry made for the child waits
// with a reference to it, which the child takes when it begins.
void JNICALL startStandIn(JNIEnv* jni, jobject thread) {
    jvmtiEnv* jvmti = standInTools();
    bool handedOver = storedOfCaller(jvmti) != nullptr;
    if (handedOver) {
        jvmti->RawMonitorEnter(agentState.agentRawMonitor);
        storedOfCaller(jvmti);
        // Only a thread not yet started is handed anything.
        jni->IsInstanceOf(thread, agentState.threadClass);
        jint before = 0;
        jvmti->GetThreadState(thread, &before);
        hashOfCurrent(jvmti);
        jint hash = 0;
        jvmti->GetObjectHashCode(thread, &hash);
        storedOfCaller(jvmti);
        jint state = 0;
        jvmti->GetThreadState(thread, &state);
        scene->keptRefs.push_back(jni->NewGlobalRef(thread));
        jvmti->RawMonitorExit(agentState.agentRawMonitor);
    }
    VM_FUNCTION(StartThreadFn, "JVM_StartThread")(jni, thread);
    if (handedOver) jni->ExceptionCheck();
}

// ThreadStart of the breakpoints mode: a thread that begins takes what was made for it,
// without the agent's lock (the started threads guard themselves). With no entry waiting
// for any thread, it does nothing.
void JNICALL threadBeginsCalls(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread) {
    if (scene->keptRefs.empty()) return;
    jint hash = 0;
    jvmti->GetObjectHashCode(thread, &hash);
    jobject kept = scene->keptRefs.back();
    scene->keptRefs.pop_back();
    jni->IsSameObject(kept, thread);
    jni->DeleteGlobalRef(kept);
    void* stored = nullptr;
    jvmti->GetThreadLocalStorage(nullptr, &stored);
    jvmti->SetThreadLocalStorage(nullptr, stored);
}

// The waiter's own record in the stand-in, made at its first wait and kept: the monitor's
// weak reference and the thread's reference; and the wait in progress (one at a time), for
// its notify.
jobject standInKeptMonitor = nullptr;
jobject standInKeptWaiter = nullptr;
jobject standInWaitingOn = nullptr;

// The wait's record: the caller's entry, which keeps it from the thread's first wait on;
// while the thread waits on the monitor it named last, nothing more (its hash, its class,
// the thread's reference and hash are kept); no lock (the list guards itself). Woken with
// an offer, the waiter takes it into the entry it read.
void JNICALL waitStandIn(JNIEnv* jni, jobject monitor, jlong millis) {
    jvmtiEnv* jvmti = standInTools();
    VM_FUNCTION(HoldsLockFn, "JVM_HoldsLock")(jni, nullptr, monitor);
    storedOfCaller(jvmti);
    if (standInKeptMonitor == nullptr || jni->IsSameObject(monitor, standInKeptMonitor) != JNI_TRUE) {
        jint hash = 0;
        jvmti->GetObjectHashCode(monitor, &hash);
        jthread self = nullptr;
        jvmti->GetCurrentThread(&self);
        jvmti->GetObjectHashCode(self, &hash);
        if (standInKeptWaiter == nullptr) standInKeptWaiter = jni->NewGlobalRef(self);
        jni->DeleteLocalRef(self);
        if (standInKeptMonitor != nullptr) jni->DeleteWeakGlobalRef(standInKeptMonitor);
        standInKeptMonitor = jni->NewWeakGlobalRef(monitor);
        jni->IsInstanceOf(monitor, agentState.threadClass);
    }
    standInWaitingOn = standInKeptMonitor;
    VM_FUNCTION(MonitorWaitFn, "JVM_MonitorWait")(jni, monitor, millis);
    jni->ExceptionCheck();
    standInWaitingOn = nullptr;
}

// The kept record goes with its scene.
void forgetStandInRecord(JNIEnv* jni) {
    if (standInKeptMonitor != nullptr) jni->DeleteWeakGlobalRef(standInKeptMonitor);
    if (standInKeptWaiter != nullptr) jni->DeleteGlobalRef(standInKeptWaiter);
    standInKeptMonitor = nullptr;
    standInKeptWaiter = nullptr;
}

// MonitorWaited of the wait in progress: its record leaves the list, under the list's own
// lock.
void JNICALL monitorWaitedCalls(jvmtiEnv*, JNIEnv* jni, jthread, jobject monitor, jboolean) {
    if (standInWaitingOn == nullptr) return;
    jni->IsSameObject(monitor, standInWaitingOn);
}

// With a thread in wait: the caller's entry (which keeps no record: it never waited) and the
// monitor's hash before the VM's notify (the notify is then on its way), the caller's hash,
// then the woken one found under the list's lock, its interrupt status read (it may have
// left unseen), and offered the caller's context.
void JNICALL notifyStandIn(JNIEnv* jni, jobject monitor) {
    jvmtiEnv* jvmti = standInTools();
    jint hash = 0;
    bool waiting = standInWaitingOn != nullptr;
    if (waiting) {
        storedOfCaller(jvmti);
        jvmti->GetObjectHashCode(monitor, &hash);
    }
    VM_FUNCTION(MonitorNotifyFn, "JVM_MonitorNotify")(jni, monitor);
    if (!waiting || jni->ExceptionCheck() == JNI_TRUE) return;
    jthread self = nullptr;
    jvmti->GetCurrentThread(&self);
    jvmti->GetObjectHashCode(self, &hash);
    jni->DeleteLocalRef(self);
    jni->IsSameObject(standInWaitingOn, monitor);
    jni->GetBooleanField(standInKeptWaiter, agentState.threadInterrupted);
}

// The Java API: the default mode knows the caller by its hash; the breakpoints mode by its
// entry, which a thread that carries a context has.
// The breakpoints mode's natives take no lock: the caller's storage alone.
void JNICALL apiEnterStandIn(JNIEnv*, jclass, jint) {
    jvmtiEnv* jvmti = standInTools();
    if (scene->mode == Mode::Breakpoints) {
        storedOfCaller(jvmti);
        return;
    }
    jvmti->RawMonitorEnter(agentState.agentRawMonitor);
    hashOfCurrent(jvmti);
    jvmti->RawMonitorExit(agentState.agentRawMonitor);
}

jint JNICALL apiCurrentStandIn(JNIEnv*, jclass) {
    jvmtiEnv* jvmti = standInTools();
    if (scene->mode == Mode::Breakpoints) {
        storedOfCaller(jvmti);
        return CALLER_UID;
    }
    jvmti->RawMonitorEnter(agentState.agentRawMonitor);
    hashOfCurrent(jvmti);
    jvmti->RawMonitorExit(agentState.agentRawMonitor);
    return CALLER_UID;
}

using RoadFn = void (*)(benchmark::State&, Side);

struct RoadEntry {
    const char* name;
    RoadFn run;
    bool tableMatters;   // whether a full table or full start rings change the road's work
    bool oneByOne;
};

const RoadEntry ROADS[] = {
    {"MethodEntry/ordinary_after_first", entryOrdinary, false, false},
    {"MethodEntry/first_event_ordinary", firstEventOrdinary, false, true},
    {"MethodEntry/first_event_Matcher.start", firstEventMatcherStart, false, true},
    {"MethodEntry/beforeAdvice", entryBeforeAdvice, true, false},
    {"MethodEntry/afterAdvice", entryAfterAdvice, true, false},
    {"MethodEntry/Thread.start", entryThreadStart, true, false},
    {"MethodEntry/Matcher.start", entryMatcherStart, false, false},
    {"MethodEntry/notify_without_uid", entryNotifyWithoutUid, true, false},
    {"MethodEntry/notify_with_uid", entryNotifyWithUid, true, true},
    {"MethodExit/ordinary_after_first", exitOrdinary, false, false},
    {"MethodExit/Thread.start_switches_off", exitThreadStartSwitchesOff, true, true},
    {"MethodExit/Thread.start_started_runs", exitThreadStartStartedRuns, true, true},
    {"MethodExit/Matcher.start", exitMatcherStart, false, false},
    {"MethodExit/notify_without_uid", exitNotifyWithoutUid, true, false},
    {"MethodExit/notify_with_uid", exitNotifyWithUid, true, true},
    {"ThreadStart", threadStartEvent, false, false},
    {"ThreadEnd", threadEndEvent, true, false},
    {"Breakpoint/beforeAdvice", breakpointBeforeAdvice, true, false},
    {"Breakpoint/afterAdvice", breakpointAfterAdvice, true, false},
    {"Breakpoint/Thread.start", breakpointThreadStart, true, false},
    {"Breakpoint/notify_call_without_uid", breakpointNotifyWithoutUid, true, false},
    {"Breakpoint/notify_call_with_uid", breakpointNotifyWithUid, true, true},
    {"Breakpoint/after_notify_with_uid", breakpointAfterNotifyWithUid, true, true},
    {"ClassPrepare/no_notify_in_pool", classPrepareNoNotify, false, false},
    {"ClassPrepare/notify_calls", classPrepareNotifyCalls, false, true},
    {"Native/start0_parent_with_context", start0WithContext, false, true},
    {"Native/start0_parent_without_context", start0WithoutContext, false, true},
    {"Native/wait_notify_one_waiter", waitNotifyOneWaiter, false, true},
    {"Native/notify_no_waiter", notifyNoWaiter, false, false},
    {"Api/enter_current_default_mode", apiDefaultMode, false, false},
    {"Api/enter_current_breakpoints_mode", apiBreakpointsMode, false, false},
    {"Api/enter_current_breakpoints_mode_10_others", apiBreakpointsMode10, false, false},
    {"Api/enter_current_breakpoints_mode_10000_others", apiBreakpointsMode10000, false, false},
};

void registerRoads() {
    benchmark::RegisterBenchmark("MethodEntry/delivery_only", [](benchmark::State& state) {
        runningRoad = "MethodEntry/delivery_only";
        deliveryOnly(state);
    });
    benchmark::RegisterBenchmark("MethodEntry/delivery_only_one_by_one", [](benchmark::State& state) {
        runningRoad = "MethodEntry/delivery_only_one_by_one";
        deliveryOnlyOneByOne(state);
    })->UseManualTime();
    for (const RoadEntry& entry : ROADS) {
        struct SideName {
            Side side;
            const char* suffix;
        };
        const SideName sides[] = {{Side::Agent, "/agent"}, {Side::AgentFull, "/agent_full"}, {Side::FakeOnly, "/fake_only"}};
        for (const SideName& side : sides) {
            if (side.side == Side::AgentFull && !entry.tableMatters) continue;
            std::string name = std::string(entry.name) + side.suffix;
            RoadFn run = entry.run;
            Side which = side.side;
            benchmark::internal::Benchmark* b =
                benchmark::RegisterBenchmark(name.c_str(), [run, which, name](benchmark::State& state) {
                    runningRoad = name;
                    run(state, which);
                });
            if (entry.oneByOne) b->UseManualTime();
        }
    }
}

// The fake_only side stands for the agent's calls only while it makes the same ones.
bool standInsMatchAgent() {
    bool match = true;
    for (const RoadEntry& entry : ROADS) {
        auto standIn = traces.find(std::string(entry.name) + "/fake_only");
        if (standIn == traces.end()) continue;
        for (const char* side : {"/agent", "/agent_full"}) {
            auto agent = traces.find(std::string(entry.name) + side);
            if (agent == traces.end() || agent->second == standIn->second) continue;
            match = false;
            std::fprintf(stderr, "%s%s makes other calls than its fake_only stand-in:\n", entry.name, side);
            std::size_t n = std::max(agent->second.size(), standIn->second.size());
            for (std::size_t i = 0; i < n; ++i) {
                const char* a = i < agent->second.size() ? agent->second[i].c_str() : "-";
                const char* f = i < standIn->second.size() ? standIn->second[i].c_str() : "-";
                std::fprintf(stderr, "  %-50s %s%s\n", a, f, std::string(a) == f ? "" : "   <--");
            }
        }
    }
    return match;
}

}  // namespace

int main(int argc, char** argv) {
    registerRoads();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bool match = standInsMatchAgent();
    return anyRoadFailed || !match ? 1 : 0;
}

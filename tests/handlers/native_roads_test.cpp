// The breakpoints mode's roads through the natives (start0, wait, notify, notifyAll), with the
// VM's functions behind them provided by the fake, and the Java API's natives in both modes;
// each of them after VMDeath.
#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/vm_functions.h"
#include "handler_scene.h"

using namespace fake;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

const std::vector<std::string> ALL_FUNCTIONS{"JVM_StartThread", "JVM_MonitorWait", "JVM_MonitorNotify",
                                             "JVM_MonitorNotifyAll", "JVM_HoldsLock"};

}  // namespace

// The Java API's natives, as the library exports them for the VM to find.
extern "C" {
JNIEXPORT jboolean JNICALL Java_veskline_Context_bound0(JNIEnv* jni, jclass klass);
JNIEXPORT void JNICALL Java_veskline_Context_enter0(JNIEnv* jni, jclass klass, jint uid);
JNIEXPORT jint JNICALL Java_veskline_Context_current0(JNIEnv* jni, jclass klass);
JNIEXPORT jlong JNICALL Java_veskline_Context_join0(JNIEnv* jni, jclass klass, jint uid);
JNIEXPORT void JNICALL Java_veskline_Context_leave0(JNIEnv* jni, jclass klass, jlong previous);
}

namespace {

// The Java API's natives called on a thread, as veskline.Context's static methods.
struct Api {
    FakeJvm& fk;
    ObjectId cls = fk.newClass("veskline/Context", fk.objectClass());

    jclass apiClass() { return static_cast<jclass>(fk.ref(cls)); }
    jboolean bound(ObjectId thread) {
        jboolean here = JNI_FALSE;
        fk.callNative(thread, [&](JNIEnv* jni) { here = Java_veskline_Context_bound0(jni, apiClass()); });
        return here;
    }
    void enter(ObjectId thread, jint uid) {
        fk.callNative(thread, [&](JNIEnv* jni) { Java_veskline_Context_enter0(jni, apiClass(), uid); });
    }
    jint current(ObjectId thread) {
        jint uid = -1;
        fk.callNative(thread, [&](JNIEnv* jni) { uid = Java_veskline_Context_current0(jni, apiClass()); });
        return uid;
    }
    jlong join(ObjectId thread, jint uid) {
        jlong previous = -1;
        fk.callNative(thread, [&](JNIEnv* jni) { previous = Java_veskline_Context_join0(jni, apiClass(), uid); });
        return previous;
    }
    void leave(ObjectId thread, jlong previous) {
        fk.callNative(thread, [&](JNIEnv* jni) { Java_veskline_Context_leave0(jni, apiClass(), previous); });
    }
};

// The breakpoints mode on a VM that exports the functions named in provided (all unless a test
// says otherwise); main runs, VMInit has placed what breakpoints are still needed, and the
// natives are bound as the VM reports them.
class NativeRoadTest : public HandlerTest {
protected:
    std::vector<std::string> provided = ALL_FUNCTIONS;
    jmethodID wait = fk.newMethod("wait", fk.objectClass(), std::nullopt, "(J)V");
    Api api{fk};
    StartThreadFn start = nullptr;
    MonitorWaitFn waitFn = nullptr;
    MonitorNotifyFn notifyFn = nullptr;
    MonitorNotifyFn notifyAllFn = nullptr;

    WayIn way() const override { return WayIn::Breakpoints; }

    void SetUp() override {
        fk.setModifiers(wait, ACC_PUBLIC | ACC_NATIVE);
        fk.setModifiers(notify, ACC_PUBLIC | ACC_NATIVE);
        fk.setModifiers(notifyAll, ACC_PUBLIC | ACC_NATIVE);
        for (const std::string& name : provided) fk.provideVmFunction(name, FakeJvm::vmFunction(name));
        HandlerTest::SetUp();
        start = reinterpret_cast<StartThreadFn>(bind(start0, "JVM_StartThread"));
        waitFn = reinterpret_cast<MonitorWaitFn>(bind(wait, "JVM_MonitorWait"));
        notifyFn = reinterpret_cast<MonitorNotifyFn>(bind(notify, "JVM_MonitorNotify"));
        notifyAllFn = reinterpret_cast<MonitorNotifyFn>(bind(notifyAll, "JVM_MonitorNotifyAll"));
        fk.clearCalls();
    }

    void* bind(jmethodID method, const char* function) {
        return fk.nativeMethodBind(mainThread, method, FakeJvm::vmFunction(function));
    }

    // A thread that runs (ThreadStart delivered: it takes whatever was made for it).
    ObjectId running(const std::string& name) {
        ObjectId thread = fk.newThread(name);
        EXPECT_TRUE(fk.threadStart(thread));
        return thread;
    }

    ObjectId startFrom(ObjectId parent, ObjectId child) {
        return fk.callNative(parent, [&](JNIEnv* jni) { start(jni, fk.ref(child)); });
    }
    // waiter takes monitor and waits on it; the fake's wait runs the whileWaiting script. Each
    // wait runs on an OS thread of its own, as in a VM: the agent keeps the wait in progress
    // per OS thread, and a wait begun inside another's script must not share it.
    ObjectId waitOn(ObjectId waiter, ObjectId monitor, jlong millis = 0) {
        fk.setOwner(monitor, waiter);
        ObjectId thrown = NO_OBJECT;
        std::thread own([&] {
            thrown = fk.callNative(waiter, [&](JNIEnv* jni) { waitFn(jni, fk.ref(monitor), millis); });
        });
        own.join();
        fk.setOwner(monitor, NO_OBJECT);
        return thrown;
    }
    // notifier takes monitor, notifies (all: notifyAll) and lets it go.
    ObjectId notifyFrom(ObjectId notifier, ObjectId monitor, bool all) {
        fk.setOwner(monitor, notifier);
        ObjectId thrown = fk.callNative(notifier, [&](JNIEnv* jni) { (all ? notifyAllFn : notifyFn)(jni, fk.ref(monitor)); });
        fk.setOwner(monitor, NO_OBJECT);
        return thrown;
    }
    std::size_t entries() const { return agentState.threadContexts.entryCount; }
    std::size_t groups() const { return contextGroupCount(agentState.threadContexts); }
};

// Binding: the VM's own functions get the wrappers; nothing else is touched.
TEST_F(NativeRoadTest, EachKnownFunctionGetsItsOwnWrapperAndNothingElseIsTouched) {
    std::vector<void*> wrappers{reinterpret_cast<void*>(start), reinterpret_cast<void*>(waitFn),
                                reinterpret_cast<void*>(notifyFn), reinterpret_cast<void*>(notifyAllFn)};
    for (std::size_t i = 0; i < wrappers.size(); ++i) {
        EXPECT_NE(wrappers[i], nullptr);
        EXPECT_NE(wrappers[i], FakeJvm::vmFunction(ALL_FUNCTIONS[i])) << ALL_FUNCTIONS[i] << " was not wrapped";
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(wrappers[i], wrappers[j]);
    }
    // JVM_HoldsLock is called, never wrapped; any other native keeps its address.
    jmethodID holdsLock = fk.newMethod("holdsLock", fk.threadClass(), std::nullopt, "(Ljava/lang/Object;)Z");
    jmethodID other = fk.newMethod("currentTimeMillis", fk.objectClass(), std::nullopt, "()J");
    void* elsewhere = reinterpret_cast<void*>(&FakeJvm::vmFunction);
    EXPECT_EQ(fk.nativeMethodBind(mainThread, holdsLock, FakeJvm::vmFunction("JVM_HoldsLock")),
              FakeJvm::vmFunction("JVM_HoldsLock"));
    EXPECT_EQ(fk.nativeMethodBind(mainThread, other, elsewhere), elsewhere);
    EXPECT_THAT(fk.calls(), IsEmpty()) << "a binding is decided on addresses alone";
}

TEST_F(NativeRoadTest, ABindingReportedTwiceIsWrappedAlikeAndAWrapperIsNeverWrapped) {
    EXPECT_EQ(bind(start0, "JVM_StartThread"), reinterpret_cast<void*>(start));
    EXPECT_EQ(bind(notify, "JVM_MonitorNotify"), reinterpret_cast<void*>(notifyFn));
    // A class loader that binds the wrapper itself (RegisterNatives with the address it read).
    EXPECT_EQ(fk.nativeMethodBind(mainThread, start0, reinterpret_cast<void*>(start)), reinterpret_cast<void*>(start));
    EXPECT_EQ(fk.nativeMethodBind(mainThread, wait, reinterpret_cast<void*>(waitFn)), reinterpret_cast<void*>(waitFn));
}

// With a function missing from libjvm, its road keeps its breakpoints and the other goes native.
struct MissingFunction {
    const char* label;
    const char* missing;
    bool startsNative;
    bool notifiesNative;
};

void PrintTo(const MissingFunction& c, std::ostream* out) { *out << c.label; }

class MissingFunctionTest : public NativeRoadTest, public ::testing::WithParamInterface<MissingFunction> {
protected:
    void SetUp() override {
        provided.erase(std::find(provided.begin(), provided.end(), GetParam().missing));
        NativeRoadTest::SetUp();
    }
};

TEST_P(MissingFunctionTest, ThatRoadKeepsItsBreakpoints) {
    const MissingFunction& c = GetParam();
    EXPECT_EQ(fk.isBreakpointSet(threadStartMethod, 0), !c.startsNative);
    for (jmethodID caller : {ring, ringAll}) {
        EXPECT_EQ(fk.isBreakpointSet(caller, NOTIFY_CALL_AT), !c.notifiesNative);
        EXPECT_EQ(fk.isBreakpointSet(caller, NOTIFY_NEXT_AT), !c.notifiesNative);
    }
    EXPECT_TRUE(fk.isBreakpointSet(beforeAdvice, 0));
    EXPECT_EQ(reinterpret_cast<void*>(start) != FakeJvm::vmFunction("JVM_StartThread"), c.startsNative);
    EXPECT_EQ(reinterpret_cast<void*>(notifyFn) != FakeJvm::vmFunction("JVM_MonitorNotify"), c.notifiesNative);
    EXPECT_EQ(reinterpret_cast<void*>(waitFn) != FakeJvm::vmFunction("JVM_MonitorWait"), c.notifiesNative);
}

INSTANTIATE_TEST_SUITE_P(Functions, MissingFunctionTest,
                         ::testing::Values(MissingFunction{"StartThread", "JVM_StartThread", false, true},
                                           MissingFunction{"MonitorWait", "JVM_MonitorWait", true, false},
                                           MissingFunction{"MonitorNotify", "JVM_MonitorNotify", true, false},
                                           MissingFunction{"MonitorNotifyAll", "JVM_MonitorNotifyAll", true, false},
                                           MissingFunction{"HoldsLock", "JVM_HoldsLock", true, true}),
                         [](const auto& p) { return std::string(p.param.label); });

// The start road through start0: a and n run, a carries 7, n nothing; b has not run.
class StartThroughNativeTest : public NativeRoadTest {
protected:
    ObjectId a = NO_OBJECT;
    ObjectId n = NO_OBJECT;
    ObjectId b = fk.newThread("B");

    void SetUp() override {
        NativeRoadTest::SetUp();
        a = running("A");
        n = running("N");
        api.enter(a, 7);
        fk.clearCalls();
    }
};

TEST_F(StartThroughNativeTest, TheChildReadsTheParentsUidOnceItBegins) {
    EXPECT_EQ(startFrom(a, b), NO_OBJECT);
    EXPECT_EQ(uidOf(b), 7);
    EXPECT_NE(fk.threadLocalStorage(b), nullptr) << "b took its entry when it began";
    EXPECT_THAT(startedThreadsWaiting(), IsEmpty());
    EXPECT_EQ(api.current(b), 7);
    ASSERT_NE(newestThrContext(agentState.contextHistory), nullptr);
    EXPECT_EQ(newestThrContext(agentState.contextHistory)->fromHash, fk.hashOf(a));
    EXPECT_EQ(newestThrContext(agentState.contextHistory)->toHash, fk.hashOf(b));
    EXPECT_STREQ(newestThrContext(agentState.contextHistory)->methodName, "start");
    // Its own children carry it too.
    ObjectId grandchild = fk.newThread("G");
    EXPECT_EQ(startFrom(b, grandchild), NO_OBJECT);
    EXPECT_EQ(uidOf(grandchild), 7);
    expectClean();
}

TEST_F(StartThroughNativeTest, TheHandOverIsMadeBeforeTheVmStartsTheThread) {
    bool checked = false;
    fk.whileStarting([&](ObjectId started) {
        checked = true;
        EXPECT_EQ(started, b);
        std::vector<const StartedThread*> waiting = startedThreadsWaiting();
        ASSERT_EQ(waiting.size(), 1u) << "no entry waits for the thread";
        EXPECT_EQ(fk.objectOf(waiting[0]->thread), b);
        EXPECT_EQ(::uidOf(waiting[0]->entry), 7);
        EXPECT_FALSE(fk.rawMonitorHeld()) << "the VM starts the thread without the agent's lock";
        fk.threadStart(started);
    });
    EXPECT_EQ(startFrom(a, b), NO_OBJECT);
    EXPECT_TRUE(checked);
    EXPECT_EQ(uidOf(b), 7);
    std::vector<std::string> calls = fk.calls();
    auto vmStart = std::find(calls.begin(), calls.end(), "JVM_StartThread(B)");
    ASSERT_NE(vmStart, calls.end());
    EXPECT_NE(std::find(calls.begin(), vmStart, "NewGlobalRef(B)"), vmStart);
}

// Where every notify reaches the agent through the natives, only a thread itself writes its
// entry: a started thread takes the entry made for it, and later gives its entry back, without
// the agent's lock, so that threads beginning and ending on many cores never queue on it.
TEST_F(StartThroughNativeTest, TheChildBeginsAndEndsWithoutTheAgentsLock) {
    std::vector<std::string> beginCalls;
    fk.whileStarting([&](ObjectId started) {
        fk.clearCalls();
        fk.threadStart(started);
        beginCalls = fk.calls();
    });
    std::size_t entriesBefore = entries();
    EXPECT_EQ(startFrom(a, b), NO_OBJECT);
    EXPECT_THAT(beginCalls, Contains("SetThreadLocalStorage(null)")) << "b took its entry";
    EXPECT_THAT(beginCalls, Not(Contains(StartsWith("RawMonitorEnter"))));
    EXPECT_EQ(api.current(b), 7);
    EXPECT_EQ(entries(), entriesBefore + 1);
    fk.clearCalls();
    ASSERT_TRUE(fk.threadEnd(b));
    EXPECT_THAT(fk.calls(), Not(Contains(StartsWith("RawMonitorEnter"))));
    EXPECT_EQ(fk.threadLocalStorage(b), nullptr);
    EXPECT_EQ(entries(), entriesBefore) << "b's entry went with it";
    expectClean();
}

// A start0 that throws (the VM could not start the thread) leaves nothing behind, and the
// caller still gets the exception.
TEST_F(StartThroughNativeTest, AStartThatThrowsLeavesNothingBehindAndTheExceptionPending) {
    fk.failNextStart("java/lang/OutOfMemoryError");
    std::size_t entriesBefore = entries();
    std::size_t groupsBefore = groups();
    ObjectId thrown = startFrom(a, b);
    EXPECT_EQ(fk.nameOf(thrown), "OutOfMemoryError") << "the exception did not reach the caller";
    EXPECT_THAT(startedThreadsWaiting(), IsEmpty());
    EXPECT_EQ(entries(), entriesBefore);
    EXPECT_EQ(groups(), groupsBefore);
    EXPECT_EQ(uidOf(b), 0);
    EXPECT_THAT(fk.callsOf("Throw"), ElementsAre("Throw(OutOfMemoryError)"));
    // The thread can still be started, and then carries the context.
    EXPECT_EQ(startFrom(a, b), NO_OBJECT);
    EXPECT_EQ(uidOf(b), 7);
    expectClean();
}

TEST_F(StartThroughNativeTest, AParentWithoutAUidMakesNoEntryAndTakesNoLock) {
    fk.whileStarting([&](ObjectId) {});   // the thread's own start is not what is looked at
    std::size_t entriesBefore = entries();
    EXPECT_EQ(startFrom(n, b), NO_OBJECT);
    EXPECT_THAT(fk.calls(), ElementsAre("GetThreadLocalStorage(null)", "JVM_StartThread(B)"));
    EXPECT_EQ(entries(), entriesBefore);
    EXPECT_THAT(startedThreadsWaiting(), IsEmpty());
    // A thread that entered 0 has an entry but no uid (so has one that only waited): it
    // reads its own entry, takes no lock and hands nothing.
    api.enter(a, 0);
    fk.clearCalls();
    ObjectId c = fk.newThread("C");
    EXPECT_EQ(startFrom(a, c), NO_OBJECT);
    EXPECT_EQ(uidOf(c), 0);
    EXPECT_THAT(startedThreadsWaiting(), IsEmpty());
    EXPECT_THAT(fk.callsOf("NewGlobalRef"), IsEmpty());
    EXPECT_THAT(fk.calls(), ElementsAre("GetThreadLocalStorage(null)", "JVM_StartThread(C)"));
}

// The wait and notify roads: n carries 7, z nothing; w1 and w2 wait.
class WaitNotifyTest : public NativeRoadTest {
protected:
    ObjectId n = NO_OBJECT;
    ObjectId z = NO_OBJECT;
    ObjectId w1 = NO_OBJECT;
    ObjectId w2 = NO_OBJECT;
    ObjectId lock = fk.newObject("lock");
    // Another monitor with the same identity hash: only the references tell them apart.
    ObjectId other = fk.newObject("other", NO_OBJECT, fk.hashOf(lock));

    void SetUp() override {
        NativeRoadTest::SetUp();
        n = running("N");
        z = running("Z");
        w1 = running("W1");
        w2 = running("W2");
        api.enter(n, 7);
        fk.clearCalls();
    }
    void TearDown() override {
        EXPECT_EQ(agentState.waitingThreads.load(), 0u) << "a waiter was left in the record";
        NativeRoadTest::TearDown();
    }
    // The scripts run inside the fake's wait, one per waiter, on the waiter's OS thread; a wait
    // begun inside one nests in it, so an inner wait is ended by a notify (not a time-out) to
    // keep the outer one's outcome its own.
    void scripts(std::function<void()> inW1, std::function<void()> inW2 = nullptr) {
        fk.whileWaiting([this, inW1, inW2](ObjectId waiter, ObjectId) {
            if (waiter == w1 && inW1) inW1();
            if (waiter == w2 && inW2) inW2();
        });
    }
};

TEST_F(WaitNotifyTest, NotifyWakesTheLongestWaiterOnly) {
    scripts([&] { EXPECT_EQ(waitOn(w2, lock), NO_OBJECT); },
            [&] {
                EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT);   // wakes W1
                EXPECT_EQ(notifyFrom(z, lock, false), NO_OBJECT);   // wakes W2, with nothing
            });
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), 7);
    EXPECT_EQ(uidOf(w2), 0);
    EXPECT_EQ(historyLength(), 1);
    const ThrContext& record = *newestThrContext(agentState.contextHistory);
    EXPECT_EQ(record.fromHash, fk.hashOf(n));
    EXPECT_EQ(record.toHash, fk.hashOf(w1));
    EXPECT_STREQ(record.methodName, "notify");
    expectClean();
}

// A hand-off takes no lock of the agent's: the list guards itself. Only the first wait of
// the process looks the thread classes up, under the lock.
TEST_F(WaitNotifyTest, AHandOffTakesNoLockOfTheAgentsAfterTheFirstWait) {
    scripts([&] { EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT); },
            [&] { EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT); });
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_THAT(fk.callsOf("RawMonitorEnter"), ElementsAre("RawMonitorEnter(Vesk)"));
    fk.clearCalls();
    EXPECT_EQ(waitOn(w2, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), 7);
    EXPECT_EQ(uidOf(w2), 7);
    EXPECT_EQ(historyLength(), 2);
    EXPECT_THAT(fk.callsOf("RawMonitorEnter"), IsEmpty());
    EXPECT_THAT(fk.callsOf("FindClass"), IsEmpty());
    expectClean();
}

TEST_F(WaitNotifyTest, NotifyAllWakesEveryWaiter) {
    scripts([&] { EXPECT_EQ(waitOn(w2, lock), NO_OBJECT); },
            [&] { EXPECT_EQ(notifyFrom(n, lock, true), NO_OBJECT); });
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), 7);
    EXPECT_EQ(uidOf(w2), 7);
    EXPECT_EQ(historyLength(), 2);
    EXPECT_STREQ(newestThrContext(agentState.contextHistory)->methodName, "notifyAll");
    // The woken joined the notifier's group: a later enter of 7 elsewhere takes it from all.
    api.enter(z, 7);
    EXPECT_EQ(uidOf(w1), 0);
    EXPECT_EQ(uidOf(n), 0);
    expectClean();
}

TEST_F(WaitNotifyTest, ANotifierWithoutAUidHandsNothingButItsWokenLeaveTheRecord) {
    api.enter(w1, 5);
    scripts([&] {
        EXPECT_EQ(notifyFrom(z, lock, true), NO_OBJECT);
        // W1 no longer waits: n's notify finds nobody to offer 7 to.
        EXPECT_EQ(notifyFrom(n, lock, true), NO_OBJECT);
    });
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), 5) << "the woken keeps what it carried";
    EXPECT_EQ(historyLength(), 0);
}

// A waiter whose wait ended otherwise than by the notify takes nothing, even when a notify
// with a context picked it first.
struct WaitEnding {
    const char* label;
    FakeJvm::WaitEnd end;
    const char* thrown;   // what the caller of wait gets; null: nothing
};

void PrintTo(const WaitEnding& c, std::ostream* out) { *out << c.label; }

class WaitEndingTest : public WaitNotifyTest, public ::testing::WithParamInterface<WaitEnding> {};

TEST_P(WaitEndingTest, TakesNothing) {
    const WaitEnding& c = GetParam();
    scripts([&] {
        EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT);
        fk.endWaitAs(w1, c.end);
    });
    ObjectId thrown = waitOn(w1, lock, 50);
    EXPECT_EQ(fk.nameOf(thrown), c.thrown != nullptr ? c.thrown : "null");
    EXPECT_EQ(uidOf(w1), 0);
    EXPECT_EQ(historyLength(), 0);
    EXPECT_EQ(groups(), 1u) << "the offer was let go: only n's group lives";
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Endings, WaitEndingTest,
                         ::testing::Values(WaitEnding{"TimedOut", FakeJvm::WaitEnd::TimedOut, nullptr},
                                           WaitEnding{"Interrupted", FakeJvm::WaitEnd::Interrupted,
                                                      "InterruptedException"}),
                         [](const auto& p) { return std::string(p.param.label); });

// A thread keeps one wait record from its first wait to its end: a second wait by W1 must
// find it as clean as a new one, naming the monitor of that wait, and W1's end gives its
// references back. Between the two waits W1 lets go of what the first gave it.
enum class Monitor { Lock, Other, ThreadObject };   // other: lock's hash, another object

struct SecondWait {
    const char* label;
    Monitor first;
    bool firstTimesOut;    // after n's notify, so that its offer is declined
    Monitor second;
    Monitor notified;      // what n notifies during the second wait (z then ends it if another)
    jint uid;              // what W1 carries after the second wait
};

void PrintTo(const SecondWait& c, std::ostream* out) { *out << c.label; }

class SecondWaitTest : public WaitNotifyTest, public ::testing::WithParamInterface<SecondWait> {
protected:
    ObjectId monitorOf(Monitor m) const { return m == Monitor::Lock ? lock : m == Monitor::Other ? other : z; }
};

TEST_P(SecondWaitTest, FindsTheThreadsRecordClean) {
    const SecondWait& c = GetParam();
    int waits = 0;
    scripts([&] {
        if (++waits == 1) {
            EXPECT_EQ(notifyFrom(n, monitorOf(c.first), false), NO_OBJECT);
            if (c.firstTimesOut) fk.endWaitAs(w1, FakeJvm::WaitEnd::TimedOut);
            return;
        }
        EXPECT_EQ(notifyFrom(n, monitorOf(c.notified), false), NO_OBJECT);
        if (c.notified != c.second) {
            EXPECT_EQ(notifyFrom(z, monitorOf(c.second), false), NO_OBJECT);
        }
    });
    EXPECT_EQ(waitOn(w1, monitorOf(c.first), 50), NO_OBJECT);
    api.enter(w1, 0);
    fk.clearCalls();
    EXPECT_EQ(waitOn(w1, monitorOf(c.second)), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), c.uid);
    if (c.first == c.second) {
        // The same monitor again: its reference, hash and class, and the thread's, are kept;
        // only n, which never waited, asks the monitor's hash and its own.
        EXPECT_THAT(fk.callsOf("NewGlobalRef"), IsEmpty());
        EXPECT_THAT(fk.callsOf("NewWeakGlobalRef"), IsEmpty());
        EXPECT_THAT(fk.callsOf("IsInstanceOf"), IsEmpty());
        EXPECT_THAT(fk.callsOf("GetObjectHashCode"), ElementsAre("GetObjectHashCode(lock)", "GetObjectHashCode(N)"));
        EXPECT_THAT(fk.callsOf("GetCurrentThread"), ElementsAre("GetCurrentThread()"));
    }
    EXPECT_EQ(agentState.waitingThreads.load(), 0u);
    ASSERT_TRUE(fk.threadEnd(w1));
    EXPECT_EQ(fk.threadLocalStorage(w1), nullptr);
    expectClean();   // W1's record went with it: none of its references is left
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondWaitTest,
    ::testing::Values(SecondWait{"TheSameMonitorAgain", Monitor::Lock, false, Monitor::Lock, Monitor::Lock, 7},
                      SecondWait{"AfterATimeOut", Monitor::Lock, true, Monitor::Lock, Monitor::Lock, 7},
                      SecondWait{"AfterAThreadObject", Monitor::ThreadObject, false, Monitor::Lock, Monitor::Lock, 7},
                      SecondWait{"OnAThreadObjectAfterALock", Monitor::Lock, false, Monitor::ThreadObject,
                                 Monitor::ThreadObject, 0},
                      SecondWait{"OnAnotherMonitorOfTheSameHash", Monitor::Lock, false, Monitor::Other, Monitor::Other, 7},
                      SecondWait{"ANotifyOfTheFirstMonitorMeanwhile", Monitor::Lock, false, Monitor::Other, Monitor::Lock, 0}),
    [](const auto& p) { return std::string(p.param.label); });

// A wait inside a wait of the same thread finds the thread's record in use: it has one of
// its own, which goes at its end.
TEST_F(WaitNotifyTest, AWaitInsideAWaitHasARecordOfItsOwn) {
    int depth = 0;
    scripts([&] {
        if (++depth == 1) {
            EXPECT_EQ(waitOn(w1, other), NO_OBJECT);
            EXPECT_EQ(uidOf(w1), 0) << "z's notify handed something over";
            EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT);
        } else {
            EXPECT_EQ(notifyFrom(z, other, false), NO_OBJECT);
        }
    });
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), 7) << "the outer wait lost its record to the inner one";
    EXPECT_EQ(historyLength(), 1);
    EXPECT_EQ(agentState.waitingThreads.load(), 0u);
    ASSERT_TRUE(fk.threadEnd(w1));
    expectClean();
}

// A time-out reported for another monitor is not this wait's.
TEST_F(WaitNotifyTest, ATimeOutOfAnotherMonitorDoesNotCount) {
    scripts([&] {
        EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT);
        EXPECT_TRUE(fk.monitorWaited(w1, other, true));
    });
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), 7);
}

TEST_F(WaitNotifyTest, ANotifyThatThrowsChangesNothing) {
    scripts([&] {
        // n does not own the monitor: the VM throws, and nobody is woken.
        ObjectId thrown = fk.callNative(n, [&](JNIEnv* jni) { notifyFn(jni, fk.ref(lock)); });
        EXPECT_EQ(fk.nameOf(thrown), "IllegalMonitorStateException");
        EXPECT_EQ(agentState.waitingThreads.load(), 1u);
        EXPECT_EQ(notifyFrom(z, lock, false), NO_OBJECT);
    });
    fk.clearCalls();
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), 0);
    EXPECT_EQ(historyLength(), 0);
    std::vector<std::string> calls = fk.calls();
    auto thrownAt = std::find(calls.begin(), calls.end(), "JVM_MonitorNotify(lock)");
    ASSERT_NE(thrownAt, calls.end());
    ASSERT_GE(calls.end() - thrownAt, 2);
    EXPECT_EQ(*(thrownAt + 1), "ExceptionCheck()") << "the failed notify went on to the record";
}

TEST_F(WaitNotifyTest, ANotifyWakesOnlyTheWaitersOfItsOwnMonitor) {
    scripts([&] { EXPECT_EQ(waitOn(w2, other), NO_OBJECT); },
            [&] {
                EXPECT_EQ(notifyFrom(n, other, false), NO_OBJECT);   // W2, on other
                EXPECT_EQ(notifyFrom(z, lock, false), NO_OBJECT);    // W1, on lock, with nothing
            });
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w2), 7);
    EXPECT_EQ(uidOf(w1), 0);
    EXPECT_EQ(historyLength(), 1);
}

// A wait by a thread that does not own the monitor never waits: nothing is recorded.
TEST_F(WaitNotifyTest, AWaitWithoutTheMonitorRecordsNothing) {
    bool waited = false;
    fk.whileWaiting([&](ObjectId, ObjectId) { waited = true; });
    ObjectId thrown = fk.callNative(w1, [&](JNIEnv* jni) { waitFn(jni, fk.ref(lock), 0); });
    EXPECT_EQ(fk.nameOf(thrown), "IllegalMonitorStateException");
    EXPECT_FALSE(waited);
    EXPECT_THAT(fk.callsOf("RawMonitorEnter"), IsEmpty());
    EXPECT_THAT(fk.callsOf("NewGlobalRef"), IsEmpty());
}

// start0 reached on a thread that runs or has run (through reflection or JNI): the VM throws
// and starts nothing, and the agent hands nothing over.
struct StartedBefore {
    const char* label;
    bool ended;
};

class StartOfAStartedThreadTest : public StartThroughNativeTest,
                                  public ::testing::WithParamInterface<StartedBefore> {};

TEST_P(StartOfAStartedThreadTest, HandsNothingOverAndLeavesItsContext) {
    ObjectId c = running("C");
    api.enter(c, 4);
    if (GetParam().ended) fk.threadEnd(c);
    std::size_t entriesBefore = entries();
    std::size_t groupsBefore = groups();
    fk.clearCalls();
    EXPECT_EQ(fk.nameOf(startFrom(a, c)), "IllegalThreadStateException");
    EXPECT_EQ(uidOf(c), GetParam().ended ? 0 : 4);
    EXPECT_EQ(uidOf(a), 7);
    EXPECT_EQ(historyLength(), 0);
    EXPECT_THAT(startedThreadsWaiting(), IsEmpty());
    EXPECT_EQ(entries(), entriesBefore);
    EXPECT_EQ(groups(), groupsBefore);
    EXPECT_THAT(fk.callsOf("GetThreadState"), ElementsAre("GetThreadState(C)"));
    EXPECT_THAT(fk.callsOf("NewGlobalRef"), IsEmpty());
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(States, StartOfAStartedThreadTest,
                         ::testing::Values(StartedBefore{"Alive", false}, StartedBefore{"Terminated", true}),
                         [](const auto& p) { return std::string(p.param.label); });

// How the longest waiter, W1, leaves the VM's wait set unseen before two notifies: its wait
// timed out, or it was interrupted (and left, or is still in the set, where a notify wakes
// it), with Thread's interrupted field or, where it is missing, the thread's state to tell.
struct UnseenLeave {
    const char* label;
    jlong millis;           // W1's wait
    bool timesOut;          // W1 leaves timed out, else interrupted
    bool stillListed;       // interrupted, but still in the VM's set: the first notify wakes it
    bool fieldMissing;      // GetFieldID finds no interrupted field
};

void PrintTo(const UnseenLeave& c, std::ostream* out) { *out << c.label; }

class UnseenLeaveTest : public WaitNotifyTest, public ::testing::WithParamInterface<UnseenLeave> {
protected:
    ObjectId w3 = NO_OBJECT;
    ObjectId n3 = NO_OBJECT;

    UnseenLeaveTest() {
        if (GetParam().fieldMissing) fk.failCall("GetFieldID", JNI_ERR);
    }
    void SetUp() override {
        WaitNotifyTest::SetUp();
        w3 = running("W3");
        n3 = running("N3");
        api.enter(w1, 1);
        api.enter(w2, 2);
        api.enter(w3, 3);
        api.enter(n, 5);
        api.enter(n3, 9);
        fk.clearCalls();
    }
};

// Every woken thread reads what it carried or what its real waker carried, never another
// notifier's context.
TEST_P(UnseenLeaveTest, NoWaiterReadsTheContextOfANotifyThatDidNotWakeIt) {
    const UnseenLeave& c = GetParam();
    fk.whileWaiting([&](ObjectId waiter, ObjectId) {
        if (waiter == w1) {
            EXPECT_EQ(waitOn(w2, lock), NO_OBJECT);
        } else if (waiter == w2) {
            EXPECT_EQ(waitOn(w3, lock), NO_OBJECT);
        }
        if (waiter != w3) return;
        if (c.stillListed) {
            fk.setInterrupted(w1, true);
        } else if (c.timesOut) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));   // past W1's deadline
            fk.endWaitAs(w1, FakeJvm::WaitEnd::TimedOut);
        } else {
            fk.endWaitAs(w1, FakeJvm::WaitEnd::Interrupted);
        }
        EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT);    // wakes W1 if still listed, else W2
        EXPECT_EQ(notifyFrom(n3, lock, false), NO_OBJECT);   // the next one
    });
    ObjectId thrown = waitOn(w1, lock, c.millis);
    EXPECT_EQ(fk.nameOf(thrown), !c.stillListed && !c.timesOut ? "InterruptedException" : "null");
    // Who the VM woke: W1 then W2 while W1 was still listed, else W2 then W3.
    jint wokeW1 = c.stillListed ? 5 : 1;
    jint wokeW2 = c.stillListed ? 9 : 5;
    jint wokeW3 = c.stillListed ? 3 : 9;
    EXPECT_THAT(uidOf(w1), ::testing::AnyOf(1, wokeW1));
    EXPECT_THAT(uidOf(w2), ::testing::AnyOf(2, wokeW2));
    EXPECT_THAT(uidOf(w3), ::testing::AnyOf(3, wokeW3));
    EXPECT_EQ(fk.callsOf("GetThreadState").empty(), !c.fieldMissing || c.timesOut)
        << "the interrupt status is read from the field where it exists";
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UnseenLeaveTest,
    ::testing::Values(UnseenLeave{"TimedOut", 1, true, false, false},
                      UnseenLeave{"Interrupted", 0, false, false, false},
                      UnseenLeave{"InterruptedStillListed", 0, false, true, false},
                      UnseenLeave{"InterruptedWithoutTheField", 0, false, false, true}),
    [](const auto& p) { return std::string(p.param.label); });

// MonitorWaited on a thread with no wait in progress, and no wait its VM unmounted, changes
// nothing, whether virtual threads take part or not.
class StrayMonitorWaitedTest : public WaitNotifyTest, public ::testing::WithParamInterface<bool> {
protected:
    StrayMonitorWaitedTest() { fk.offerVirtualThreads(GetParam()); }
};

TEST_P(StrayMonitorWaitedTest, DoesNothing) {
    ASSERT_EQ(agentState.virtualThreadsTakePart, GetParam());
    api.enter(w1, 3);
    std::size_t entriesBefore = entries();
    std::size_t groupsBefore = groups();
    fk.clearCalls();
    for (bool timedOut : {false, true}) EXPECT_TRUE(fk.monitorWaited(w1, lock, timedOut));
    EXPECT_EQ(uidOf(w1), 3);
    EXPECT_EQ(entries(), entriesBefore);
    EXPECT_EQ(groups(), groupsBefore);
    EXPECT_EQ(historyLength(), 0);
    // Only the lookup of an unmounted wait by the thread's hash, and no lock of the agent's.
    std::vector<std::string> expected;
    if (GetParam()) expected = {"GetObjectHashCode(W1)", "GetObjectHashCode(W1)"};
    EXPECT_EQ(fk.calls(), expected);
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(VirtualThreads, StrayMonitorWaitedTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "TakePart" : "LeftOut"); });

// JDK 24 and later: the VM unmounts a virtual thread inside wait, which returns to the
// wrapper without MonitorWaited; that comes when the thread runs again. V carries 2.
class VirtualWaitTest : public WaitNotifyTest {
protected:
    ObjectId v = fk.newVirtualThread("V");

    VirtualWaitTest() {
        fk.offerVirtualThreads(true);
        fk.unmountVirtualWaits(true);
    }
    void SetUp() override {
        WaitNotifyTest::SetUp();
        ASSERT_TRUE(agentState.virtualThreadsTakePart);
        fk.threadStart(v);
        api.enter(v, 2);
        fk.clearCalls();
    }
    // V waits on lock and is unmounted: its record stays listed.
    void unmountedWait(jlong millis = 0) {
        EXPECT_EQ(waitOn(v, lock, millis), NO_OBJECT);
        EXPECT_TRUE(fk.isUnmountedInWait(v));
        EXPECT_EQ(agentState.waitingThreads.load(), 1u) << "the record went with the unmount";
    }
};

// The notify by n, which carries 7, wakes V; what V reads once it runs again depends on
// how the VM says its wait ended.
struct RunsAgain {
    const char* label;
    jlong millis;
    bool timedOut;
    bool interrupted;
    jint reads;
};

class VirtualWaitEndTest : public VirtualWaitTest, public ::testing::WithParamInterface<RunsAgain> {};

TEST_P(VirtualWaitEndTest, TheUnmountedWaiterTakesTheOfferOnlyWhenNotifiedWhenItRunsAgain) {
    const RunsAgain& c = GetParam();
    unmountedWait(c.millis);
    EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT);
    EXPECT_EQ(uidOf(v), 2) << "taken before V runs again";
    if (c.interrupted) fk.setInterrupted(v, true);
    ASSERT_TRUE(fk.monitorWaited(v, lock, c.timedOut));
    EXPECT_FALSE(fk.isUnmountedInWait(v));
    EXPECT_EQ(uidOf(v), c.reads);
    EXPECT_EQ(historyLength(), c.reads == 7 ? 1 : 0);
    if (c.reads == 7) {
        EXPECT_EQ(newestThrContext(agentState.contextHistory)->fromHash, fk.hashOf(n));
        EXPECT_EQ(newestThrContext(agentState.contextHistory)->toHash, fk.hashOf(v));
    }
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Ends, VirtualWaitEndTest,
                         ::testing::Values(RunsAgain{"Notified", 0, false, false, 7},
                                           RunsAgain{"TimedOut", 60000, true, false, 2},
                                           RunsAgain{"Interrupted", 0, false, true, 2}),
                         [](const auto& p) { return std::string(p.param.label); });

// V unmounted in its wait, then W1 waits behind it. n's notify, with a context, wakes V (the
// VM's set holds it first); z's, without one, wakes W1, which must not read n's context.
TEST_F(VirtualWaitTest, APlatformWaiterBehindAnUnmountedOneNeverReadsTheFirstNotifiersContext) {
    api.enter(w1, 1);
    unmountedWait();
    scripts([&] {
        EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT);
        EXPECT_EQ(notifyFrom(z, lock, false), NO_OBJECT);
    });
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(uidOf(w1), 1);
    ASSERT_TRUE(fk.monitorWaited(v, lock, false));
    EXPECT_EQ(uidOf(v), 7);
    EXPECT_EQ(historyLength(), 1);
    expectClean();
}

// MonitorWaited of another thread leaves V's unmounted wait as it is.
TEST_F(VirtualWaitTest, AnotherThreadsMonitorWaitedLeavesTheUnmountedWaitAlone) {
    unmountedWait();
    EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT);
    ASSERT_TRUE(fk.monitorWaited(w1, lock, false));
    EXPECT_EQ(agentState.waitingThreads.load(), 1u);
    EXPECT_EQ(uidOf(w1), 0);
    ASSERT_TRUE(fk.monitorWaited(v, lock, false));
    EXPECT_EQ(uidOf(v), 7);
    expectClean();
}

// After VMDeath the wrappers wait, notify and start as the VM does and the agent does
// nothing: a start's only tool call is the storage read that comes before its lock (which
// answers WRONG_PHASE), a wait or notify makes none, and nothing ends the process.
std::vector<std::string> toolCallsIn(const std::vector<std::string>& calls) {
    static const char* const jni[] = {"NewGlobalRef(", "DeleteGlobalRef(", "DeleteLocalRef(", "IsSameObject(",
                                      "IsInstanceOf(", "ExceptionCheck(", "ExceptionClear(", "ExceptionOccurred(",
                                      "Throw(", "GetBooleanField(", "JVM_"};
    std::vector<std::string> tools;
    for (const std::string& call : calls) {
        bool isTool = true;
        for (const char* prefix : jni) isTool = isTool && call.rfind(prefix, 0) != 0;
        if (isTool) tools.push_back(call);
    }
    return tools;
}

TEST_F(StartThroughNativeTest, AfterVmDeathAStartHandsNothingOver) {
    ASSERT_TRUE(fk.vmDeath(mainThread));
    fk.clearCalls();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(startFrom(a, b), NO_OBJECT);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fk.calls(), (std::vector<std::string>{"GetThreadLocalStorage(null)", "JVM_StartThread(B)"}));
    EXPECT_EQ(uidOf(b), 0);
    EXPECT_THAT(startedThreadsWaiting(), IsEmpty());
}

// What happens after the death: a wait begins (and is notified), or a wait that began before
// is notified, or ends with the offer a notify left it before.
struct AfterDeath {
    const char* label;
    bool waitsBefore;       // W1's wait began before the death
    bool notifiesBefore;    // n's notify came before the death
    bool all;               // n notifies with notifyAll
    bool waitedHeard;       // MonitorWaited, posted before the death, is handled after it
};

class WaitAfterDeathTest : public WaitNotifyTest, public ::testing::WithParamInterface<AfterDeath> {};

TEST_P(WaitAfterDeathTest, TheAgentDoesNothing) {
    const AfterDeath& c = GetParam();
    auto die = [&] {
        ASSERT_TRUE(fk.vmDeath(mainThread));
        fk.clearCalls();
    };
    if (!c.waitsBefore) die();
    scripts([&] {
        if (c.notifiesBefore) {
            EXPECT_EQ(notifyFrom(n, lock, c.all), NO_OBJECT);
        }
        if (c.waitsBefore) die();
        if (!c.notifiesBefore) {
            EXPECT_EQ(notifyFrom(n, lock, c.all), NO_OBJECT);
        }
        if (c.waitedHeard) {
            EXPECT_TRUE(fk.monitorWaited(w1, lock, false));
        }
    });
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(toolCallsIn(fk.calls()), IsEmpty());
    EXPECT_EQ(uidOf(w1), 0) << "a context taken after the death";
    EXPECT_EQ(historyLength(), 0);
    EXPECT_EQ(groups(), 1u) << "only n's group lives";
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitAfterDeathTest,
    ::testing::Values(AfterDeath{"AWaitBegun", false, false, false, false},
                      AfterDeath{"ANotifyOfAnEarlierWait", true, false, false, false},
                      AfterDeath{"ANotifyAllOfAnEarlierWait", true, false, true, false},
                      AfterDeath{"AnOfferWhoseWaitEndUnreported", true, true, false, false},
                      AfterDeath{"AnOfferWhoseWaitEndIsHeardAfter", true, true, false, true}),
    [](const auto& p) { return std::string(p.param.label); });

// A wait or notify already on its way when the VM dies reads the death as not yet come,
// takes no lock, and meets WRONG_PHASE at whichever of its tool calls comes after the death:
// it does nothing more, ends nothing, and hands nothing over. Each row answers WRONG_PHASE
// at one call of W1's notified wait, and at the next of another function it names (a
// storage read that answers WRONG_PHASE reads as no entry: the calls after it meet the
// death too). The wait's end makes no tool call: W1's record has its entry and hash.
struct InFlightAtDeath {
    const char* label;
    const char* call;
    int nth;                       // which call of that function answers WRONG_PHASE
    bool fieldMissing;             // the interrupt status is asked of the VM
    const char* next = nullptr;    // this one's next call answers WRONG_PHASE too
};

void PrintTo(const InFlightAtDeath& c, std::ostream* out) { *out << c.label; }

class InFlightAtDeathTest : public WaitNotifyTest, public ::testing::WithParamInterface<InFlightAtDeath> {
protected:
    InFlightAtDeathTest() {
        if (GetParam().fieldMissing) fk.failCall("GetFieldID", JNI_ERR);
    }
};

TEST_P(InFlightAtDeathTest, DoesNothingMore) {
    const InFlightAtDeath& c = GetParam();
    scripts([&] { EXPECT_EQ(notifyFrom(n, lock, false), NO_OBJECT); });
    fk.failCall(c.call, JVMTI_ERROR_WRONG_PHASE, c.nth);
    if (c.next != nullptr) fk.failCall(c.next, JVMTI_ERROR_WRONG_PHASE);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(waitOn(w1, lock), NO_OBJECT);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(uidOf(w1), 0);
    EXPECT_EQ(historyLength(), 0);
    EXPECT_EQ(groups(), 1u) << "only n's group lives";
    EXPECT_FALSE(fk.callsOf(c.call).empty()) << "the call never came: the row shows nothing";
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InFlightAtDeathTest,
    ::testing::Values(InFlightAtDeath{"WaiterStorage", "GetThreadLocalStorage", 1, false, "GetObjectHashCode"},
                      InFlightAtDeath{"WaitMonitorHash", "GetObjectHashCode", 1, false},
                      InFlightAtDeath{"WaitCurrentThread", "GetCurrentThread", 1, false},
                      InFlightAtDeath{"WaiterHash", "GetObjectHashCode", 2, false},
                      InFlightAtDeath{"WaiterNewStorage", "GetThreadLocalStorage", 2, false, "SetThreadLocalStorage"},
                      InFlightAtDeath{"NotifierStorage", "GetThreadLocalStorage", 3, false},
                      InFlightAtDeath{"NotifyMonitorHash", "GetObjectHashCode", 3, false},
                      InFlightAtDeath{"NotifierThread", "GetCurrentThread", 2, false},
                      InFlightAtDeath{"NotifierHash", "GetObjectHashCode", 4, false},
                      InFlightAtDeath{"InterruptStatus", "GetThreadState", 1, true}),
    [](const auto& p) { return std::string(p.param.label); });

// The Java API's natives, in both modes, called as the VM finds them in the library.
class ApiNativesTest : public BothWays<HandlerTest> {
protected:
    Api api{fk};
    ObjectId a = fk.newThread("A");

    void SetUp() override {
        BothWays<HandlerTest>::SetUp();
        fk.threadStart(a);
        fk.clearCalls();
    }
};

// bound0 tells the Java side the agent is there, at no cost.
TEST_P(ApiNativesTest, BoundAnswersTrueWithoutACall) {
    EXPECT_EQ(api.bound(a), JNI_TRUE);
    EXPECT_THAT(fk.calls(), IsEmpty());
}

TEST_P(ApiNativesTest, EnterCurrentJoinAndLeaveReachTheModesStore) {
    EXPECT_EQ(api.current(a), 0);
    api.enter(a, 7);
    EXPECT_EQ(uidOf(a), 7) << "not in the mode's store";
    EXPECT_EQ(api.current(a), 7);
    EXPECT_EQ(byBreakpoints(), fk.threadLocalStorage(a) != nullptr);
    jlong previous = api.join(a, 9);
    EXPECT_EQ(api.current(a), 9);
    api.leave(a, previous);
    EXPECT_EQ(api.current(a), 7);
    // A later enter of 7 on another thread takes it from a.
    ObjectId b = fk.newThread("B");
    fk.threadStart(b);
    api.enter(b, 7);
    EXPECT_EQ(api.current(a), 0);
    EXPECT_EQ(api.current(b), 7);
    api.enter(b, 0);
    EXPECT_EQ(api.current(b), 0);
    expectClean();
}

// After VMDeath every native does nothing: the store keeps what it held, and reads give 0.
TEST_P(ApiNativesTest, AfterVmDeathEveryCallDoesNothing) {
    api.enter(a, 7);
    ASSERT_TRUE(fk.vmDeath(mainThread));
    fk.clearCalls();
    ::testing::internal::CaptureStdout();
    api.enter(a, 9);
    EXPECT_EQ(api.current(a), 0);
    EXPECT_EQ(api.join(a, 9), 0);
    api.leave(a, 5);
    EXPECT_EQ(api.bound(a), JNI_TRUE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(uidOf(a), 7);
    const std::vector<std::string> lock{"RawMonitorEnter(Vesk)", "RawMonitorExit(Vesk)"};
    // With breakpoints, current reads the caller's storage before the lock; dead, the VM
    // answers WRONG_PHASE, which is no entry.
    std::vector<std::string> current = byBreakpoints() ? std::vector<std::string>{"GetThreadLocalStorage(null)"} : lock;
    std::vector<std::string> expected = lock;
    expected.insert(expected.end(), current.begin(), current.end());
    for (int i = 0; i < 2; ++i) expected.insert(expected.end(), lock.begin(), lock.end());
    EXPECT_EQ(fk.calls(), expected);
    expectClean();
}

// Natives come from any thread at once; the first ones may be those that look the thread
// classes up (the default mode has not needed them yet): each does it under the lock.
TEST_P(ApiNativesTest, ThreadsEnteringAtOnceEachKeepTheirOwn) {
    std::vector<ObjectId> threads;
    for (int i = 0; i < 4; ++i) {
        threads.push_back(fk.newThread("T" + std::to_string(i)));
        fk.threadStart(threads.back());
    }
    std::vector<std::thread> running;
    for (int i = 0; i < 4; ++i) {
        running.emplace_back([&, i] {
            for (int round = 1; round <= 20; ++round) api.enter(threads[static_cast<std::size_t>(i)], 100 * (i + 1) + round);
        });
    }
    for (std::thread& t : running) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(api.current(threads[static_cast<std::size_t>(i)]), 100 * (i + 1) + 20);
    // With breakpoints, VMInit looked them up already.
    std::vector<std::string> lookups{"FindClass(java/lang/Thread)", "FindClass(java/lang/BaseVirtualThread)"};
    if (byBreakpoints()) lookups.clear();
    EXPECT_EQ(fk.callsOf("FindClass"), lookups) << "the thread classes were looked up more than once";
}

INSTANTIATE_TEST_SUITE_P(WaysIn, ApiNativesTest, BOTH_WAYS);

// The fatal lines of the calls these roads add.
struct NativeFatal {
    const char* label;
    const char* failingCall;
    int nth;        // which call of that function fails
    jint error;
    const char* line;
};

void PrintTo(const NativeFatal& c, std::ostream* out) { *out << c.label; }

class NativeFatalDeathTest : public WaitNotifyTest, public ::testing::WithParamInterface<NativeFatal> {};

TEST_P(NativeFatalDeathTest, EndsTheProcessWithItsLine) {
    const NativeFatal& c = GetParam();
    std::string label = c.label;
    ObjectId child = fk.newThread("C");
    scripts([&] { notifyFrom(n, lock, false); });
    std::string call = c.failingCall;
    expectFatalAt(call, [&] {
        fk.failCall(call.substr(0, call.find('(')), c.error, c.nth);
        if (label == "EnterStorage" || label == "EnterNewStorage") {
            api.enter(w1, 3);
        } else if (label.rfind("Start", 0) == 0) {
            startFrom(n, child);
        } else {
            waitOn(w1, lock);
        }
    }, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NativeFatalDeathTest,
    ::testing::Values(
        NativeFatal{"EnterStorage", "GetThreadLocalStorage(null)", 1, JVMTI_ERROR_INVALID_THREAD,
                    "[Vesk] ERROR: can't GetThreadLocalStorage, error code:10\n"},
        NativeFatal{"EnterNewStorage", "SetThreadLocalStorage(null)", 1, JVMTI_ERROR_INVALID_THREAD,
                    "[Vesk] ERROR: can't SetThreadLocalStorage, error code:10\n"},
        NativeFatal{"StartCallerThread", "GetCurrentThread()", 1, JVMTI_ERROR_UNATTACHED_THREAD,
                    "[Vesk] ERROR: can't GetCurrentThread, error code:115\n"},
        NativeFatal{"StartCallerStorage", "GetThreadLocalStorage(null)", 1, JVMTI_ERROR_INVALID_THREAD,
                    "[Vesk] ERROR: can't GetThreadLocalStorage, error code:10\n"},
        NativeFatal{"StartChildState", "GetThreadState(C)", 1, JVMTI_ERROR_INVALID_THREAD,
                    "[Vesk] ERROR: can't GetThreadState, error code:10\n"},
        NativeFatal{"StartChildHash", "GetObjectHashCode(C)", 2, JVMTI_ERROR_INVALID_OBJECT,
                    "[Vesk] ERROR: can't GetObjectHashCode, error code:20\n"},
        NativeFatal{"StartChildReference", "NewGlobalRef(C)", 1, JVMTI_ERROR_OUT_OF_MEMORY, "[Vesk] FATAL ERROR: can't alloc mem!"},
        NativeFatal{"WaitMonitorReference", "NewWeakGlobalRef(lock)", 1, JVMTI_ERROR_OUT_OF_MEMORY,
                    "[Vesk] FATAL ERROR: can't alloc mem!"},
        NativeFatal{"WaitCurrentThread", "GetCurrentThread()", 1, JVMTI_ERROR_UNATTACHED_THREAD,
                    "[Vesk] ERROR: can't GetCurrentThread, error code:115\n"},
        NativeFatal{"WaitThreadReference", "NewGlobalRef(W1)", 1, JVMTI_ERROR_OUT_OF_MEMORY,
                    "[Vesk] FATAL ERROR: can't alloc mem!"},
        NativeFatal{"WaitThreadHash", "GetObjectHashCode(W1)", 2, JVMTI_ERROR_INVALID_OBJECT,
                    "[Vesk] ERROR: can't GetObjectHashCode, error code:20\n"},
        NativeFatal{"NotifierHash", "GetObjectHashCode(N)", 4, JVMTI_ERROR_INVALID_OBJECT,
                    "[Vesk] ERROR: can't GetObjectHashCode, error code:20\n"}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace

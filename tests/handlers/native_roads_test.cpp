// The breakpoints mode's roads through the natives (start0, wait, notify, notifyAll), with the
// VM's functions behind them provided by the fake, and the Java API's natives in both modes.
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/vm_functions.h"
#include "handler_scene.h"

using namespace fake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::vector<std::string> ALL_FUNCTIONS{"JVM_StartThread", "JVM_MonitorWait", "JVM_MonitorNotify",
                                             "JVM_MonitorNotifyAll", "JVM_HoldsLock"};

using EnterFn = void(JNICALL*)(JNIEnv*, jclass, jint);
using CurrentFn = jint(JNICALL*)(JNIEnv*, jclass);
using JoinFn = jlong(JNICALL*)(JNIEnv*, jclass, jint);
using LeaveFn = void(JNICALL*)(JNIEnv*, jclass, jlong);
using BoundFn = jboolean(JNICALL*)(JNIEnv*, jclass);

// The Java API's natives as the agent bound them, called on a thread.
struct Api {
    FakeJvm& fk;
    ObjectId cls;

    template <typename Fn>
    Fn bound(const char* name) const {
        void* fn = fk.boundNative(cls, name);
        EXPECT_NE(fn, nullptr) << name << " not bound";
        return reinterpret_cast<Fn>(fn);
    }
    void enter(ObjectId thread, jint uid) {
        fk.callNative(thread, [&](JNIEnv* jni) { bound<EnterFn>("enter0")(jni, nullptr, uid); });
    }
    jint current(ObjectId thread) {
        jint uid = -1;
        fk.callNative(thread, [&](JNIEnv* jni) { uid = bound<CurrentFn>("current0")(jni, nullptr); });
        return uid;
    }
    jlong join(ObjectId thread, jint uid) {
        jlong previous = -1;
        fk.callNative(thread, [&](JNIEnv* jni) { previous = bound<JoinFn>("join0")(jni, nullptr, uid); });
        return previous;
    }
    void leave(ObjectId thread, jlong previous) {
        fk.callNative(thread, [&](JNIEnv* jni) { bound<LeaveFn>("leave0")(jni, nullptr, previous); });
    }
};

// The breakpoints mode on a VM that exports the functions named in provided (all unless a test
// says otherwise); main runs, VMInit has placed what breakpoints are still needed, the API's
// class is prepared, and the natives are bound as the VM reports them.
class NativeRoadTest : public HandlerTest {
protected:
    std::vector<std::string> provided = ALL_FUNCTIONS;
    jmethodID wait = fk.newMethod("wait", fk.objectClass(), std::nullopt, "(J)V");
    ObjectId apiClass = fk.newClass("veskline/Context", fk.objectClass());
    Api api{fk, apiClass};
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
        ASSERT_TRUE(fk.classPrepare(mainThread, apiClass));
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
    // waiter takes monitor and waits on it; the fake's wait runs the whileWaiting script.
    ObjectId waitOn(ObjectId waiter, ObjectId monitor, jlong millis = 0) {
        fk.setOwner(monitor, waiter);
        ObjectId thrown = fk.callNative(waiter, [&](JNIEnv* jni) { waitFn(jni, fk.ref(monitor), millis); });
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
    EXPECT_EQ(agentState.startedThreads.head, nullptr);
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
        ASSERT_NE(agentState.startedThreads.head, nullptr) << "no entry waits for the thread";
        EXPECT_EQ(fk.objectOf(agentState.startedThreads.head->thread), b);
        EXPECT_EQ(::uidOf(agentState.startedThreads.head->entry), 7);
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

// A start0 that throws (the VM could not start the thread) leaves nothing behind, and the
// caller still gets the exception.
TEST_F(StartThroughNativeTest, AStartThatThrowsLeavesNothingBehindAndTheExceptionPending) {
    fk.failNextStart("java/lang/OutOfMemoryError");
    std::size_t entriesBefore = entries();
    std::size_t groupsBefore = groups();
    ObjectId thrown = startFrom(a, b);
    EXPECT_EQ(fk.nameOf(thrown), "OutOfMemoryError") << "the exception did not reach the caller";
    EXPECT_EQ(agentState.startedThreads.head, nullptr);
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
    EXPECT_EQ(agentState.startedThreads.head, nullptr);
    // A thread that entered 0 has an entry but no uid: it takes the lock, hands nothing.
    api.enter(a, 0);
    fk.clearCalls();
    ObjectId c = fk.newThread("C");
    EXPECT_EQ(startFrom(a, c), NO_OBJECT);
    EXPECT_EQ(uidOf(c), 0);
    EXPECT_EQ(agentState.startedThreads.head, nullptr);
    EXPECT_THAT(fk.callsOf("NewGlobalRef"), IsEmpty());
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
    // The scripts run inside the fake's wait, one per waiter. Waits nest on this OS thread, so
    // an inner wait is ended by a notify (not a time-out) to keep the outer one's outcome its own.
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

// The Java API's natives, in both modes: bound when veskline/Context is prepared, nowhere else.
class ApiNativesTest : public BothWays<HandlerTest> {
protected:
    ObjectId apiClass = fk.newClass("veskline/Context", fk.objectClass());
    Api api{fk, apiClass};
    ObjectId a = fk.newThread("A");

    void SetUp() override {
        BothWays<HandlerTest>::SetUp();
        fk.threadStart(a);
        fk.clearCalls();
    }
};

TEST_P(ApiNativesTest, BoundForTheApiClassOnly) {
    ObjectId lookalike = fk.newClass("app/Context", fk.objectClass());
    ASSERT_TRUE(fk.classPrepare(mainThread, lookalike));
    EXPECT_THAT(fk.callsOf("RegisterNatives"), IsEmpty());
    EXPECT_EQ(fk.boundNative(lookalike, "enter0"), nullptr);
    EXPECT_THAT(fk.callsOf("Deallocate"), ::testing::Contains("Deallocate(class_signature:app/Context)"));
    ASSERT_TRUE(fk.classPrepare(mainThread, apiClass));
    EXPECT_THAT(fk.callsOf("RegisterNatives"),
                ElementsAre("RegisterNatives(veskline/Context:bound0,enter0,current0,join0,leave0)"));
    jboolean bound = JNI_FALSE;
    fk.callNative(a, [&](JNIEnv* jni) { bound = api.bound<BoundFn>("bound0")(jni, nullptr); });
    EXPECT_EQ(bound, JNI_TRUE);
    expectClean();
}

// An older jar's class without these natives: the failed binding leaves no exception behind.
TEST_P(ApiNativesTest, AFailedBindingIsCleared) {
    fk.failCall("RegisterNatives", JNI_ERR);
    EXPECT_TRUE(fk.classPrepare(mainThread, apiClass));
    EXPECT_THAT(fk.callsOf("ExceptionClear"), ElementsAre("ExceptionClear()"));
    EXPECT_EQ(fk.boundNative(apiClass, "enter0"), nullptr);
}

TEST_P(ApiNativesTest, EnterCurrentJoinAndLeaveReachTheModesStore) {
    ASSERT_TRUE(fk.classPrepare(mainThread, apiClass));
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

// Natives come from any thread at once; the first ones may be those that look the thread
// classes up (the default mode has not needed them yet): each does it under the lock.
TEST_P(ApiNativesTest, ThreadsEnteringAtOnceEachKeepTheirOwn) {
    ASSERT_TRUE(fk.classPrepare(mainThread, apiClass));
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
        } else if (label == "ApiClassSignature") {
            fk.classPrepare(mainThread, fk.newClass("app/Late", fk.objectClass()));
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
        NativeFatal{"ApiClassSignature", "GetClassSignature(app/Late)", 1, JVMTI_ERROR_INVALID_CLASS,
                    "[Vesk] ERROR: can't GetClassSignature, error code:21\n"},
        NativeFatal{"StartCallerStorage", "GetThreadLocalStorage(null)", 1, JVMTI_ERROR_INVALID_THREAD,
                    "[Vesk] ERROR: can't GetThreadLocalStorage, error code:10\n"},
        NativeFatal{"StartChildState", "GetThreadState(C)", 1, JVMTI_ERROR_INVALID_THREAD,
                    "[Vesk] ERROR: can't GetThreadState, error code:10\n"},
        NativeFatal{"StartChildHash", "GetObjectHashCode(C)", 2, JVMTI_ERROR_INVALID_OBJECT,
                    "[Vesk] ERROR: can't GetObjectHashCode, error code:20\n"},
        NativeFatal{"StartChildReference", "NewGlobalRef(C)", 1, JVMTI_ERROR_OUT_OF_MEMORY, "[Vesk] FATAL ERROR: can't alloc mem!"},
        NativeFatal{"WaitMonitorReference", "NewGlobalRef(lock)", 1, JVMTI_ERROR_OUT_OF_MEMORY, "[Vesk] FATAL ERROR: can't alloc mem!"},
        NativeFatal{"WaitWokenHash", "GetObjectHashCode(W1)", 4, JVMTI_ERROR_INVALID_OBJECT,
                    "[Vesk] ERROR: can't GetObjectHashCode, error code:20\n"}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace

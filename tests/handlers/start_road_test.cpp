// The start road: a thread that starts another hands it its uid at the entry of
// Thread.start (its method entry, or the breakpoint at its first location); with method
// events, the exit decides whether they go off.
#include "handler_scene.h"

using namespace fake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

class StartRoadTest : public HandlerTest {
protected:
    ObjectId a = fk.newThread("A");
    ObjectId b = fk.newThread("B");
    void SetUp() override {
        HandlerTest::SetUp();
        giveUid(a, 7);
        fk.clearCalls();
    }
};

using StartRoadBothWaysTest = BothWays<StartRoadTest>;

TEST_P(StartRoadBothWaysTest, HandsOverAtTheEntryBeforeTheChildRuns) {
    ASSERT_TRUE(enter(a, threadStartMethod, Frame().withObject(0, b)));
    EXPECT_EQ(uidOf(b), 7);
    EXPECT_TRUE(methodEventsAsSetUp());
    ASSERT_NE(newestThrContext(agentState.contextHistory), nullptr);
    const ThrContext& record = *newestThrContext(agentState.contextHistory);
    EXPECT_EQ(record.fromHash, fk.hashOf(a));
    EXPECT_EQ(record.toHash, fk.hashOf(b));
    EXPECT_STREQ(record.methodName, "start");
    if (!byBreakpoints()) {
        EXPECT_THAT(fk.callsOf("Deallocate"), ::testing::Contains("Deallocate(name:start)"))
            << "the record holds a static name; the tool interface's string goes back";
    }
    EXPECT_THAT(fk.callsOf("GetLocalObject"), ElementsAre("GetLocalObject(A,0,0)"));
    EXPECT_THAT(fk.callsOf("DeleteLocalRef"), ::testing::Contains("DeleteLocalRef(B)"));
    // The child may reach afterAdvice before its parent returns from start().
    runThread(b);
    EXPECT_EQ(seenByAfterAdvice(b), 7);
    ASSERT_TRUE(leaveStart(a));
    expectClean();
}

struct ExitCase {
    const char* label;
    bool childStartedFirst;
    bool byException;
    bool eventsOnAfter;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.label; }

// Method events only, like every test of the switch at the exit: with breakpoints nothing
// is switched and no exit is seen.
class StartExitTest : public StartRoadTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(StartExitTest, SwitchesOffUnlessTheChildAlreadyRuns) {
    const ExitCase& c = GetParam();
    ASSERT_TRUE(fk.methodEntry(a, threadStartMethod, Frame().withObject(0, b)));
    if (c.childStartedFirst) {
        ASSERT_TRUE(fk.threadStart(b));
    }
    fk.clearCalls();
    ASSERT_TRUE(fk.methodExit(a, threadStartMethod, std::nullopt, c.byException));
    EXPECT_EQ(methodEventsOn(), c.eventsOnAfter);
    EXPECT_EQ(methodEventsOff(), !c.eventsOnAfter);
    EXPECT_THAT(fk.callsOf("GetLocalObject"), IsEmpty()) << "the exit reads no slot";
    EXPECT_EQ(historyLength(), 1);
    EXPECT_EQ(uidOf(b), 7);
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Cases, StartExitTest,
                         ::testing::Values(ExitCase{"ChildNotYetStarted", false, false, false},
                                           ExitCase{"ChildAlreadyStarted", true, false, true},
                                           ExitCase{"EndedByAnException", false, true, false},
                                           ExitCase{"ChildStartedEndedByAnException", true, true, true}),
                         [](const auto& p) { return std::string(p.param.label); });

// Method events only: the pending starts and the switch decided at each exit.
TEST_F(StartRoadTest, AnExitWhoseEntryHandedNothingOverSwitchesNothing) {
    ASSERT_TRUE(fk.methodExit(a, threadStartMethod));
    EXPECT_TRUE(methodEventsOn());
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"), IsEmpty());
    EXPECT_EQ(historyLength(), 0);
}

// Method events only: the pending starts and the switch decided at each exit.
TEST_F(StartRoadTest, NestedStartsHandOverAtEachEntryAndDecideAtEachExit) {
    jmethodID startInContainer = fk.newMethod("start", fk.threadClass(), std::nullopt, "(Ljdk/internal/vm/ThreadContainer;)V");
    ObjectId c = fk.newThread("C");
    ASSERT_TRUE(fk.methodEntry(a, threadStartMethod, Frame().withObject(0, b)));
    ASSERT_TRUE(fk.methodEntry(a, startInContainer, Frame().withObject(0, b)));
    ASSERT_TRUE(fk.threadStart(b));
    ASSERT_TRUE(fk.methodExit(a, startInContainer));
    EXPECT_TRUE(methodEventsOn());
    ASSERT_TRUE(fk.methodExit(a, threadStartMethod));
    EXPECT_TRUE(methodEventsOn());
    EXPECT_EQ(historyLength(), 2);
    // The next start by the same caller is decided on its own child, not on B.
    ASSERT_TRUE(fk.methodEntry(a, threadStartMethod, Frame().withObject(0, c)));
    ASSERT_TRUE(fk.methodEntry(a, startInContainer, Frame().withObject(0, c)));
    ASSERT_TRUE(fk.methodExit(a, startInContainer));
    EXPECT_TRUE(methodEventsOff());
    EXPECT_FALSE(fk.methodExit(a, threadStartMethod)) << "no method event after the switch-off";
    ASSERT_TRUE(fk.threadStart(c));
    EXPECT_EQ(seenByAfterAdvice(c), 7);
    expectClean();
}

TEST_P(StartRoadBothWaysTest, ChildrenAndGrandchildrenCarryTheUidAndAParentWithoutOneClearsIt) {
    ObjectId grandchild = fk.newThread("G");
    ObjectId stranger = fk.newThread("S");
    ObjectId orphan = fk.newThread("O");
    startThread(a, b);
    runThread(b);
    startThread(b, grandchild);
    runThread(grandchild);
    EXPECT_EQ(seenByAfterAdvice(grandchild), 7);
    // Only the table by hash can hold a uid for a thread that has not run yet; the stranger's
    // lack of one goes over. With breakpoints such a thread has no storage, and a parent
    // without a uid hands over (and records) nothing.
    if (!byBreakpoints()) giveUid(orphan, 9);
    startThread(stranger, orphan);
    runThread(orphan);
    EXPECT_EQ(seenByAfterAdvice(orphan), 0);
    EXPECT_EQ(historyLength(), byBreakpoints() ? 2 : 3);
    expectClean();
}

// Starting a thread that runs, or has ended, throws in Java and starts nothing: the thread
// keeps its context, and an ended one is not put back into the table, where no end would
// ever come to take it out again.
TEST_P(StartRoadBothWaysTest, AStartOfAThreadThatHasRunHandsNothingOver) {
    ObjectId stranger = fk.newThread("S");
    ObjectId ended = fk.newThread("E");
    startThread(a, b);
    runThread(b);
    runThread(ended);
    fk.threadEnd(ended);
    for (ObjectId restarted : {b, ended}) {
        SCOPED_TRACE(restarted == b ? "a running thread" : "an ended thread");
        ASSERT_TRUE(enter(stranger, threadStartMethod, Frame().withObject(0, restarted)));
        ASSERT_TRUE(leaveStart(stranger, true));
    }
    EXPECT_EQ(uidOf(b), 7);
    EXPECT_EQ(uidOf(ended), 0);
    EXPECT_EQ(historyLength(), 1);
    EXPECT_TRUE(methodEventsAsSetUp());
    giveUid(a, 8);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(enter(a, threadStartMethod, Frame().withObject(0, ended)));
        ASSERT_TRUE(leaveStart(a, true));
    }
    EXPECT_EQ(uidOf(ended), 0);
    expectClean();
}

// On a VM with virtual threads: their base class exists before the agent looks it up.
class VirtualStartRoadTest : public StartRoadTest {
protected:
    ObjectId baseVirtual = fk.newClass("java/lang/BaseVirtualThread", fk.threadClass());
    ObjectId virtualClass = fk.newClass("java/lang/VirtualThread", baseVirtual);
};

using VirtualStartBothWaysTest = BothWays<VirtualStartRoadTest>;

// Virtual threads report neither start nor end to an agent without the capability; handed
// a context they would hold a slot for good, so from JDK 21 on (where their base class
// exists) they carry nothing. With breakpoints the start reached is Thread.start's own.
TEST_P(VirtualStartBothWaysTest, AVirtualThreadIsHandedNothing) {
    jmethodID virtualStart = byBreakpoints() ? threadStartMethod
                                             : fk.newMethod("start", virtualClass, std::nullopt, "(Ljdk/internal/vm/ThreadContainer;)V");
    ObjectId fiber = fk.newThread("V", virtualClass);
    ASSERT_TRUE(enter(a, virtualStart, Frame().withObject(0, fiber)));
    ASSERT_TRUE(byBreakpoints() || fk.methodExit(a, virtualStart));
    EXPECT_EQ(uidOf(fiber), 0);
    EXPECT_EQ(historyLength(), 0);
    EXPECT_TRUE(methodEventsAsSetUp());
    startThread(a, b);   // a platform thread still carries it
    EXPECT_EQ(uidOf(b), 7);
    expectClean();
}

// Methods named start of other classes: Matcher.start() and friends must not count. Method
// events only: with breakpoints they carry none (breakpoint_placement_test).
TEST_F(StartRoadTest, AStartOfAnotherClassIsNoThreadStart) {
    ObjectId matcherClass = fk.newClass("java/util/regex/Matcher", NO_OBJECT);
    ObjectId builderClass = fk.newClass("java/lang/ProcessBuilder", NO_OBJECT);
    for (ObjectId cls : {matcherClass, builderClass}) {
        jmethodID start = fk.newMethod("start", cls, std::nullopt, "()I");
        ObjectId receiver = fk.newObject("receiver", cls);
        ASSERT_TRUE(fk.methodEntry(a, start, Frame().withObject(0, receiver)));
        ASSERT_TRUE(fk.methodExit(a, start, Frame().withObject(0, receiver)));
        EXPECT_EQ(uidOf(receiver), 0);
    }
    EXPECT_THAT(fk.callsOf("GetLocalObject"), IsEmpty());
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"), IsEmpty());
    EXPECT_EQ(historyLength(), 0);
    EXPECT_TRUE(methodEventsOn());
    // ... so the next real thread start still carries the context.
    startThread(a, b);
    fk.threadStart(b);
    EXPECT_EQ(seenByAfterAdvice(b), 7);
    expectClean();
}

// With breakpoints, the subclass's start() reaches Thread.start through super.start().
TEST_P(StartRoadBothWaysTest, AThreadSubclassStartIsAThreadStart) {
    ObjectId workerClass = fk.newClass("app/Worker", fk.threadClass());
    jmethodID start = byBreakpoints() ? threadStartMethod : fk.newMethod("start", workerClass);
    ObjectId worker = fk.newThread("worker", workerClass);
    ASSERT_TRUE(enter(a, start, Frame().withObject(0, worker)));
    ASSERT_TRUE(byBreakpoints() || fk.methodExit(a, start));
    EXPECT_EQ(uidOf(worker), 7);
    EXPECT_TRUE(methodEventsOff());
}

struct NoThreadCase {
    const char* label;
    Frame (*frame)(FakeJvm&);
};

void PrintTo(const NoThreadCase& c, std::ostream* out) { *out << c.label; }

class NoThreadInSlotTest : public BothWaysEach<StartRoadTest, NoThreadCase> {};

// A static start(int port), a native start, or a start whose slot 0 holds no thread (with
// breakpoints, at Thread.start's own, whatever the frame says).
TEST_P(NoThreadInSlotTest, HandsNothingOverAndGoesOnSilently) {
    ObjectId serverClass = fk.newClass("app/Server", fk.threadClass());
    jmethodID start = byBreakpoints() ? threadStartMethod : fk.newMethod("start", serverClass, std::nullopt, "(I)V");
    Frame frame = testCase().frame(fk);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(enter(a, start, frame));
    ASSERT_TRUE(byBreakpoints() || fk.methodExit(a, start, frame));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(fk.callsOf("GetLocalObject"), ElementsAre("GetLocalObject(A,0,0)"));
    EXPECT_EQ(historyLength(), 0);
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"), IsEmpty());
    EXPECT_TRUE(methodEventsAsSetUp());
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Slots, NoThreadInSlotTest,
                         BOTH_WAYS_EACH(::testing::Values(
                             NoThreadCase{"InvalidSlot", [](FakeJvm&) { return Frame(); }},
                             NoThreadCase{"TypeMismatch", [](FakeJvm&) { return Frame().withInt(0, 8080); }},
                             NoThreadCase{"OpaqueFrame", [](FakeJvm&) { return Frame().withInt(0, 8080).opaque(); }},
                             NoThreadCase{"Null", [](FakeJvm&) { return Frame().withObject(0, NO_OBJECT); }},
                             NoThreadCase{"NotAThread",
                                          [](FakeJvm& f) { return Frame().withObject(0, f.newObject("port")); }})));

struct StartError {
    const char* label;
    jvmtiError error;
};

void PrintTo(const StartError& c, std::ostream* out) { *out << c.label; }

class StartRoadDeathTest : public BothWaysEach<StartRoadTest, StartError> {};

TEST_P(StartRoadDeathTest, OtherGetLocalObjectErrorsAreFatal) {
    jvmtiError error = testCase().error;
    expectFatal([&] {
        fk.failCall("GetLocalObject", error);
        enter(a, threadStartMethod, Frame().withObject(0, b));
    }, "[Vesk] ERROR: can't GetLocalObject, error code:" + std::to_string(error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Errors, StartRoadDeathTest,
                         BOTH_WAYS_EACH(::testing::Values(StartError{"InvalidThread", JVMTI_ERROR_INVALID_THREAD},
                                                          StartError{"NoMoreFrames", JVMTI_ERROR_NO_MORE_FRAMES},
                                                          StartError{"IllegalArgument", JVMTI_ERROR_ILLEGAL_ARGUMENT},
                                                          StartError{"NotSuspended", JVMTI_ERROR_THREAD_NOT_SUSPENDED})));

INSTANTIATE_TEST_SUITE_P(WaysIn, StartRoadBothWaysTest, BOTH_WAYS);
INSTANTIATE_TEST_SUITE_P(WaysIn, VirtualStartBothWaysTest, BOTH_WAYS);

}  // namespace

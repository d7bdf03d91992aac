// A handler already on its way when the VM enters its dead phase finds the VM answering
// WRONG_PHASE. It stops quietly: a clean shutdown must not end with the agent's error line.
// Once VMDeath has reached the agent, every handler stops before its first call.
#include "handler_scene.h"

using namespace fake;
using ::testing::ElementsAre;

namespace {

struct LateEvent {
    const char* label;
    const char* firstCall;   // the handler's first call after taking the lock
    bool (*deliver)(FakeJvm&, ObjectId thread, jmethodID method);
};

void PrintTo(const LateEvent& c, std::ostream* out) { *out << c.label; }

class ShutdownTest : public HandlerTest, public ::testing::WithParamInterface<LateEvent> {
protected:
    ObjectId a = fk.newThread("A");
};

TEST_P(ShutdownTest, AHandlerThatMeetsTheDeadPhaseStopsQuietly) {
    giveUid(a, 7);
    fk.clearCalls();
    fk.failCall(GetParam().firstCall, JVMTI_ERROR_WRONG_PHASE);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(GetParam().deliver(fk, a, notify));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::vector<std::string> calls = fk.calls();
    // Whatever the handler did before its first call (a thread start's switch), it did
    // nothing after it but give the lock back.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.front(), "RawMonitorEnter(Vesk)");
    EXPECT_EQ(calls.back(), "RawMonitorExit(Vesk)");
    EXPECT_EQ(calls[calls.size() - 2].rfind(GetParam().firstCall, 0), 0u) << calls[calls.size() - 2];
    EXPECT_EQ(uidOf(a), 7);
    EXPECT_EQ(queueLength(), 0);
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ShutdownTest,
    ::testing::Values(
        LateEvent{"MethodEntry", "GetMethodName",
                  [](FakeJvm& f, ObjectId thread, jmethodID m) { return f.methodEntry(thread, m); }},
        LateEvent{"MethodExit", "GetMethodName",
                  [](FakeJvm& f, ObjectId thread, jmethodID m) { return f.methodExit(thread, m); }},
        LateEvent{"ThreadStart", "GetObjectHashCode",
                  [](FakeJvm& f, ObjectId thread, jmethodID) { return f.threadStart(thread); }},
        LateEvent{"ThreadEnd", "GetObjectHashCode",
                  [](FakeJvm& f, ObjectId thread, jmethodID) { return f.threadEnd(thread); }}),
    [](const auto& p) { return std::string(p.param.label); });

// The breakpoints mode: whatever the breakpoint (an advice, Thread.start, a notify call
// or the instruction after it), its handler's first call is the thread's hash.
enum class Site { BeforeAdvice, AfterAdvice, ThreadStart, NotifyCall, AfterNotify };

struct LateBreakpoint {
    const char* label;
    Site site;
};

void PrintTo(const LateBreakpoint& c, std::ostream* out) { *out << c.label; }

class BreakpointShutdownTest : public HandlerTest, public ::testing::WithParamInterface<LateBreakpoint> {
protected:
    WayIn way() const override { return WayIn::Breakpoints; }
    ObjectId a = fk.newThread("A");
    ObjectId b = fk.newThread("B");
    ObjectId w = fk.newThread("W");
    ObjectId lock = fk.newObject("lock");
    bool reach(Site site) {
        Frame frame = Frame().withObject(0, b).withInt(1, 9);
        switch (site) {
            case Site::BeforeAdvice: return fk.breakpoint(a, beforeAdvice, 0, frame);
            case Site::AfterAdvice: return fk.breakpoint(a, afterAdvice, 0, frame);
            case Site::ThreadStart: return fk.breakpoint(a, threadStartMethod, 0, frame);
            case Site::NotifyCall: return fk.breakpoint(a, ring, NOTIFY_CALL_AT, frame);
            case Site::AfterNotify: return fk.breakpoint(a, ring, NOTIFY_NEXT_AT, frame);
        }
        return false;
    }
};

TEST_P(BreakpointShutdownTest, AHandlerThatMeetsTheDeadPhaseStopsQuietly) {
    giveUid(a, 7);
    fk.setOwner(lock, a);
    fk.setNotifyWaiters(lock, {w});
    ASSERT_TRUE(enterNotify(a, notify));   // a snapshot for the instruction after the call
    fk.setNotifyWaiters(lock, {});
    fk.clearCalls();
    fk.failCall("GetObjectHashCode", JVMTI_ERROR_WRONG_PHASE);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(reach(GetParam().site));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(fk.calls(), ElementsAre("RawMonitorEnter(Vesk)", "GetObjectHashCode(A)", "RawMonitorExit(Vesk)"));
    EXPECT_EQ(uidOf(a), 7);
    EXPECT_EQ(uidOf(b), 0);
    EXPECT_EQ(uidOf(w), 0);
    EXPECT_EQ(queueLength(), 1) << "the snapshot stays for the thread's end";
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(Sites, BreakpointShutdownTest,
                         ::testing::Values(LateBreakpoint{"BeforeAdvice", Site::BeforeAdvice},
                                           LateBreakpoint{"AfterAdvice", Site::AfterAdvice},
                                           LateBreakpoint{"ThreadStart", Site::ThreadStart},
                                           LateBreakpoint{"NotifyCall", Site::NotifyCall},
                                           LateBreakpoint{"AfterNotify", Site::AfterNotify}),
                         [](const auto& p) { return std::string(p.param.label); });

// Only the first call may meet the dead phase quietly; later in a handler it is a failure
// like any other. The hash comes after the name at a method's first event...
TEST_F(HandlerTest, TheDeadPhaseLaterInAHandlerIsStillFatal) {
    ObjectId a = fk.newThread("A");
    expectFatal([&] {
        fk.failCall("GetObjectHashCode", JVMTI_ERROR_WRONG_PHASE);
        fk.methodEntry(a, beforeAdvice, Frame().withInt(1, 7));
    }, "[Vesk] ERROR: can't GetObjectHashCode, error code:112\n");
}

// ... and first once the method is named.
TEST_F(HandlerTest, ANamedMethodMeetsTheDeadPhaseQuietlyAtTheHash) {
    ObjectId a = fk.newThread("A");
    giveUid(a, 7);
    fk.clearCalls();
    fk.failCall("GetObjectHashCode", JVMTI_ERROR_WRONG_PHASE);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(fk.methodEntry(a, beforeAdvice, Frame().withInt(1, 9)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(fk.calls(), ElementsAre("RawMonitorEnter(Vesk)", "GetObjectHashCode(A)", "RawMonitorExit(Vesk)"));
    EXPECT_EQ(uidOf(a), 7);
}

// After VMDeath every handler does nothing: it takes the agent's lock, sees the death and
// gives the lock back, whatever the event (one already on its way when the VM died).
enum class LateKind { VmDeathAgain, ThreadStart, ThreadEnd, MethodEntry, MethodExit, VmInit, ClassPrepare, Breakpoint };

struct AfterDeath {
    const char* label;
    WayIn way;
    LateKind kind;
};

class AfterDeathTest : public HandlerTest, public ::testing::WithParamInterface<AfterDeath> {
protected:
    ObjectId a = fk.newThread("A");
    ObjectId b = fk.newThread("B");
    ObjectId lateClass = fk.newClass("app/Late", fk.objectClass());
    jmethodID lateAdvice = fk.newMethod("beforeAdvice", lateClass, std::nullopt, "(I)V");

    WayIn way() const override { return GetParam().way; }
    void SetUp() override {
        fk.setClassStatus(lateClass, 0);   // prepared only when the test says
        HandlerTest::SetUp();
        giveUid(a, 7);
        fk.clearCalls();
        ASSERT_TRUE(fk.vmDeath(mainThread));
        EXPECT_THAT(fk.calls(), ElementsAre("RawMonitorEnter(Vesk)", "RawMonitorExit(Vesk)"));
        fk.clearCalls();
    }
    bool deliver(LateKind kind) {
        Frame frame = Frame().withObject(0, b).withInt(1, 9);
        switch (kind) {
            case LateKind::VmDeathAgain: return fk.vmDeath(a);
            case LateKind::ThreadStart: return fk.threadStart(b);
            case LateKind::ThreadEnd: return fk.threadEnd(a);
            case LateKind::MethodEntry: return fk.methodEntry(a, beforeAdvice, frame);
            case LateKind::MethodExit: return fk.methodExit(a, notify);
            case LateKind::VmInit: return fk.vmInit(a);
            case LateKind::ClassPrepare: return fk.classPrepare(a, lateClass);
            case LateKind::Breakpoint: return fk.breakpoint(a, beforeAdvice, 0, frame);
        }
        return false;
    }
};

TEST_P(AfterDeathTest, AHandlerDoesNothing) {
    bool eventsBefore = methodEventsOn();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(deliver(GetParam().kind));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // A thread that begins while no entry waits for any thread takes no lock at all.
    if (GetParam().way == WayIn::Breakpoints && GetParam().kind == LateKind::ThreadStart) {
        EXPECT_THAT(fk.calls(), ::testing::IsEmpty());
    } else {
        EXPECT_THAT(fk.calls(), ElementsAre("RawMonitorEnter(Vesk)", "RawMonitorExit(Vesk)"));
    }
    EXPECT_EQ(uidOf(a), 7);
    EXPECT_EQ(uidOf(b), 0);
    EXPECT_EQ(historyLength(), 0);
    EXPECT_EQ(methodEventsOn(), eventsBefore);
    EXPECT_FALSE(fk.isBreakpointSet(lateAdvice, 0));
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, AfterDeathTest,
    ::testing::Values(AfterDeath{"MethodEvents_VmDeathAgain", WayIn::MethodEvents, LateKind::VmDeathAgain},
                      AfterDeath{"MethodEvents_ThreadStart", WayIn::MethodEvents, LateKind::ThreadStart},
                      AfterDeath{"MethodEvents_ThreadEnd", WayIn::MethodEvents, LateKind::ThreadEnd},
                      AfterDeath{"MethodEvents_MethodEntry", WayIn::MethodEvents, LateKind::MethodEntry},
                      AfterDeath{"MethodEvents_MethodExit", WayIn::MethodEvents, LateKind::MethodExit},
                      AfterDeath{"Breakpoints_ThreadStart", WayIn::Breakpoints, LateKind::ThreadStart},
                      AfterDeath{"Breakpoints_ThreadEnd", WayIn::Breakpoints, LateKind::ThreadEnd},
                      AfterDeath{"Breakpoints_VmInit", WayIn::Breakpoints, LateKind::VmInit},
                      AfterDeath{"Breakpoints_ClassPrepare", WayIn::Breakpoints, LateKind::ClassPrepare},
                      AfterDeath{"Breakpoints_Breakpoint", WayIn::Breakpoints, LateKind::Breakpoint}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace

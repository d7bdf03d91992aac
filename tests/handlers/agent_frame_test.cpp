// The agent lock, the fatal reports, the method event switch and the thread handlers.
#include "agent/agent_lock.h"
#include "agent/method_event_switch.h"
#include "agent/fatal_report.h"
#include "handler_scene.h"
#include "store/thread_starts.h"

using namespace fake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

class AgentFrameTest : public HandlerTest {};

// Every handler, on each of its roads, enters the lock first and exits it last, once.
TEST_F(AgentFrameTest, EveryHandlerHoldsTheLockForItsWholeBody) {
    // Sets up a scene in which every delivery below does real work: thread A owns the lock and
    // carries uid 7, and W waits on the lock, so a notify entry has a waiter to record.
    ObjectId a = fk.newThread("A");
    ObjectId b = fk.newThread("B");
    ObjectId w = fk.newThread("W");
    ObjectId lock = fk.newObject("lock");
    fk.setOwner(lock, a);
    fk.setNotifyWaiters(lock, {w});
    giveUid(a, 7);
    // Each delivery returns whether the fake delivered the event. Deliveries that need a prior
    // state set it up inside the lambda, after the loop's clearCalls. For example, Thread.start
    // exit calls threadStart(b) and then clears the calls again, so only the exit's own calls are
    // checked.
    const std::vector<std::pair<const char*, std::function<bool()>>> deliveries = {
        {"thread start", [&] { return fk.threadStart(b); }},
        {"ordinary entry", [&] { return fk.methodEntry(a, run); }},
        {"afterAdvice entry", [&] { return fk.methodEntry(a, afterAdvice, Frame().withInt(1, 0)); }},
        {"notify entry", [&] { return fk.methodEntry(a, notify); }},
        {"Thread.start entry", [&] { return fk.methodEntry(a, threadStartMethod, Frame().withObject(0, b)); }},
        {"ordinary exit, the method's first event", [&] { return fk.methodExit(a, fk.newMethod("get", fk.objectClass())); }},
        {"notify exit", [&] { fk.setNotifyWaiters(lock, {}); return fk.methodExit(a, notify); }},
        {"Thread.start exit", [&] { fk.threadStart(b); fk.clearCalls(); return fk.methodExit(a, threadStartMethod); }},
        {"thread end", [&] { return fk.threadEnd(w); }},
    };
    // The deliveries run in order and share the fake's state: notify entry comes before notify
    // exit, and Thread.start entry comes before its exit.
    for (const auto& delivery : deliveries) {
        SCOPED_TRACE(delivery.first);
        fk.clearCalls();
        ASSERT_TRUE(delivery.second());
        std::vector<std::string> calls = fk.calls();
        ASSERT_FALSE(calls.empty());
        // A handler passes only if its first call is the lock's enter, its last call is the lock's
        // exit, and each happens exactly once. Any tool call made outside the lock, or a second
        // enter, fails here.
        EXPECT_EQ(calls.front(), "RawMonitorEnter(Vesk)");
        EXPECT_EQ(calls.back(), "RawMonitorExit(Vesk)");
        EXPECT_EQ(fk.callsOf("RawMonitorEnter").size(), 1u);
        EXPECT_EQ(fk.callsOf("RawMonitorExit").size(), 1u);
    }
    // After all nine roads the raw monitor is free, so no handler left it held.
    EXPECT_FALSE(fk.rawMonitorHeld());
}

// Pairs a call that must end the process with the exact text it must print before it does.
struct Report {
    std::function<void()> report;
    const char* line;
};

// The parameter is an index into the reports table plus the sink the fatal text goes to, a file or
// a pipe.
class FatalReportDeathTest : public FakeJvmTest, public ::testing::WithParamInterface<std::tuple<int, FatalSink>> {};

TEST_P(FatalReportDeathTest, PrintsOneLineAndExitsWith255) {
    static const Report reports[] = {
        {[] { abortOnToolError("GetMethodName", JVMTI_ERROR_INVALID_METHODID); },
         "[Vesk] ERROR: can't GetMethodName, error code:23\n"},
        {[] { abortOnToolError("insertThrContext", -1); }, "[Vesk] ERROR: can't insertThrContext, error code:-1\n"},
        {[] { abortOnNoMemory(); }, "[Vesk] FATAL ERROR: can't alloc mem!"},
    };
    const Report& r = reports[std::get<0>(GetParam())];
    expectFatal(r.report, r.line, std::get<1>(GetParam()));
}

// Builds the test name from the parameter: for example, {1, Pipe} gives "NegativeCode_Pipe".
std::string reportCaseName(const ::testing::TestParamInfo<std::tuple<int, FatalSink>>& info) {
    static const char* const reports[] = {"ToolError", "NegativeCode", "NoMemory"};
    return std::string(reports[std::get<0>(info.param)]) + (std::get<1>(info.param) == FatalSink::File ? "_File" : "_Pipe");
}

INSTANTIATE_TEST_SUITE_P(ToFileAndPipe, FatalReportDeathTest,
                         ::testing::Combine(::testing::Values(0, 1, 2),
                                            ::testing::Values(FatalSink::File, FatalSink::Pipe)),
                         reportCaseName);

struct SwitchCase {
    bool on;
    // With 1 the entry call fails, with 2 the exit call fails; this is how the checks below read
    // it.
    int failing;   // which of the two calls fails; 0: none
};

class SwitchMethodEventsTest : public AgentFrameTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchMethodEventsTest, EntryThenExitAndTheSecondWhateverTheFirst) {
    const SwitchCase& c = GetParam();
    // For the on case, events are first switched off, so the call under test turns them from off
    // to on.
    if (c.on) switchMethodEvents(false);
    fk.clearCalls();
    if (c.failing != 0) fk.failCall("SetEventNotificationMode", JVMTI_ERROR_INTERNAL, c.failing);
    const std::string mode = c.on ? "ENABLE" : "DISABLE";
    ::testing::internal::CaptureStdout();
    lockAgent();
    switchMethodEvents(c.on);
    unlockAgent();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Both mode calls appear even when the first one fails, and both sit inside the lock.
    EXPECT_THAT(fk.calls(), ElementsAre("RawMonitorEnter(Vesk)", "SetEventNotificationMode(" + mode + ",MethodEntry)",
                                        "SetEventNotificationMode(" + mode + ",MethodExit)", "RawMonitorExit(Vesk)"));
    // Worked case: on with failing 1 leaves entry off (!on) while exit turns on; on with failing 2
    // is the reverse.
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_METHOD_ENTRY), c.failing == 1 ? !c.on : c.on);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_METHOD_EXIT), c.failing == 2 ? !c.on : c.on);
}

// For example, {false, 2} gives "Off_ExitFails".
std::string switchCaseName(const ::testing::TestParamInfo<SwitchCase>& info) {
    static const char* const failing[] = {"", "_EntryFails", "_ExitFails"};
    return std::string(info.param.on ? "On" : "Off") + failing[info.param.failing];
}

INSTANTIATE_TEST_SUITE_P(OnOff, SwitchMethodEventsTest,
                         ::testing::Values(SwitchCase{true, 0}, SwitchCase{true, 1}, SwitchCase{true, 2},
                                           SwitchCase{false, 0}, SwitchCase{false, 1}, SwitchCase{false, 2}),
                         switchCaseName);

TEST_F(AgentFrameTest, ThreadStartSwitchesMethodEventsOnAndNotesTheThread) {
    // 4242 is the value the check at the end expects to find in recentStarts for T.
    ObjectId t = fk.newThread("T", NO_OBJECT, 4242);
    lockAgent();
    switchMethodEvents(false);
    unlockAgent();
    // With method events off, the fake does not deliver the entry, so it returns false.
    EXPECT_FALSE(fk.methodEntry(mainThread, run));
    // The second round shows that threadStart issues both enable calls again even when events are
    // already on.
    for (int round = 0; round < 2; ++round) {   // already on: the same calls again
        fk.clearCalls();
        ASSERT_TRUE(fk.threadStart(t));
        EXPECT_THAT(fk.calls(), ElementsAre("RawMonitorEnter(Vesk)", "SetEventNotificationMode(ENABLE,MethodEntry)",
                                            "SetEventNotificationMode(ENABLE,MethodExit)", "GetObjectHashCode(T)",
                                            "RawMonitorExit(Vesk)"));
        EXPECT_TRUE(methodEventsOn());
    }
    EXPECT_TRUE(wasStartedRecently(agentState.recentStarts, 4242));
    // After the thread start, entries are delivered again.
    EXPECT_TRUE(fk.methodEntry(mainThread, run));
}

TEST_F(AgentFrameTest, ThreadEndTakesTheThreadOutAndGivesBackItsSnapshots) {
    ObjectId a = fk.newThread("A");
    ObjectId b = fk.newThread("B");
    ObjectId w = fk.newThread("W");
    ObjectId lock = fk.newObject("lock");
    // A with uid 7 starts B, so B shares A's uid. A's notify queues one snapshot for W, and A's
    // Thread.start of C leaves a pending start under A's hash.
    giveUid(a, 7);
    startThread(a, b);
    fk.threadStart(b);
    fk.setOwner(lock, a);
    fk.setNotifyWaiters(lock, {w});
    ASSERT_TRUE(fk.methodEntry(a, notify));
    ASSERT_EQ(queueLength(), 1);
    ASSERT_TRUE(fk.methodEntry(a, threadStartMethod, Frame().withObject(0, fk.newThread("C"))));

    fk.clearCalls();
    ASSERT_TRUE(fk.threadEnd(a));
    EXPECT_EQ(uidOf(a), 0);
    EXPECT_EQ(uidOf(b), 7) << "the group keeps its other members";
    EXPECT_EQ(queueLength(), 0);
    // Ending A releases W's global ref, both waiter arrays, and the lock's ref, all between enter
    // and exit. B keeps uid 7.
    EXPECT_THAT(fk.calls(), ElementsAre("RawMonitorEnter(Vesk)", "GetObjectHashCode(A)", "DeleteGlobalRef(W)",
                                        "Deallocate(waiters:lock)", "Deallocate(notify_waiters:lock)",
                                        "DeleteGlobalRef(lock)", "RawMonitorExit(Vesk)"));
    ThreadHash started = 0;
    // The pending start recorded under A's hash was removed along with the thread.
    EXPECT_FALSE(popPendingStart(agentState.pendingStarts, fk.hashOf(a), &started));
    expectClean();
}

}  // namespace

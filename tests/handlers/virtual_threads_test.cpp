// Virtual threads take part only where the VM reports their end to the agent (the
// breakpoints mode on a VM that offers can_support_virtual_threads); everywhere else they are
// left out, since a record they filled would never empty.
#include "handler_scene.h"

using namespace fake;
using ::testing::ElementsAre;

namespace {

struct VirtualMode {
    const char* label;
    WayIn way;
    bool offered;      // the VM offers can_support_virtual_threads
    bool takesPart;
};

void PrintTo(const VirtualMode& mode, std::ostream* out) { *out << mode.label; }

class VirtualThreadsTest : public HandlerTest, public ::testing::WithParamInterface<VirtualMode> {
protected:
    // On a VM that has virtual threads: their classes exist before the agent looks them up.
    ObjectId v = fk.newVirtualThread("V");
    ObjectId a = fk.newThread("A");
    ObjectId lock = fk.newObject("lock");

    VirtualThreadsTest() { fk.offerVirtualThreads(GetParam().offered); }
    WayIn way() const override { return GetParam().way; }
    jint expected(jint uid) const { return GetParam().takesPart ? uid : 0; }

    // holder, with lock, wakes the waiters through notifyAll.
    void wake(ObjectId holder, const std::vector<ObjectId>& waiters) {
        // A thread in wait() runs: the breakpoints mode's store reaches it through its storage.
        for (ObjectId waiter : waiters) {
            fk.setThreadState(waiter, JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_WAITING |
                                          JVMTI_THREAD_STATE_IN_OBJECT_WAIT);
        }
        fk.setOwner(lock, holder);
        fk.setNotifyWaiters(lock, waiters);
        ASSERT_TRUE(enterNotify(holder, notifyAll));
        fk.setNotifyWaiters(lock, {});
        ASSERT_TRUE(leaveNotify(holder, notifyAll));
        fk.setOwner(lock, NO_OBJECT);
        // With method events, the notify's return switched them off until the next start.
        if (!byBreakpoints()) {
            ASSERT_TRUE(fk.threadStart(fk.newThread("T")));
        }
    }
};

TEST_P(VirtualThreadsTest, RegistersReadsAndReceivesOnlyWhereItTakesPart) {
    ASSERT_EQ(agentState.virtualThreadsTakePart, GetParam().takesPart);
    giveUid(v, 7);
    EXPECT_EQ(uidOf(v), expected(7));
    EXPECT_EQ(seenByAfterAdvice(v), expected(7)) << "a left-out thread reads 0, not what it passed";
    EXPECT_THAT(fk.callsOf("SetLocalInt"), ElementsAre("SetLocalInt(V,0,1," + std::to_string(expected(7)) + ")"));

    giveUid(a, 8);
    wake(a, {v});
    EXPECT_EQ(uidOf(v), expected(8));
    ObjectId unstarted = fk.newVirtualThread("U");
    startThread(a, unstarted);
    EXPECT_EQ(uidOf(unstarted), expected(8));
    // A platform thread woken alongside carries the context either way.
    ObjectId platform = fk.newThread("P");
    wake(a, {v, platform});
    EXPECT_EQ(uidOf(platform), 8);
    expectClean();
}

// A virtual thread that takes part hands its context on like any other.
TEST_P(VirtualThreadsTest, ANotifyingVirtualThreadHandsOverWhereItTakesPart) {
    ObjectId waiter = fk.newThread("W");
    giveUid(v, 7);
    wake(v, {waiter});
    EXPECT_EQ(uidOf(waiter), expected(7));
    expectClean();
}

// 40 virtual threads, each with a context of its own (more than the table holds), that
// then end: the table still serves a platform thread and its child.
TEST_P(VirtualThreadsTest, FortyRegisteringVirtualThreadsLeaveTheTableUsable) {
    for (int i = 0; i < 40; ++i) {
        ObjectId fiber = fk.newVirtualThread("V" + std::to_string(i));
        giveUid(fiber, 100 + i);
        // Only an agent with the capability hears of the end.
        EXPECT_EQ(fk.virtualThreadEnd(fiber), GetParam().takesPart);
    }
    ObjectId child = fk.newThread("C");
    giveUid(a, 7);
    EXPECT_EQ(seenByAfterAdvice(a), 7);
    startThread(a, child);
    runThread(child);
    EXPECT_EQ(seenByAfterAdvice(child), 7);
    expectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, VirtualThreadsTest,
    ::testing::Values(VirtualMode{"MethodEvents", WayIn::MethodEvents, false, false},
                      VirtualMode{"MethodEventsOnAVmThatOffersThem", WayIn::MethodEvents, true, false},
                      VirtualMode{"BreakpointsWithoutTheCapability", WayIn::Breakpoints, false, false},
                      VirtualMode{"BreakpointsWithTheCapability", WayIn::Breakpoints, true, true}),
    [](const auto& p) { return std::string(p.param.label); });

class VirtualThreadEndTest : public VirtualThreadsTest {};

// VirtualThreadEnd takes the thread out of the table and gives back the snapshots of a
// notify it never came back from.
TEST_P(VirtualThreadEndTest, TheEndRemovesTheThreadAndReleasesItsSnapshots) {
    ObjectId waiter = fk.newThread("W");
    giveUid(v, 7);
    fk.setOwner(lock, v);
    fk.setNotifyWaiters(lock, {waiter});
    ASSERT_TRUE(enterNotify(v, notify));
    ASSERT_EQ(queueLength(), 1);
    fk.clearCalls();
    ASSERT_TRUE(fk.virtualThreadEnd(v));
    EXPECT_EQ(uidOf(v), 0);
    EXPECT_EQ(queueLength(), 0);
    EXPECT_THAT(fk.calls(), ::testing::Contains("DeleteGlobalRef(W)"));
    expectClean();
    EXPECT_THAT(fk.liveGlobalRefs(), ::testing::SizeIs(2)) << "the thread classes only";
}

INSTANTIATE_TEST_SUITE_P(Modes, VirtualThreadEndTest,
                         ::testing::Values(VirtualMode{"BreakpointsWithTheCapability", WayIn::Breakpoints, true, true}),
                         [](const auto& p) { return std::string(p.param.label); });

}  // namespace

// The notify road: a thread with a uid snapshots its monitors at the entry of notify or
// notifyAll and, at the exit, hands its uid to the threads that stopped waiting. With
// breakpoints, the entry is the call instruction in the caller and the exit the next one.
#include "handler_scene.h"

using namespace fake;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

class NotifyRoadTest : public HandlerTest {
protected:
    // These members are initialised when the fixture is constructed, which happens before SetUp
    // runs, so the fake already knows all four threads and the lock when HandlerTest::SetUp
    // starts.
    ObjectId a = fk.newThread("A");
    ObjectId w1 = fk.newThread("W1");
    ObjectId w2 = fk.newThread("W2");
    ObjectId w3 = fk.newThread("W3");
    ObjectId lock = fk.newObject("lock");
    // The base SetUp runs first. A then gets uid 7 and ownership of lock. The call log is cleared
    // so that callsOf and calls in each test see only what the tested events caused.
    void SetUp() override {
        HandlerTest::SetUp();
        giveUid(a, 7);
        fk.setOwner(lock, a);
        fk.clearCalls();
    }
    // Collects the toHash of each context history entry in index order. Tests compare the result
    // with ElementsAre, so the order of the hand-overs counts as well as their targets.
    std::vector<ThreadHash> handedTo() const {
        std::vector<ThreadHash> hashes;
        for (std::size_t i = 0; i < contextHistoryLength(agentState.contextHistory); ++i) {
            hashes.push_back(contextHistoryAt(agentState.contextHistory, i)->toHash);
        }
        return hashes;
    }
};

using NotifyBothWaysTest = BothWays<NotifyRoadTest>;

// A owns two monitors with three waiters between them. The entry queues one snapshot per monitor,
// not one per waiter, and each monitor and waiter it holds is a global reference.
TEST_P(NotifyBothWaysTest, EntryQueuesOneSnapshotPerOwnedMonitorWithGlobalReferences) {
    ObjectId lock2 = fk.newObject("lock2");
    fk.setOwner(lock2, a);
    fk.setNotifyWaiters(lock, {w1, w2});
    fk.setNotifyWaiters(lock2, {w3});
    ASSERT_TRUE(enterNotify(a, notify));
    EXPECT_TRUE(methodEventsAsSetUp()) << "the entry leaves method events as they are";
    ASSERT_EQ(queueLength(), 2);
    const ThrInfo* first = agentState.snapshotQueue.head;
    EXPECT_EQ(first->threadHash, fk.hashOf(a));
    EXPECT_EQ(fk.describe(first->monitor), "global lock");
    EXPECT_EQ(fk.describe(first->next->monitor), "global lock2");
    // The first snapshot lists only lock's own waiters. W3 waits on lock2 and belongs to the
    // second snapshot.
    ASSERT_EQ(first->snapshot->notify_waiter_count, 2);
    EXPECT_EQ(fk.describe(first->snapshot->notify_waiters[0]), "global W1");
    EXPECT_EQ(fk.describe(first->snapshot->notify_waiters[1]), "global W2");
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"), IsEmpty());
    expectClean();
}

// B owns lock but has no uid. Neither the entry nor the exit asks for owned monitors, so W1, which
// disappears between the two, gets nothing.
TEST_P(NotifyBothWaysTest, AThreadWithoutAUidTakesNoSnapshotAndSwitchesNothing) {
    ObjectId b = fk.newThread("B");
    fk.setOwner(lock, b);
    fk.setNotifyWaiters(lock, {w1});
    ASSERT_TRUE(enterNotify(b, notify));
    fk.setNotifyWaiters(lock, {});
    ASSERT_TRUE(leaveNotify(b, notify));
    EXPECT_THAT(fk.callsOf("GetOwnedMonitorInfo"), IsEmpty());
    EXPECT_EQ(queueLength(), 0);
    EXPECT_EQ(uidOf(w1), 0);
    EXPECT_TRUE(methodEventsAsSetUp());
}

// With breakpoints, method events were never on: only the hand-over is checked.
TEST_P(NotifyBothWaysTest, TheWokenThreadCarriesTheUidThenMethodEventsGoOff) {
    fk.setNotifyWaiters(lock, {w1, w2});
    ASSERT_TRUE(enterNotify(a, notify));
    // Only W2 is still listed, so W1 is the one woken.
    fk.setNotifyWaiters(lock, {w2});
    // Clearing here leaves in calls() only what the exit did: the hand-over to W1 and the
    // switch-off.
    fk.clearCalls();
    ASSERT_TRUE(leaveNotify(a, notify));
    EXPECT_EQ(uidOf(w1), 7);
    EXPECT_EQ(uidOf(w2), 0);
    EXPECT_THAT(handedTo(), ElementsAre(fk.hashOf(w1)));
    // The newest context records the name of the method that did the waking.
    EXPECT_STREQ(newestThrContext(agentState.contextHistory)->methodName, "notify");
    std::vector<std::string> calls = fk.calls();
    auto woken = std::find(calls.begin(), calls.end(), "GetObjectHashCode(W1)");
    auto off = std::find(calls.begin(), calls.end(), "SetEventNotificationMode(DISABLE,MethodEntry)");
    EXPECT_NE(woken, calls.end());
    if (!byBreakpoints()) {
        EXPECT_LT(woken, off) << "the switch-off comes after the hand-overs";
    }
    EXPECT_TRUE(methodEventsOff());
    EXPECT_EQ(queueLength(), 0);
    expectClean();
}

// The exit switches method events off whatever it found (method events only).
TEST_F(NotifyRoadTest, EveryExitOfAThreadWithAUidSwitchesOff) {
    // Each round first starts a fresh thread, whose start switches method events back on. Each
    // exit is therefore seen switching them off, even though no entry was delivered.
    for (jmethodID method : {notify, notifyAll}) {
        fk.threadStart(fk.newThread("T"));
        ASSERT_TRUE(fk.methodExit(a, method));   // no snapshot: its entry was never seen
        EXPECT_TRUE(methodEventsOff());
        EXPECT_THAT(fk.callsOf("GetObjectMonitorUsage"), IsEmpty());
    }
    fk.threadStart(fk.newThread("T"));
    // With lock unowned, A owns nothing. The entry queues nothing, yet the exit, even one ended by
    // an exception, still switches method events off.
    fk.setOwner(lock, NO_OBJECT);
    ASSERT_TRUE(fk.methodEntry(a, notifyAll));   // owns nothing
    EXPECT_EQ(queueLength(), 0);
    ASSERT_TRUE(fk.methodExit(a, notifyAll, std::nullopt, true));   // ended by an exception
    EXPECT_TRUE(methodEventsOff());
    expectClean();
}

// One row of the waking rule. The expected woken threads are listed in the order the hand-overs
// should follow.
struct WakingCase {
    const char* label;
    bool all;                  // notifyAll rather than notify
    std::vector<int> before;   // indexes into {W1, W2, W3, X1, X2}
    std::vector<int> after;
    std::vector<int> woken;
};

void PrintTo(const WakingCase& c, std::ostream* out) { *out << c.label; }

class WakingRuleTest : public BothWaysEach<NotifyRoadTest, WakingCase> {};

// A thread listed before the call counts as woken only if it is missing from the list taken
// afterwards. Threads that appear only afterwards never count.
TEST_P(WakingRuleTest, WokenMeansMissingAfterwards) {
    const WakingCase& c = testCase();
    // The indexes in WakingCase refer to positions in this array. X1 and X2 never wait before the
    // call.
    const ObjectId cast[] = {w1, w2, w3, fk.newThread("X1"), fk.newThread("X2")};
    auto threads = [&](const std::vector<int>& indexes) {
        std::vector<ObjectId> ids;
        for (int i : indexes) ids.push_back(cast[i]);
        return ids;
    };
    fk.setNotifyWaiters(lock, threads(c.before));
    ASSERT_TRUE(enterNotify(a, c.all ? notifyAll : notify));
    fk.setNotifyWaiters(lock, threads(c.after));
    ASSERT_TRUE(leaveNotify(a, c.all ? notifyAll : notify));
    std::vector<ThreadHash> expected;
    for (ObjectId id : threads(c.woken)) expected.push_back(fk.hashOf(id));
    EXPECT_THAT(handedTo(), ElementsAreArray(expected));
    // When nobody is woken, no context is recorded at all, and the empty string stands in on both
    // sides.
    EXPECT_STREQ(newestThrContext(agentState.contextHistory) == nullptr
                     ? "" : newestThrContext(agentState.contextHistory)->methodName,
                 c.woken.empty() ? "" : c.all ? "notifyAll" : "notify");
    // Every thread in the cast is checked. Only the woken ones carry A's uid 7.
    for (ObjectId id : cast) {
        bool isWoken = std::find(expected.begin(), expected.end(), fk.hashOf(id)) != expected.end();
        EXPECT_EQ(uidOf(id), isWoken ? 7 : 0);
    }
    expectClean();
}

// Traced: with before {W1,W2,W3} and after {W2}, the hand-overs go to W1 then W3. With after
// {W2,W1}, the same threads in another order, nobody is woken. With after {X1,X2}, the count is
// unchanged but W1 and W2 are gone, so both are woken. A repeated W2 still counts as one waiter
// present.
INSTANTIATE_TEST_SUITE_P(
    Cases, WakingRuleTest,
    BOTH_WAYS_EACH(::testing::Values(WakingCase{"AllOfThreeWokenInOrder", true, {0, 1, 2}, {}, {0, 1, 2}},
                                     WakingCase{"TheMiddleOneStillWaits", false, {0, 1, 2}, {1}, {0, 2}},
                                     WakingCase{"SameCountOtherThreads", true, {0, 1}, {3, 4}, {0, 1}},
                                     WakingCase{"Jdk17ListsTheRemainingWaiterTwice", false, {0, 1}, {1, 1}, {0}},
                                     WakingCase{"NobodyBeforeSomeAfter", false, {}, {3}, {}},
                                     WakingCase{"NobodyWoken", false, {0, 1}, {1, 0}, {}})));

// Each monitor's waiters after the call are compared with that monitor's own snapshot, not with
// whichever snapshot comes first in the queue.
TEST_P(NotifyBothWaysTest, EachMonitorMeetsItsOwnSnapshot) {
    ObjectId lock2 = fk.newObject("lock2");
    fk.setOwner(lock2, a);
    fk.setNotifyWaiters(lock, {w1});
    fk.setNotifyWaiters(lock2, {w2});
    ASSERT_TRUE(enterNotify(a, notify));
    // The exit lists the monitors the other way round; W1 left lock, W2 still waits on lock2.
    fk.setOwner(lock, NO_OBJECT);
    // Giving lock back and taking it again is what moves it behind lock2 in the order the exit
    // sees.
    fk.setOwner(lock, a);
    // lock is now empty, while lock2 still lists W2.
    fk.setNotifyWaiters(lock, {});
    ASSERT_TRUE(leaveNotify(a, notify));
    EXPECT_EQ(uidOf(w1), 7);
    EXPECT_EQ(uidOf(w2), 0);
    EXPECT_EQ(queueLength(), 0);
    expectClean();
}

// Snapshots are matched to the exiting thread. B's exit finds no snapshot of its own, so it asks
// for no monitor usage and wakes nobody.
TEST_P(NotifyBothWaysTest, AnotherThreadsSnapshotIsNotUsed) {
    ObjectId b = fk.newThread("B");
    giveUid(b, 8);
    fk.setNotifyWaiters(lock, {w1});
    ASSERT_TRUE(enterNotify(a, notify));   // A's exit is never seen
    fk.setOwner(lock, b);
    fk.setNotifyWaiters(lock, {});
    fk.clearCalls();
    ASSERT_TRUE(leaveNotify(b, notify));
    EXPECT_EQ(uidOf(w1), 0) << "B never saw W1 wait";
    EXPECT_THAT(fk.callsOf("GetObjectMonitorUsage"), IsEmpty());
    EXPECT_EQ(queueLength(), 1) << "A's snapshot stays A's";
    expectClean();
}

// A second entry by the same thread, with no exit in between, replaces the first entry's snapshot
// instead of adding another.
TEST_P(NotifyBothWaysTest, ANewEntryReplacesTheSnapshotsOfAnUnseenExit) {
    fk.setNotifyWaiters(lock, {w1});
    ASSERT_TRUE(enterNotify(a, notify));
    fk.setNotifyWaiters(lock, {w2});
    ASSERT_TRUE(enterNotify(a, notify));
    ASSERT_EQ(queueLength(), 1);
    fk.setNotifyWaiters(lock, {});
    ASSERT_TRUE(leaveNotify(a, notify));
    EXPECT_EQ(uidOf(w1), 0) << "compared with the stale snapshot, W1 would count as woken";
    EXPECT_EQ(uidOf(w2), 7);
    expectClean();
}

// Method events only: with breakpoints the names are told apart in the constant pool
// (breakpoint_placement_test).
TEST_F(NotifyRoadTest, OnlyTheExactNamesTakeTheNotifyRoad) {
    fk.setNotifyWaiters(lock, {w1});
    // Each of these differs from notify or notifyAll by case or by extra or missing letters. None
    // of them takes the notify road.
    for (const char* name : {"Notify", "notifyall", "notifyAll2", "notif", "NotifyAll"}) {
        jmethodID method = fk.newMethod(name, fk.objectClass());
        ASSERT_TRUE(fk.methodEntry(a, method));
        ASSERT_TRUE(fk.methodExit(a, method));
    }
    EXPECT_THAT(fk.callsOf("GetOwnedMonitorInfo"), IsEmpty());
    EXPECT_TRUE(methodEventsOn());
    // A method named notify of any class counts.
    jmethodID own = fk.newMethod("notify", fk.newClass("app/Bell", NO_OBJECT));
    ASSERT_TRUE(fk.methodEntry(a, own));
    EXPECT_EQ(queueLength(), 1);
}

// Breakpoints only: two notify calls back to back, so that the instruction after the first
// is the second call. The first is compared before the second takes its snapshots: W1,
// woken by the first, is not lost in the second's snapshot.
class BackToBackNotifyTest : public NotifyRoadTest {
protected:
    // The fixture is fixed to breakpoints and is not run both ways.
    WayIn way() const override { return WayIn::Breakpoints; }
    ObjectId twice = fk.newClass("app/Twice", fk.objectClass());
    jmethodID ringTwice = fk.newMethod("ringTwice", twice);
    BackToBackNotifyTest() {
        fake::ConstantPool pool;
        jint ref = pool.methodRef("java/lang/Object", "notify", "()V");
        fk.setConstantPool(twice, pool);
        // The constant pool index is split into two operand bytes, high byte first. For example,
        // ref 0x0102 gives hi 1 and lo 2.
        auto hi = static_cast<unsigned char>(ref >> 8);
        auto lo = static_cast<unsigned char>(ref);
        // aload_0 dup invokevirtual(2) invokevirtual(5) return(8)
        fk.setBytecodes(ringTwice, {classbytes::ALOAD_0, classbytes::DUP, classbytes::INVOKEVIRTUAL, hi, lo,
                                    classbytes::INVOKEVIRTUAL, hi, lo, classbytes::RETURN});
    }
};

TEST_F(BackToBackNotifyTest, TheFirstCallIsComparedBeforeTheSecondTakesItsSnapshots) {
    // Offset 5 is both the second call and the instruction after the first, so its site carries
    // both flags.
    ASSERT_EQ(findBreakpointSite(agentState.breakpointSites, ringTwice, 5), SITE_NOTIFY_CALL | SITE_AFTER_NOTIFY);
    fk.setNotifyWaiters(lock, {w1, w2});
    // The breakpoint at offset 2 is the first call: A's snapshot of lock records W1 and W2.
    ASSERT_TRUE(fk.breakpoint(a, ringTwice, 2));
    fk.setNotifyWaiters(lock, {w2});
    // At offset 5 the first call's snapshot is compared first, so W1 is handed the uid. Only then
    // is a new snapshot taken, and it holds just W2.
    ASSERT_TRUE(fk.breakpoint(a, ringTwice, 5));
    EXPECT_EQ(uidOf(w1), 7);
    EXPECT_EQ(uidOf(w2), 0);
    fk.setNotifyWaiters(lock, {});
    // Offset 8, the return, is the instruction after the second call. W2 has left, so it is woken.
    ASSERT_TRUE(fk.breakpoint(a, ringTwice, 8));
    EXPECT_EQ(uidOf(w2), 7);
    EXPECT_THAT(handedTo(), ElementsAre(fk.hashOf(w1), fk.hashOf(w2)));
    EXPECT_EQ(queueLength(), 0);
    expectClean();
}

// Runs NotifyBothWaysTest once with method events and once with breakpoints.
INSTANTIATE_TEST_SUITE_P(WaysIn, NotifyBothWaysTest, BOTH_WAYS);

}  // namespace

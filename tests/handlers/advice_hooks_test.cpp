// beforeAdvice hands a uid in through slot 1; afterAdvice has the thread's uid written there.
#include "handler_scene.h"

using namespace fake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

class AdviceHooksTest : public HandlerTest {
protected:
    ObjectId a = fk.newThread("A");
    ObjectId b = fk.newThread("B");
};

using AdviceRoadTest = BothWays<AdviceHooksTest>;

TEST_P(AdviceRoadTest, BeforeAdviceRegistersAndAfterAdviceWritesTheUid) {
    giveUid(a, 7);
    EXPECT_EQ(uidOf(a), 7);
    EXPECT_THAT(fk.callsOf("GetLocalInt"), ElementsAre("GetLocalInt(A,0,1)"));
    EXPECT_EQ(seenByAfterAdvice(a), 7);
    EXPECT_THAT(fk.callsOf("SetLocalInt"), ElementsAre("SetLocalInt(A,0,1,7)"));
    expectClean();
}

// With method events, the advice asks whether its thread is a virtual one, so the thread
// classes are looked up there, once (the breakpoints mode looks them up at VMInit, before
// any breakpoint exists: breakpoint_placement_test); the virtual threads' base class is absent here, as on JDK 17, and the
// exception its lookup raised was cleared (the fake checks that none is left pending).
TEST_F(AdviceHooksTest, TheThreadClassesAreLookedUpOnceAtTheFirstAdvice) {
    giveUid(a, 7);
    EXPECT_EQ(seenByAfterAdvice(a), 7);
    EXPECT_THAT(fk.callsOf("FindClass"),
                ElementsAre("FindClass(java/lang/Thread)", "FindClass(java/lang/BaseVirtualThread)"));
    EXPECT_THAT(fk.callsOf("ExceptionClear"), SizeIs(1));
}

TEST_P(AdviceRoadTest, AThreadWithoutAUidReadsZero) {
    EXPECT_EQ(seenByAfterAdvice(a), 0);
    EXPECT_THAT(fk.callsOf("SetLocalInt"), ElementsAre("SetLocalInt(A,0,1,0)"));
    giveUid(b, 0);
    EXPECT_EQ(seenByAfterAdvice(b), 0);
}

TEST_P(AdviceRoadTest, ANewUidReplacesTheOldOneButNotTheChildrensAndTheLaterThreadWins) {
    ObjectId child = fk.newThread("child");
    giveUid(a, 7);
    startThread(a, child);
    runThread(child);
    giveUid(a, 8);
    EXPECT_EQ(seenByAfterAdvice(a), 8);
    EXPECT_EQ(seenByAfterAdvice(child), 7);
    giveUid(b, 8);
    EXPECT_EQ(seenByAfterAdvice(b), 8);
    EXPECT_EQ(seenByAfterAdvice(a), 0);
}

// Method events only: with breakpoints the names are told apart where the breakpoints are
// placed (breakpoint_placement_test), and other names never reach the agent.
TEST_F(AdviceHooksTest, OnlyTheWholeExactNameCounts) {
    giveUid(a, 7);
    fk.clearCalls();
    for (const char* name : {"BeforeAdvice", "beforeAdvice2", "before", "beforeadvice", "AfterAdvice", "afterAdvice_",
                             "after", "afteradvice", "advice"}) {
        SCOPED_TRACE(name);
        jmethodID look = fk.newMethod(name, fk.objectClass(), std::nullopt, "(I)V");
        ASSERT_TRUE(fk.methodEntry(b, look, Frame().withInt(1, 9)));
        EXPECT_EQ(fk.localInt(b, 1), 9);
    }
    EXPECT_THAT(fk.callsOf("GetLocalInt"), IsEmpty());
    EXPECT_THAT(fk.callsOf("SetLocalInt"), IsEmpty());
    EXPECT_EQ(uidOf(b), 0);
    EXPECT_EQ(uidOf(a), 7);
}

INSTANTIATE_TEST_SUITE_P(WaysIn, AdviceRoadTest, BOTH_WAYS);

struct RefusedSlot {
    const char* label;
    bool before;
    Frame frame;
    const char* line;
};

// A misdeclared advice method: the answers a Thread start takes for "no thread in slot 0"
// end the process here. An absent slot is among the fatal paths in handler_fatal_test.
class AdviceSlotDeathTest : public BothWaysEach<AdviceHooksTest, RefusedSlot> {};

TEST_P(AdviceSlotDeathTest, ARefusedReadOrWriteIsFatal) {
    const RefusedSlot& c = testCase();
    expectFatal([&] { enter(a, c.before ? beforeAdvice : afterAdvice, c.frame); }, c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, AdviceSlotDeathTest,
    BOTH_WAYS_EACH(::testing::Values(
        RefusedSlot{"BeforeObject", true, Frame().withObject(1, NO_OBJECT), "[Vesk] ERROR: can't GetLocalObjectUid, error code:34\n"},
        RefusedSlot{"BeforeOpaque", true, Frame().withInt(1, 7).opaque(), "[Vesk] ERROR: can't GetLocalObjectUid, error code:32\n"},
        RefusedSlot{"AfterObject", false, Frame().withObject(1, NO_OBJECT), "[Vesk] ERROR: can't SetLocalObjectUid, error code:34\n"},
        RefusedSlot{"AfterOpaque", false, Frame().withInt(1, 7).opaque(), "[Vesk] ERROR: can't SetLocalObjectUid, error code:32\n"})));

}  // namespace

// beforeAdvice hands a uid in through slot 1; afterAdvice has the thread's uid written there.
#include <ostream>
#include <string>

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

void PrintTo(const RefusedSlot& c, std::ostream* out) { *out << c.label; }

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

// The line before the fatal one names the method and what its slot 1 holds, read from its
// descriptor: slot 0 is `this` in an instance method, a long or a double takes two slots.
// Method events only: the breakpoints mode reaches the same function (handler_fatal_test,
// and the JVM tests' misdeclared.* in both modes).
struct MisdeclaredAdvice {
    const char* label;
    const char* name;
    const char* descriptor;
    jint modifiers;
    Frame frame;
    const char* word;
    int code;
    const char* holds;
};

void PrintTo(const MisdeclaredAdvice& c, std::ostream* out) { *out << c.label; }

constexpr jint PUBLIC = 0x0001;
constexpr jint STATIC = 0x0008;
constexpr jint NATIVE = 0x0100;

class MisdeclaredAdviceDeathTest : public AdviceHooksTest, public ::testing::WithParamInterface<MisdeclaredAdvice> {};

TEST_P(MisdeclaredAdviceDeathTest, NamesTheMethodAndWhatSlotOneHoldsBeforeTheFatalLine) {
    const MisdeclaredAdvice& c = GetParam();
    giveUid(b, 3);   // method events on
    jmethodID method = fk.newMethod(c.name, fk.newClass("app/Handler", fk.objectClass()), std::nullopt, c.descriptor);
    fk.setModifiers(method, c.modifiers);
    expectFatalAfterNote("", [&] { fk.methodEntry(a, method, c.frame); },
                         std::string("[Vesk] misdeclared advice method app.Handler.") + c.name + c.descriptor +
                             ": slot 1 holds " + c.holds + ", not an int (or short, char, byte, boolean)\n",
                         {}, std::string("[Vesk] ERROR: can't ") + c.word + ", error code:" + std::to_string(c.code) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Declarations, MisdeclaredAdviceDeathTest,
    ::testing::Values(
        MisdeclaredAdvice{"Reference", "beforeAdvice", "(Ljava/lang/String;)V", PUBLIC, Frame().withObject(1, NO_OBJECT),
                          "GetLocalObjectUid", 34, "a reference (java.lang.String)"},
        MisdeclaredAdvice{"StaticWithoutLeadingSlot", "beforeAdvice", "(I)V", PUBLIC | STATIC, Frame().withInt(0, 7),
                          "GetLocalObjectUid", 35, "nothing (the method has no slot 1)"},
        MisdeclaredAdvice{"StaticLongFirst", "afterAdvice", "(JI)I", STATIC, Frame().withObject(1, NO_OBJECT),
                          "SetLocalObjectUid", 34, "the second half of a long"},
        MisdeclaredAdvice{"Array", "afterAdvice", "([Ljava/lang/String;)I", PUBLIC, Frame().withObject(1, NO_OBJECT),
                          "SetLocalObjectUid", 34, "an array ([Ljava/lang/String;)"},
        MisdeclaredAdvice{"Double", "beforeAdvice", "(DI)V", PUBLIC, Frame().withObject(1, NO_OBJECT),
                          "GetLocalObjectUid", 34, "a double"},
        MisdeclaredAdvice{"Native", "beforeAdvice", "(I)V", PUBLIC | NATIVE, Frame().withInt(1, 7).opaque(),
                          "GetLocalObjectUid", 32, "nothing (a native method has no local slots)"}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace

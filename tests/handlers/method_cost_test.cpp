// What a method event costs, by what the method is: the first event of a method names it;
// every later event of an ordinary method, or of a start that is no Thread's, makes no
// tool-interface call at all (not even the lock). The roads keep their calls.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "handler_scene.h"

using namespace fake;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

enum class Kind { Ordinary, BeforeAdvice, AfterAdvice, Notify, NotifyAll, ThreadStart, OtherStart };
enum class Event { Entry, Exit };
enum class Time { First, Later };

struct CostCase {
    const char* label;
    Kind kind;
    Time time;
    Event event;
    std::vector<std::string> calls;   // the whole call log of the event
};

void PrintTo(const CostCase& c, std::ostream* out) { *out << c.label; }

// A, with uid 7 and no monitor, meets each kind of method through method events.
class MethodCostTest : public HandlerTest {
protected:
    ObjectId a = fk.newThread("A");
    ObjectId matcherClass = fk.newClass("java/util/regex/Matcher", NO_OBJECT);

    void SetUp() override {
        HandlerTest::SetUp();
        giveUid(a, 7);
    }

    jmethodID methodOf(Kind kind) {
        switch (kind) {
            case Kind::Ordinary: return fk.newMethod("run", fk.threadClass());
            case Kind::BeforeAdvice: return fk.newMethod("beforeAdvice", fk.objectClass(), std::nullopt, "(I)V");
            case Kind::AfterAdvice: return fk.newMethod("afterAdvice", fk.objectClass(), std::nullopt, "(I)V");
            case Kind::Notify: return fk.newMethod("notify", fk.objectClass());
            case Kind::NotifyAll: return fk.newMethod("notifyAll", fk.objectClass());
            case Kind::ThreadStart: return fk.newMethod("start", fk.threadClass());
            case Kind::OtherStart: return fk.newMethod("start", matcherClass, std::nullopt, "()I");
        }
        return nullptr;
    }
    // Slot 1 for the advice (beforeAdvice(7) keeps A's uid), slot 0 a fresh unstarted
    // thread for a start.
    Frame frameOf(Kind kind) {
        if (kind == Kind::ThreadStart) return Frame().withObject(0, fk.newThread("C"));
        if (kind == Kind::OtherStart) return Frame().withObject(0, fk.newObject("matcher", matcherClass));
        return Frame().withInt(1, 7);
    }
    bool deliver(Event event, jmethodID method, Kind kind) {
        return event == Event::Entry ? fk.methodEntry(a, method, frameOf(kind)) : fk.methodExit(a, method, frameOf(kind));
    }
    // Method events on again, as the next thread start anywhere does.
    void eventsOn() {
        if (!methodEventsOn()) {
            ASSERT_TRUE(fk.threadStart(fk.newThread("T")));
        }
    }
};

class MethodCostTableTest : public MethodCostTest, public ::testing::WithParamInterface<CostCase> {};

TEST_P(MethodCostTableTest, MakesExactlyTheseCalls) {
    const CostCase& c = GetParam();
    jmethodID method = methodOf(c.kind);
    if (c.time == Time::Later) {
        ASSERT_TRUE(deliver(Event::Entry, method, c.kind));
        ASSERT_NO_FATAL_FAILURE(eventsOn());
        ASSERT_TRUE(deliver(Event::Exit, method, c.kind));
        ASSERT_NO_FATAL_FAILURE(eventsOn());
    }
    fk.clearCalls();
    ASSERT_TRUE(deliver(c.event, method, c.kind));
    EXPECT_THAT(fk.calls(), ElementsAreArray(c.calls));
    EXPECT_EQ(uidOf(a), 7);
    expectClean();
}

using Calls = std::vector<std::string>;

Calls operator+(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The whole event inside the agent lock.
Calls locked(const Calls& calls) { return Calls{"RawMonitorEnter(Vesk)"} + calls + Calls{"RawMonitorExit(Vesk)"}; }
// A method's first event names it and gives the strings back (no generic signature here).
Calls named(const std::string& m) {
    return {"GetMethodName(" + m + ")", "Deallocate(name:" + m + ")", "Deallocate(signature:" + m + ")", "Deallocate(null)"};
}
// A start is also asked for its class.
Calls namedStart(const std::string& cls) {
    return {"GetMethodName(start)", "GetMethodDeclaringClass(start)", "IsAssignableFrom(" + cls + ",java/lang/Thread)",
            "DeleteLocalRef(" + cls + ")", "Deallocate(name:start)", "Deallocate(signature:start)", "Deallocate(null)"};
}
const Calls NONE;
const Calls HASH{"GetObjectHashCode(A)"};
const Calls READ{"GetLocalInt(A,0,1)"};
const Calls WRITE{"SetLocalInt(A,0,1,7)"};
const Calls SNAPSHOTS{"GetOwnedMonitorInfo(A)", "Deallocate(monitors:A)"};   // A owns no monitor
const Calls OFF{"SetEventNotificationMode(DISABLE,MethodEntry)", "SetEventNotificationMode(DISABLE,MethodExit)"};
const Calls HAND_OVER{"GetLocalObject(A,0,0)", "IsInstanceOf(C,java/lang/Thread)", "GetThreadState(C)",
                      "GetObjectHashCode(C)", "DeleteLocalRef(C)"};
const std::string MATCHER = "java/util/regex/Matcher";

INSTANTIATE_TEST_SUITE_P(
    Kinds, MethodCostTableTest,
    ::testing::Values(
        // Ordinary methods and other starts: named once, then nothing at all.
        CostCase{"OrdinaryFirstEntry", Kind::Ordinary, Time::First, Event::Entry, locked(named("run"))},
        CostCase{"OrdinaryFirstExit", Kind::Ordinary, Time::First, Event::Exit, locked(named("run"))},
        CostCase{"OrdinaryLaterEntry", Kind::Ordinary, Time::Later, Event::Entry, NONE},
        CostCase{"OrdinaryLaterExit", Kind::Ordinary, Time::Later, Event::Exit, NONE},
        CostCase{"OtherStartFirstEntry", Kind::OtherStart, Time::First, Event::Entry, locked(namedStart(MATCHER))},
        CostCase{"OtherStartFirstExit", Kind::OtherStart, Time::First, Event::Exit, locked(namedStart(MATCHER))},
        CostCase{"OtherStartLaterEntry", Kind::OtherStart, Time::Later, Event::Entry, NONE},
        CostCase{"OtherStartLaterExit", Kind::OtherStart, Time::Later, Event::Exit, NONE},
        // The advice: a road at the entry only.
        CostCase{"BeforeAdviceFirstEntry", Kind::BeforeAdvice, Time::First, Event::Entry,
                 locked(named("beforeAdvice") + HASH + READ)},
        CostCase{"BeforeAdviceFirstExit", Kind::BeforeAdvice, Time::First, Event::Exit, locked(named("beforeAdvice"))},
        CostCase{"BeforeAdviceLaterEntry", Kind::BeforeAdvice, Time::Later, Event::Entry, locked(HASH + READ)},
        CostCase{"BeforeAdviceLaterExit", Kind::BeforeAdvice, Time::Later, Event::Exit, NONE},
        CostCase{"AfterAdviceFirstEntry", Kind::AfterAdvice, Time::First, Event::Entry,
                 locked(named("afterAdvice") + HASH + WRITE)},
        CostCase{"AfterAdviceFirstExit", Kind::AfterAdvice, Time::First, Event::Exit, locked(named("afterAdvice"))},
        CostCase{"AfterAdviceLaterEntry", Kind::AfterAdvice, Time::Later, Event::Entry, locked(HASH + WRITE)},
        CostCase{"AfterAdviceLaterExit", Kind::AfterAdvice, Time::Later, Event::Exit, NONE},
        // notify and notifyAll by a thread with a uid: snapshots in, compare and switch off out.
        CostCase{"NotifyFirstEntry", Kind::Notify, Time::First, Event::Entry, locked(named("notify") + HASH + SNAPSHOTS)},
        CostCase{"NotifyFirstExit", Kind::Notify, Time::First, Event::Exit,
                 locked(named("notify") + HASH + SNAPSHOTS + OFF)},
        CostCase{"NotifyLaterEntry", Kind::Notify, Time::Later, Event::Entry, locked(HASH + SNAPSHOTS)},
        CostCase{"NotifyLaterExit", Kind::Notify, Time::Later, Event::Exit, locked(HASH + SNAPSHOTS + OFF)},
        CostCase{"NotifyAllFirstEntry", Kind::NotifyAll, Time::First, Event::Entry,
                 locked(named("notifyAll") + HASH + SNAPSHOTS)},
        CostCase{"NotifyAllFirstExit", Kind::NotifyAll, Time::First, Event::Exit,
                 locked(named("notifyAll") + HASH + SNAPSHOTS + OFF)},
        CostCase{"NotifyAllLaterEntry", Kind::NotifyAll, Time::Later, Event::Entry, locked(HASH + SNAPSHOTS)},
        CostCase{"NotifyAllLaterExit", Kind::NotifyAll, Time::Later, Event::Exit, locked(HASH + SNAPSHOTS + OFF)},
        // Thread.start: the hand-over in, the pending start out (none pending here).
        CostCase{"ThreadStartFirstEntry", Kind::ThreadStart, Time::First, Event::Entry,
                 locked(namedStart("java/lang/Thread") + HASH + HAND_OVER)},
        CostCase{"ThreadStartFirstExit", Kind::ThreadStart, Time::First, Event::Exit,
                 locked(namedStart("java/lang/Thread") + HASH)},
        CostCase{"ThreadStartLaterEntry", Kind::ThreadStart, Time::Later, Event::Entry, locked(HASH + HAND_OVER)},
        CostCase{"ThreadStartLaterExit", Kind::ThreadStart, Time::Later, Event::Exit, locked(HASH)}),
    [](const auto& p) { return std::string(p.param.label); });

// A full map: a method that finds no room is named at every event, and its road still works.
TEST_F(MethodCostTest, AMethodThatDoesNotFitTakesTheFullRoadEveryTime) {
    // Other methods' ids, up to the limit (the fake's ids lie far above these).
    for (std::uintptr_t key = 1; agentState.methodKinds.recorded < METHOD_KIND_LIMIT; ++key) {
        recordMethodKind(agentState.methodKinds, reinterpret_cast<jmethodID>(key * 8), METHOD_ORDINARY);
    }
    jmethodID ordinary = methodOf(Kind::Ordinary);
    jmethodID before = methodOf(Kind::BeforeAdvice);
    for (jint uid : {8, 9}) {
        fk.clearCalls();
        ASSERT_TRUE(fk.methodEntry(a, ordinary));
        EXPECT_THAT(fk.calls(), ElementsAreArray(locked(named("run"))));
        fk.clearCalls();
        ASSERT_TRUE(fk.methodEntry(a, before, Frame().withInt(1, uid)));
        EXPECT_THAT(fk.calls(), ElementsAreArray(locked(named("beforeAdvice") + HASH + READ)));
        EXPECT_EQ(uidOf(a), uid);
    }
    EXPECT_EQ(findMethodKind(agentState.methodKinds, ordinary), METHOD_UNKNOWN);
    EXPECT_EQ(findMethodKind(agentState.methodKinds, before), METHOD_UNKNOWN);
    expectClean();
}

// Two OS threads meet the first event of the same methods at the same moment: each method
// is named once or twice (the second waited for the lock, or looked before the first
// recorded), and never taken for another kind. Run under ThreadSanitizer too.
TEST_F(MethodCostTest, TwoThreadsNamingTheSameMethodAtOnce) {
    constexpr int METHODS = 200;
    ObjectId b = fk.newThread("B");
    std::vector<jmethodID> ordinary;
    std::vector<jmethodID> before;
    for (int i = 0; i < METHODS; ++i) {
        ordinary.push_back(fk.newMethod("m" + std::to_string(i), fk.objectClass()));
        before.push_back(methodOf(Kind::BeforeAdvice));
    }
    fk.clearCalls();
    std::atomic<int> arrived{0};
    auto play = [&](ObjectId thread, jint base) {
        for (int i = 0; i < METHODS; ++i) {
            arrived.fetch_add(1);
            while (arrived.load() < 2 * (i + 1)) std::this_thread::yield();
            EXPECT_TRUE(fk.methodEntry(thread, ordinary[i]));
            EXPECT_TRUE(fk.methodEntry(thread, before[i], Frame().withInt(1, base + i)));
            EXPECT_TRUE(fk.methodExit(thread, ordinary[i]));
        }
    };
    std::thread first(play, a, 1000);
    std::thread second(play, b, 2000);
    first.join();
    second.join();
    const std::vector<std::string> namings = fk.callsOf("GetMethodName");
    for (int i = 0; i < METHODS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(findMethodKind(agentState.methodKinds, ordinary[i]), METHOD_ORDINARY);
        EXPECT_EQ(findMethodKind(agentState.methodKinds, before[i]), METHOD_BEFORE_ADVICE);
        auto named = std::count(namings.begin(), namings.end(), "GetMethodName(m" + std::to_string(i) + ")");
        EXPECT_GE(named, 1);
        EXPECT_LE(named, 2);
    }
    // Every beforeAdvice registered: none was taken for an ordinary method.
    EXPECT_EQ(uidOf(a), 1000 + METHODS - 1);
    EXPECT_EQ(uidOf(b), 2000 + METHODS - 1);
    EXPECT_THAT(fk.callsOf("GetLocalInt"), ::testing::SizeIs(2 * METHODS));
    expectClean();
}

}  // namespace

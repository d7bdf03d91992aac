// The cast most handler tests share: the methods the agent reacts to and a thread that
// hands a context in, on a loaded agent, reached through either way in: method events (the
// default mode) or the breakpoints the breakpoints mode places at VMInit.
#pragma once

#include <ostream>
#include <string>
#include <tuple>

#include "agent/agent_state.h"
#include "tests/fake/fake_jvm.h"
#include "tests/support/class_bytes_builder.h"

// The source of the calls that lead to the roads.
enum class WayIn { MethodEvents, Breakpoints };

inline std::string wayInName(WayIn way) { return way == WayIn::MethodEvents ? "MethodEvents" : "Breakpoints"; }
// How GoogleTest prints a case's way in (else as raw bytes).
inline void PrintTo(WayIn way, std::ostream* out) { *out << wayInName(way); }

class HandlerTest : public fake::AgentTest {
protected:
    // The advice methods are the application's: app/Aspect, of the application's loader.
    fake::ObjectId aspectClass = appClass("app/Aspect");
    jmethodID beforeAdvice = fk.newMethod("beforeAdvice", aspectClass, std::nullopt, "(I)V");
    jmethodID afterAdvice = fk.newMethod("afterAdvice", aspectClass, std::nullopt, "(I)V");
    jmethodID threadStartMethod = fk.newMethod("start", fk.threadClass());
    jmethodID start0 = fk.newMethod("start0", fk.threadClass());
    jmethodID notify = fk.newMethod("notify", fk.objectClass());
    jmethodID notifyAll = fk.newMethod("notifyAll", fk.objectClass());
    jmethodID run = fk.newMethod("run", fk.threadClass());
    // With breakpoints, notify is a call site in a caller: app/Waker.ring calls notify and
    // ringAll notifyAll, each at NOTIFY_CALL_AT with its next instruction at NOTIFY_NEXT_AT.
    fake::ObjectId wakerClass = appClass("app/Waker");
    jmethodID ring = fk.newMethod("ring", wakerClass);
    jmethodID ringAll = fk.newMethod("ringAll", wakerClass);
    static constexpr jlocation NOTIFY_CALL_AT = 1;
    static constexpr jlocation NOTIFY_NEXT_AT = 4;

    HandlerTest() {
        using namespace classbytes;
        fk.setModifiers(start0, fake::ACC_PUBLIC | fake::ACC_NATIVE);
        fake::ConstantPool threadPool;
        jint start0Ref = threadPool.methodRef("java/lang/Thread", "start0", "()V");
        fk.setConstantPool(fk.threadClass(), threadPool);
        fk.setBytecodes(threadStartMethod, callOf(INVOKESPECIAL, start0Ref));
        fake::ConstantPool wakerPool;
        jint notifyRef = wakerPool.methodRef("java/lang/Object", "notify", "()V");
        jint notifyAllRef = wakerPool.methodRef("java/lang/Object", "notifyAll", "()V");
        fk.setConstantPool(wakerClass, wakerPool);
        fk.setBytecodes(ring, callOf(INVOKEVIRTUAL, notifyRef));
        fk.setBytecodes(ringAll, callOf(INVOKEVIRTUAL, notifyAllRef));
    }

    fake::ObjectId appClass(const std::string& name) {
        fake::ObjectId made = fk.newClass(name, fk.objectClass());
        fk.setClassLoader(made, fk.newObject("appLoader"));
        return made;
    }

    // aload_0, the invoke at 1, return at 4.
    static std::vector<unsigned char> callOf(std::uint8_t opcode, jint ref) {
        return {classbytes::ALOAD_0, opcode, static_cast<unsigned char>(ref >> 8), static_cast<unsigned char>(ref),
                classbytes::RETURN};
    }

    // The way in of this test; a fixture run both ways overrides it (BothWays below).
    virtual WayIn way() const { return WayIn::MethodEvents; }
    bool byBreakpoints() const { return way() == WayIn::Breakpoints; }
    // With breakpoints, whether SetUp delivers VMInit (which places the breakpoints).
    virtual bool initAtSetUp() const { return true; }

    void SetUp() override {
        if (!byBreakpoints()) {
            AgentTest::SetUp();
            return;
        }
        FakeJvmTest::SetUp();
        ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
        mainThread = fk.newThread("main");
        fk.threadStart(mainThread);   // alive; no ThreadStart in this mode
        if (initAtSetUp()) {
            ASSERT_TRUE(fk.vmInit(mainThread));
            ASSERT_TRUE(fk.isBreakpointSet(beforeAdvice, 0));
        }
        fk.clearCalls();
    }

    // The thread reaches the first location of method (an advice, Thread.start) with frame.
    bool enter(fake::ObjectId thread, jmethodID method, const fake::Frame& frame) {
        return byBreakpoints() ? fk.breakpoint(thread, method, 0, frame) : fk.methodEntry(thread, method, frame);
    }
    // The thread returns from Thread.start: nothing reaches the agent with breakpoints.
    bool leaveStart(fake::ObjectId thread, bool byException = false) {
        return byBreakpoints() || fk.methodExit(thread, threadStartMethod, std::nullopt, byException);
    }
    // The thread calls notify or notifyAll, and comes back from it.
    bool enterNotify(fake::ObjectId thread, jmethodID method) {
        return byBreakpoints() ? fk.breakpoint(thread, callerOf(method), NOTIFY_CALL_AT) : fk.methodEntry(thread, method);
    }
    bool leaveNotify(fake::ObjectId thread, jmethodID method) {
        return byBreakpoints() ? fk.breakpoint(thread, callerOf(method), NOTIFY_NEXT_AT) : fk.methodExit(thread, method);
    }
    jmethodID callerOf(jmethodID notifyMethod) const { return notifyMethod == notifyAll ? ringAll : ring; }
    // The thread runs from now on; ThreadStart reaches the agent either way (with breakpoints,
    // the thread takes the entry its parent made for it).
    void runThread(fake::ObjectId thread) { EXPECT_TRUE(fk.threadStart(thread)); }

    // The thread enters beforeAdvice(uid).
    void giveUid(fake::ObjectId thread, jint uid) {
        ASSERT_TRUE(enter(thread, beforeAdvice, fake::Frame().withObject(0, fake::NO_OBJECT).withInt(1, uid)));
    }
    // What afterAdvice(5) of the thread sees in slot 1.
    jint seenByAfterAdvice(fake::ObjectId thread) {
        EXPECT_TRUE(enter(thread, afterAdvice, fake::Frame().withInt(1, 5)));
        return fk.localInt(thread, 1).value_or(-1);
    }
    // The parent enters and leaves Thread.start for child, which does not run yet.
    void startThread(fake::ObjectId parent, fake::ObjectId child) {
        ASSERT_TRUE(enter(parent, threadStartMethod, fake::Frame().withObject(0, child)));
        ASSERT_TRUE(leaveStart(parent));
    }
    bool methodEventsOn() const {
        return fk.isEnabled(JVMTI_EVENT_METHOD_ENTRY) && fk.isEnabled(JVMTI_EVENT_METHOD_EXIT);
    }
    bool methodEventsOff() const {
        return !fk.isEnabled(JVMTI_EVENT_METHOD_ENTRY) && !fk.isEnabled(JVMTI_EVENT_METHOD_EXIT);
    }
    // Method events as the way in keeps them between switches: on with method events (a
    // thread has started), never on with breakpoints.
    bool methodEventsAsSetUp() const { return byBreakpoints() ? methodEventsOff() : methodEventsOn(); }
    int historyLength() const {
        return static_cast<int>(contextHistoryLength(agentState.contextHistory));
    }
    int queueLength() const {
        int length = 0;
        for (const ThrInfo* n = agentState.snapshotQueue.head; n != nullptr; n = n->next) ++length;
        return length;
    }
};

// A scene run through both ways in: TEST_P on it, instantiated with BOTH_WAYS.
template <class Scene>
class BothWays : public Scene, public ::testing::WithParamInterface<WayIn> {
protected:
    WayIn way() const override { return this->GetParam(); }
};

// The same with a table of cases: the parameter is (way in, case).
template <class Scene, class Case>
class BothWaysEach : public Scene, public ::testing::WithParamInterface<std::tuple<WayIn, Case>> {
protected:
    WayIn way() const override { return std::get<0>(this->GetParam()); }
    static const Case& testCase() { return std::get<1>(BothWaysEach::GetParam()); }
};

#define BOTH_WAYS ::testing::Values(WayIn::MethodEvents, WayIn::Breakpoints), \
                  [](const ::testing::TestParamInfo<WayIn>& p) { return wayInName(p.param); }

// Cases whose type has a label: "MethodEvents_<label>".
#define BOTH_WAYS_EACH(...)                                                                        \
    ::testing::Combine(::testing::Values(WayIn::MethodEvents, WayIn::Breakpoints), __VA_ARGS__), \
        [](const auto& p) { return wayInName(std::get<0>(p.param)) + "_" + std::get<1>(p.param).label; }

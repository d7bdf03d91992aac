// Agent_OnLoad and Agent_OnUnload against the fake virtual machine.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "agent/agent_state.h"
#include "handlers/advice_class_edit.h"
#include "handlers/api_natives.h"
#include "handlers/breakpoint_events.h"
#include "handlers/native_wrappers.h"
#include "handlers/thread_events.h"
#include "handlers/method_entry.h"
#include "handlers/method_exit.h"
#include "handlers/vm_death.h"
#include "tests/fake/fake_jvm.h"

using namespace fake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Byte count of the header's callback table, as the fake records it in "SetEventCallbacks(n)"; the
// default mode and a breakpoints load without virtual threads both pass exactly this size.
const std::string callbacksSize = std::to_string(sizeof(jvmtiEventCallbacks));

// What standard error says of the words the agent does not know, one line each, in order.
std::string warningsFor(const std::vector<std::string>& unknownWords) {
    // Builds the exact standard-error text the load must produce, one warning line per word in the
    // order given. An empty list gives an empty string, so a clean load expects nothing at all on
    // standard error.
    std::string lines;
    for (const std::string& word : unknownWords) {
        lines += "[Vesk] WARNING: unknown option \"" + word + "\", ignored (known options: breakpoints)\n";
    }
    return lines;
}

// One default-mode load case: label names the case in the test name and in printed output, options
// is what loadAgent passes (nullptr for none), unknownWords are the words expected back as
// warnings.
struct DefaultLoad {
    const char* label;
    const char* options;
    std::vector<std::string> unknownWords;
};

// Lets GoogleTest print a failing case by its label instead of the raw bytes of the struct.
void PrintTo(const DefaultLoad& c, std::ostream* out) { *out << c.label; }

class LoadTest : public FakeJvmTest, public ::testing::WithParamInterface<DefaultLoad> {};

TEST_P(LoadTest, SetsUpInOrderWhateverTheOptions) {
    // Seeds a uid record with non-zero values so the checks after the load show that loading
    // clears the uid table.
    agentState.uidTable.records[3].uid = 9;
    agentState.uidTable.records[3].slots[0] = 1234;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The options vary per case but the mode must not: every case here ends in the default mode,
    // including words that only look like "breakpoints".
    EXPECT_EQ(loadAgent(GetParam().options), JNI_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warningsFor(GetParam().unknownWords));
    // Standard output stays empty on success; the load's error messages go there only when a step
    // fails (see LoadFailureTest).
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(agentState.breakpointMode);
    // The exact calls and their order: the environment, capabilities, callbacks and the monitor
    // come before any event is enabled, and the load switches on only VM death and thread
    // start/end.
    EXPECT_THAT(fk.calls(), ElementsAre("GetEnv(0x30010000)", "AddCapabilities(0x030040A0,0,0,0)",
                                        "SetEventCallbacks(" + callbacksSize + ")", "CreateRawMonitor(Vesk)",
                                        "SetEventNotificationMode(ENABLE,VMDeath)",
                                        "SetEventNotificationMode(ENABLE,ThreadStart)",
                                        "SetEventNotificationMode(ENABLE,ThreadEnd)"));
    // The agent keeps the environment that GetEnv handed back.
    EXPECT_EQ(agentState.jvmti, fk.jvmti());
    EXPECT_EQ(agentState.uidTable.records[3].uid, 0);
    EXPECT_EQ(agentState.uidTable.records[3].slots[0], 0);

    jvmtiEventCallbacks installed = fk.callbacks();
    EXPECT_EQ(installed.ThreadStart, &onThreadStart);
    EXPECT_EQ(installed.ThreadEnd, &onThreadEnd);
    EXPECT_EQ(installed.MethodEntry, &onMethodEntry);
    EXPECT_EQ(installed.MethodExit, &onMethodExit);
    EXPECT_EQ(installed.VMDeath, &onVMDeath);
    // Clears the five expected slots so the memcmp against a value-initialised table proves that
    // no other slot holds a pointer.
    installed.ThreadStart = nullptr;
    installed.ThreadEnd = nullptr;
    installed.MethodEntry = nullptr;
    installed.MethodExit = nullptr;
    installed.VMDeath = nullptr;
    const jvmtiEventCallbacks none{};
    EXPECT_EQ(std::memcmp(&installed, &none, sizeof none), 0) << "a callback slot besides the five is set";

    // Exactly one raw monitor is created, under the name the calls list shows.
    EXPECT_THAT(fk.rawMonitorNames(), ElementsAre("Vesk"));
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_VM_DEATH));
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_THREAD_START));
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_THREAD_END));
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_CLASS_PREPARE)) << "the API's natives need no class preparation";
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_METHOD_ENTRY));
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_METHOD_EXIT));

    // Threads that already run produce no method handler call until a thread starts.
    ObjectId main = fk.newThread("main");
    // A method of Thread, used to probe whether method events reach the agent.
    jmethodID run = fk.newMethod("run", fk.threadClass());
    EXPECT_FALSE(fk.methodEntry(main, run));
    // The first ThreadStart in the default mode switches method entry and exit on, so the same
    // call on the already running main thread now reaches the agent.
    EXPECT_TRUE(fk.threadStart(fk.newThread("T")));
    EXPECT_TRUE(fk.methodEntry(main, run));
}

// Only the whole word selects the breakpoints mode; every other word is named on standard
// error, and the default mode runs as it would without it.
INSTANTIATE_TEST_SUITE_P(
    Options, LoadTest,
    ::testing::Values(DefaultLoad{"None", nullptr, {}}, DefaultLoad{"Empty", "", {}},
                      DefaultLoad{"OnlyEmptyWords", ",,", {}},
                      DefaultLoad{"OtherWords", "verbose=true,uid=7", {"verbose=true", "uid=7"}},
                      DefaultLoad{"Suffixed", "breakpointsX", {"breakpointsX"}},
                      DefaultLoad{"Singular", "breakpoint", {"breakpoint"}},
                      DefaultLoad{"Capitalised", "Breakpoints", {"Breakpoints"}},
                      DefaultLoad{"Prefixed", "xbreakpoints", {"xbreakpoints"}},
                      DefaultLoad{"WithValue", "breakpoints=1", {"breakpoints=1"}},
                      DefaultLoad{"Spaced", " breakpoints", {" breakpoints"}},
                      DefaultLoad{"Split", "break,,points,", {"break", "points"}}),
    [](const auto& p) { return std::string(p.param.label); });

// The breakpoints mode's load on a VM whose libjvm lacks the natives' functions (every road
// keeps its breakpoints): its capabilities (virtual threads where offered), six callbacks
// (seven), VM death, breakpoints, thread starts (a thread that begins takes its entry) and
// ends on, the class load hook (the advice edit) and class preparation from VMInit on,
// method events never.
struct BreakpointLoad {
    // Fields as in DefaultLoad, plus virtualThreadsOffered, which sets whether the fake's
    // potential capabilities include virtual threads.
    const char* label;
    const char* options;
    bool virtualThreadsOffered;
    std::vector<std::string> unknownWords;
};

void PrintTo(const BreakpointLoad& c, std::ostream* out) { *out << c.label; }

// Parameterised over BreakpointLoad; each case loads with options that contain the whole word
// "breakpoints".
class BreakpointLoadTest : public FakeJvmTest, public ::testing::WithParamInterface<BreakpointLoad> {};

// The callback table the agent passes when it has a VirtualThreadEnd slot: up to event 88.
const std::string wideCallbacksSize =
    std::to_string(std::max(sizeof(jvmtiEventCallbacks), static_cast<std::size_t>(88 - 50 + 1) * sizeof(void*)));

TEST_P(BreakpointLoadTest, SetsUpInOrder) {
    const BreakpointLoad& c = GetParam();
    // Must precede the load: the breakpoints mode reads the potential capabilities while loading.
    fk.offerVirtualThreads(c.virtualThreadsOffered);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(loadAgent(c.options), JNI_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), warningsFor(c.unknownWords));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The expected call list; only the AddCapabilities argument and the callback table size depend
    // on virtual threads being offered.
    std::vector<std::string> expected{
        "GetEnv(0x30010000)", "GetPotentialCapabilities()",
        c.virtualThreadsOffered ? "AddCapabilities(0x040840A8,1028,0,0)" : "AddCapabilities(0x040840A8,28,0,0)",
        "SetEventCallbacks(" + (c.virtualThreadsOffered ? wideCallbacksSize : callbacksSize) + ")",
        "CreateRawMonitor(Vesk)", "SetEventNotificationMode(ENABLE,VMDeath)", "SetEventNotificationMode(ENABLE,VMInit)",
        "SetEventNotificationMode(ENABLE,Breakpoint)", "SetEventNotificationMode(ENABLE,ThreadStart)",
        "SetEventNotificationMode(ENABLE,ThreadEnd)"};
    // The two virtual-thread enables come last, after the platform thread events.
    if (c.virtualThreadsOffered) {
        expected.push_back("SetEventNotificationMode(ENABLE,VirtualThreadStart)");
        expected.push_back("SetEventNotificationMode(ENABLE,VirtualThreadEnd)");
    }
    EXPECT_THAT(fk.calls(), ::testing::ElementsAreArray(expected));
    EXPECT_TRUE(agentState.breakpointMode);
    EXPECT_EQ(agentState.virtualThreadsTakePart, c.virtualThreadsOffered);
    // The capability bit and the agent's flag must agree with what the VM offered.
    EXPECT_EQ(capabilityBit(fk.capabilities(), VIRTUAL_THREADS_CAPABILITY_BIT), c.virtualThreadsOffered);
    // No class passes the hook before VMInit, virtual threads or not: the VM keeps its class
    // data sharing and any ahead-of-time cache.
    EXPECT_FALSE(fk.capabilities().can_generate_early_class_hook_events);

    jvmtiEventCallbacks installed = fk.callbacks();
    EXPECT_EQ(installed.VMInit, &onVMInit);
    EXPECT_EQ(installed.ClassPrepare, &onClassPrepare);
    EXPECT_EQ(installed.Breakpoint, &onBreakpoint);
    EXPECT_EQ(installed.ThreadEnd, &onThreadEnd);
    EXPECT_EQ(installed.ThreadStart, &onThreadBegins);
    EXPECT_EQ(installed.VMDeath, &onVMDeath);
    EXPECT_EQ(installed.ClassFileLoadHook, &onClassFileLoadHook);
    // The virtual-thread slots are read by event number, since the wide table can reach past
    // sizeof(jvmtiEventCallbacks); a platform and a virtual thread that begins both land in
    // onThreadBegins.
    EXPECT_EQ(fk.callbackSlot(EVENT_VIRTUAL_THREAD_START),
              c.virtualThreadsOffered ? reinterpret_cast<void*>(&onThreadBegins) : nullptr);
    EXPECT_EQ(fk.callbackSlot(EVENT_VIRTUAL_THREAD_END),
              c.virtualThreadsOffered ? reinterpret_cast<void*>(&onVirtualThreadEnd) : nullptr);
    // Blanks the listed fields before the memcmp; that comparison covers only
    // sizeof(jvmtiEventCallbacks), so the virtual-thread slots are checked only through
    // callbackSlot above.
    installed.VMInit = nullptr;
    installed.ClassPrepare = nullptr;
    installed.Breakpoint = nullptr;
    installed.ThreadEnd = nullptr;
    installed.ThreadStart = nullptr;
    installed.VMDeath = nullptr;
    installed.ClassFileLoadHook = nullptr;
    const jvmtiEventCallbacks none{};
    EXPECT_EQ(std::memcmp(&installed, &none, sizeof none), 0) << "a callback slot besides the six is set";

    EXPECT_THAT(fk.rawMonitorNames(), ElementsAre("Vesk"));
    // Streaming the event into the failure message names which enable is missing.
    for (jvmtiEvent event : {JVMTI_EVENT_VM_DEATH, JVMTI_EVENT_VM_INIT, JVMTI_EVENT_BREAKPOINT,
                             JVMTI_EVENT_THREAD_START, JVMTI_EVENT_THREAD_END}) {
        EXPECT_TRUE(fk.isEnabled(event)) << event;
    }
    EXPECT_EQ(fk.isEnabled(EVENT_VIRTUAL_THREAD_START), c.virtualThreadsOffered);
    EXPECT_EQ(fk.isEnabled(EVENT_VIRTUAL_THREAD_END), c.virtualThreadsOffered);
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_CLASS_PREPARE)) << "switched on at VMInit";
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK)) << "switched on at VMInit, virtual threads or not";
    // With no VM function provided, no road through the natives exists, so there is no native bind
    // to watch.
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_NATIVE_METHOD_BIND)) << "no function of the VM to wrap";
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_MONITOR_WAITED));

    // VMInit switches the load hook and class preparation on; thread starts switch nothing, ever.
    ObjectId main = fk.newThread("main");
    jmethodID run = fk.newMethod("run", fk.threadClass());
    // VMInit on main is the point where the mode turns on class preparation and the load hook.
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_CLASS_PREPARE));
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK));
    EXPECT_TRUE(fk.threadStart(fk.newThread("T")));
    // The method entry here is never delivered, because this mode never turns method events on,
    // not even after a thread starts.
    EXPECT_FALSE(fk.methodEntry(main, run));
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_METHOD_ENTRY));
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_METHOD_EXIT));
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"),
                ::testing::Contains("SetEventNotificationMode(ENABLE,ClassPrepare)"));
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"),
                ::testing::Contains("SetEventNotificationMode(ENABLE,ClassFileLoadHook)"));
    // The load's enables (expected minus its five other calls) plus the two from VMInit; without
    // virtual threads this is 10 - 5 + 2 = 7 and with them 12 - 5 + 2 = 9.
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"), ::testing::SizeIs(expected.size() - 5 + 2))
        << "nothing but the load hook and class preparation is switched after the load";
}

// A repeated "breakpoints" causes no warning, and empty words are skipped silently, as in the
// default cases.
INSTANTIATE_TEST_SUITE_P(
    Options, BreakpointLoadTest,
    ::testing::Values(BreakpointLoad{"Alone", "breakpoints", false, {}},
                      BreakpointLoad{"AmongOtherWords", "x,breakpoints,y", false, {"x", "y"}},
                      BreakpointLoad{"Last", "verbose,breakpoints", false, {"verbose"}},
                      BreakpointLoad{"TwiceWithEmptyWords", ",breakpoints,,breakpoints,", false, {}},
                      BreakpointLoad{"VirtualThreadsOffered", "breakpoints", true, {}},
                      BreakpointLoad{"VirtualThreadsOfferedAmongOtherWords", "uid=7,breakpoints", true, {"uid=7"}}),
    [](const auto& p) { return std::string(p.param.label); });

// The default mode asks for virtual threads nowhere, even where they are offered.
TEST_F(FakeJvmTest, TheDefaultModeLeavesVirtualThreadsOut) {
    // Virtual threads are offered, yet the unknown word "x" keeps the default mode, which never
    // queries the potential capabilities.
    fk.offerVirtualThreads(true);
    ASSERT_EQ(loadAgent("x"), JNI_OK);
    EXPECT_THAT(fk.callsOf("GetPotentialCapabilities"), IsEmpty());
    EXPECT_FALSE(capabilityBit(fk.capabilities(), VIRTUAL_THREADS_CAPABILITY_BIT));
    EXPECT_EQ(fk.callbackSlot(EVENT_VIRTUAL_THREAD_START), nullptr);
    EXPECT_EQ(fk.callbackSlot(EVENT_VIRTUAL_THREAD_END), nullptr);
    EXPECT_FALSE(agentState.virtualThreadsTakePart);
}

// A VM that cannot tell what it offers: the mode goes on without virtual threads.
TEST_F(FakeJvmTest, AFailingPotentialCapabilitiesLeavesVirtualThreadsOut) {
    fk.offerVirtualThreads(true);
    // GetPotentialCapabilities returns an error, yet the load still succeeds with breakpoints
    // enabled and virtual-thread events left off.
    fk.failCall("GetPotentialCapabilities", JVMTI_ERROR_INTERNAL);
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    EXPECT_FALSE(capabilityBit(fk.capabilities(), VIRTUAL_THREADS_CAPABILITY_BIT));
    EXPECT_FALSE(fk.isEnabled(EVENT_VIRTUAL_THREAD_END));
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_BREAKPOINT));
}

// A load step to fail: function is the call whose failure is injected, error is what it returns,
// and message is the exact standard-output text, with no trailing newline.
struct LoadFailure {
    const char* label;
    const char* function;
    jint error;   // 0: GetEnv answers JNI_OK with a null environment
    const char* message;
};

void PrintTo(const LoadFailure& c, std::ostream* out) { *out << c.label; }

// Each step fails the same way in both modes (the options: none, or "breakpoints").
class LoadFailureTest : public FakeJvmTest,
                        public ::testing::WithParamInterface<std::tuple<const char*, LoadFailure>> {};

TEST_P(LoadFailureTest, PrintsItsMessageAndRefusesTheLoad) {
    const LoadFailure& failure = std::get<1>(GetParam());
    // An error of 0 injects no failure; instead GetEnv returns JNI_OK with a null environment,
    // which must be refused just the same.
    if (failure.error == 0) fk.getEnvGivesNull();
    else fk.failCall(failure.function, failure.error);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(loadAgent(std::get<0>(GetParam())), JNI_ERR);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), failure.message);
    std::vector<std::string> calls = fk.calls();
    ASSERT_FALSE(calls.empty());
    // The last recorded call must be the failing one; a prefix test on it shows that the load
    // stopped there.
    EXPECT_EQ(calls.back().substr(0, std::strlen(failure.function)), failure.function) << "a later step ran";
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_THREAD_START));
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_VM_INIT));
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_BREAKPOINT));
    // With ThreadStart never enabled, a starting thread does not reach the agent.
    EXPECT_FALSE(fk.threadStart(fk.newThread("T")));
}

// Each failure runs with no options and with "x,breakpoints"; standard error, where the warning
// about "x" goes, is not captured here.
INSTANTIATE_TEST_SUITE_P(
    Steps, LoadFailureTest,
    ::testing::Combine(
        ::testing::Values(nullptr, "x,breakpoints"),
        ::testing::Values(LoadFailure{"NoEnv", "GetEnv", JNI_EVERSION, "ERROR: Unable to access JVMTI!"},
                          LoadFailure{"NullEnv", "GetEnv", 0, "ERROR: Unable to access JVMTI!"},
                          LoadFailure{"Capabilities", "AddCapabilities", JVMTI_ERROR_NOT_AVAILABLE, "ERROR: Can't get JVMTI capabilities"},
                          LoadFailure{"Callbacks", "SetEventCallbacks", JVMTI_ERROR_ILLEGAL_ARGUMENT, "ERROR: Can't set jvmti callback!"},
                          LoadFailure{"Monitor", "CreateRawMonitor", JVMTI_ERROR_OUT_OF_MEMORY, "ERROR: Can't create raw monitor!"})),
    [](const auto& p) {
        // Names look like "Default_NoEnv" or "Breakpoints_Monitor".
        return std::string(std::get<0>(p.param) == nullptr ? "Default" : "Breakpoints") + "_" + std::get<1>(p.param).label;
    });

// A VM that offers no breakpoints refuses the breakpoints mode's capabilities, and the load
// with them; the default mode's still load there.
class NoBreakpointsVmTest : public FakeJvmTest {
protected:
    // Removes only the breakpoint bit from what the fake offers, before any load, so
    // AddCapabilities in the breakpoints mode is refused.
    void SetUp() override {
        FakeJvmTest::SetUp();
        jvmtiCapabilities potential = fk.potentialCapabilities();
        potential.can_generate_breakpoint_events = 0;
        fk.setPotentialCapabilities(potential);
    }
};

TEST_F(NoBreakpointsVmTest, RefusesTheBreakpointsMode) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(loadAgent("breakpoints"), JNI_ERR);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: Can't get JVMTI capabilities");
    // rfind with position 0 is a prefix test: AddCapabilities is the last call made.
    EXPECT_EQ(fk.calls().back().rfind("AddCapabilities", 0), 0u) << "a later step ran";
    EXPECT_THAT(fk.callsOf("SetEventCallbacks"), IsEmpty());
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_VM_INIT));
}

TEST_F(NoBreakpointsVmTest, LoadsTheDefaultMode) {
    // The default mode does not ask for breakpoint events, so the same VM loads it.
    EXPECT_EQ(loadAgent(), JNI_OK);
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_THREAD_START));
}

// The parameter is the 1-based index of the SetEventNotificationMode call made to fail.
class LoadEventSwitchTest : public FakeJvmTest, public ::testing::WithParamInterface<int> {};

// Default mode.
TEST_P(LoadEventSwitchTest, AFailingEnableIsIgnored) {
    fk.failCall("SetEventNotificationMode", JVMTI_ERROR_INTERNAL, GetParam());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(loadAgent(), JNI_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // All three enables are still attempted after one fails: the load goes on and still returns
    // JNI_OK.
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"),
                ElementsAre("SetEventNotificationMode(ENABLE,VMDeath)", "SetEventNotificationMode(ENABLE,ThreadStart)",
                            "SetEventNotificationMode(ENABLE,ThreadEnd)"));
    // Only the failed event stays off; for example, a parameter of 2 leaves ThreadStart disabled
    // and the other two enabled.
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_VM_DEATH), GetParam() != 1);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_THREAD_START), GetParam() != 2);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_THREAD_END), GetParam() != 3);
}

INSTANTIATE_TEST_SUITE_P(EachEnable, LoadEventSwitchTest, ::testing::Values(1, 2, 3));

// Breakpoints mode, virtual threads offered, every road through the natives: any one of its
// nine enables may fail (the load hook waits for VMInit).
class BreakpointEventSwitchTest : public FakeJvmTest, public ::testing::WithParamInterface<int> {};

TEST_P(BreakpointEventSwitchTest, AFailingEnableIsIgnored) {
    // Virtual threads offered plus every VM function provided give all nine enables, so each index
    // from 1 to 9 hits a different event.
    fk.offerVirtualThreads(true);
    fk.provideVmFunctions();
    fk.failCall("SetEventNotificationMode", JVMTI_ERROR_INTERNAL, GetParam());
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(loadAgent("breakpoints"), JNI_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The fixed order: VM death, VMInit, breakpoints, platform threads, native binds, monitor
    // waits, then the virtual threads.
    EXPECT_THAT(fk.callsOf("SetEventNotificationMode"),
                ElementsAre("SetEventNotificationMode(ENABLE,VMDeath)",
                            "SetEventNotificationMode(ENABLE,VMInit)", "SetEventNotificationMode(ENABLE,Breakpoint)",
                            "SetEventNotificationMode(ENABLE,ThreadStart)", "SetEventNotificationMode(ENABLE,ThreadEnd)",
                            "SetEventNotificationMode(ENABLE,NativeMethodBind)",
                            "SetEventNotificationMode(ENABLE,MonitorWaited)",
                            "SetEventNotificationMode(ENABLE,VirtualThreadStart)",
                            "SetEventNotificationMode(ENABLE,VirtualThreadEnd)"));
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_VM_DEATH), GetParam() != 1);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_VM_INIT), GetParam() != 2);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_BREAKPOINT), GetParam() != 3);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_THREAD_START), GetParam() != 4);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_THREAD_END), GetParam() != 5);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_NATIVE_METHOD_BIND), GetParam() != 6);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_MONITOR_WAITED), GetParam() != 7);
    EXPECT_EQ(fk.isEnabled(EVENT_VIRTUAL_THREAD_START), GetParam() != 8);
    EXPECT_EQ(fk.isEnabled(EVENT_VIRTUAL_THREAD_END), GetParam() != 9);
    // Whatever fails, the load hook stays off until VMInit.
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK));
}

INSTANTIATE_TEST_SUITE_P(EachEnable, BreakpointEventSwitchTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7, 8, 9));

TEST_F(FakeJvmTest, UnloadMakesNoCallAndLeavesEventsOn) {
    // A thread start first, so that method events are on when the agent unloads.
    ASSERT_EQ(loadAgent(), JNI_OK);
    ASSERT_TRUE(fk.threadStart(fk.newThread("T")));
    fk.clearCalls();
    // Unloading makes no JVMTI call, so every event that was on stays on.
    Agent_OnUnload(fk.vm());
    EXPECT_THAT(fk.calls(), IsEmpty());
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_METHOD_ENTRY));
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_THREAD_START));
}


// Which of the VM's functions libjvm exports decides what the breakpoints mode asks for: the
// natives' bindings for any road through them, monitor events for the notify road, and monitor
// usage for a notify road that keeps breakpoints. Bytecodes and pools (advice methods the load
// hook edited need no breakpoint), the load hook and retransformation: always.
struct NativeRoads {
    // provided lists the VM functions libjvm exports in a case; starts and notifies say whether
    // the Thread.start road and the wait/notify road through the natives are expected to be taken.
    const char* label;
    std::vector<std::string> provided;
    bool starts;
    bool notifies;
};

void PrintTo(const NativeRoads& c, std::ostream* out) { *out << c.label; }

class NativeRoadsLoadTest : public FakeJvmTest, public ::testing::WithParamInterface<NativeRoads> {};

TEST_P(NativeRoadsLoadTest, AsksForWhatEachRoadNeeds) {
    const NativeRoads& c = GetParam();
    // Each listed name is exported with the fake's own implementation of it.
    for (const std::string& name : c.provided) fk.provideVmFunction(name, FakeJvm::vmFunction(name));
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    jvmtiCapabilities caps = fk.capabilities();
    EXPECT_TRUE(caps.can_generate_breakpoint_events);
    EXPECT_TRUE(caps.can_access_local_variables);
    EXPECT_FALSE(caps.can_generate_method_entry_events);
    EXPECT_FALSE(caps.can_generate_method_exit_events);
    // Native binds are asked for when either road is taken; monitor events only for the notify
    // road; owned-monitor and monitor info only when that road is not taken.
    EXPECT_EQ(caps.can_generate_native_method_bind_events, c.starts || c.notifies);
    EXPECT_EQ(caps.can_generate_monitor_events, c.notifies);
    EXPECT_EQ(caps.can_get_owned_monitor_info, !c.notifies);
    EXPECT_EQ(caps.can_get_monitor_info, !c.notifies);
    EXPECT_TRUE(caps.can_get_bytecodes);
    EXPECT_TRUE(caps.can_get_constant_pool);
    EXPECT_TRUE(caps.can_generate_all_class_hook_events);
    EXPECT_TRUE(caps.can_retransform_classes);
    EXPECT_FALSE(caps.can_generate_early_class_hook_events);

    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_NATIVE_METHOD_BIND), c.starts || c.notifies);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_MONITOR_WAITED), c.notifies);
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_THREAD_START));
    jvmtiEventCallbacks installed = fk.callbacks();
    EXPECT_EQ(installed.NativeMethodBind, c.starts || c.notifies ? &onNativeMethodBind : nullptr);
    EXPECT_EQ(installed.MonitorWaited, c.notifies ? &onMonitorWaited : nullptr);
    EXPECT_EQ(installed.ThreadStart, &onThreadBegins);
    EXPECT_EQ(installed.ClassFileLoadHook, &onClassFileLoadHook);
    EXPECT_EQ(installed.MethodEntry, nullptr);
    EXPECT_EQ(installed.MethodExit, nullptr);
}

// The notify road needs all three of wait, notify and notifyAll (NotifyAllMissing and WaitMissing
// drop it), while JVM_HoldsLock is needed by neither road (AllButHoldsLock keeps both).
INSTANTIATE_TEST_SUITE_P(
    Exports, NativeRoadsLoadTest,
    ::testing::Values(
        NativeRoads{"None", {}, false, false},
        NativeRoads{"All", {"JVM_StartThread", "JVM_MonitorWait", "JVM_MonitorNotify", "JVM_MonitorNotifyAll",
                            "JVM_HoldsLock"}, true, true},
        NativeRoads{"AllButHoldsLock", {"JVM_StartThread", "JVM_MonitorWait", "JVM_MonitorNotify",
                                        "JVM_MonitorNotifyAll"}, true, true},
        NativeRoads{"StartOnly", {"JVM_StartThread", "JVM_HoldsLock"}, true, false},
        NativeRoads{"WaitAndNotifiesOnly", {"JVM_MonitorWait", "JVM_MonitorNotify", "JVM_MonitorNotifyAll"}, false, true},
        NativeRoads{"NotifyAllMissing", {"JVM_StartThread", "JVM_MonitorWait", "JVM_MonitorNotify"}, true, false},
        NativeRoads{"WaitMissing", {"JVM_MonitorNotify", "JVM_MonitorNotifyAll"}, false, false}),
    [](const auto& p) { return std::string(p.param.label); });

// The default mode looks no function of the VM up, whatever libjvm exports.
TEST_F(FakeJvmTest, TheDefaultModeWrapsNoNative) {
    // Every VM function is exported, yet the default mode binds none: both pointers stay null and
    // no native bind callback or event is set up.
    fk.provideVmFunctions();
    ASSERT_EQ(loadAgent(), JNI_OK);
    EXPECT_EQ(agentState.vmFunctions.startThread, nullptr);
    EXPECT_EQ(agentState.vmFunctions.monitorWait, nullptr);
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_NATIVE_METHOD_BIND));
    EXPECT_EQ(fk.callbacks().NativeMethodBind, nullptr);
}

}  // namespace

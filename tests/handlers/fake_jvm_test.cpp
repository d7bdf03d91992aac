// The fake's own detectors: a leak or misuse check that never fires would make every
// handler test that leans on it pass for nothing.
#include <cstdlib>
#include <cstring>

#include "tests/fake/fake_jvm.h"

using namespace fake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Holds the thread reference a ThreadStart callback was given, so the test can use it after the
// delivery is over, when the fake counts it as stale.
jobject keptThread;
void JNICALL keepThread(jvmtiEnv*, JNIEnv*, jthread thread) { keptThread = thread; }
// A ThreadStart handler that calls a tool function without entering any raw monitor; the fake
// records that call as a violation. The result and the hash are ignored, since only the recorded
// violation matters.
void JNICALL hashWithoutLock(jvmtiEnv* jvmti, JNIEnv*, jthread thread) {
    jint hash = 0;
    jvmti->GetObjectHashCode(thread, &hash);
}

// Each test gets a fresh fake with one platform thread "A", made but not started; nothing is
// enabled until a test asks.
class FakeJvmSelfTest : public ::testing::Test {
protected:
    FakeJvm fk;
    ObjectId a = fk.newThread("A");

    // Installs only the ThreadStart callback, then creates the raw monitor named "Vesk". The
    // monitor is never entered here, so any tool call a callback makes runs without it held.
    void install(jvmtiEventThreadStart handler) {
        jvmtiEventCallbacks callbacks{};
        callbacks.ThreadStart = handler;
        ASSERT_EQ(fk.jvmti()->SetEventCallbacks(&callbacks, sizeof callbacks), JVMTI_ERROR_NONE);
        jrawMonitorID monitor;
        ASSERT_EQ(fk.jvmti()->CreateRawMonitor("Vesk", &monitor), JVMTI_ERROR_NONE);
    }
};

// threadStart reports whether the event reached a callback: false while ThreadStart is disabled,
// true once it is enabled.
TEST_F(FakeJvmSelfTest, DeliversOnlyWhileEnabled) {
    install(keepThread);
    EXPECT_FALSE(fk.threadStart(a));
    fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr);
    EXPECT_TRUE(fk.threadStart(a));
    // Method events need their capability, as on a VM.
    EXPECT_EQ(fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr),
              JVMTI_ERROR_MUST_POSSESS_CAPABILITY);
    // The refused enable leaves METHOD_ENTRY off, so a failed SetEventNotificationMode changes no
    // state.
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_METHOD_ENTRY));
}

// keepThread stores its local thread reference; using it once the callback has returned must
// produce exactly one stale-reference violation that names the thread.
TEST_F(FakeJvmSelfTest, ReportsALocalReferenceUsedAfterItsCallback) {
    install(keepThread);
    fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr);
    ASSERT_TRUE(fk.threadStart(a));
    jint hash = 0;
    fk.jvmti()->GetObjectHashCode(keptThread, &hash);
    EXPECT_THAT(fk.violations(), ElementsAre("GetObjectHashCode: stale local reference to A"));
}

// The handler's GetObjectHashCode runs inside the delivery while the "Vesk" monitor is not held,
// which the fake reports as one violation.
TEST_F(FakeJvmSelfTest, ReportsACallInsideADeliveryWithoutTheLock) {
    install(hashWithoutLock);
    fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr);
    ASSERT_TRUE(fk.threadStart(a));
    EXPECT_THAT(fk.violations(), ElementsAre("GetObjectHashCode(A) called without the agent lock"));
}

// liveGlobalRefs tracks each NewGlobalRef until its DeleteGlobalRef. A second delete of the same
// reference is reported, not ignored.
TEST_F(FakeJvmSelfTest, CountsGlobalReferencesAndReportsADoubleDelete) {
    install(keepThread);
    jobject global = fk.jni()->NewGlobalRef(fk.jni()->FindClass("java/lang/Thread"));
    EXPECT_THAT(fk.liveGlobalRefs(), ElementsAre(global));
    fk.jni()->DeleteGlobalRef(global);
    EXPECT_THAT(fk.liveGlobalRefs(), IsEmpty());
    fk.jni()->DeleteGlobalRef(global);
    EXPECT_THAT(fk.violations(), ElementsAre("DeleteGlobalRef: already deleted reference to java/lang/Thread"));
}

// failCall's count picks the Nth call: Deallocate(nullptr) is call 1 and succeeds,
// Deallocate(block) is call 2 and fails, so the block stays live until call 3 gives it back.
TEST_F(FakeJvmSelfTest, FailsTheNthCallAndTheNthAllocation) {
    install(keepThread);
    fk.failCall("Deallocate", JVMTI_ERROR_INVALID_ENVIRONMENT, 2);
    unsigned char* block = nullptr;
    fk.jvmti()->Allocate(8, &block);
    EXPECT_EQ(fk.jvmti()->Deallocate(nullptr), JVMTI_ERROR_NONE);
    EXPECT_EQ(fk.jvmti()->Deallocate(block), JVMTI_ERROR_INVALID_ENVIRONMENT);
    EXPECT_EQ(fk.jvmti()->Deallocate(block), JVMTI_ERROR_NONE);
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());

    // The 2nd heap allocation fails: malloc succeeds, calloc returns null, and the next malloc
    // succeeds again. The volatile pointers keep the compiler from dropping the unused
    // allocations, so each reaches the fake's heap hook.
    fk.failHeapAllocation(2);
    void* volatile first = std::malloc(16);
    void* volatile second = std::calloc(1, 16);
    void* volatile third = std::malloc(16);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    std::free(first);
    std::free(third);
    // callsAfterFailure lists what followed each injected failure: the retried Deallocate of the
    // Allocate block, and the failing calloc.
    EXPECT_THAT(fk.callsAfterFailure(), ElementsAre("Deallocate(Allocate)", "calloc(fails)"));
}

}  // namespace

// The breakpoint mode's side of the fake: class and method inspection, breakpoints, the events
// that place and hit them, and virtual threads.
namespace {

using ::testing::UnorderedElementsAreArray;

// Lets the plain-function callbacks below turn references into text; each fixture points it at its
// own fake before any delivery.
FakeJvm* heard = nullptr;                // the fake the callbacks below describe references by
// Cleared by each fixture's SetUp, and by a test before each case whose count it checks.
std::vector<std::string> deliveries;     // what the callbacks below were given

// The method is not recorded; the thread and location are enough to tell one delivery from another
// in these tests.
void JNICALL onBreakpoint(jvmtiEnv*, JNIEnv*, jthread thread, jmethodID, jlocation location) {
    deliveries.push_back("Breakpoint(" + heard->describe(thread) + "," + std::to_string(location) + ")");
}
void JNICALL onThreadOnly(jvmtiEnv*, JNIEnv*, jthread thread) {
    deliveries.push_back("thread(" + heard->describe(thread) + ")");
}
// Kept past its ClassPrepare delivery so a test can show the fake marks it stale afterwards.
jclass keptClass;
void JNICALL onClassPrepare(jvmtiEnv*, JNIEnv*, jthread, jclass cls) {
    keptClass = cls;
    deliveries.push_back("ClassPrepare(" + heard->describe(cls) + ")");
}

// A fixture with class Worker (made with NO_OBJECT as super), thread T and three methods. SetUp
// gives beforeAdvice three bytes of code, so locations 0 to 2 are valid, and marks the other two
// native and abstract.
class BreakpointFakeTest : public ::testing::Test {
protected:
    FakeJvm fk;
    ObjectId worker = fk.newClass("Worker", NO_OBJECT);
    ObjectId t = fk.newThread("T");
    jmethodID before = fk.newMethod("beforeAdvice", worker);
    jmethodID nativeMethod = fk.newMethod("nap", worker);
    jmethodID abstractMethod = fk.newMethod("run", worker);

    void SetUp() override {
        heard = &fk;
        deliveries.clear();
        fk.setBytecodes(before, {0x1b, 0x3c, 0xb1});   // iload_1, istore_1, return
        fk.setModifiers(nativeMethod, ACC_PUBLIC | ACC_NATIVE);
        fk.setModifiers(abstractMethod, ACC_PUBLIC | ACC_ABSTRACT);
    }
    // Every test must end with no violations, so a test that provokes one clears it itself.
    void TearDown() override { EXPECT_THAT(fk.violations(), IsEmpty()); }

    // Builds a capability set through the callback and returns AddCapabilities' error, so a caller
    // can check refusals such as NOT_AVAILABLE.
    jvmtiError add(void (*set)(jvmtiCapabilities&)) {
        jvmtiCapabilities caps{};
        set(caps);
        return fk.jvmti()->AddCapabilities(&caps);
    }
    // The capabilities the breakpoint, bytecode, constant pool and local variable calls of these
    // tests need. The add must succeed or the test stops.
    void addBreakpointCapabilities() {
        ASSERT_EQ(add([](jvmtiCapabilities& c) {
                      c.can_generate_breakpoint_events = 1;
                      c.can_get_bytecodes = 1;
                      c.can_get_constant_pool = 1;
                      c.can_access_local_variables = 1;
                  }),
                  JVMTI_ERROR_NONE);
    }
    // Hands the fake a raw table of `slots` pointers whose byte size tells it how many slots the
    // caller knows. The callback goes at event minus JVMTI_MIN_EVENT_TYPE_VAL: Breakpoint (62)
    // lands in slot 12. An event whose slot is past the end is left without a callback.
    void installSlots(std::size_t slots, jvmtiEvent event, void* callback) {
        std::vector<void*> table(slots, nullptr);
        std::size_t slot = static_cast<std::size_t>(event - JVMTI_MIN_EVENT_TYPE_VAL);
        if (slot < slots) table[slot] = callback;
        ASSERT_EQ(fk.jvmti()->SetEventCallbacks(reinterpret_cast<jvmtiEventCallbacks*>(table.data()),
                                                static_cast<jint>(slots * sizeof(void*))),
                  JVMTI_ERROR_NONE);
    }
};

TEST_F(BreakpointFakeTest, SetAndClearAnswerAsHotSpotDoes) {
    addBreakpointCapabilities();
    struct Step {
        bool set;
        jmethodID method;
        jlocation location;
        jvmtiError expected;
    };
    // The steps run in order and each result depends on the earlier ones. The third repeats the
    // first and gets DUPLICATE; location 3 is one past the three-byte code; after the clear at 0,
    // clearing it again gets NOT_FOUND.
    const Step steps[] = {
        {true, before, 0, JVMTI_ERROR_NONE},
        {true, before, 2, JVMTI_ERROR_NONE},                      // the last byte of three
        {true, before, 0, JVMTI_ERROR_DUPLICATE},
        {true, before, 3, JVMTI_ERROR_INVALID_LOCATION},          // one past the code
        {true, before, -1, JVMTI_ERROR_INVALID_LOCATION},
        {true, nativeMethod, 0, JVMTI_ERROR_NATIVE_METHOD},
        {true, abstractMethod, 0, JVMTI_ERROR_INVALID_LOCATION},  // no code at all
        {false, before, 1, JVMTI_ERROR_NOT_FOUND},
        {false, before, 0, JVMTI_ERROR_NONE},
        {false, before, 0, JVMTI_ERROR_NOT_FOUND},
        {false, before, 5, JVMTI_ERROR_INVALID_LOCATION},
        {true, before, 0, JVMTI_ERROR_NONE},                      // set again after a clear
    };
    for (const Step& step : steps) {
        jvmtiError error = step.set ? fk.jvmti()->SetBreakpoint(step.method, step.location)
                                    : fk.jvmti()->ClearBreakpoint(step.method, step.location);
        EXPECT_EQ(error, step.expected) << (step.set ? "set " : "clear ") << step.location;
    }
    // The list keeps setting order: @2 stays from the second step, and @0 comes last because it
    // was cleared and then set again.
    EXPECT_THAT(fk.breakpoints(), ElementsAre("Worker.beforeAdvice@2", "Worker.beforeAdvice@0"));
    EXPECT_TRUE(fk.isBreakpointSet(before, 2));
    EXPECT_FALSE(fk.isBreakpointSet(before, 1));
    // Calls are recorded even when refused; the first one is the first step's.
    EXPECT_EQ(fk.callsOf("SetBreakpoint").front(), "SetBreakpoint(Worker.beforeAdvice@0)");
}

// Without the capability both the breakpoint and its event are refused, and no breakpoint is
// recorded.
TEST_F(BreakpointFakeTest, BreakpointsNeedTheirCapability) {
    EXPECT_EQ(fk.jvmti()->SetBreakpoint(before, 0), JVMTI_ERROR_MUST_POSSESS_CAPABILITY);
    installSlots(40, JVMTI_EVENT_BREAKPOINT, reinterpret_cast<void*>(onBreakpoint));
    EXPECT_EQ(fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr),
              JVMTI_ERROR_MUST_POSSESS_CAPABILITY);
    EXPECT_THAT(fk.breakpoints(), IsEmpty());
}

// Only location 1 has a breakpoint. A hit is delivered only while the event is enabled and at
// exactly that location: the disabled hit at 1 and the enabled hits at 0 and 2 deliver nothing.
TEST_F(BreakpointFakeTest, DeliversABreakpointOnlyWhereSetAndWhileEnabled) {
    addBreakpointCapabilities();
    installSlots(37, JVMTI_EVENT_BREAKPOINT, reinterpret_cast<void*>(onBreakpoint));
    ASSERT_EQ(fk.jvmti()->SetBreakpoint(before, 1), JVMTI_ERROR_NONE);
    struct Case {
        bool enabled;
        jlocation hit;
        bool delivered;
    };
    const Case cases[] = {{false, 1, false}, {true, 0, false}, {true, 2, false}, {true, 1, true}};
    for (const Case& c : cases) {
        fk.jvmti()->SetEventNotificationMode(c.enabled ? JVMTI_ENABLE : JVMTI_DISABLE, JVMTI_EVENT_BREAKPOINT, nullptr);
        deliveries.clear();
        // Frame().withInt(1, 42) sets local slot 1 for this hit; localInt reads back the value the
        // last delivered frame left.
        EXPECT_EQ(fk.breakpoint(t, before, c.hit, Frame().withInt(1, 42)), c.delivered) << c.hit;
        EXPECT_EQ(deliveries.size(), c.delivered ? 1u : 0u) << c.hit;
    }
    EXPECT_THAT(deliveries, ElementsAre("Breakpoint(local T,1)"));
    EXPECT_EQ(fk.localInt(t, 1), std::optional<jint>(42));   // the frame the delivery set
    ASSERT_EQ(fk.jvmti()->ClearBreakpoint(before, 1), JVMTI_ERROR_NONE);
    // After the clear, a hit at 1 is not delivered although the event is still enabled.
    EXPECT_FALSE(fk.breakpoint(t, before, 1));
}

// An undelivered ClassPrepare still moves the class from status 0 to verified and prepared, so
// preparation never depends on the agent listening.
TEST_F(BreakpointFakeTest, ClassPrepareHandsOverALocalClassAndPreparesIt) {
    installSlots(37, JVMTI_EVENT_CLASS_PREPARE, reinterpret_cast<void*>(onClassPrepare));
    fk.setClassStatus(worker, 0);
    EXPECT_FALSE(fk.classPrepare(t, worker));   // not enabled: not delivered, prepared all the same
    jclass workerRef = fk.jni()->FindClass("Worker");
    jint status = 0;
    ASSERT_EQ(fk.jvmti()->GetClassStatus(workerRef, &status), JVMTI_ERROR_NONE);
    EXPECT_EQ(status, JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED);

    fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr);
    EXPECT_TRUE(fk.classPrepare(t, worker));
    EXPECT_THAT(deliveries, ElementsAre("ClassPrepare(local Worker)"));
    // keptClass outlived its callback, so this status query is a stale-reference violation,
    // cleared so TearDown passes.
    fk.jvmti()->GetClassStatus(keptClass, &status);
    EXPECT_THAT(fk.violations(), ElementsAre("GetClassStatus: stale local reference to Worker"));
    fk.clearViolations();
}

// Each allocating function's memory, described, and all of it given back.
TEST_F(BreakpointFakeTest, HandsOutToolMemoryThatDeallocateGivesBack) {
    addBreakpointCapabilities();
    ConstantPool pool;
    jint notifyRef = pool.methodRef("java/lang/Object", "notify", "()V");
    fk.setConstantPool(worker, pool);
    fk.setClassGeneric(worker, std::string("<T:Ljava/lang/Object;>Ljava/lang/Object;"));
    // aload_0, invokevirtual with a two-byte pool index whose high byte is 0, return: the single
    // low byte only holds while notifyRef is below 256.
    fk.setBytecodes(before, {0x2a, 0xb6, 0x00, static_cast<unsigned char>(notifyRef), 0xb1});
    jclass workerRef = fk.jni()->FindClass("Worker");

    // Each block a function handed out, paired with the text fk.describe must give for it.
    std::vector<std::pair<unsigned char*, std::string>> handed;
    auto keep = [&](void* block, const std::string& expected) {
        handed.emplace_back(static_cast<unsigned char*>(block), expected);
    };
    jint count = 0;
    jclass* classes = nullptr;
    ASSERT_EQ(fk.jvmti()->GetLoadedClasses(&count, &classes), JVMTI_ERROR_NONE);
    keep(classes, "classes");
    char* signature = nullptr;
    char* generic = nullptr;
    ASSERT_EQ(fk.jvmti()->GetClassSignature(workerRef, &signature, &generic), JVMTI_ERROR_NONE);
    keep(signature, "class_signature:Worker");
    keep(generic, "class_generic:Worker");
    jmethodID* methods = nullptr;
    ASSERT_EQ(fk.jvmti()->GetClassMethods(workerRef, &count, &methods), JVMTI_ERROR_NONE);
    keep(methods, "methods:Worker");
    unsigned char* bytecodes = nullptr;
    ASSERT_EQ(fk.jvmti()->GetBytecodes(before, &count, &bytecodes), JVMTI_ERROR_NONE);
    keep(bytecodes, "bytecodes:beforeAdvice");
    jint entries = 0;
    unsigned char* poolBytes = nullptr;
    ASSERT_EQ(fk.jvmti()->GetConstantPool(workerRef, &entries, &count, &poolBytes), JVMTI_ERROR_NONE);
    keep(poolBytes, "constant_pool:Worker");

    EXPECT_EQ(std::string(signature), "LWorker;");
    EXPECT_EQ(std::string(generic), "<T:Ljava/lang/Object;>Ljava/lang/Object;");
    EXPECT_EQ(entries, pool.count());
    EXPECT_EQ(std::vector<unsigned char>(poolBytes, poolBytes + count), pool.bytes());
    // Comparing liveBlocks with this set shows the six calls handed out exactly these blocks and
    // nothing more.
    std::set<const void*> live;
    for (const auto& block : handed) {
        EXPECT_EQ(fk.describe(block.first), block.second);
        live.insert(block.first);
    }
    EXPECT_EQ(fk.liveBlocks(), live);
    for (const auto& block : handed) EXPECT_EQ(fk.jvmti()->Deallocate(block.first), JVMTI_ERROR_NONE);
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());

    // Empty answers are null and nothing to give back, as HotSpot's Allocate(0).
    ASSERT_EQ(fk.jvmti()->GetBytecodes(abstractMethod, &count, &bytecodes), JVMTI_ERROR_NONE);
    // A method with no code answers a count of 0 and a null pointer, so no block is made that
    // would need giving back.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(bytecodes, nullptr);
    fk.setConstantPool(worker, ConstantPool());
    ASSERT_EQ(fk.jvmti()->GetConstantPool(workerRef, &entries, &count, &poolBytes), JVMTI_ERROR_NONE);
    // An empty pool still reports 1 entry, counted from one as a class file's constant_pool_count
    // is, with no bytes.
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(poolBytes, nullptr);
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
}

// Hidden is not listed and Loading is unprepared: the list keeps making order without Hidden, and
// Loading is listed but refuses GetClassMethods.
TEST_F(BreakpointFakeTest, ListsClassesAndMethodsAsMadeAndDescribesMethodsAsHotSpot) {
    addBreakpointCapabilities();
    ObjectId hidden = fk.newClass("Hidden", NO_OBJECT);
    fk.setListed(hidden, false);
    ObjectId loading = fk.newClass("Loading", NO_OBJECT);
    fk.setClassStatus(loading, 0);
    jint count = 0;
    jclass* classes = nullptr;
    ASSERT_EQ(fk.jvmti()->GetLoadedClasses(&count, &classes), JVMTI_ERROR_NONE);
    std::vector<std::string> names;
    for (jint i = 0; i < count; ++i) names.push_back(fk.describe(classes[i]));
    EXPECT_THAT(names, ElementsAre("local java/lang/Object", "local java/lang/Thread", "local Worker", "local Loading"));
    jmethodID* methods = nullptr;
    // Index 3 is Loading and index 2 is Worker, matching the order of the names checked above.
    EXPECT_EQ(fk.jvmti()->GetClassMethods(classes[3], &count, &methods), JVMTI_ERROR_CLASS_NOT_PREPARED);
    ASSERT_EQ(fk.jvmti()->GetClassMethods(classes[2], &count, &methods), JVMTI_ERROR_NONE);
    EXPECT_THAT(std::vector<jmethodID>(methods, methods + count), ElementsAre(before, nativeMethod, abstractMethod));
    fk.jvmti()->Deallocate(reinterpret_cast<unsigned char*>(classes));
    fk.jvmti()->Deallocate(reinterpret_cast<unsigned char*>(methods));

    // Neither new method has code set, yet each answers a lone return: one byte, 0xb1, spanning
    // locations 0 to 0.
    jmethodID plain = fk.newMethod("plain", worker);
    jmethodID staticOne = fk.newMethod("each", worker);
    fk.setModifiers(staticOne, ACC_STATIC);
    struct Case {
        jmethodID method;
        jint modifiers;
        jvmtiError locationError;
        jlocation start, end;
        jvmtiError bytecodesError;
        jint codeSize;
    };
    // A native method answers NATIVE_METHOD and leaves every output at its preset 7. An abstract
    // one succeeds with locations -1 and no code.
    const Case cases[] = {
        {before, ACC_PUBLIC, JVMTI_ERROR_NONE, 0, 2, JVMTI_ERROR_NONE, 3},
        {plain, ACC_PUBLIC, JVMTI_ERROR_NONE, 0, 0, JVMTI_ERROR_NONE, 1},   // a lone return
        {staticOne, ACC_STATIC, JVMTI_ERROR_NONE, 0, 0, JVMTI_ERROR_NONE, 1},
        {nativeMethod, ACC_PUBLIC | ACC_NATIVE, JVMTI_ERROR_NATIVE_METHOD, 7, 7, JVMTI_ERROR_NATIVE_METHOD, 7},
        {abstractMethod, ACC_PUBLIC | ACC_ABSTRACT, JVMTI_ERROR_NONE, -1, -1, JVMTI_ERROR_NONE, 0},
    };
    for (const Case& c : cases) {
        jint modifiers = 0;
        ASSERT_EQ(fk.jvmti()->GetMethodModifiers(c.method, &modifiers), JVMTI_ERROR_NONE);
        EXPECT_EQ(modifiers, c.modifiers);
        // The 7s are sentinels: a case expecting 7 proves the fake wrote nothing on that error.
        jlocation start = 7, end = 7;
        EXPECT_EQ(fk.jvmti()->GetMethodLocation(c.method, &start, &end), c.locationError);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
        jint size = 7;
        unsigned char* code = nullptr;
        EXPECT_EQ(fk.jvmti()->GetBytecodes(c.method, &size, &code), c.bytecodesError);
        EXPECT_EQ(size, c.codeSize);
        if (c.codeSize == 1) {
            EXPECT_EQ(code[0], 0xb1);
        }
        // Called for every case, including a null code pointer, which Deallocate answers with no
        // error as at 607.
        fk.jvmti()->Deallocate(code);
    }
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
}

// VirtualThreadEnd sits past the end of JDK 17's callback table and event range.
TEST_F(BreakpointFakeTest, VirtualThreadEndComesThroughItsSlotOnceOfferedAndAdded) {
    // Each case uses a fresh fake so capabilities and callbacks never carry over. Slot 38 is
    // VirtualThreadEnd's, so a 37-slot table enables the event but has nowhere to deliver it.
    ObjectId v = fk.newVirtualThread("V");
    struct Case {
        bool offered;
        bool added;
        std::size_t tableSlots;
        jvmtiError enable;
        bool delivered;
    };
    const Case cases[] = {
        {false, false, 39, JVMTI_ERROR_INVALID_EVENT_TYPE, false},   // a JDK 17 VM
        {true, false, 39, JVMTI_ERROR_MUST_POSSESS_CAPABILITY, false},
        {true, true, 37, JVMTI_ERROR_NONE, false},                   // a table too short for the slot
        {true, true, 39, JVMTI_ERROR_NONE, true},
    };
    for (const Case& c : cases) {
        FakeJvm vm;
        heard = &vm;
        deliveries.clear();
        ObjectId thread = vm.newVirtualThread("V");
        vm.offerVirtualThreads(c.offered);
        if (c.added) {
            jvmtiCapabilities caps{};
            setCapabilityBit(caps, VIRTUAL_THREADS_CAPABILITY_BIT, true);
            ASSERT_EQ(vm.jvmti()->AddCapabilities(&caps), JVMTI_ERROR_NONE);
        }
        std::vector<void*> table(c.tableSlots, nullptr);
        // The size check keeps the write inside the table; only tables of more than 38 slots hold
        // the handler.
        if (c.tableSlots > 38) table[38] = reinterpret_cast<void*>(onThreadOnly);
        vm.jvmti()->SetEventCallbacks(reinterpret_cast<jvmtiEventCallbacks*>(table.data()),
                                      static_cast<jint>(table.size() * sizeof(void*)));
        EXPECT_EQ(vm.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, EVENT_VIRTUAL_THREAD_END, nullptr), c.enable);
        EXPECT_EQ(vm.virtualThreadEnd(thread), c.delivered);
        EXPECT_EQ(deliveries, c.delivered ? std::vector<std::string>{"thread(local V)"} : std::vector<std::string>{});
        EXPECT_THAT(vm.violations(), IsEmpty());
    }
    heard = &fk;
    // java/lang/VirtualThread extends java/lang/BaseVirtualThread extends java/lang/Thread.
    JNIEnv* jni = fk.jni();
    jclass virtualThread = jni->FindClass("java/lang/VirtualThread");
    EXPECT_TRUE(jni->IsAssignableFrom(virtualThread, jni->FindClass("java/lang/BaseVirtualThread")));
    EXPECT_TRUE(jni->IsAssignableFrom(virtualThread, jni->FindClass("java/lang/Thread")));
    // The second virtual thread's id follows v's directly, showing that no further class objects
    // were made for it.
    EXPECT_EQ(fk.newVirtualThread("W") - v, 1);   // the classes are made once
}

// AddCapabilities only grants what GetPotentialCapabilities offers; the virtual-thread bit appears
// only once offerVirtualThreads(true) is called.
TEST_F(BreakpointFakeTest, AddsOnlyPotentialCapabilities) {
    jvmtiCapabilities potential{};
    ASSERT_EQ(fk.jvmti()->GetPotentialCapabilities(&potential), JVMTI_ERROR_NONE);
    EXPECT_TRUE(potential.can_generate_breakpoint_events);
    EXPECT_TRUE(potential.can_generate_sampled_object_alloc_events);   // JDK 17's last, bit 43
    EXPECT_FALSE(capabilityBit(potential, VIRTUAL_THREADS_CAPABILITY_BIT));
    fk.offerVirtualThreads(true);
    fk.jvmti()->GetPotentialCapabilities(&potential);
    EXPECT_TRUE(capabilityBit(potential, VIRTUAL_THREADS_CAPABILITY_BIT));

    // A VM without breakpoints: asking for them adds nothing, not even what else was asked.
    potential.can_generate_breakpoint_events = 0;
    // With breakpoints taken out of the potential set, the whole add is refused with NOT_AVAILABLE
    // and the held set stays all zero, bytecodes included.
    fk.setPotentialCapabilities(potential);
    EXPECT_EQ(add([](jvmtiCapabilities& c) {
                  c.can_generate_breakpoint_events = 1;
                  c.can_get_bytecodes = 1;
              }),
              JVMTI_ERROR_NOT_AVAILABLE);
    jvmtiCapabilities none{};
    jvmtiCapabilities held = fk.capabilities();
    EXPECT_EQ(std::memcmp(&none, &held, sizeof none), 0);
}

// Every new function answers an injected error, and, inside a delivery, wants the agent lock.
TEST_F(BreakpointFakeTest, EveryNewFunctionTakesAnInjectedError) {
    // Each listed function in turn must return the injected WRONG_PHASE. rfind(..., 0) == 0 checks
    // that the last failed call's record starts with that function's name and a parenthesis.
    addBreakpointCapabilities();
    jclass workerRef = fk.jni()->FindClass("Worker");
    jint count = 0;
    jint number = 0;
    jlocation a = 0, b = 0;
    jclass* classes = nullptr;
    jmethodID* methods = nullptr;
    unsigned char* bytes = nullptr;
    char* text = nullptr;
    jvmtiCapabilities caps{};
    jvmtiEnv* env = fk.jvmti();
    const std::vector<std::pair<std::string, std::function<jvmtiError()>>> calls = {
        {"GetLoadedClasses", [&] { return env->GetLoadedClasses(&count, &classes); }},
        {"GetClassStatus", [&] { return env->GetClassStatus(workerRef, &number); }},
        {"GetClassSignature", [&] { return env->GetClassSignature(workerRef, &text, nullptr); }},
        {"GetClassMethods", [&] { return env->GetClassMethods(workerRef, &count, &methods); }},
        {"GetMethodModifiers", [&] { return env->GetMethodModifiers(before, &number); }},
        {"GetMethodLocation", [&] { return env->GetMethodLocation(before, &a, &b); }},
        {"GetBytecodes", [&] { return env->GetBytecodes(before, &count, &bytes); }},
        {"GetConstantPool", [&] { return env->GetConstantPool(workerRef, &count, &number, &bytes); }},
        {"SetBreakpoint", [&] { return env->SetBreakpoint(before, 0); }},
        {"ClearBreakpoint", [&] { return env->ClearBreakpoint(before, 0); }},
        {"GetPotentialCapabilities", [&] { return env->GetPotentialCapabilities(&caps); }},
    };
    for (const auto& call : calls) {
        fk.failCall(call.first, JVMTI_ERROR_WRONG_PHASE);
        EXPECT_EQ(call.second(), JVMTI_ERROR_WRONG_PHASE) << call.first;
        EXPECT_EQ(fk.lastFailedCall().rfind(call.first + "(", 0), 0u) << fk.lastFailedCall();
    }
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());

    // Inside a delivery, each of them without the agent lock is a violation.
    static const std::vector<std::pair<std::string, std::function<jvmtiError()>>>* inside;
    inside = &calls;
    jrawMonitorID monitor;
    ASSERT_EQ(env->CreateRawMonitor("Vesk", &monitor), JVMTI_ERROR_NONE);
    installSlots(37, JVMTI_EVENT_VM_INIT, reinterpret_cast<void*>(+[](jvmtiEnv*, JNIEnv*, jthread) {
                     for (const auto& call : *inside) call.second();
                 }));
    env->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr);
    // The VMInit handler makes every call without the "Vesk" monitor held. Each violation text is
    // cut at its first '(' to its function name, and exactly one per function must appear.
    ASSERT_TRUE(fk.vmInit(t));
    std::vector<std::string> expected;
    for (const auto& call : calls) expected.push_back(call.first);
    std::vector<std::string> reported;
    for (const std::string& v : fk.violations()) reported.push_back(v.substr(0, v.find('(')));
    EXPECT_THAT(reported, UnorderedElementsAreArray(expected));
    fk.clearViolations();
}

}  // namespace

// Thread.interrupted, the dead phase, and the waits of the VM's functions: forced ends and
// the unmounted waits of virtual threads (JDK 24+).
namespace {

// Lets the plain-function MonitorWaited callback read the fake's threads; SetUp points it at each
// test's fake.
FakeJvm* waitedFake = nullptr;
std::vector<std::string> waitedSeen;   // "W,notified,interrupted": the thread, the end, its status then

// Records the thread, how the wait ended and whether the thread was interrupted at the moment of
// the event, which the interrupted-wait test depends on.
void JNICALL recordWaited(jvmtiEnv*, JNIEnv*, jthread thread, jobject, jboolean timedOut) {
    ObjectId t = waitedFake->objectOf(thread);
    waitedSeen.push_back(waitedFake->nameOf(t) + (timedOut ? ",timed out" : ",notified") +
                         (waitedFake->isInterrupted(t) ? ",interrupted" : ""));
}

// Two platform threads W and W2 and one lock. JVM_MonitorWait and JVM_MonitorNotify are called
// through pointers taken from the fake's VM function table, as a native caller would reach them,
// and SetUp enables MonitorWaited with its capability.
class FakeWaitTest : public ::testing::Test {
protected:
    FakeJvm fk;
    ObjectId w = fk.newThread("W");
    ObjectId w2 = fk.newThread("W2");
    ObjectId lock = fk.newObject("lock");
    using WaitFn = void(JNICALL*)(JNIEnv*, jobject, jlong);
    using NotifyFn = void(JNICALL*)(JNIEnv*, jobject);
    WaitFn waitFn = reinterpret_cast<WaitFn>(FakeJvm::vmFunction("JVM_MonitorWait"));
    NotifyFn notifyFn = reinterpret_cast<NotifyFn>(FakeJvm::vmFunction("JVM_MonitorNotify"));

    void SetUp() override {
        waitedFake = &fk;
        waitedSeen.clear();
        jvmtiCapabilities caps{};
        caps.can_generate_monitor_events = 1;
        ASSERT_EQ(fk.jvmti()->AddCapabilities(&caps), JVMTI_ERROR_NONE);
        jvmtiEventCallbacks callbacks{};
        callbacks.MonitorWaited = recordWaited;
        ASSERT_EQ(fk.jvmti()->SetEventCallbacks(&callbacks, sizeof callbacks), JVMTI_ERROR_NONE);
        ASSERT_EQ(fk.jvmti()->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_MONITOR_WAITED, nullptr),
                  JVMTI_ERROR_NONE);
        fk.threadStart(w);
        fk.threadStart(w2);
    }
    void TearDown() override { EXPECT_THAT(fk.violations(), IsEmpty()); }
    // Makes the thread own the lock, then waits with no timeout. It returns what callNative gives
    // back: InterruptedException at 1080, NO_OBJECT for a wait that ended normally.
    ObjectId waitOn(ObjectId thread) {
        fk.setOwner(lock, thread);
        return fk.callNative(thread, [&](JNIEnv* jni) { waitFn(jni, fk.ref(lock), 0); });
    }
    // The notifying thread takes ownership of the lock first, and the notify must leave no
    // exception behind.
    void notifyFrom(ObjectId thread) {
        fk.setOwner(lock, thread);
        EXPECT_EQ(fk.callNative(thread, [&](JNIEnv* jni) { notifyFn(jni, fk.ref(lock)); }), NO_OBJECT);
    }
};

// The interrupt status is one state read two ways: Thread's boolean field "interrupted" and the
// INTERRUPTED bit of GetThreadState.
TEST_F(FakeWaitTest, TheInterruptStatusIsThreadsFieldAndAStateBit) {
    JNIEnv* jni = fk.jni();
    jclass thread = jni->FindClass("java/lang/Thread");
    jfieldID field = jni->GetFieldID(thread, "interrupted", "Z");
    ASSERT_NE(field, nullptr);
    jint state = 0;
    EXPECT_EQ(jni->GetBooleanField(fk.ref(w), field), JNI_FALSE);
    fk.setInterrupted(w, true);
    EXPECT_EQ(jni->GetBooleanField(fk.ref(w), field), JNI_TRUE);
    ASSERT_EQ(fk.jvmti()->GetThreadState(fk.ref(w), &state), JVMTI_ERROR_NONE);
    EXPECT_EQ(state, JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_INTERRUPTED);
    // Any other field, or an injected failure: null with NoSuchFieldError pending.
    EXPECT_EQ(jni->GetFieldID(thread, "name", "Ljava/lang/String;"), nullptr);
    EXPECT_EQ(fk.nameOf(fk.objectOf(jni->ExceptionOccurred())), "NoSuchFieldError");
    jni->ExceptionClear();
    fk.failCall("GetFieldID", JNI_ERR);
    EXPECT_EQ(jni->GetFieldID(thread, "interrupted", "Z"), nullptr);
    EXPECT_EQ(fk.nameOf(fk.objectOf(jni->ExceptionOccurred())), "NoSuchFieldError");
    jni->ExceptionClear();
    // Both reads of the field, before and after setInterrupted, are recorded; the refused lookups
    // add no read.
    EXPECT_THAT(fk.callsOf("GetBooleanField"), ElementsAre("GetBooleanField(W,interrupted)", "GetBooleanField(W,interrupted)"));
}

// An interrupted wait: the status is set while the waiter leaves (MonitorWaited, not timed
// out, still sees it) and cleared as InterruptedException is thrown.
TEST_F(FakeWaitTest, AnInterruptedWaitKeepsItsStatusUntilTheExceptionIsThrown) {
    // The whileWaiting script runs while the waiter is in its wait. Here it ends that wait as
    // interrupted, so MonitorWaited reports notified with the status still set, and the status is
    // then cleared with the exception.
    fk.whileWaiting([&](ObjectId waiter, ObjectId) { fk.endWaitAs(waiter, FakeJvm::WaitEnd::Interrupted); });
    EXPECT_EQ(fk.nameOf(waitOn(w)), "InterruptedException");
    EXPECT_THAT(waitedSeen, ElementsAre("W,notified,interrupted"));
    EXPECT_FALSE(fk.isInterrupted(w));
}

// A forced end takes the waiter out of the set at once: the next notify wakes the one after.
TEST_F(FakeWaitTest, AWaiterWhoseEndIsForcedLeavesTheWaitersAtOnce) {
    // W waits, and its script makes W2 wait inside it. W2's script forces W's end as timed out,
    // then a new thread notifies: since W has already left, the notify wakes W2. W2's wait returns
    // first, so W2 is recorded before W.
    fk.whileWaiting([&](ObjectId waiter, ObjectId) {
        if (waiter == w) {
            EXPECT_EQ(waitOn(w2), NO_OBJECT);
            return;
        }
        fk.endWaitAs(w, FakeJvm::WaitEnd::TimedOut);
        notifyFrom(fk.newThread("N"));
    });
    EXPECT_EQ(waitOn(w), NO_OBJECT);
    EXPECT_THAT(waitedSeen, ElementsAre("W2,notified", "W,timed out"));
}

// Dead, the VM answers WRONG_PHASE to tool functions but the raw monitors' and memory's, and
// posts no event of its own; JNI still works.
TEST_F(FakeWaitTest, TheDeadPhaseAnswersWrongPhaseAndPostsNothing) {
    jrawMonitorID monitor = nullptr;
    ASSERT_EQ(fk.jvmti()->CreateRawMonitor("Vesk", &monitor), JVMTI_ERROR_NONE);
    // VMDeath is not enabled, so nothing is delivered, but the fake is now in the dead phase.
    EXPECT_FALSE(fk.vmDeath(w)) << "VMDeath is not enabled";
    jint hash = 0;
    void* stored = nullptr;
    unsigned char* block = nullptr;
    EXPECT_EQ(fk.jvmti()->GetObjectHashCode(fk.ref(w), &hash), JVMTI_ERROR_WRONG_PHASE);
    EXPECT_EQ(fk.jvmti()->GetThreadLocalStorage(fk.ref(w), &stored), JVMTI_ERROR_WRONG_PHASE);
    EXPECT_EQ(fk.jvmti()->RawMonitorEnter(monitor), JVMTI_ERROR_NONE);
    EXPECT_EQ(fk.jvmti()->RawMonitorExit(monitor), JVMTI_ERROR_NONE);
    EXPECT_EQ(fk.jvmti()->Allocate(8, &block), JVMTI_ERROR_NONE);
    EXPECT_EQ(fk.jvmti()->Deallocate(block), JVMTI_ERROR_NONE);
    EXPECT_NE(fk.jni()->FindClass("java/lang/Thread"), nullptr);
    // The VM's wait and notify still work when dead, but no MonitorWaited is posted for them.
    fk.whileWaiting([&](ObjectId, ObjectId) { notifyFrom(w2); });
    EXPECT_EQ(waitOn(w), NO_OBJECT);
    EXPECT_THAT(waitedSeen, IsEmpty());
    // An event posted directly through monitorWaited is still delivered in the dead phase.
    EXPECT_TRUE(fk.monitorWaited(w, lock, false)) << "an event posted before the death still arrives";
    EXPECT_THAT(waitedSeen, ElementsAre("W,notified"));
}

// JDK 24+: a virtual thread's wait returns at its unmount; it runs again at monitorWaited.
TEST_F(FakeWaitTest, AnUnmountedVirtualWaitEndsWhenItRunsAgain) {
    // With unmounted virtual waits, v's wait returns at once without running the whileWaiting
    // script and stays unmounted. Only monitorWaited ends it, here as timed out.
    fk.unmountVirtualWaits(true);
    ObjectId v = fk.newVirtualThread("V");
    fk.threadStart(v);
    bool scripted = false;
    fk.whileWaiting([&](ObjectId waiter, ObjectId) { scripted = waiter == v; });
    EXPECT_EQ(waitOn(v), NO_OBJECT);
    EXPECT_FALSE(scripted);
    EXPECT_TRUE(fk.isUnmountedInWait(v));
    EXPECT_THAT(waitedSeen, IsEmpty());
    ASSERT_TRUE(fk.monitorWaited(v, lock, true));
    EXPECT_FALSE(fk.isUnmountedInWait(v));
    EXPECT_THAT(waitedSeen, ElementsAre("V,timed out"));
    // It left the waiters: a notify now wakes the platform thread waiting after it.
    fk.whileWaiting([&](ObjectId, ObjectId) { notifyFrom(w2); });
    EXPECT_EQ(waitOn(w), NO_OBJECT);
    EXPECT_THAT(waitedSeen, ElementsAre("V,timed out", "W,notified"));
}

}  // namespace

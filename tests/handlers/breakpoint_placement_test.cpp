// Where the breakpoints mode puts its breakpoints, class by class, at VMInit for the classes
// already prepared and at each ClassPrepare after it: a table of class shapes and the sites
// each must get, whichever of the two places them.
#include <algorithm>
#include <map>

#include "agent/agent_state.h"
#include "handlers/api_natives.h"
#include "tests/fake/fake_jvm.h"
#include "tests/support/class_bytes_builder.h"

using namespace fake;
using namespace classbytes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace {

using Code = std::vector<unsigned char>;
constexpr jint ACC_PRIVATE_NATIVE = 0x0002 | ACC_NATIVE;

// Public: the cases of the table build through it.
class PlacementTest : public FakeJvmTest {
public:
    ObjectId main = fk.newThread("main");
    std::map<jmethodID, std::string> labels;   // "cls.name", with the signature unless "()V"
    std::vector<ObjectId> made;                // the classes a case made or changed

    void SetUp() override {
        FakeJvmTest::SetUp();
        ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
        fk.threadStart(main);
    }

    ObjectId cls(const std::string& name, ObjectId super = NO_OBJECT) {
        made.push_back(fk.newClass(name, super == NO_OBJECT ? fk.objectClass() : super));
        return made.back();
    }
    ObjectId threadClass() {
        made.push_back(fk.threadClass());
        return fk.threadClass();
    }
    jmethodID method(ObjectId owner, const std::string& name, const Code& code = {}, jint modifiers = ACC_PUBLIC,
                     const std::string& signature = "()V") {
        jmethodID m = fk.newMethod(name, owner, std::nullopt, signature);
        fk.setModifiers(m, modifiers);
        if (!code.empty()) fk.setBytecodes(m, code);
        labels[m] = nameOf(owner) + "." + name + (signature == "()V" ? "" : signature);
        return m;
    }
    void pool(ObjectId owner, const PoolBuilder& p) { fk.setConstantPool(owner, p.count(), p.bytes()); }
    std::string nameOf(ObjectId c) {
        for (const auto& [name, id] : classNames) {
            if (id == c) return name;
        }
        return "?";
    }
    std::map<std::string, ObjectId> classNames;

    // Every site the agent recorded, as "cls.method@location=flags", sorted.
    std::vector<std::string> sites() const {
        static const char* const flagNames[] = {"before", "after", "start", "call", "afterNotify", "afterNotifyAll"};
        std::vector<std::string> out;
        const BreakpointSites& s = agentState.breakpointSites;
        for (unsigned i = 0; i < s.capacity; ++i) {
            const BreakpointSite& site = s.slots[i];
            if (site.method == nullptr) continue;
            std::string flags;
            for (unsigned bit = 0; bit < 6; ++bit) {
                if (site.flags & (1u << bit)) flags += (flags.empty() ? "" : "+") + std::string(flagNames[bit]);
            }
            auto label = labels.find(site.method);
            out.push_back((label == labels.end() ? "?" : label->second) + "@" +
                          std::to_string(static_cast<long long>(site.location)) + "=" + flags);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // The breakpoints set in the fake, in the same form without flags.
    std::vector<std::string> breakpointsSet() const {
        std::vector<std::string> out = fk.breakpoints();
        std::sort(out.begin(), out.end());
        return out;
    }
};

// A case makes its classes through the scene and gives the sites they must get.
struct PlacementCase {
    const char* label;
    std::vector<std::string> (*build)(PlacementTest&);
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.label; }

std::string at(const std::string& where, jint location, const std::string& flags) {
    return where + "@" + std::to_string(location) + "=" + flags;
}

// A method body: code, then return.
Code body(CodeBuilder code) {
    code.op(RETURN);
    return code.code();
}
Code callOf(std::uint8_t opcode, int ref) {
    CodeBuilder c;
    c.op(ALOAD_0);
    c.invoke(opcode, ref);
    return body(c);
}

enum class When { AtVMInit, AtClassPrepare };

class PlacementTableTest : public PlacementTest, public ::testing::WithParamInterface<std::tuple<When, PlacementCase>> {};

TEST_P(PlacementTableTest, PlacesExactlyTheSitesOfTheCase) {
    const When when = std::get<0>(GetParam());
    const PlacementCase& c = std::get<1>(GetParam());
    classNames["java/lang/Thread"] = fk.threadClass();
    classNames["java/lang/Object"] = fk.objectClass();
    std::vector<std::string> expected;
    if (when == When::AtVMInit) {
        expected = c.build(*this);
        ASSERT_TRUE(fk.vmInit(main));
    } else {
        ASSERT_TRUE(fk.vmInit(main));
        expected = c.build(*this);
        for (ObjectId made1 : made) ASSERT_TRUE(fk.classPrepare(main, made1));
    }
    EXPECT_THAT(sites(), UnorderedElementsAreArray(expected));
    std::vector<std::string> set;
    for (const std::string& site : expected) set.push_back(site.substr(0, site.find('=')));
    // The fake names a method without its signature.
    for (std::string& where : set) {
        std::size_t paren = where.find('(');
        if (paren != std::string::npos) where.erase(paren, where.find('@') - paren);
    }
    std::sort(set.begin(), set.end());
    EXPECT_EQ(breakpointsSet(), set) << "one breakpoint per site";
    EXPECT_THAT(fk.liveBlocks(), IsEmpty()) << "every block the placement read went back";
    EXPECT_FALSE(fk.rawMonitorHeld());
}

// Helpers for the cases: a class of its own name with a pool.
ObjectId withPool(PlacementTest& s, const std::string& name, const PoolBuilder& p, ObjectId super = NO_OBJECT) {
    ObjectId c = s.classNames[name] = s.cls(name, super);
    s.pool(c, p);
    return c;
}

constexpr std::uint8_t ILOAD_1_OP = 0x1b;
constexpr std::uint8_t ISTORE_1_OP = 0x3c;
constexpr jint ACC_ADDED_NATIVE = 0x0002 | ACC_STATIC | ACC_NATIVE | 0x1000;
int editedPoolCompute = 0;

// A class as the load hook leaves it: beforeAdvice and afterAdvice start with the call of
// their added native (iload_1; invokestatic vesk$beforeAdvice / invokestatic
// vesk$afterAdvice; istore_1), which the class declares.
ObjectId addEditedClass(PlacementTest& s, const std::string& name) {
    PoolBuilder p;
    int before = p.method(name, "vesk$beforeAdvice", "(I)V");
    int after = p.method(name, "vesk$afterAdvice", "()I");
    editedPoolCompute = p.method(name, "compute", "()I");
    ObjectId c = withPool(s, name, p);
    CodeBuilder enter;
    enter.op(ILOAD_1_OP);
    enter.invoke(INVOKESTATIC, before);
    s.method(c, "beforeAdvice", body(enter), ACC_PUBLIC, "(I)V");
    CodeBuilder read;
    read.invoke(INVOKESTATIC, after);
    read.op(ISTORE_1_OP);
    read.op(ILOAD_1_OP);
    read.op(IRETURN);
    s.method(c, "afterAdvice", read.code(), ACC_PUBLIC, "(I)I");
    s.method(c, "vesk$beforeAdvice", {}, ACC_ADDED_NATIVE, "(I)V");
    s.method(c, "vesk$afterAdvice", {}, ACC_ADDED_NATIVE, "()I");
    return c;
}

const PlacementCase placementCases[] = {
    {"ExactAdviceNamesOnly",
     [](PlacementTest& s) -> std::vector<std::string> {
         ObjectId c = s.classNames["app/Advice"] = s.cls("app/Advice");
         for (const char* name : {"BeforeAdvice", "beforeAdvice2", "before", "afterAdvice_", "AfterAdvice", "advice"}) {
             s.method(c, name, {}, ACC_PUBLIC, "(I)V");
         }
         s.method(c, "beforeAdvice", {}, ACC_PUBLIC, "(I)V");
         s.method(c, "afterAdvice", body(CodeBuilder()), ACC_PUBLIC | ACC_STATIC, "(II)I");
         return {at("app/Advice.beforeAdvice(I)V", 0, "before"), at("app/Advice.afterAdvice(II)I", 0, "after")};
     }},
    {"NativeAndAbstractAdviceSkipped",
     [](PlacementTest& s) -> std::vector<std::string> {
         ObjectId c = s.classNames["app/Abstract"] = s.cls("app/Abstract");
         s.method(c, "beforeAdvice", {}, ACC_PUBLIC | ACC_NATIVE, "(I)V");
         s.method(c, "afterAdvice", {}, ACC_PUBLIC | ACC_ABSTRACT, "(I)V");
         return {};
     }},
    {"Jdk17StartCallsStart0",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int start0 = p.method("java/lang/Thread", "start0", "()V");
         ObjectId t = s.threadClass();
         s.pool(t, p);
         CodeBuilder code;   // synchronized work first, the call in the middle
         code.op(ALOAD_0);
         code.op(GETFIELD, {0, 1});
         code.op(IFEQ, {0, 3});
         code.op(ALOAD_0);
         code.invoke(INVOKESPECIAL, start0);
         s.method(t, "start", body(code));
         s.method(t, "start0", {}, ACC_PRIVATE_NATIVE);
         return {at("java/lang/Thread.start", 0, "start")};
     }},
    {"Jdk21TwoStartsEachCallingStart0",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int start0 = p.method("java/lang/Thread", "start0", "()V");
         ObjectId t = s.threadClass();
         s.pool(t, p);
         s.method(t, "start", callOf(INVOKEVIRTUAL, start0));
         s.method(t, "start", callOf(INVOKESPECIAL, start0), ACC_PUBLIC, "(Ljdk/internal/vm/ThreadContainer;)V");
         s.method(t, "start0", {}, ACC_PRIVATE_NATIVE);
         return {at("java/lang/Thread.start", 0, "start"),
                 at("java/lang/Thread.start(Ljdk/internal/vm/ThreadContainer;)V", 0, "start")};
     }},
    {"StartsThatDoNotStartTheThread",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int start0 = p.method("java/lang/Thread", "start0", "()V");
         int run = p.method("java/lang/Thread", "run", "()V");
         ObjectId t = s.threadClass();
         s.pool(t, p);
         s.method(t, "start", callOf(INVOKEVIRTUAL, run));                        // calls neither
         s.method(t, "start", callOf(INVOKESTATIC, start0), ACC_PUBLIC | ACC_STATIC, "(I)V");   // static
         s.method(t, "begin", callOf(INVOKESPECIAL, start0));                     // another name
         // A subclass's start, even one calling a start0, is reached through Thread's.
         PoolBuilder q;
         int own = q.method("app/Worker", "start0", "()V");
         q.method("java/lang/Thread", "start", "()V");
         ObjectId w = withPool(s, "app/Worker", q, t);
         s.method(w, "start", callOf(INVOKESPECIAL, own));
         return {};
     }},
    {"ThreadWhosePoolNamesNoStart0",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int run = p.method("java/lang/Thread", "run", "()V");
         ObjectId t = s.threadClass();
         s.pool(t, p);
         s.method(t, "start", callOf(INVOKEVIRTUAL, run));
         return {};
     }},
    {"NotifyThroughEachInvoke",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int virt = p.method("java/lang/Object", "notify", "()V");
         int special = p.method("app/Bell", "notify", "()V");
         int stat = p.method("app/Util", "notify", "()V");
         int iface = p.method("app/Signal", "notify", "()V", true);
         ObjectId c = withPool(s, "app/Bell", p);
         CodeBuilder code;
         code.op(ALOAD_0);
         jint a = code.invoke(INVOKEVIRTUAL, virt);
         code.op(ALOAD_0);
         jint b = code.invoke(INVOKESPECIAL, special);
         jint d = code.invoke(INVOKESTATIC, stat);
         code.op(ALOAD_1);
         jint e = code.invoke(INVOKEINTERFACE, iface);
         jint end = code.here();
         s.method(c, "ring", body(code));
         return {at("app/Bell.ring", a, "call"), at("app/Bell.ring", a + 3, "afterNotify"),
                 at("app/Bell.ring", b, "call"), at("app/Bell.ring", b + 3, "call+afterNotify"),
                 at("app/Bell.ring", d + 3, "afterNotify"), at("app/Bell.ring", e, "call"),
                 at("app/Bell.ring", end, "afterNotify")};
     }},
    {"AnApplicationsNotifyOfAString",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int ref = p.method("app/Alerts", "notify", "(Ljava/lang/String;)V");
         ObjectId c = withPool(s, "app/Alerts", p);
         CodeBuilder code;
         code.op(ALOAD_0);
         code.op(ALOAD_1);
         jint call = code.invoke(INVOKEVIRTUAL, ref);
         s.method(c, "send", body(code), ACC_PUBLIC, "(Ljava/lang/String;)V");
         s.method(c, "notify", body(CodeBuilder()), ACC_PUBLIC, "(Ljava/lang/String;)V");   // not a site itself
         return {at("app/Alerts.send(Ljava/lang/String;)V", call, "call"),
                 at("app/Alerts.send(Ljava/lang/String;)V", call + 3, "afterNotify")};
     }},
    {"NotifyAllGetsItsOwnAfterSite",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int all = p.method("java/lang/Object", "notifyAll", "()V");
         int one = p.method("java/lang/Object", "notify", "()V");
         ObjectId c = withPool(s, "app/Crowd", p);
         s.method(c, "wakeAll", callOf(INVOKEVIRTUAL, all));
         s.method(c, "wakeOne", callOf(INVOKEVIRTUAL, one));
         return {at("app/Crowd.wakeAll", 1, "call"), at("app/Crowd.wakeAll", 4, "afterNotifyAll"),
                 at("app/Crowd.wakeOne", 1, "call"), at("app/Crowd.wakeOne", 4, "afterNotify")};
     }},
    {"SwitchesAndWideBeforeTheCall",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int one = p.method("java/lang/Object", "notify", "()V");
         ObjectId c = withPool(s, "app/Switchy", p);
         std::vector<std::string> expected;
         // Each switch at offsets 0..3 so that every padding is walked.
         for (int shift = 0; shift < 4; ++shift) {
             for (int kind = 0; kind < 3; ++kind) {
                 CodeBuilder code;
                 for (int n = 0; n < shift; ++n) code.op(NOP);
                 if (kind == 0) code.tableswitch(-1, 2);
                 if (kind == 1) code.lookupswitch(3);
                 if (kind == 2) {
                     code.op(WIDE, {IINC, 0, 1, 0x01, 0x00});
                     code.op(WIDE, {ILOAD, 0x01, 0x02});
                     // Bytes that read as notify's pool index if the walk lost its step.
                     code.op(SIPUSH, {0, static_cast<std::uint8_t>(one)});
                 }
                 code.op(ALOAD_0);
                 jint call = code.invoke(INVOKEVIRTUAL, one);
                 std::string name = std::string(kind == 0 ? "table" : kind == 1 ? "lookup" : "wide") + std::to_string(shift);
                 s.method(c, name, body(code));
                 expected.push_back(at("app/Switchy." + name, call, "call"));
                 expected.push_back(at("app/Switchy." + name, call + 3, "afterNotify"));
             }
         }
         return expected;
     }},
    {"NotifyCallsInNativeAndAbstractMethodsNone",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int one = p.method("java/lang/Object", "notify", "()V");
         ObjectId c = withPool(s, "app/Mixed", p);
         s.method(c, "nativeOne", {}, ACC_PUBLIC | ACC_NATIVE);
         s.method(c, "abstractOne", {}, ACC_PUBLIC | ACC_ABSTRACT);
         s.method(c, "plain", callOf(INVOKEVIRTUAL, one));
         return {at("app/Mixed.plain", 1, "call"), at("app/Mixed.plain", 4, "afterNotify")};
     }},
    {"EditedAdviceNeedsNoBreakpoint",
     [](PlacementTest& s) -> std::vector<std::string> {
         ObjectId c = addEditedClass(s, "app/Edited");
         // Left as it was by the edit, though it starts as an edited one does: it calls a
         // method of the class's own.
         CodeBuilder own;
         own.invoke(INVOKESTATIC, editedPoolCompute);
         own.op(ISTORE_1_OP);
         own.op(ILOAD_1_OP);
         own.op(IRETURN);
         s.method(c, "afterAdvice", own.code(), ACC_PUBLIC | ACC_STATIC, "(Ljava/lang/Object;I)I");
         return {at("app/Edited.afterAdvice(Ljava/lang/Object;I)I", 0, "after")};
     }},
    {"AnotherClassesStartIsNoSite",
     [](PlacementTest& s) -> std::vector<std::string> {
         PoolBuilder p;
         int start0 = p.method("java/lang/Thread", "start0", "()V");
         ObjectId c = withPool(s, "java/util/regex/Matcher", p);
         s.method(c, "start", callOf(INVOKEVIRTUAL, start0), ACC_PUBLIC, "()I");
         return {};
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, PlacementTableTest,
                         ::testing::Combine(::testing::Values(When::AtVMInit, When::AtClassPrepare),
                                            ::testing::ValuesIn(placementCases)),
                         [](const auto& p) {
                             return std::string(std::get<0>(p.param) == When::AtVMInit ? "AtVMInit_" : "AtClassPrepare_") +
                                    std::get<1>(p.param).label;
                         });

// The natives the load hook added are bound, as the class is prepared or at VMInit for a
// class prepared before, to what Context.enter and Context.current run.
TEST_F(PlacementTest, BindsTheAddedNativesToTheApiNatives) {
    ObjectId early = addEditedClass(*this, "app/Early");
    ASSERT_TRUE(fk.vmInit(main));
    ObjectId late = addEditedClass(*this, "app/Late");
    ASSERT_TRUE(fk.classPrepare(main, late));
    for (ObjectId c : {early, late}) {
        EXPECT_EQ(fk.boundNative(c, "vesk$beforeAdvice"), reinterpret_cast<void*>(&apiEnter));
        EXPECT_EQ(fk.boundNative(c, "vesk$afterAdvice"), reinterpret_cast<void*>(&apiCurrent));
    }
    EXPECT_THAT(sites(), IsEmpty());
}

// A refused binding would leave advice calls that throw: it ends the process.
TEST_F(PlacementTest, ARefusedBindingOfTheAddedNativesIsFatal) {
    ASSERT_TRUE(fk.vmInit(main));
    ObjectId c = addEditedClass(*this, "app/Refused");
    fk.failCall("RegisterNatives", JNI_ERR, 1);
    expectFatal([&] { fk.classPrepare(main, c); }, "[Vesk] ERROR: can't RegisterNatives, error code:-1\n");
}

// A class whose pool names neither notify nor notifyAll needs no bytecode scan, and a
// method with no name of interest not even its modifiers.
TEST_F(PlacementTest, APoolWithoutTheNamesCostsNoBytecodes) {
    ObjectId c = classNames["app/Plain"] = cls("app/Plain");
    PoolBuilder p;
    p.method("java/lang/Object", "wait", "()V");
    p.method("java/lang/Object", "toString", "()Ljava/lang/String;");
    // The names as text or a field do not count as calls either.
    p.string(p.utf8("notify"));
    p.fieldref(p.classRef(p.utf8("app/Plain")), p.nameAndType(p.utf8("notifyAll"), p.utf8("I")));
    pool(c, p);
    method(c, "work", callOf(INVOKEVIRTUAL, 1));
    method(c, "more");
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_THAT(fk.callsOf("GetBytecodes"), IsEmpty());
    EXPECT_THAT(fk.callsOf("GetMethodModifiers"), IsEmpty());
    EXPECT_THAT(fk.callsOf("GetConstantPool"), Contains("GetConstantPool(app/Plain)"));
    EXPECT_THAT(fk.breakpoints(), IsEmpty());
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
}

class PlacementOnceTest : public PlacementTest {
protected:
    ObjectId bell = classNames["app/Bell"] = cls("app/Bell");
    jmethodID before = method(bell, "beforeAdvice", {}, ACC_PUBLIC, "(I)V");
    void SetUp() override {
        PlacementTest::SetUp();
        PoolBuilder p;
        int one = p.method("java/lang/Object", "notify", "()V");
        pool(bell, p);
        method(bell, "ring", callOf(INVOKEVIRTUAL, one));
    }
};

// A class prepared while VMInit scans is met twice: the second time places nothing.
TEST_F(PlacementOnceTest, AClassMetTwicePlacesNothingTwice) {
    ASSERT_TRUE(fk.vmInit(main));
    std::vector<std::string> placed = sites();
    ASSERT_THAT(placed, ElementsAre("app/Bell.beforeAdvice(I)V@0=before", "app/Bell.ring@1=call", "app/Bell.ring@4=afterNotify"));
    fk.clearCalls();
    ASSERT_TRUE(fk.classPrepare(main, bell));
    ASSERT_TRUE(fk.classPrepare(main, bell));
    EXPECT_THAT(fk.callsOf("SetBreakpoint"), IsEmpty());
    EXPECT_EQ(sites(), placed);
    EXPECT_THAT(fk.breakpoints(), ::testing::SizeIs(3));
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
}

// A VM that already holds one of the breakpoints (JVMTI_ERROR_DUPLICATE) is no failure.
TEST_F(PlacementOnceTest, ADuplicateBreakpointIsNoFailure) {
    fk.failCall("SetBreakpoint", JVMTI_ERROR_DUPLICATE);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(fk.callsOf("SetBreakpoint"), ::testing::SizeIs(3));
    EXPECT_THAT(sites(), ::testing::SizeIs(3));
}

// VMInit looks the thread classes up before any breakpoint exists, and switches class
// preparation on before it lists the classes: a class prepared meanwhile is met twice at
// worst, never missed.
TEST_F(PlacementOnceTest, VMInitLooksUpTheThreadClassesThenListsTheClasses) {
    ASSERT_TRUE(fk.vmInit(main));
    std::vector<std::string> calls = fk.calls();
    auto find = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    EXPECT_LT(find("FindClass(java/lang/Thread)"), find("GetLoadedClasses()"));
    EXPECT_LT(find("SetEventNotificationMode(ENABLE,ClassPrepare)"), find("GetLoadedClasses()"));
    EXPECT_LT(find("GetLoadedClasses()"), static_cast<long>(calls.size()));
    // Each listed class's local reference goes back as the scan moves on.
    EXPECT_THAT(fk.callsOf("DeleteLocalRef"), Contains("DeleteLocalRef(app/Bell)"));
}

struct SkippedClass {
    const char* label;
    jint status;
    bool listed;
};

void PrintTo(const SkippedClass& c, std::ostream* out) { *out << c.label; }

class SkippedClassTest : public PlacementOnceTest, public ::testing::WithParamInterface<SkippedClass> {};

// VMInit places only in listed, prepared classes that are neither arrays nor primitives;
// an unprepared one gets its sites at its ClassPrepare.
TEST_P(SkippedClassTest, VMInitPlacesNothingInIt) {
    fk.setClassStatus(bell, GetParam().status);
    fk.setListed(bell, GetParam().listed);
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_THAT(fk.breakpoints(), IsEmpty());
    EXPECT_THAT(fk.callsOf("GetClassMethods"), ::testing::Not(Contains("GetClassMethods(app/Bell)")));
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
    if (GetParam().status == 0 || !GetParam().listed) {
        ASSERT_TRUE(fk.classPrepare(main, bell));
        EXPECT_THAT(sites(), ::testing::SizeIs(3));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, SkippedClassTest,
    ::testing::Values(SkippedClass{"LoadedNotPrepared", 0, true},
                      SkippedClass{"VerifiedNotPrepared", JVMTI_CLASS_STATUS_VERIFIED, true},
                      SkippedClass{"Array", JVMTI_CLASS_STATUS_ARRAY, true},
                      SkippedClass{"PreparedArray", JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PREPARED, true},
                      SkippedClass{"Primitive", JVMTI_CLASS_STATUS_PRIMITIVE | JVMTI_CLASS_STATUS_PREPARED, true},
                      SkippedClass{"NotListed", JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED, false}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace

// Where both roads go through the natives, the classes the boot loader loaded before VMInit
// are the VM's own and cost one call each at VMInit, with none of their methods read; the
// application's loader's classes get their advice sites, and a boot class prepared after
// VMInit (a class on the boot class path) is read as any other.
TEST_F(FakeJvmTest, VMInitPassesOverTheBootLoadersClassesWhereBothRoadsAreNatives) {
    fk.provideVmFunctions();
    ObjectId main = fk.newThread("main");
    ObjectId boot = fk.newClass("jdk/internal/Early", fk.objectClass());
    jmethodID bootAdvice = fk.newMethod("beforeAdvice", boot, std::nullopt, "(I)V");
    ObjectId app = fk.newClass("app/Early", fk.objectClass());
    fk.setClassLoader(app, fk.newObject("appLoader"));
    jmethodID appAdvice = fk.newMethod("beforeAdvice", app, std::nullopt, "(I)V");
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    fk.threadStart(main);
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_TRUE(fk.isBreakpointSet(appAdvice, 0));
    EXPECT_FALSE(fk.isBreakpointSet(bootAdvice, 0));
    EXPECT_THAT(fk.callsOf("GetClassLoader"), Contains("GetClassLoader(jdk/internal/Early)"));
    EXPECT_THAT(fk.callsOf("GetClassMethods"), ElementsAre("GetClassMethods(app/Early)"));
    ObjectId late = fk.newClass("boot/Late", fk.objectClass());
    jmethodID lateAdvice = fk.newMethod("beforeAdvice", late, std::nullopt, "(I)V");
    ASSERT_TRUE(fk.classPrepare(main, late));
    EXPECT_TRUE(fk.isBreakpointSet(lateAdvice, 0));
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
    EXPECT_THAT(fk.violations(), IsEmpty());
}

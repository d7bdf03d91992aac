// The breakpoints mode's load hook: a class with advice methods by name comes back edited, any
// other as it was; a class being redefined gets the natives its loaded version has.
#include "classfile/advice_edit.h"
#include "handlers/method_names.h"
#include "tests/classfile/class_file_builder.h"
#include "tests/classfile/class_file_view.h"
#include "tests/fake/fake_jvm.h"

using namespace fake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

std::uint8_t* mallocBytes(void*, std::size_t size) { return static_cast<std::uint8_t*>(std::malloc(size)); }

// What the editor itself makes of the bytes, with nativesKept.
std::vector<unsigned char> editedAlone(const std::vector<unsigned char>& bytes, unsigned nativesKept) {
    AdviceEditResult edit = editAdviceMethods(bytes.data(), bytes.size(), nativesKept, mallocBytes, nullptr);
    std::vector<unsigned char> out;
    if (edit.outcome == ADVICE_EDIT_DONE) out.assign(edit.bytes, edit.bytes + edit.size);
    std::free(edit.bytes);
    return out;
}

std::vector<std::string> methodNames(const std::vector<unsigned char>& bytes) {
    std::vector<std::string> names;
    for (const classview::Method& method : classview::viewClass(bytes).methods) names.push_back(method.name);
    return names;
}

class AdviceClassEditTest : public FakeJvmTest {
public:
    ObjectId main = fk.newThread("main");
    classview::MethodSpec before = [] {
        classview::MethodSpec m;
        m.name = "beforeAdvice";
        m.descriptor = "(I)V";
        m.code = {0xb1};   // return
        return m;
    }();
    std::vector<unsigned char> adviceClass = classview::buildClass({before});

    void SetUp() override {
        FakeJvmTest::SetUp();
        ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
        ASSERT_TRUE(fk.vmInit(main));
    }
};

TEST_F(AdviceClassEditTest, EditsAClassWithAdviceAndPassesOverOthers) {
    std::optional<std::vector<unsigned char>> given = fk.classFileLoadHook(main, adviceClass);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(*given, editedAlone(adviceClass, 0));
    EXPECT_THAT(methodNames(*given), ElementsAre("beforeAdvice", "vesk$beforeAdvice"));

    classview::MethodSpec plain;
    plain.name = "handle";
    fk.clearCalls();
    EXPECT_FALSE(fk.classFileLoadHook(main, classview::buildClass({plain})).has_value());
    EXPECT_THAT(fk.calls(), IsEmpty()) << "a class without the names costs no tool call";
    std::vector<unsigned char> garbled(adviceClass.begin(), adviceClass.end() - 1);
    EXPECT_FALSE(fk.classFileLoadHook(main, garbled).has_value());
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
    EXPECT_THAT(fk.violations(), IsEmpty());
}

// A redefinition may not change the set of methods: the new bytes get exactly the natives the
// loaded version has, and a class loaded without any keeps its new bytes as they are.
TEST_F(AdviceClassEditTest, ARedefinitionKeepsTheLoadedNatives) {
    ObjectId edited = fk.newClass("app/Edited", fk.objectClass());
    fk.newMethod("beforeAdvice", edited, std::nullopt, "(I)V");
    fk.newMethod("vesk$afterAdvice", edited, std::nullopt, "()I");
    fk.newMethod("vesk$beforeAdvice", edited, std::nullopt, "(I)V");
    std::optional<std::vector<unsigned char>> given = fk.classFileLoadHook(main, adviceClass, edited);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(*given, editedAlone(adviceClass, ADVICE_NATIVE_BEFORE | ADVICE_NATIVE_AFTER));

    ObjectId plain = fk.newClass("app/Plain", fk.objectClass());
    fk.newMethod("beforeAdvice", plain, std::nullopt, "(I)V");
    EXPECT_FALSE(fk.classFileLoadHook(main, adviceClass, plain).has_value());

    // Not prepared yet: its methods are not listed, so it is edited as at its load.
    ObjectId early = fk.newClass("app/Early", fk.objectClass());
    fk.setClassStatus(early, 0);
    given = fk.classFileLoadHook(main, adviceClass, early);
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(*given, editedAlone(adviceClass, 0));
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
    EXPECT_THAT(fk.violations(), IsEmpty());
}

TEST_F(AdviceClassEditTest, AFailingMethodListIsFatal) {
    ObjectId edited = fk.newClass("app/Edited", fk.objectClass());
    fk.failCall("GetClassMethods", JVMTI_ERROR_OUT_OF_MEMORY, 1);
    expectFatal([&] { fk.classFileLoadHook(main, adviceClass, edited); },
                "[Vesk] ERROR: can't GetClassMethods, error code:110\n");
}

}  // namespace

// Where virtual threads take part, VMInit defines the holder of the virtual start's native in
// the boot loader and retransforms java.lang.VirtualThread: the load hook puts the
// holder's call in front of start. The hook is never on before VMInit (the VM keeps its class
// data sharing). Without virtual threads none of this happens.
class VirtualStartEditTest : public FakeJvmTest, public ::testing::WithParamInterface<bool> {};

std::vector<unsigned char> virtualThreadWithStart(unsigned access) {
    classview::MethodSpec start;
    start.access = access;
    start.name = "start";
    start.descriptor = "(Ljdk/internal/vm/ThreadContainer;)V";
    start.code = {0xb1};   // return
    return classview::buildClass({start});
}

std::string holderName() { return VIRTUAL_START_HOLDER; }

TEST_P(VirtualStartEditTest, VMInitRetransformsTheVirtualStartToCallTheHolder) {
    bool offered = GetParam();
    fk.offerVirtualThreads(offered);
    ObjectId virtualThread = fk.newClass("java/lang/VirtualThread", fk.objectClass());
    fk.setClassBytes(virtualThread, virtualThreadWithStart(0));
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    EXPECT_FALSE(fk.isEnabled(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK)) << "no load hook before VMInit";
    ObjectId main = fk.newThread("main");

    fk.clearCalls();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    std::vector<std::string> calls;
    for (const std::string& call : fk.calls()) {
        if (call.rfind("DefineClass", 0) == 0 || call.rfind("RegisterNatives", 0) == 0 ||
            call.rfind("RetransformClasses", 0) == 0 || call.rfind("SetBreakpoint", 0) == 0) {
            calls.push_back(call.substr(0, call.find('(')));
        }
    }
    ObjectId holder = fk.findClass(VIRTUAL_START_HOLDER);
    std::optional<std::vector<unsigned char>> edited = fk.retransformedBytes(virtualThread);
    ASSERT_EQ(edited.has_value(), offered);
    if (!offered) {
        EXPECT_EQ(holder, NO_OBJECT);
        EXPECT_THAT(calls, ::testing::Not(::testing::Contains("DefineClass")));
        return;
    }
    // Defined (its native is found by name), then the class retransformed, before any breakpoint.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 2),
                ElementsAre("DefineClass", "RetransformClasses"));
    ASSERT_NE(holder, NO_OBJECT);
    const StaticCallee native{VIRTUAL_START_HOLDER, VIRTUAL_START_NATIVE, VIRTUAL_START_NATIVE_DESCRIPTOR};
    std::vector<unsigned char> holderBytes(256);
    holderBytes.resize(writeNativeHolderClass(native, holderBytes.data(), holderBytes.size()));
    EXPECT_EQ(fk.classBytes(holder), holderBytes);
    EXPECT_THAT(methodNames(*edited), ElementsAre("start")) << "no method added";
    classview::ClassView view = classview::viewClass(*edited);
    EXPECT_EQ(view.methods.at(0).code.at(0), 0x2a);   // aload_0
    EXPECT_EQ(view.methods.at(0).invokedOwnerAt(1), holderName());
    EXPECT_EQ(view.methods.at(0).invokedAt(1), VIRTUAL_START_NATIVE);

    // Another agent's redefinition with the edited bytes keeps one call; a retransformation
    // from the original bytes puts it in again.
    EXPECT_FALSE(fk.classFileLoadHook(main, *edited, virtualThread, "java/lang/VirtualThread").has_value());
    EXPECT_EQ(fk.classFileLoadHook(main, fk.classBytes(virtualThread), virtualThread, "java/lang/VirtualThread"),
              edited);
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
    EXPECT_THAT(fk.violations(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(VirtualThreads, VirtualStartEditTest, ::testing::Bool());

// Where notifies go through the natives, the virtual start waits for the first virtual thread:
// nothing at VMInit when java.lang.ThreadBuilders (whose static method makes every one) is not
// loaded, no tool call at class preparation until the hook sees it load, then the take-over
// at its preparation, once. Loaded before VMInit (an ahead-of-time cache), VMInit takes over.
class VirtualStartWaitTest : public FakeJvmTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VirtualStartWaitTest, TakesTheVirtualStartOverWhenThreadBuildersIsPrepared) {
    bool loadedEarly = GetParam();
    fk.offerVirtualThreads(true);
    fk.provideVmFunctions();
    ObjectId virtualThread = fk.newClass("java/lang/VirtualThread", fk.objectClass());
    fk.setClassBytes(virtualThread, virtualThreadWithStart(0));
    ObjectId builders = loadedEarly ? fk.newClass("java/lang/ThreadBuilders", fk.objectClass()) : NO_OBJECT;
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    ObjectId main = fk.newThread("main");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_EQ(fk.retransformedBytes(virtualThread).has_value(), loadedEarly);
    if (!loadedEarly) {
        EXPECT_EQ(fk.findClass(VIRTUAL_START_HOLDER), NO_OBJECT);
        // Classes prepared before ThreadBuilders loads cost no call for it.
        ObjectId other = fk.newClass("app/Other", fk.objectClass());
        fk.clearCalls();
        ASSERT_TRUE(fk.classPrepare(main, other));
        EXPECT_THAT(fk.callsOf("GetClassSignature"), IsEmpty());
        EXPECT_FALSE(fk.classFileLoadHook(main, classview::buildClass({}), NO_OBJECT, "java/lang/ThreadBuilders"));
        builders = fk.newClass("java/lang/ThreadBuilders", fk.objectClass());
        // Another class prepared between its load and its preparation changes nothing.
        ASSERT_TRUE(fk.classPrepare(main, fk.newClass("app/Between", fk.objectClass())));
        EXPECT_FALSE(fk.retransformedBytes(virtualThread).has_value());
        ASSERT_TRUE(fk.classPrepare(main, builders));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    std::optional<std::vector<unsigned char>> edited = fk.retransformedBytes(virtualThread);
    ASSERT_TRUE(edited.has_value());
    EXPECT_EQ(classview::viewClass(*edited).methods.at(0).invokedOwnerAt(1), holderName());
    EXPECT_NE(fk.findClass(VIRTUAL_START_HOLDER), NO_OBJECT);
    // Once: a second preparation (another loader's class of the name) takes nothing over again.
    fk.clearCalls();
    ASSERT_TRUE(fk.classPrepare(main, builders));
    EXPECT_THAT(fk.callsOf("RetransformClasses"), IsEmpty());
    EXPECT_THAT(fk.callsOf("DefineClass"), IsEmpty());
    EXPECT_THAT(fk.violations(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(ThreadBuildersLoadedBeforeVMInit, VirtualStartWaitTest, ::testing::Bool());

// A run that writes a class archive or an AOT cache, as the VM says, leaves VirtualThread as
// the VM has it, with nothing said: the archive must hold the VM's own version. A run that
// only uses one edits.
class ClassArchiveRunTest : public FakeJvmTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ClassArchiveRunTest, EditsTheVirtualStartOnlyWhereNoArchiveIsWritten) {
    bool writes = GetParam();
    fk.offerVirtualThreads(true);
    fk.newClass("jdk/internal/misc/CDS", fk.objectClass());
    fk.writeClassArchive(writes);
    ObjectId virtualThread = fk.newClass("java/lang/VirtualThread", fk.objectClass());
    fk.setClassBytes(virtualThread, virtualThreadWithStart(0));
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fk.vmInit(fk.newThread("main")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(fk.callsOf("CallStaticBooleanMethod"), ElementsAre("CallStaticBooleanMethod(jdk/internal/misc/CDS)"));
    EXPECT_EQ(fk.findClass(VIRTUAL_START_HOLDER) != NO_OBJECT, !writes);
    EXPECT_EQ(fk.retransformedBytes(virtualThread).has_value(), !writes);
    EXPECT_THAT(fk.violations(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(WritesAnArchive, ClassArchiveRunTest, ::testing::Bool());

// A VirtualThread the VM has not loaded by VMInit is not initialised to be found: it gets the
// call at its load, with nothing said.
TEST_F(FakeJvmTest, AVirtualThreadClassLoadedAfterVMInitGetsTheCallAtItsLoad) {
    fk.offerVirtualThreads(true);
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    ObjectId main = fk.newThread("main");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(fk.callsOf("RetransformClasses"), IsEmpty());
    EXPECT_THAT(fk.callsOf("FindClass"), ::testing::Not(::testing::Contains("FindClass(java/lang/VirtualThread)")))
        << "FindClass would initialise the class";
    std::optional<std::vector<unsigned char>> loaded =
        fk.classFileLoadHook(main, virtualThreadWithStart(0), NO_OBJECT, "java/lang/VirtualThread");
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(classview::viewClass(*loaded).methods.at(0).invokedOwnerAt(1), holderName());
    EXPECT_THAT(fk.violations(), IsEmpty());
}

// Whatever step the VM refuses, or a start the edit does not know: one line on standard
// error, nothing on standard output, no exception left pending, java.lang.VirtualThread as it
// was, and VMInit goes on to switch class preparation on and place breakpoints.
struct VirtualStartRefusal {
    const char* label;
    const char* failing;   // the call the fake fails; null: none
    jint error;
    unsigned startAccess;  // of VirtualThread.start
    const char* why;
};

void PrintTo(const VirtualStartRefusal& refusal, std::ostream* out) { *out << refusal.label; }

class VirtualStartRefusalTest : public FakeJvmTest, public ::testing::WithParamInterface<VirtualStartRefusal> {};

TEST_P(VirtualStartRefusalTest, LeavesVirtualStartsOutWithOneLine) {
    const VirtualStartRefusal& c = GetParam();
    fk.offerVirtualThreads(true);
    ObjectId virtualThread = fk.newClass("java/lang/VirtualThread", fk.objectClass());
    fk.setClassBytes(virtualThread, virtualThreadWithStart(c.startAccess));
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    ObjectId main = fk.newThread("main");
    if (c.failing != nullptr) fk.failCall(c.failing, c.error);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("[Vesk] WARNING: virtual threads inherit no context at their start: ") + c.why + "\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fk.retransformedBytes(virtualThread).has_value());
    EXPECT_TRUE(fk.isEnabled(JVMTI_EVENT_CLASS_PREPARE));
    EXPECT_THAT(fk.violations(), IsEmpty()) << "no exception left pending, no call without the lock";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, VirtualStartRefusalTest,
    ::testing::Values(
        VirtualStartRefusal{"DefineClass", "DefineClass", JNI_ERR, 0,
                            "the VM refused the class java.lang.VesklineVirtualStarts"},
        VirtualStartRefusal{"RetransformClasses", "RetransformClasses", JVMTI_ERROR_UNMODIFIABLE_CLASS, 0,
                            "the VM refused to retransform java.lang.VirtualThread (error 79)"},
        VirtualStartRefusal{"AStaticStart", nullptr, 0, 0x0008,
                            "java.lang.VirtualThread.start is not of a shape the agent edits"}));


// The breakpoints mode's load hook: a class with advice methods by name comes back edited, any
// other as it was; a class being redefined gets the natives its loaded version has.
#include "classfile/advice_edit.h"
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

// Where virtual threads take part the hook is on from the load, before VMInit, for
// java.lang.VirtualThread alone: its start gets the call of the added native; any other class
// passes on its name until VMInit, advice or not. Without virtual threads the class is
// never touched.
class VirtualStartEditTest : public FakeJvmTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VirtualStartEditTest, OnlyTheVirtualThreadClassIsEditedBeforeVMInit) {
    bool offered = GetParam();
    fk.offerVirtualThreads(offered);
    ASSERT_EQ(loadAgent("breakpoints"), JNI_OK);
    EXPECT_EQ(fk.isEnabled(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK), offered);
    classview::MethodSpec start;
    start.name = "start";
    start.descriptor = "(Ljdk/internal/vm/ThreadContainer;)V";
    start.code = {0xb1};   // return
    std::vector<unsigned char> virtualThread = classview::buildClass({start});
    classview::MethodSpec before;
    before.name = "beforeAdvice";
    before.descriptor = "(I)V";
    before.code = {0xb1};
    std::vector<unsigned char> advice = classview::buildClass({before});
    ObjectId main = fk.newThread("main");

    std::optional<std::vector<unsigned char>> early =
        fk.classFileLoadHook(main, virtualThread, NO_OBJECT, "java/lang/VirtualThread");
    EXPECT_EQ(early.has_value(), offered);
    if (early) {
        EXPECT_THAT(methodNames(*early), ElementsAre("start", "vesk$virtualStart"));
        classview::ClassView view = classview::viewClass(*early);
        EXPECT_EQ(view.methods.at(0).code.at(0), 0x2a);   // aload_0
        EXPECT_EQ(view.methods.at(0).invokedAt(1), "vesk$virtualStart");
    }
    fk.clearCalls();
    EXPECT_FALSE(fk.classFileLoadHook(main, advice, NO_OBJECT, "app/Advice").has_value())
        << "before VMInit every other class passes on its name";
    EXPECT_THAT(fk.calls(), IsEmpty()) << "with no lock and no tool call";

    ASSERT_TRUE(fk.vmInit(main));
    EXPECT_TRUE(fk.classFileLoadHook(main, advice, NO_OBJECT, "app/Advice").has_value());
    EXPECT_EQ(fk.classFileLoadHook(main, virtualThread, NO_OBJECT, "java/lang/VirtualThread").has_value(), offered);
    EXPECT_THAT(fk.liveBlocks(), IsEmpty());
    EXPECT_THAT(fk.violations(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(VirtualThreads, VirtualStartEditTest, ::testing::Bool());

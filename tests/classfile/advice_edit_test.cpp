// The editor on classes built byte by byte: each frame form, the limits, what it declines.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "classfile/class_file.h"
#include "tests/classfile/advice_edit_support.h"
#include "tests/classfile/class_file_builder.h"

namespace {

using namespace classview;

// Linear search for the first method with this name. When none matches it returns a
// default-constructed Method, so a missing method makes the later assertions fail (no code
// attribute bodies, empty code) instead of reading through a dangling reference.
const Method& methodNamed(const ClassView& view, const std::string& name) {
    for (const Method& method : view.methods) {
        if (method.name == name) return method;
    }
    // Static, so the reference it returns outlives the call.
    static const Method none;
    return none;
}

// One StackMapTable case: what labels the trace, count is the entry count that stackMap writes,
// before holds the frames as built and after the frames the edit should give.
struct FrameCase {
    const char* what;
    unsigned count;
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
};

// A first frame takes 4 more in its delta, in whichever form holds it; later frames keep
// theirs; every uninitialized type's offset moves.
TEST(AdviceEdit, MovesTheFirstFrameInEachFormAndEveryUninitializedType) {
    // Worked numbers: same 59 plus 4 is 63, still within the compact range 0 to 63, but 60 plus 4
    // is 64 and must become same_frame_extended (251) with the 2-byte delta 0, 64. In the full
    // frame the delta 0, 2 becomes 0, 6 and the stack's uninitialized (tag 8) offset 0, 0 becomes
    // 0, 4. In the later-frame case only the first delta grows, from 0 to 4; the second keeps 3
    // while its uninitialized offset goes from 7 to 11. Tag 7's pool index is not an offset and
    // stays 1.
    const FrameCase cases[] = {
        {"same 0", 1, {0}, {4}},
        {"same 59 stays compact", 1, {59}, {63}},
        {"same 60 becomes same_frame_extended", 1, {60}, {251, 0, 64}},
        {"same_locals_1 10", 1, {64 + 10, 1}, {64 + 14, 1}},
        {"same_locals_1 60 becomes extended", 1, {64 + 60, 1}, {247, 0, 64, 1}},
        {"same_locals_1_extended", 1, {247, 0, 100, 1}, {247, 0, 104, 1}},
        {"chop", 1, {249, 0, 5}, {249, 0, 9}},
        {"same_frame_extended", 1, {251, 0, 70}, {251, 0, 74}},
        {"append", 1, {253, 0, 3, 1, 2}, {253, 0, 7, 1, 2}},
        {"full, uninitialized on the stack", 1, {255, 0, 2, 0, 1, 1, 0, 1, 8, 0, 0},
         {255, 0, 6, 0, 1, 1, 0, 1, 8, 0, 4}},
        {"a second frame keeps its delta", 2, {0, 10}, {4, 10}},
        {"uninitialized in a later frame", 2, {0, 64 + 3, 8, 0, 7}, {4, 64 + 3, 8, 0, 11}},
        {"object types keep their pool index", 2, {2, 64 + 3, 7, 0, 1}, {6, 64 + 3, 7, 0, 1}},
    };
    // Each case edits a one-method class with 300 bytes of code; the default spec is found under
    // afterAdvice.
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.what);
        MethodSpec method;
        method.code = codeOfLength(300);
        method.attributes = {stackMap(c.count, c.before)};
        Edit done = edit(buildClass({method}));
        ASSERT_EQ(done.result.outcome, ADVICE_EDIT_DONE);
        ClassView view = viewClass(done.bytes);
        const Method& edited = methodNamed(view, "afterAdvice");
        ASSERT_EQ(edited.codeAttributeBodies.size(), 1u);
        // The attribute body is the 2-byte big-endian entry count followed by the frames; every
        // count here is below 256, so the high byte is 0.
        std::vector<std::uint8_t> expected = {0, static_cast<std::uint8_t>(c.count)};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(edited.codeAttributeBodies[0], expected);
        // The original is built again here, and the whole class must match it with only the after
        // native added.
        expectEditOf(buildClass({method}), done.bytes, ADVICE_NATIVE_AFTER);
    }
}

// Tables of offsets: a line or local from offset 0 keeps its start (a local's range grows
// over the call), every other start and every handler offset moves; max_stack reaches 1.
TEST(AdviceEdit, MovesTablesAndHandlersAndRaisesAnEmptyStack) {
    // Access 0 makes the method an instance method, so slot 1 is its int parameter; max_stack 0
    // checks that the edit raises it for the inserted call.
    MethodSpec method;
    method.access = 0;
    method.name = "beforeAdvice";
    method.descriptor = "(I)V";
    method.maxStack = 0;
    method.code = codeOfLength(40);
    method.code.back() = 0xb1;   // return
    // Two handler entries, each start, end, handler, catch type: (0, 10, 20, 0) and (5, 38, 38,
    // 3); the second's handler 38 should become 42.
    method.handlers = {0, 10, 20, 0, 5, 38, 38, 3};
    // Lines at pc 0 and 12: 0 stays and 12 becomes 16. The first local starts at 0 with length 40,
    // so its start stays and its length becomes 44; the second starts at 3 and moves to 7. The
    // type table's local starts at 9 and moves to 13.
    method.attributes = {
        {"LineNumberTable", {0, 2, 0, 0, 0, 7, 0, 12, 0, 8}},
        {"LocalVariableTable", {0, 2, 0, 0, 0, 40, 0, 1, 0, 2, 0, 0, 0, 3, 0, 30, 0, 1, 0, 2, 0, 1}},
        {"LocalVariableTypeTable", {0, 1, 0, 9, 0, 20, 0, 1, 0, 2, 0, 3}},
    };
    std::vector<std::uint8_t> original = buildClass({method});
    Edit done = edit(original);
    ASSERT_EQ(done.result.outcome, ADVICE_EDIT_DONE);
    EXPECT_EQ(expectEditOf(original, done.bytes, ADVICE_NATIVE_BEFORE), 1u);
    ClassView view = viewClass(done.bytes);
    const Method& edited = methodNamed(view, "beforeAdvice");
    EXPECT_EQ(edited.maxStack, 1u);
    EXPECT_EQ(edited.lines.at(0).start, 0u);
    EXPECT_EQ(edited.lines.at(1).start, 16u);
    EXPECT_EQ(edited.locals.at(0).second, 44u);
    EXPECT_EQ(edited.locals.at(1).start, 7u);
    EXPECT_EQ(edited.localTypes.at(0).start, 13u);
    EXPECT_EQ(edited.handlers.at(1).handler, 42u);
}

struct DeclineCase {
    const char* what;
    MethodSpec method;
};

// Builds the default, editable spec and applies one change to it; the captureless lambdas below
// convert to this function pointer.
MethodSpec with(void (*change)(MethodSpec&)) {
    MethodSpec method;
    change(method);
    return method;
}

// Each method the editor leaves to the breakpoints; alone in its class, the class is kept.
TEST(AdviceEdit, DeclinesWhatItCannotEditSafely) {
    // Each case differs from the editable default in one way. 65532 bytes plus 4 would reach
    // 65536, past the code_length limit, and a delta of 0xfffd (65533) plus 4 passes 65535. Frame
    // type 200 lies in the reserved range, verification tag 9 is past the last tag (8), and a
    // count of 2 comes with only one line entry or one frame followed by a stray byte.
    const DeclineCase cases[] = {
        {"slot 1 a reference", with([](MethodSpec& m) { m.descriptor = "(Ljava/lang/String;)I"; })},
        {"slot 1 a float", with([](MethodSpec& m) { m.descriptor = "(F)I"; })},
        {"slot 1 an array", with([](MethodSpec& m) { m.descriptor = "([I)I"; })},
        {"static with one int: no slot 1", with([](MethodSpec& m) { m.access = ACCESS_STATIC; })},
        {"static behind a long", with([](MethodSpec& m) { m.access = ACCESS_STATIC; m.descriptor = "(JI)I"; m.maxLocals = 3; })},
        {"no parameters", with([](MethodSpec& m) { m.descriptor = "()I"; })},
        {"native", with([](MethodSpec& m) { m.access = ACCESS_NATIVE; m.hasCode = false; })},
        {"abstract", with([](MethodSpec& m) { m.access = ACCESS_ABSTRACT; m.hasCode = false; })},
        {"code would pass 65535 bytes", with([](MethodSpec& m) { m.code = codeOfLength(65532); })},
        {"visible type annotations in code",
         with([](MethodSpec& m) { m.attributes = {{"RuntimeVisibleTypeAnnotations", {0, 0}}}; })},
        {"invisible type annotations in code",
         with([](MethodSpec& m) { m.attributes = {{"RuntimeInvisibleTypeAnnotations", {0, 0}}}; })},
        {"an attribute of its own in code", with([](MethodSpec& m) { m.attributes = {{"VendorOffsets", {1, 2}}}; })},
        {"a reserved frame type", with([](MethodSpec& m) { m.attributes = {stackMap(1, {200})}; })},
        {"bytes after the last frame", with([](MethodSpec& m) { m.attributes = {stackMap(1, {0, 0})}; })},
        {"a verification type that does not exist", with([](MethodSpec& m) { m.attributes = {stackMap(1, {64, 9})}; })},
        {"a line table shorter than its count", with([](MethodSpec& m) { m.attributes = {{"LineNumberTable", {0, 2, 0, 0, 0, 1}}}; })},
        {"a first frame's delta past 65535", with([](MethodSpec& m) { m.attributes = {stackMap(1, {251, 0xff, 0xfd})}; })},
        {"max_locals without slot 1", with([](MethodSpec& m) { m.maxLocals = 1; })},
        {"empty code", with([](MethodSpec& m) { m.code.clear(); })},
    };
    // A lone declined method declines the whole class: no bytes come back, one method is counted
    // as declined and none as edited.
    for (const DeclineCase& c : cases) {
        SCOPED_TRACE(c.what);
        Edit done = edit(buildClass({c.method}));
        EXPECT_EQ(done.result.outcome, ADVICE_EDIT_DECLINED);
        EXPECT_EQ(done.result.declined, 1u);
        EXPECT_EQ(done.result.edited, 0u);
        EXPECT_TRUE(done.bytes.empty());
    }
}

// The largest code that still takes the call: 65531 bytes become 65535.
TEST(AdviceEdit, EditsCodeUpToTheLengthLimit) {
    // 65531 plus the 4 inserted bytes is exactly 65535, one byte short of the case that is
    // declined.
    MethodSpec method;
    method.code = codeOfLength(65531);
    Edit done = edit(buildClass({method}));
    ASSERT_EQ(done.result.outcome, ADVICE_EDIT_DONE);
    EXPECT_EQ(methodNamed(viewClass(done.bytes), "afterAdvice").code.size(), 65535u);
}

// A class with an editable and a declined method: one is edited, the other kept byte for
// byte, and only the native the edited one calls is added.
TEST(AdviceEdit, EditsSomeMethodsAndKeepsTheOthers) {
    // beforeAdvice is declined because slot 1 is a reference, the default afterAdvice is edited,
    // and other is no advice method, so it is counted neither way.
    MethodSpec declined;
    declined.name = "beforeAdvice";
    declined.descriptor = "(Ljava/lang/Object;)V";
    MethodSpec editable;
    MethodSpec ordinary;
    ordinary.name = "other";
    std::vector<std::uint8_t> original = buildClass({declined, editable, ordinary});
    Edit done = edit(original);
    ASSERT_EQ(done.result.outcome, ADVICE_EDIT_DONE);
    EXPECT_EQ(done.result.edited, 1u);
    EXPECT_EQ(done.result.declined, 1u);
    EXPECT_EQ(expectEditOf(original, done.bytes, ADVICE_NATIVE_AFTER), 1u);
}

// A redefinition gets exactly the natives the loaded class has: a method that would call
// another is left as it is, and a native no method calls any more is kept.
TEST(AdviceEdit, ARedefinitionKeepsTheLoadedClassNatives) {
    // The second argument is a mask of the natives the loaded class already declares. With only
    // the before native kept, afterAdvice would need the after native, which cannot be added; it
    // is declined, yet the result is DONE with no method edited, because the kept native is still
    // written.
    MethodSpec after;
    std::vector<std::uint8_t> original = buildClass({after});
    Edit onlyBefore = edit(original, ADVICE_NATIVE_BEFORE);
    ASSERT_EQ(onlyBefore.result.outcome, ADVICE_EDIT_DONE);
    EXPECT_EQ(onlyBefore.result.edited, 0u);
    EXPECT_EQ(onlyBefore.result.declined, 1u);
    EXPECT_EQ(expectEditOf(original, onlyBefore.bytes, ADVICE_NATIVE_BEFORE), 0u);
    Edit both = edit(original, ADVICE_NATIVE_BEFORE | ADVICE_NATIVE_AFTER);
    ASSERT_EQ(both.result.outcome, ADVICE_EDIT_DONE);
    EXPECT_EQ(expectEditOf(original, both.bytes, ADVICE_NATIVE_BEFORE | ADVICE_NATIVE_AFTER), 1u);
    MethodSpec ordinary;
    ordinary.name = "other";
    // Even a class with no advice method comes back DONE when a native must be kept.
    Edit noAdvice = edit(buildClass({ordinary}), ADVICE_NATIVE_AFTER);
    ASSERT_EQ(noAdvice.result.outcome, ADVICE_EDIT_DONE);
    EXPECT_EQ(expectEditOf(buildClass({ordinary}), noAdvice.bytes, ADVICE_NATIVE_AFTER), 0u);
}

// An interface may not declare native methods: its advice methods keep their breakpoints.
TEST(AdviceEdit, LeavesInterfacesAsTheyAre) {
    MethodSpec method;
    // Access flags 0x0601 are public, interface and abstract.
    Edit done = edit(buildClass({method}, 52, 0x0601));
    EXPECT_EQ(done.result.outcome, ADVICE_EDIT_DECLINED);
    EXPECT_EQ(done.result.declined, 1u);
}

// A name that only begins with an advice name is not advice, so the class is NONE. A class one
// byte short, one with a trailing byte or one with a bad magic is MALFORMED: the buffer must end
// exactly where the class does.
TEST(AdviceEdit, KeepsClassesWithoutAdviceOrThatDoNotParse) {
    MethodSpec ordinary;
    ordinary.name = "afterAdvices";
    std::vector<std::uint8_t> plain = buildClass({ordinary});
    EXPECT_EQ(edit(plain).result.outcome, ADVICE_EDIT_NONE);
    std::vector<std::uint8_t> truncated = buildClass({MethodSpec()});
    truncated.pop_back();
    EXPECT_EQ(edit(truncated).result.outcome, ADVICE_EDIT_MALFORMED);
    std::vector<std::uint8_t> longer = buildClass({MethodSpec()});
    longer.push_back(0);
    EXPECT_EQ(edit(longer).result.outcome, ADVICE_EDIT_MALFORMED);
    std::vector<std::uint8_t> badMagic = buildClass({MethodSpec()});
    badMagic[0] = 0;
    EXPECT_EQ(edit(badMagic).result.outcome, ADVICE_EDIT_MALFORMED);
}

// mayDeclareAdvice is a raw byte search for either whole name at any position. Fragments, the bare
// suffix and empty input find nothing.
TEST(AdviceEdit, QuickLookFindsEitherNameAnywhere) {
    struct Look {
        const char* bytes;
        bool found;
    } looks[] = {
        {"xxbeforeAdvicexx", true}, {"afterAdvice", true}, {"Advice", false}, {"beforAdvice afterAdvic", false},
        {"AdviceAdvice beforeAdvice", true}, {"", false}, {"fterAdvice", false},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.bytes);
        EXPECT_EQ(mayDeclareAdvice(reinterpret_cast<const std::uint8_t*>(look.bytes), std::strlen(look.bytes)), look.found);
    }
}

}  // namespace

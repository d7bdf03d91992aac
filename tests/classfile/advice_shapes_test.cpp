// The editor on class files javac built from tests/classfile/java at each release level the
// newest JDK here offers (8, 11, 17, 21, 25).
#include <string>

#include <gtest/gtest.h>

#include "tests/classfile/advice_edit_support.h"

namespace {

using namespace classview;

// Each release gets its own instantiation of the suite below; a release whose class files are
// absent skips rather than fails.
const char* const RELEASES[] = {"8", "11", "17", "21", "25"};

// One compiled class and what a single edit of it must report: the outcome and the three counts
// edit() returns in its result.
struct Shape {
    const char* file;
    AdviceEdit outcome;
    unsigned edited;
    unsigned declined;
    // A bit set of ADVICE_NATIVE_BEFORE and ADVICE_NATIVE_AFTER naming which natives the edited
    // class calls; 0 when nothing was edited.
    unsigned natives;
};

constexpr unsigned BOTH = ADVICE_NATIVE_BEFORE | ADVICE_NATIVE_AFTER;

// Declined rows carry no edits but still a declined count; the three ADVICE_EDIT_NONE rows are
// classes the quick check must turn away; TypeAnnotated mixes one edit with one refusal.
const Shape SHAPES[] = {
    {"AdviceShapes$Instance", ADVICE_EDIT_DONE, 2, 0, BOTH},
    {"AdviceShapes$Static", ADVICE_EDIT_DONE, 2, 0, BOTH},
    {"AdviceShapes$Narrow", ADVICE_EDIT_DONE, 4, 0, BOTH},
    {"AdviceShapes$LoopAtStart", ADVICE_EDIT_DONE, 1, 0, ADVICE_NATIVE_AFTER},
    {"AdviceShapes$Branches", ADVICE_EDIT_DONE, 2, 0, BOTH},
    {"AdviceShapes$Switches", ADVICE_EDIT_DONE, 4, 0, BOTH},
    {"AdviceShapes$Handlers", ADVICE_EDIT_DONE, 1, 0, ADVICE_NATIVE_AFTER},
    {"AdviceShapes$Synchronized", ADVICE_EDIT_DONE, 2, 0, BOTH},
    {"AdviceShapes$Recursive", ADVICE_EDIT_DONE, 1, 0, ADVICE_NATIVE_AFTER},
    {"AdviceShapes$Uninitialized", ADVICE_EDIT_DONE, 1, 0, ADVICE_NATIVE_AFTER},
    {"AdviceShapes$WithDefault", ADVICE_EDIT_DECLINED, 0, 2, 0},
    {"AdviceShapes$Serial", ADVICE_EDIT_DONE, 2, 0, BOTH},
    {"AdviceShapes$TypeAnnotated", ADVICE_EDIT_DONE, 1, 1, ADVICE_NATIVE_BEFORE},
    {"AdviceShapes$Misdeclared", ADVICE_EDIT_DECLINED, 0, 5, 0},
    {"AdviceShapes$Abstract", ADVICE_EDIT_DECLINED, 0, 1, 0},
    {"AdviceShapes$Implementer", ADVICE_EDIT_NONE, 0, 0, 0},
    {"AdviceShapes$Uninitialized$Box", ADVICE_EDIT_NONE, 0, 0, 0},
    {"AdviceShapes", ADVICE_EDIT_NONE, 0, 0, 0},
    {"LongAdvice", ADVICE_EDIT_DONE, 1, 0, ADVICE_NATIVE_AFTER},
};

// Example: release "8" and file "AdviceShapes$Static" give
// VESK_SHAPES_DIR/release-8/AdviceShapes$Static.class.
std::string shapePath(const std::string& release, const std::string& file) {
    return std::string(VESK_SHAPES_DIR) + "/release-" + release + "/" + file + ".class";
}

class AdviceShapesTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // The outer class stands for the whole release directory; readFile gives an empty vector
        // when the file is missing.
        if (readFile(shapePath(GetParam(), "AdviceShapes")).empty()) {
            GTEST_SKIP() << "no javac here compiles for release " << GetParam();
        }
    }
};

TEST_P(AdviceShapesTest, EditsEveryEditableAdviceMethodAndMovesEveryOffset) {
    // SCOPED_TRACE puts the file name on every failure of one pass, since all rows share one test.
    for (const Shape& shape : SHAPES) {
        SCOPED_TRACE(shape.file);
        std::vector<std::uint8_t> original = readFile(shapePath(GetParam(), shape.file));
        // Once the outer class exists, every other file of the release must too: a missing one
        // fails here instead of skipping.
        ASSERT_FALSE(original.empty());
        // The quick check must say yes for every class the editor acts on, declined ones included,
        // and no for the classes it leaves alone.
        EXPECT_EQ(mayDeclareAdvice(original.data(), original.size()), shape.outcome != ADVICE_EDIT_NONE);
        Edit done = edit(original);
        EXPECT_EQ(done.result.outcome, shape.outcome);
        EXPECT_EQ(done.result.edited, shape.edited);
        EXPECT_EQ(done.result.declined, shape.declined);
        EXPECT_EQ(done.result.natives, shape.natives);
        // Only a done edit has bytes to compare with the original; declined and untouched classes
        // stop after the counts.
        if (shape.outcome != ADVICE_EDIT_DONE) continue;
        EXPECT_EQ(expectEditOf(original, done.bytes, shape.natives), shape.edited);
        // Edited bytes met again (another agent hands them back) are left as they are.
        EXPECT_EQ(edit(done.bytes).result.outcome, ADVICE_EDIT_NONE);
    }
}

// The shapes the offsets test would pass trivially without: a frame at offset 0, an
// uninitialized type in a frame, switches, a handler, code near 64 KiB.
TEST_P(AdviceShapesTest, ShapesHoldWhatTheyAreMeantToTest) {
    // Looks a method up by name alone; an absent name gives an empty Method, whose empty frames
    // and code make the at() calls below throw and fail the test.
    auto method = [&](const char* file, const char* name) {
        ClassView view = viewClass(readFile(shapePath(GetParam(), file)));
        for (const Method& m : view.methods) {
            if (m.name == name) return m;
        }
        return Method();
    };
    EXPECT_EQ(method("AdviceShapes$LoopAtStart", "afterAdvice").frames.at(0).offset, 0u);
    bool uninitialized = false;
    for (const Frame& frame : method("AdviceShapes$Uninitialized", "afterAdvice").frames) {
        // 8 is the stack map tag of an uninitialized type; any frame holding one sets the flag.
        for (unsigned type : frame.types) uninitialized = uninitialized || type == 8;
    }
    EXPECT_TRUE(uninitialized);
    // A tableswitch pads its operands to a four-byte boundary, so any bytes inserted in front of
    // it change that padding.
    EXPECT_EQ(method("AdviceShapes$Switches", "afterAdvice").code.at(1), 0xaa);   // tableswitch
    EXPECT_FALSE(method("AdviceShapes$Handlers", "afterAdvice").handlers.empty());
    // This is close to the class file limit of 65535 bytes of code for one method.
    EXPECT_GT(method("LongAdvice", "afterAdvice").code.size(), 60000u);
}

// An aspect woven by ajc, where it is installed: its advice methods are edited like any
// others; the woven class calls them but declares none.
TEST(AdviceShapesWoven, EditsTheAspectsAdviceMethods) {
    std::vector<std::uint8_t> aspect = readFile(std::string(VESK_SHAPES_DIR) + "/aspectj/ContextByName.class");
    std::vector<std::uint8_t> woven = readFile(std::string(VESK_SHAPES_DIR) + "/aspectj/Woven.class");
    if (aspect.empty()) GTEST_SKIP() << "no ajc here (Debian: libaspectj-java)";
    Edit done = edit(aspect);
    ASSERT_EQ(done.result.outcome, ADVICE_EDIT_DONE);
    EXPECT_EQ(done.result.edited, 2u);
    EXPECT_EQ(expectEditOf(aspect, done.bytes, BOTH), 2u);
    // A class that calls advice passes the quick check yet yields no edit: the check only flags
    // candidates.
    EXPECT_TRUE(mayDeclareAdvice(woven.data(), woven.size()));
    EXPECT_EQ(edit(woven).result.outcome, ADVICE_EDIT_NONE);
}

// Instantiates the suite once for each entry of RELEASES.
INSTANTIATE_TEST_SUITE_P(Releases, AdviceShapesTest, ::testing::ValuesIn(RELEASES));

}  // namespace

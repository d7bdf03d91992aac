// The receiver call at offset 0 of one named method: on the newest JDK's own
// java.lang.VirtualThread, as the agent edits it, and on every instance method of the
// advice shapes javac builds (frames at offset 0, uninitialized types, switches, handlers,
// code near 64 KiB).
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classfile/advice_edit.h"
#include "handlers/method_names.h"
#include "tests/classfile/advice_edit_support.h"
#include "tests/classfile/class_file_view.h"

using namespace classview;

namespace {

constexpr unsigned ACC_STATIC = 0x0008;
constexpr unsigned ACC_NATIVE = 0x0100;

Edit insertCall(const std::vector<std::uint8_t>& original, const std::string& name, const std::string& descriptor) {
    Edit done;
    done.result = insertReceiverCall(original.data(), original.size(), name.c_str(), descriptor.c_str(),
                                     VIRTUAL_START_NATIVE, VIRTUAL_START_NATIVE_DESCRIPTOR, mallocEditBytes, nullptr);
    if (done.result.bytes != nullptr) {
        if (done.result.outcome == ADVICE_EDIT_DONE) done.bytes.assign(done.result.bytes, done.result.bytes + done.result.size);
        std::free(done.result.bytes);
        done.result.bytes = nullptr;
    }
    return done;
}

// The edited class is the original with aload_0 and the call in front of the named method,
// its offsets moved by 4, every other method byte for byte, and the native added last.
void expectReceiverCallEdit(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& edited,
                            const std::string& name, const std::string& descriptor) {
    ClassView before = viewClass(original);
    ClassView after = viewClass(edited);
    ASSERT_TRUE(before.parsed);
    ASSERT_TRUE(after.parsed);
    ASSERT_EQ(after.methods.size(), before.methods.size() + 1);
    EXPECT_EQ(after.poolCount, before.poolCount + 4);
    EXPECT_EQ(after.afterMethods, before.afterMethods);
    unsigned editedCount = 0;
    for (std::size_t i = 0; i < before.methods.size(); ++i) {
        const Method& was = before.methods[i];
        const Method& now = after.methods[i];
        EXPECT_EQ(now.name + now.descriptor, was.name + was.descriptor);
        EXPECT_EQ(now.access, was.access);
        if (was.name != name || was.descriptor != descriptor) {
            EXPECT_EQ(now.raw, was.raw) << was.name << was.descriptor;
            continue;
        }
        ++editedCount;
        ASSERT_GE(now.code.size(), 4u);
        EXPECT_EQ(now.code[0], 0x2a);   // aload_0
        EXPECT_EQ(now.invokedAt(1), VIRTUAL_START_NATIVE);
        expectMovedBehindCall(was, now);
    }
    EXPECT_EQ(editedCount, 1u);
    const Method& native = after.methods.back();
    EXPECT_EQ(native.name + native.descriptor, std::string(VIRTUAL_START_NATIVE) + VIRTUAL_START_NATIVE_DESCRIPTOR);
    EXPECT_EQ(native.access, ADVICE_NATIVE_ACCESS);
    EXPECT_FALSE(native.hasCode);
}

std::vector<std::uint8_t> virtualThreadBytes() { return readFile(std::string(VESK_JDK_CLASSES_DIR) + "/VirtualThread.class"); }

}  // namespace

TEST(ReceiverCall, EditsTheVirtualStartOfTheJdksOwnVirtualThread) {
    std::vector<std::uint8_t> original = virtualThreadBytes();
    if (original.empty()) GTEST_SKIP() << "the newest JDK here has no virtual threads";
    Edit done = insertCall(original, VIRTUAL_START_METHOD, VIRTUAL_START_DESCRIPTOR);
    ASSERT_EQ(done.result.outcome, ADVICE_EDIT_DONE);
    EXPECT_EQ(done.result.edited, 1u);
    expectReceiverCallEdit(original, done.bytes, VIRTUAL_START_METHOD, VIRTUAL_START_DESCRIPTOR);
    // Met again (a retransformation by another agent hands the edited bytes back): kept.
    Edit again = insertCall(done.bytes, VIRTUAL_START_METHOD, VIRTUAL_START_DESCRIPTOR);
    EXPECT_EQ(again.result.outcome, ADVICE_EDIT_NONE);
    EXPECT_EQ(again.result.bytes, nullptr);
}

TEST(ReceiverCall, LeavesWhatItMustNotEdit) {
    std::vector<std::uint8_t> original = virtualThreadBytes();
    if (original.empty()) GTEST_SKIP() << "the newest JDK here has no virtual threads";
    ClassView view = viewClass(original);
    std::string staticMethod, nativeMethod, constructor;
    for (const Method& method : view.methods) {
        if (method.name == "<init>" && constructor.empty()) constructor = method.descriptor;
        if ((method.access & ACC_NATIVE) != 0 && nativeMethod.empty()) nativeMethod = method.name + " " + method.descriptor;
        if ((method.access & ACC_STATIC) != 0 && method.hasCode && staticMethod.empty()) {
            staticMethod = method.name + " " + method.descriptor;
        }
    }
    ASSERT_FALSE(staticMethod.empty());
    ASSERT_FALSE(nativeMethod.empty());
    auto split = [](const std::string& both, bool second) {
        std::size_t space = both.find(' ');
        return second ? both.substr(space + 1) : both.substr(0, space);
    };
    std::vector<std::uint8_t> truncated(original.begin(), original.end() - 1);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string name, descriptor;
        AdviceEdit outcome;
    } cases[] = {
        {"a name the class lacks", original, "startVirtual", VIRTUAL_START_DESCRIPTOR, ADVICE_EDIT_NONE},
        {"another descriptor", original, VIRTUAL_START_METHOD, "()V", ADVICE_EDIT_DONE},
        {"a static method", original, split(staticMethod, false), split(staticMethod, true), ADVICE_EDIT_DECLINED},
        {"a native method", original, split(nativeMethod, false), split(nativeMethod, true), ADVICE_EDIT_DECLINED},
        {"a constructor", original, "<init>", constructor, ADVICE_EDIT_DECLINED},
        {"a truncated class", truncated, VIRTUAL_START_METHOD, VIRTUAL_START_DESCRIPTOR, ADVICE_EDIT_MALFORMED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Edit done = insertCall(c.bytes, c.name, c.descriptor);
        EXPECT_EQ(done.result.outcome, c.outcome);
        if (c.outcome == ADVICE_EDIT_DONE) expectReceiverCallEdit(c.bytes, done.bytes, c.name, c.descriptor);
    }
}

// Every instance method with code of the shapes, edited alone: each moves every offset.
TEST(ReceiverCall, EditsAnyInstanceMethodOfTheShapes) {
    const char* files[] = {"AdviceShapes$LoopAtStart", "AdviceShapes$Uninitialized", "AdviceShapes$Switches",
                           "AdviceShapes$Handlers", "LongAdvice"};
    unsigned edited = 0;
    for (const char* release : {"8", "17", "25"}) {
        for (const char* file : files) {
            std::vector<std::uint8_t> original =
                readFile(std::string(VESK_SHAPES_DIR) + "/release-" + release + "/" + file + ".class");
            if (original.empty()) continue;
            for (const Method& method : viewClass(original).methods) {
                if (!method.hasCode || (method.access & ACC_STATIC) != 0 || method.name == "<init>") continue;
                SCOPED_TRACE(std::string(release) + " " + file + "." + method.name);
                Edit done = insertCall(original, method.name, method.descriptor);
                ASSERT_EQ(done.result.outcome, ADVICE_EDIT_DONE);
                expectReceiverCallEdit(original, done.bytes, method.name, method.descriptor);
                ++edited;
            }
        }
    }
    EXPECT_GE(edited, 5u);
}

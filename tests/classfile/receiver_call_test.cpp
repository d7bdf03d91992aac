// The receiver call at offset 0 of one named method: on the newest JDK's own
// java.lang.VirtualThread, as the agent edits it, and on every instance method of the
// advice shapes javac builds (frames at offset 0, uninitialized types, switches, handlers,
// code near 64 KiB); and the class that holds the call's native.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "classfile/advice_edit.h"
#include "classfile/class_file.h"
#include "handlers/method_names.h"
#include "tests/classfile/advice_edit_support.h"
#include "tests/classfile/class_file_view.h"

using namespace classview;

namespace {

constexpr unsigned ACC_STATIC = 0x0008;
constexpr unsigned ACC_NATIVE = 0x0100;

const StaticCallee CALLEE{VIRTUAL_START_HOLDER, VIRTUAL_START_NATIVE, VIRTUAL_START_NATIVE_DESCRIPTOR};

Edit insertCall(const std::vector<std::uint8_t>& original, const std::string& name, const std::string& descriptor) {
    Edit done;
    done.result = insertReceiverCall(original.data(), original.size(), name.c_str(), descriptor.c_str(), CALLEE,
                                     mallocEditBytes, nullptr);
    if (done.result.bytes != nullptr) {
        if (done.result.outcome == ADVICE_EDIT_DONE) done.bytes.assign(done.result.bytes, done.result.bytes + done.result.size);
        std::free(done.result.bytes);
        done.result.bytes = nullptr;
    }
    return done;
}

// The edited class is the original with aload_0 and the call of the holder's native in front
// of the named method, its offsets moved by 4, every other method byte for byte, no method
// added: only pool entries, as a retransformation allows.
void expectReceiverCallEdit(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& edited,
                            const std::string& name, const std::string& descriptor) {
    ClassView before = viewClass(original);
    ClassView after = viewClass(edited);
    ASSERT_TRUE(before.parsed);
    ASSERT_TRUE(after.parsed);
    ASSERT_EQ(after.methods.size(), before.methods.size());
    EXPECT_EQ(after.poolCount, before.poolCount + 6);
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
        EXPECT_EQ(now.invokedOwnerAt(1) + "." + now.invokedAt(1),
                  std::string(VIRTUAL_START_HOLDER) + "." + VIRTUAL_START_NATIVE);
        expectMovedBehindCall(was, now);
    }
    EXPECT_EQ(editedCount, 1u);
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
    // Met again (a redefinition by another agent with bytes it read back): kept, not doubled.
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

// A call of another class's method first is not the edit's call: the method gets the call in
// front of it all the same.
TEST(ReceiverCall, EditsAMethodThatCallsAnotherMethodFirst) {
    std::vector<std::uint8_t> original = virtualThreadBytes();
    if (original.empty()) GTEST_SKIP() << "the newest JDK here has no virtual threads";
    const StaticCallee others[] = {{"java/lang/Other", VIRTUAL_START_NATIVE, VIRTUAL_START_NATIVE_DESCRIPTOR},
                                   {VIRTUAL_START_HOLDER, "other", VIRTUAL_START_NATIVE_DESCRIPTOR},
                                   {VIRTUAL_START_HOLDER, VIRTUAL_START_NATIVE, "(Ljava/lang/Object;)V"}};
    for (const StaticCallee& other : others) {
        SCOPED_TRACE(std::string(other.className) + "." + other.name + other.descriptor);
        AdviceEditResult first = insertReceiverCall(original.data(), original.size(), VIRTUAL_START_METHOD,
                                                    VIRTUAL_START_DESCRIPTOR, other, mallocEditBytes, nullptr);
        ASSERT_EQ(first.outcome, ADVICE_EDIT_DONE);
        std::vector<std::uint8_t> calling(first.bytes, first.bytes + first.size);
        std::free(first.bytes);
        Edit done = insertCall(calling, VIRTUAL_START_METHOD, VIRTUAL_START_DESCRIPTOR);
        ASSERT_EQ(done.result.outcome, ADVICE_EDIT_DONE);
        expectReceiverCallEdit(calling, done.bytes, VIRTUAL_START_METHOD, VIRTUAL_START_DESCRIPTOR);
    }
}

// The holder: a class file of its own that parses to its end, final and synthetic, with the
// one static native and nothing else; a buffer too small for it gets nothing.
TEST(NativeHolder, HoldsTheOneStaticNative) {
    std::size_t size = writeNativeHolderClass(CALLEE, nullptr, 0);
    ASSERT_GT(size, 0u);
    std::vector<std::uint8_t> bytes(size);
    ASSERT_EQ(writeNativeHolderClass(CALLEE, bytes.data(), bytes.size()), size);
    EXPECT_EQ(writeNativeHolderClass(CALLEE, bytes.data(), size - 1), 0u);
    ClassFile file;
    ASSERT_EQ(parseClassFile(bytes.data(), bytes.size(), &file), CLASS_PARSED);
    EXPECT_EQ(file.majorVersion, 65u);
    EXPECT_EQ(file.accessFlags, 0x0010u | 0x0020u | 0x1000u);   // final super synthetic, package-private
    ASSERT_EQ(poolTag(file, file.thisClass), static_cast<unsigned>(POOL_CLASS));
    EXPECT_TRUE(poolUtf8Is(file, poolU2(file, file.thisClass, 1), VIRTUAL_START_HOLDER));
    releaseClassFile(&file);
    ClassView view = viewClass(bytes);
    ASSERT_EQ(view.methods.size(), 1u);
    const Method& native = view.methods[0];
    EXPECT_EQ(native.name + native.descriptor, std::string(VIRTUAL_START_NATIVE) + VIRTUAL_START_NATIVE_DESCRIPTOR);
    EXPECT_EQ(native.access, ACC_STATIC | ACC_NATIVE | 0x1000u);   // package-private: VirtualThread shares the package
    EXPECT_FALSE(native.hasCode);
}

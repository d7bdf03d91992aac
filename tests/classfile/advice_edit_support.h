// Running the editor from a test: the result's bytes in a vector, and the checks that an
// edited class is the original with exactly the advice calls inserted.
#pragma once

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "classfile/advice_edit.h"
#include "tests/classfile/class_file_view.h"

namespace classview {

inline std::uint8_t* mallocEditBytes(void*, std::size_t size) { return static_cast<std::uint8_t*>(std::malloc(size)); }

struct Edit {
    AdviceEditResult result;
    std::vector<std::uint8_t> bytes;   // the edited class, when DONE
};

inline Edit edit(const std::vector<std::uint8_t>& original, unsigned nativesKept = 0) {
    Edit done;
    done.result = editAdviceMethods(original.data(), original.size(), nativesKept, mallocEditBytes, nullptr);
    if (done.result.bytes != nullptr) {
        if (done.result.outcome == ADVICE_EDIT_DONE) done.bytes.assign(done.result.bytes, done.result.bytes + done.result.size);
        std::free(done.result.bytes);
        done.result.bytes = nullptr;
    }
    return done;
}

// Whether the method's code starts with the inserted call.
inline bool startsWithAdviceCall(const Method& method) {
    if (method.code.size() < 4) return false;
    if (method.code[0] == 0x1b && method.invokedAt(1) == BEFORE_ADVICE_NATIVE) return true;
    return method.invokedAt(0) == AFTER_ADVICE_NATIVE && method.code[3] == 0x3c;
}

// The frames as they should read after the edit: every offset, and every uninitialized
// type's offset, 4 further.
inline std::vector<Frame> shiftedFrames(std::vector<Frame> frames) {
    for (Frame& frame : frames) {
        frame.offset += 4;
        for (std::size_t i = 0; i + 1 < frame.types.size(); ++i) {
            if (frame.types[i] == 7) {
                ++i;
            } else if (frame.types[i] == 8) {
                frame.types[++i] += 4;
            }
        }
    }
    return frames;
}

inline std::vector<TableEntry> shiftedTable(std::vector<TableEntry> entries, bool hasLength) {
    for (TableEntry& entry : entries) {
        if (entry.start != 0) {
            entry.start += 4;
        } else if (hasLength) {
            entry.second += 4;
        }
    }
    return entries;
}

// Behind the 4 inserted bytes, the edited method is the original one: its code, limits and
// every offset moved by 4.
inline void expectMovedBehindCall(const Method& original, const Method& edited) {
    EXPECT_EQ(std::vector<std::uint8_t>(edited.code.begin() + 4, edited.code.end()), original.code);
    EXPECT_EQ(edited.maxStack, original.maxStack == 0 ? 1u : original.maxStack);
    EXPECT_EQ(edited.maxLocals, original.maxLocals);
    std::vector<Handler> handlers = original.handlers;
    for (Handler& handler : handlers) {
        handler.start += 4;
        handler.end += 4;
        handler.handler += 4;
    }
    EXPECT_EQ(edited.handlers, handlers);
    EXPECT_EQ(edited.lines, shiftedTable(original.lines, false));
    EXPECT_EQ(edited.locals, shiftedTable(original.locals, true));
    EXPECT_EQ(edited.localTypes, shiftedTable(original.localTypes, true));
    EXPECT_EQ(edited.frames, shiftedFrames(original.frames));
    EXPECT_EQ(edited.codeAttributes, original.codeAttributes);
}

// The edited method is the original one with the call in front.
inline void expectEditedLike(const Method& original, const Method& edited) {
    SCOPED_TRACE(original.name + original.descriptor);
    ASSERT_TRUE(startsWithAdviceCall(edited));
    EXPECT_EQ(edited.code[0] == 0x1b ? std::string("beforeAdvice") : std::string("afterAdvice"), original.name);
    expectMovedBehindCall(original, edited);
}

// The whole class: methods in their order, each edited or byte for byte the same, then the
// natives; the class's attributes unchanged. Returns how many methods were edited.
inline unsigned expectEditOf(const std::vector<std::uint8_t>& original, const std::vector<std::uint8_t>& edited,
                             unsigned natives) {
    ClassView before = viewClass(original);
    ClassView after = viewClass(edited);
    EXPECT_TRUE(before.parsed);
    EXPECT_TRUE(after.parsed);
    unsigned added = (natives & ADVICE_NATIVE_BEFORE ? 1u : 0u) + (natives & ADVICE_NATIVE_AFTER ? 1u : 0u);
    EXPECT_EQ(after.methods.size(), before.methods.size() + added);
    EXPECT_EQ(after.poolCount, before.poolCount + 4 * added);
    EXPECT_EQ(after.afterMethods, before.afterMethods);
    unsigned editedCount = 0;
    for (std::size_t i = 0; i < before.methods.size() && i < after.methods.size(); ++i) {
        const Method& was = before.methods[i];
        const Method& now = after.methods[i];
        EXPECT_EQ(now.name, was.name);
        EXPECT_EQ(now.descriptor, was.descriptor);
        EXPECT_EQ(now.access, was.access);
        if (now.raw == was.raw) continue;
        ++editedCount;
        expectEditedLike(was, now);
    }
    std::vector<std::string> nativeNames;
    for (std::size_t i = before.methods.size(); i < after.methods.size(); ++i) {
        const Method& native = after.methods[i];
        EXPECT_EQ(native.access, ADVICE_NATIVE_ACCESS);
        EXPECT_FALSE(native.hasCode);
        nativeNames.push_back(native.name + native.descriptor);
    }
    std::vector<std::string> expected;
    if (natives & ADVICE_NATIVE_BEFORE) expected.push_back(std::string(BEFORE_ADVICE_NATIVE) + BEFORE_ADVICE_NATIVE_DESCRIPTOR);
    if (natives & ADVICE_NATIVE_AFTER) expected.push_back(std::string(AFTER_ADVICE_NATIVE) + AFTER_ADVICE_NATIVE_DESCRIPTOR);
    EXPECT_EQ(nativeNames, expected);
    return editedCount;
}

}  // namespace classview

// The editor on garbled classes: truncated and corrupted copies of real class files, many
// times over. Whatever the bytes say, nothing is read or written outside them (the
// AddressSanitizer build checks), and an edited class always parses again.
#include <string>

#include <gtest/gtest.h>

#include "tests/classfile/advice_edit_support.h"
#include "tests/classfile/class_file_builder.h"

namespace {

using namespace classview;

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> all;
    for (const char* file : {"AdviceShapes$Switches", "AdviceShapes$Uninitialized", "AdviceShapes$Handlers",
                             "AdviceShapes$TypeAnnotated", "AdviceShapes$Narrow", "AdviceShapes$WithDefault"}) {
        std::vector<std::uint8_t> bytes = readFile(std::string(VESK_SHAPES_DIR) + "/release-17/" + file + ".class");
        if (!bytes.empty()) all.push_back(bytes);
    }
    MethodSpec framed;
    framed.code = codeOfLength(80);
    framed.attributes = {stackMap(3, {60, 64 + 3, 8, 0, 7, 255, 0, 2, 0, 1, 1, 0, 1, 8, 0, 0}),
                         {"LineNumberTable", {0, 1, 0, 0, 0, 7}}};
    all.push_back(buildClass({framed}));
    return all;
}

// The receiver call on the shapes' usual afterAdvice: an edit that goes through parses again.
void insertCallInGarbled(const std::vector<std::uint8_t>& bytes) {
    const StaticCallee callee{"app/Callee", "call", "(Ljava/lang/Object;)V"};
    AdviceEditResult done =
        insertReceiverCall(bytes.data(), bytes.size(), "afterAdvice", "(I)I", callee, mallocEditBytes, nullptr);
    if (done.outcome == ADVICE_EDIT_DONE) {
        EXPECT_TRUE(viewClass(std::vector<std::uint8_t>(done.bytes, done.bytes + done.size)).parsed);
    }
    std::free(done.bytes);
}

// Checks one garbled class; counts the edits that went through.
unsigned editGarbled(const std::vector<std::uint8_t>& bytes) {
    insertCallInGarbled(bytes);
    Edit done = edit(bytes);
    if (done.result.outcome != ADVICE_EDIT_DONE) return 0;
    EXPECT_TRUE(viewClass(done.bytes).parsed);
    EXPECT_EQ(edit(done.bytes).result.outcome, ADVICE_EDIT_NONE);
    return 1;
}

TEST(AdviceEditFuzz, EveryTruncation) {
    std::vector<std::vector<std::uint8_t>> all = seeds();
    ASSERT_GE(all.size(), 2u);
    for (const std::vector<std::uint8_t>& seed : all) {
        for (std::size_t length = 0; length < seed.size(); ++length) {
            std::vector<std::uint8_t> cut(seed.begin(), seed.begin() + static_cast<long>(length));
            Edit done = edit(cut);
            EXPECT_NE(done.result.outcome, ADVICE_EDIT_DONE) << length;
            insertCallInGarbled(cut);
        }
    }
}

TEST(AdviceEditFuzz, CorruptedBytes) {
    std::vector<std::vector<std::uint8_t>> all = seeds();
    ASSERT_GE(all.size(), 2u);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    unsigned edited = 0;
    constexpr int ROUNDS = 20000;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::uint8_t> bytes = all[next() % all.size()];
        unsigned changes = 1 + static_cast<unsigned>(next() % 4);
        for (unsigned k = 0; k < changes; ++k) {
            std::size_t at = next() % bytes.size();
            switch (next() % 4) {
                case 0: bytes[at] = static_cast<std::uint8_t>(next()); break;
                case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << (next() % 8)); break;
                case 2: bytes[at] = (next() & 1) != 0 ? 0xff : 0x00; break;
                default: bytes.resize(at + 1); break;
            }
        }
        edited += editGarbled(bytes);
    }
    // Most single changes leave a class the editor still edits: the walk is exercised past
    // the parse, into the code and its tables.
    EXPECT_GT(edited, static_cast<unsigned>(ROUNDS / 10));
}

}  // namespace

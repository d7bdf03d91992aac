// The process-wide map from method to kind: one writer under the agent lock, readers on
// any thread without it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "store/method_kinds.h"

namespace {

// Each n gives a distinct, non-null fake handle spaced 8 apart, so n=1 gives 0x7f0000001008; the
// table only compares these values and never dereferences them.
jmethodID method(std::uintptr_t n) { return reinterpret_cast<jmethodID>(0x7f0000001000 + n * 8); }

// The seven recordable kinds; METHOD_UNKNOWN is left out because lookups use it as the answer for
// an absent key.
const MethodKind ALL_KINDS[] = {METHOD_ORDINARY, METHOD_BEFORE_ADVICE, METHOD_AFTER_ADVICE, METHOD_NOTIFY,
                                METHOD_NOTIFY_ALL, METHOD_THREAD_START, METHOD_OTHER_START};

// Cycles through the seven kinds, so n and n+7 get the same kind; n=1 gives METHOD_BEFORE_ADVICE.
MethodKind kindOf(std::uintptr_t n) { return ALL_KINDS[n % 7]; }

class MethodKindsTest : public ::testing::Test {
protected:
    // Zero, as in the process-wide state; too big for the stack.
    std::unique_ptr<MethodKinds> owned{new MethodKinds()};
    // Declared after owned, so members initialize in order and this binds to an already allocated
    // table.
    MethodKinds& table = *owned;
};

TEST_F(MethodKindsTest, ItsSize) {
    // The figure in the header's comment.
    EXPECT_EQ(sizeof(MethodKinds), METHOD_KIND_SLOTS * (sizeof(std::uintptr_t) + 1) + sizeof(std::size_t));
    RecordProperty("bytes", std::to_string(sizeof(MethodKinds)));
}

TEST_F(MethodKindsTest, RecordsAndFindsEachKind) {
    for (std::uintptr_t n = 1; n <= 7; ++n) ASSERT_TRUE(recordMethodKind(table, method(n), kindOf(n)));
    for (std::uintptr_t n = 1; n <= 7; ++n) EXPECT_EQ(findMethodKind(table, method(n)), kindOf(n)) << n;
    EXPECT_EQ(table.recorded, 7u);
}

TEST_F(MethodKindsTest, AbsentIsUnknown) {
    EXPECT_EQ(findMethodKind(table, method(1)), METHOD_UNKNOWN) << "the empty table";
    recordMethodKind(table, method(1), METHOD_NOTIFY);
    EXPECT_EQ(findMethodKind(table, method(2)), METHOD_UNKNOWN);
    EXPECT_EQ(findMethodKind(table, nullptr), METHOD_UNKNOWN);
    // Null cannot be stored as a key, and the refused call leaves the table unchanged.
    EXPECT_FALSE(recordMethodKind(table, nullptr, METHOD_ORDINARY)) << "null is the free key";
    EXPECT_EQ(findMethodKind(table, nullptr), METHOD_UNKNOWN);
    // Recording METHOD_UNKNOWN is refused, so a lookup that returns it always means absent.
    EXPECT_FALSE(recordMethodKind(table, method(3), METHOD_UNKNOWN));
    EXPECT_EQ(findMethodKind(table, method(3)), METHOD_UNKNOWN);
    EXPECT_EQ(table.recorded, 1u);
}

TEST_F(MethodKindsTest, RecordingAgainReplacesTheKind) {
    ASSERT_TRUE(recordMethodKind(table, method(5), METHOD_OTHER_START));
    ASSERT_TRUE(recordMethodKind(table, method(5), METHOD_THREAD_START));
    EXPECT_EQ(findMethodKind(table, method(5)), METHOD_THREAD_START);
    // Replacing the kind of an existing key does not raise the count.
    EXPECT_EQ(table.recorded, 1u);
}

TEST_F(MethodKindsTest, AFullTableRefusesAndKeepsAnswering) {
    std::uintptr_t n = 1;
    // Records exactly METHOD_KIND_LIMIT distinct keys; the loop leaves n at METHOD_KIND_LIMIT + 1.
    for (; n <= METHOD_KIND_LIMIT; ++n) {
        ASSERT_TRUE(recordMethodKind(table, method(n), kindOf(n))) << n;
    }
    EXPECT_FALSE(recordMethodKind(table, method(n), METHOD_NOTIFY)) << "three quarters full";
    EXPECT_FALSE(recordMethodKind(table, method(n + 1), METHOD_ORDINARY));
    EXPECT_EQ(findMethodKind(table, method(n)), METHOD_UNKNOWN) << "not recorded: the caller takes the full road";
    EXPECT_EQ(table.recorded, METHOD_KIND_LIMIT);
    for (std::uintptr_t m = 1; m < n; ++m) ASSERT_EQ(findMethodKind(table, method(m)), kindOf(m)) << m;
    // Needs method(42) to be among the keys recorded above; an existing key can be updated even
    // when no new key fits.
    EXPECT_TRUE(recordMethodKind(table, method(42), METHOD_AFTER_ADVICE)) << "a recorded method can still change";
    EXPECT_EQ(findMethodKind(table, method(42)), METHOD_AFTER_ADVICE);
}

TEST_F(MethodKindsTest, ReadersRaceTheWriterWithoutTheLock) {
    // One writer under a mutex standing for the agent lock; readers never take it. A reader
    // sees a method as unknown or as its kind, never a kind it was not given.
    const std::uintptr_t count = 20000;
    std::mutex agentLock;
    std::atomic<bool> written{false};
    std::atomic<int> wrongKinds{0};
    auto reader = [&](std::uintptr_t stride) {
        while (!written.load(std::memory_order_acquire)) {
            // Each reader visits every 97th method from its own start, and sweeps again until the
            // writer signals that it is done.
            for (std::uintptr_t n = stride; n <= count; n += 97) {
                MethodKind kind = findMethodKind(table, method(n));
                // Unknown is acceptable here because the writer may not have reached n yet.
                if (kind == METHOD_UNKNOWN) continue;
                if (kind != kindOf(n)) wrongKinds.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    std::vector<std::thread> readers;
    for (std::uintptr_t r = 1; r <= 3; ++r) readers.emplace_back(reader, r);
    std::thread writer([&] {
        for (std::uintptr_t n = 1; n <= count; ++n) {
            // The lock is taken once per record, so readers can interleave between single writes.
            std::lock_guard<std::mutex> hold(agentLock);
            recordMethodKind(table, method(n), kindOf(n));
        }
        // This release pairs with the readers' acquire load, which ends their loops.
        written.store(true, std::memory_order_release);
    });
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(wrongKinds.load(), 0);
    // After every thread has joined, all 20000 keys must be found, so this count must fit within
    // METHOD_KIND_LIMIT.
    for (std::uintptr_t n = 1; n <= count; ++n) ASSERT_EQ(findMethodKind(table, method(n)), kindOf(n)) << n;
}

}  // namespace

// The history of hand-overs: the latest CONTEXT_HISTORY_CAPACITY, in order, each keeping the
// method name given.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "store/context_history.h"

namespace {

// Each test builds its own value-initialized history, so records never leak from one test into the
// next.
class ContextHistoryTest : public ::testing::Test {
protected:
    // Zero, as in the process-wide state.
    std::unique_ptr<ContextHistory> owned{new ContextHistory()};
    // This is a reference into owned, so when the wrap-around test reassigns *owned in place,
    // receivers() reads the reset history too.
    ContextHistory& history = *owned;

    // The kept hand-overs' receivers, oldest first.
    std::vector<ThreadHash> receivers() const {
        std::vector<ThreadHash> hashes;
        // This loop relies on index 0 being the oldest record and on every index below the length
        // giving a non-null record.
        for (std::size_t i = 0; i < contextHistoryLength(history); ++i) hashes.push_back(contextHistoryAt(history, i)->toHash);
        return hashes;
    }
};

TEST_F(ContextHistoryTest, AnEmptyHistoryHasNoRecords) {
    EXPECT_EQ(contextHistoryLength(history), 0u);
    // An out-of-range index gives nullptr instead of failing; in an empty history even index 0 is
    // out of range.
    EXPECT_EQ(contextHistoryAt(history, 0), nullptr);
    EXPECT_EQ(newestThrContext(history), nullptr);
}

TEST_F(ContextHistoryTest, AppendsInOrderAndKeepsTheNamePointer) {
    // One name shared by several records, as a notifyAll leaves it.
    const char notifyAll[] = "notifyAll";
    const char start[] = "start";
    struct Entry {
        ThreadHash from, to;
        const char* name;
    };
    const std::vector<Entry> entries{{7, 8, start}, {8, 9, notifyAll}, {8, 10, notifyAll}, {8, -11, notifyAll}};
    for (const Entry& e : entries) {
        EXPECT_EQ(insertThrContext(history, e.from, e.to, e.name), 0);
        ASSERT_NE(newestThrContext(history), nullptr);
        EXPECT_EQ(newestThrContext(history)->toHash, e.to) << "the newest record is the last";
        // The newest record must be the very object at the last index, not an equal copy.
        EXPECT_EQ(contextHistoryAt(history, contextHistoryLength(history) - 1), newestThrContext(history));
    }
    ASSERT_EQ(contextHistoryLength(history), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ThrContext* record = contextHistoryAt(history, i);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->fromHash, entries[i].from);
        EXPECT_EQ(record->toHash, entries[i].to);
        EXPECT_EQ(record->methodName, entries[i].name) << "the very string handed in, not a copy";
    }
    EXPECT_EQ(contextHistoryAt(history, entries.size()), nullptr);
}

TEST_F(ContextHistoryTest, FirstAppendIsOldestAndNewest) {
    // With a single record, the oldest and the newest must coincide.
    EXPECT_EQ(insertThrContext(history, 1, 2, "start"), 0);
    ASSERT_EQ(contextHistoryLength(history), 1u);
    EXPECT_EQ(contextHistoryAt(history, 0), newestThrContext(history));
    EXPECT_EQ(newestThrContext(history)->fromHash, 1);
}

TEST_F(ContextHistoryTest, KeepsTheLatestOldestFirstAcrossWrapArounds) {
    const std::size_t capacity = CONTEXT_HISTORY_CAPACITY;
    // Just below, at, just past, and several times around the ring.
    for (std::size_t count : {capacity - 1, capacity, capacity + 1, 2 * capacity - 1, 3 * capacity + 5}) {
        SCOPED_TRACE(count);
        ContextHistory& h = *owned;
        h = ContextHistory();
        for (std::size_t i = 1; i <= count; ++i) {
            // Senders are 1..count and each receiver is its sender plus 100000, so both fields can
            // be checked; odd senders use "start" and even ones "notify".
            insertThrContext(h, static_cast<ThreadHash>(i), static_cast<ThreadHash>(i + 100000), (i % 2) != 0 ? "start" : "notify");
        }
        std::size_t kept = count < capacity ? count : capacity;
        ASSERT_EQ(contextHistoryLength(h), kept);
        std::vector<ThreadHash> expected;
        // With count capacity+1, kept is capacity, so the expected receivers are
        // 100002..100001+capacity; record 1 was overwritten.
        for (std::size_t i = count - kept + 1; i <= count; ++i) expected.push_back(static_cast<ThreadHash>(i + 100000));
        EXPECT_EQ(receivers(), expected) << "the oldest are dropped first";
        const ThrContext* oldest = contextHistoryAt(h, 0);
        EXPECT_EQ(oldest->fromHash, static_cast<ThreadHash>(count - kept + 1));
        // EXPECT_STREQ compares contents, because identical literals written in separate places
        // need not share an address.
        EXPECT_STREQ(oldest->methodName, ((count - kept + 1) % 2) != 0 ? "start" : "notify");
        EXPECT_EQ(newestThrContext(h)->fromHash, static_cast<ThreadHash>(count));
        // One past the last kept record gives nullptr, even after the ring has wrapped.
        EXPECT_EQ(contextHistoryAt(h, kept), nullptr);
    }
}

}  // namespace

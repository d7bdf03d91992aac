// The store at scale: thread entries, the groups they hold, and the map of current groups.
// What both stores promise alike is in context_stores_contract_test.cpp; here is what only
// this one does: its cap, its memory, its holds and its map.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "store/thread_contexts.h"

namespace {

class ThreadContextsTest : public ::testing::Test {
protected:
    ThreadContexts contexts{};
    std::vector<ThreadEntry*> live;

    ThreadEntry* entry() {
        ThreadEntry* made = newThreadEntry(contexts);
        live.push_back(made);
        return made;
    }
    void forget(ThreadEntry* ended) {
        for (ThreadEntry*& e : live) {
            if (e == ended) e = nullptr;
        }
        forgetThreadEntry(contexts, ended);
    }
    // Every test ends with all its threads gone, and so with nothing left of any group.
    void TearDown() override {
        for (ThreadEntry* e : live) forgetThreadEntry(contexts, e);
        EXPECT_EQ(contexts.entryCount, 0u);
        EXPECT_EQ(contextGroupCount(contexts), 0u);
        EXPECT_EQ(currentGroupCount(contexts), 0u);
        EXPECT_EQ(currentGroupCapacity(contexts), 0u);
        for (const CurrentGroupStripe& stripe : contexts.stripes) EXPECT_EQ(stripe.groups.slots, nullptr);
    }
};

TEST_F(ThreadContextsTest, TheCapTurnsAwayOneEntryMoreAndEntryCountStaysExact) {
    std::vector<ThreadEntry*> entries;
    entries.reserve(THREAD_ENTRY_CAP);
    for (std::size_t i = 0; i < THREAD_ENTRY_CAP; ++i) {
        ThreadEntry* made = newThreadEntry(contexts);
        ASSERT_NE(made, nullptr) << i;
        entries.push_back(made);
    }
    EXPECT_EQ(contexts.entryCount, THREAD_ENTRY_CAP);
    ThreadEntry* beyond = newThreadEntry(contexts);
    EXPECT_EQ(beyond, nullptr);
    EXPECT_EQ(contexts.entryCount, THREAD_ENTRY_CAP);

    // The thread beyond the cap carries nothing and hands nothing over.
    enterUid(contexts, entries[0], 7);
    handOverUid(contexts, beyond, entries[1]);
    handOverUid(contexts, entries[0], beyond);
    joinUid(contexts, beyond, 7);
    EXPECT_EQ(uidOf(beyond), 0);
    EXPECT_EQ(uidOf(entries[1]), 0);
    EXPECT_EQ(holdGroupOf(contexts, beyond), nullptr);

    // One thread ends: one more may begin.
    forgetThreadEntry(contexts, entries.back());
    entries.back() = newThreadEntry(contexts);
    EXPECT_NE(entries.back(), nullptr);
    for (ThreadEntry* e : entries) forgetThreadEntry(contexts, e);
}

TEST_F(ThreadContextsTest, ForgottenThreadsTakeTheirGroupsAlong) {
    ThreadEntry* t = entry();
    ThreadEntry* u = entry();
    ThreadEntry* v = entry();
    ThreadEntry* w = entry();
    enterUid(contexts, t, 7);
    handOverUid(contexts, t, u);
    enterUid(contexts, v, 8);
    joinUid(contexts, v, 9);
    EXPECT_EQ(contexts.entryCount, 4u);
    EXPECT_EQ(contextGroupCount(contexts), 3u);
    EXPECT_EQ(currentGroupCount(contexts), 3u);

    forget(t);
    EXPECT_EQ(contextGroupCount(contexts), 3u) << "u still holds the group of 7";
    EXPECT_EQ(uidOf(u), 7);
    forget(u);
    EXPECT_EQ(contextGroupCount(contexts), 2u);
    EXPECT_EQ(currentGroupCount(contexts), 2u) << "7 has no current group any more";

    // So a join of 7 starts one, and its leave ends it.
    std::int64_t join = joinUid(contexts, w, 7);
    EXPECT_EQ(contextGroupCount(contexts), 3u);
    leaveUid(contexts, w, join);
    EXPECT_EQ(contextGroupCount(contexts), 2u);

    // A thread that ends inside a join gives back the group it joined and the one it kept.
    forget(v);
    EXPECT_EQ(contexts.entryCount, 1u);
    EXPECT_EQ(contextGroupCount(contexts), 0u);
}

TEST_F(ThreadContextsTest, ASupersededGroupLivesWhileHeldAndReadsZero) {
    ThreadEntry* t = entry();
    ThreadEntry* u = entry();
    ThreadEntry* v = entry();
    ThreadEntry* w = entry();
    enterUid(contexts, t, 7);
    handOverUid(contexts, t, u);
    ContextGroup* held = holdGroupOf(contexts, u);
    ASSERT_NE(held, nullptr);
    enterUid(contexts, v, 7);
    EXPECT_EQ(contextGroupCount(contexts), 2u) << "the old group is still held, by t, u and the hold";
    EXPECT_EQ(currentGroupCount(contexts), 1u);
    EXPECT_EQ(uidOf(t), 0);
    EXPECT_EQ(uidOf(u), 0);
    EXPECT_EQ(holdGroupOf(contexts, t), nullptr);
    handOverUid(contexts, u, w);
    EXPECT_EQ(uidOf(w), 0);

    // The hold taken before the registration gives nothing either.
    adoptGroup(contexts, w, held);
    EXPECT_EQ(uidOf(w), 0);
    forget(t);
    forget(u);
    EXPECT_EQ(contextGroupCount(contexts), 1u);
    EXPECT_EQ(uidOf(v), 7);
}

TEST_F(ThreadContextsTest, AHoldKeepsTheGroupForAWaiterAfterThePassingThreadEnds) {
    ThreadEntry* notifier = entry();
    ThreadEntry* waiter = entry();
    ThreadEntry* child = entry();
    enterUid(contexts, notifier, 7);
    enterUid(contexts, waiter, 8);
    ContextGroup* held = holdGroupOf(contexts, notifier);
    forget(notifier);
    EXPECT_EQ(contextGroupCount(contexts), 2u);

    adoptGroup(contexts, waiter, held);
    EXPECT_EQ(uidOf(waiter), 7);
    EXPECT_EQ(contextGroupCount(contexts), 1u) << "the waiter let go of 8";
    handOverUid(contexts, waiter, child);
    EXPECT_EQ(uidOf(child), 7) << "the group is still the current one of 7";

    // Holds let go unused, or adopted by no thread, free nothing still held.
    releaseGroup(contexts, holdGroupOf(contexts, child));
    adoptGroup(contexts, nullptr, holdGroupOf(contexts, child));
    releaseGroup(contexts, nullptr);
    EXPECT_EQ(contextGroupCount(contexts), 1u);
    EXPECT_EQ(uidOf(child), 7);
    adoptGroup(contexts, child, nullptr);
    EXPECT_EQ(uidOf(child), 0);
}

TEST_F(ThreadContextsTest, JoinsNestThreeDeepAndUnwindExactly) {
    ThreadEntry* t = entry();
    ThreadEntry* other = entry();
    enterUid(contexts, t, 7);
    enterUid(contexts, other, 9);
    const std::int32_t joins[] = {8, 7, 9};   // a new uid, its own, another thread's
    std::vector<std::int64_t> numbers;
    for (std::size_t depth = 0; depth < 3; ++depth) {
        numbers.push_back(joinUid(contexts, t, joins[depth]));
        EXPECT_EQ(uidOf(t), joins[depth]) << depth;
        EXPECT_EQ(contextGroupCount(contexts), 3u) << "only the join of 8 starts a group, at depth " << depth;
        ThreadEntry* child = entry();
        handOverUid(contexts, t, child);
        EXPECT_EQ(uidOf(child), joins[depth]) << depth;
        forget(child);
    }
    const std::int32_t restored[] = {7, 8, 7};
    for (std::int32_t uid : restored) {
        leaveUid(contexts, t, numbers.back());
        numbers.pop_back();
        EXPECT_EQ(uidOf(t), uid);
    }
    EXPECT_EQ(uidOf(other), 9);
    EXPECT_EQ(contextGroupCount(contexts), 2u) << "8 ended with the leave of its only thread";

    // Ending three deep frees all it saved.
    joinUid(contexts, t, 10);
    joinUid(contexts, t, 0);
    joinUid(contexts, t, 11);
    EXPECT_EQ(contextGroupCount(contexts), 4u);
    forget(t);
    EXPECT_EQ(contextGroupCount(contexts), 1u);
}

// A stack overflow skips the leaves of every join deeper than the first leave that runs: that
// leave drops all they kept, however many, and the map shrinks back with the groups they
// alone held.
TEST_F(ThreadContextsTest, ALeaveDropsWhatTheJoinsInsideItKept) {
    constexpr std::int32_t DEPTH = 10000;
    ThreadEntry* t = entry();
    ThreadEntry* child = entry();
    enterUid(contexts, t, 7);
    std::int64_t outer = joinUid(contexts, t, 8);
    std::int64_t inner = 0;
    for (std::int32_t depth = 0; depth < DEPTH; ++depth) {
        inner = joinUid(contexts, t, 1000 + depth);
        if (depth == DEPTH / 2) handOverUid(contexts, t, child);
    }
    EXPECT_EQ(contextGroupCount(contexts), static_cast<std::size_t>(DEPTH) + 2);
    const std::size_t grown = currentGroupCapacity(contexts);
    EXPECT_EQ(uidOf(t), 1000 + DEPTH - 1);

    leaveUid(contexts, t, outer);
    EXPECT_EQ(uidOf(t), 7);
    EXPECT_EQ(t->saved, nullptr);
    EXPECT_EQ(contextGroupCount(contexts), 2u) << "7, and the group the child still carries";
    EXPECT_EQ(currentGroupCount(contexts), 2u);
    EXPECT_LT(currentGroupCapacity(contexts), grown / 64) << "shrank as the groups went";
    EXPECT_EQ(uidOf(child), 1000 + DEPTH / 2);

    // The skipped leaves, were they to come after all, change nothing.
    leaveUid(contexts, t, inner);
    leaveUid(contexts, t, outer);
    EXPECT_EQ(uidOf(t), 7);
    EXPECT_EQ(contextGroupCount(contexts), 2u);
}

// A leave names its join by number, not by depth: one whose join left already, or that no
// join gave, changes nothing, even once a later join stands where it stood.
TEST_F(ThreadContextsTest, ALeaveNamingNoKeptJoinChangesNothing) {
    ThreadEntry* t = entry();
    enterUid(contexts, t, 7);
    std::int64_t first = joinUid(contexts, t, 8);
    std::int64_t second = joinUid(contexts, t, 9);
    leaveUid(contexts, t, second);
    std::int64_t third = joinUid(contexts, t, 10);   // as deep as the second was
    EXPECT_NE(third, second);
    for (std::int64_t stale : {second, std::int64_t{0}, third + 1, std::int64_t{-1}}) {
        leaveUid(contexts, t, stale);
        EXPECT_EQ(uidOf(t), 10) << stale;
    }
    EXPECT_EQ(contextGroupCount(contexts), 3u);
    leaveUid(contexts, t, third);
    EXPECT_EQ(uidOf(t), 8);
    leaveUid(contexts, t, first);
    EXPECT_EQ(uidOf(t), 7);
    leaveUid(contexts, t, first);
    EXPECT_EQ(uidOf(t), 7);
    EXPECT_EQ(contextGroupCount(contexts), 1u);
}

std::int32_t uidNumber(std::size_t i) {
    // Spread over the whole range, negatives included, never 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(i) * 2654435761u) | 1;
}

TEST_F(ThreadContextsTest, TheMapGrowsPastThousandsOfUidsAndShrinksBack) {
    constexpr std::size_t N = 6000;
    std::vector<ThreadEntry*> threads(N);
    for (std::size_t i = 0; i < N; ++i) {
        threads[i] = entry();
        enterUid(contexts, threads[i], uidNumber(i));
    }
    EXPECT_EQ(currentGroupCount(contexts), N);
    EXPECT_GE(currentGroupCapacity(contexts), 2 * N);
    const std::size_t grown = currentGroupCapacity(contexts);

    // The map is only read by a join (which must find the live group, not start one) and by a
    // registration (which must supersede it); uidOf reads the entry alone.
    ThreadEntry* probe = entry();
    auto expectLive = [&](std::size_t i) {
        ASSERT_EQ(uidOf(threads[i]), uidNumber(i)) << i;
        std::size_t groups = contextGroupCount(contexts);
        std::int64_t join = joinUid(contexts, probe, uidNumber(i));
        ASSERT_EQ(contextGroupCount(contexts), groups) << "the join found the live group of " << i;
        leaveUid(contexts, probe, join);
    };
    auto expectGone = [&](std::size_t i) {
        std::size_t groups = contextGroupCount(contexts);
        std::int64_t join = joinUid(contexts, probe, uidNumber(i));
        ASSERT_EQ(contextGroupCount(contexts), groups + 1) << "nothing left of " << i;
        leaveUid(contexts, probe, join);
        ASSERT_EQ(contextGroupCount(contexts), groups);
    };

    // End them in a scattered order, so that removals shift runs all over the map.
    constexpr std::size_t STRIDE = 2417;   // prime, not a factor of N
    std::vector<bool> ended(N, false);
    std::size_t lastCapacity = 0;
    for (std::size_t k = 0; k < N; ++k) {
        std::size_t i = (k * STRIDE) % N;
        forget(threads[i]);
        ended[i] = true;
        if (k + 2 == N) lastCapacity = currentGroupCapacity(contexts);
        if (k % 1500 == 1499 || k + 2 == N) {
            for (std::size_t j = 0; j < N; ++j) {
                if (ended[j]) expectGone(j);
                else expectLive(j);
            }
            EXPECT_EQ(currentGroupCount(contexts), N - k - 1);
        }
    }
    EXPECT_LT(lastCapacity, grown / 64) << "shrank as uids went";
    EXPECT_EQ(currentGroupCount(contexts), 0u);
    EXPECT_EQ(contextGroupCount(contexts), 0u);

    // And a registration after all that supersedes through the map again.
    ThreadEntry* t = entry();
    ThreadEntry* u = entry();
    enterUid(contexts, t, uidNumber(3));
    enterUid(contexts, u, uidNumber(3));
    EXPECT_EQ(uidOf(t), 0);
    EXPECT_EQ(uidOf(u), uidNumber(3));
}

TEST_F(ThreadContextsTest, NullEntriesAreAccepted) {
    ThreadEntry* t = entry();
    enterUid(contexts, t, 7);
    EXPECT_EQ(uidOf(nullptr), 0);
    handOverUid(contexts, t, nullptr);
    EXPECT_EQ(joinUid(contexts, nullptr, 7), 0);
    leaveUid(contexts, nullptr, 1);
    forgetThreadEntry(contexts, nullptr);
    EXPECT_EQ(holdGroupOf(contexts, nullptr), nullptr);
    EXPECT_EQ(contextGroupCount(contexts), 1u);
    EXPECT_EQ(contexts.entryCount, 1u);
    EXPECT_EQ(uidOf(t), 7);
}

}  // namespace

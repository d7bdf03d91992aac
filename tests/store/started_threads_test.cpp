// Entries made for threads started but not yet running, found again by hash and reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "store/started_threads.h"

namespace {

// A reference is a thread number times 16 plus a variant: a local and a global reference to
// one thread differ, yet name the same thread.
jobject ref(std::uintptr_t thread, std::uintptr_t variant = 0) { return reinterpret_cast<jobject>(thread * 16 + variant); }

struct Comparisons {
    int calls = 0;
};

// The first node still waiting, in any stripe; null when none does.
const StartedThread* anyStarted(const StartedThreads& started) {
    for (const StartedThreadStripe& stripe : started.stripes) {
        if (stripe.head != nullptr) return stripe.head;
    }
    return nullptr;
}

bool sameThread(void* context, jobject a, jobject b) {
    ++static_cast<Comparisons*>(context)->calls;
    return reinterpret_cast<std::uintptr_t>(a) / 16 == reinterpret_cast<std::uintptr_t>(b) / 16;
}

class StartedThreadsTest : public ::testing::Test {
protected:
    StartedThreads started{};
    ThreadContexts contexts{};
    Comparisons comparisons;

    bool take(ThreadHash hash, jobject thread, ThreadEntry** entry, jobject* stored) {
        return takeStartedThread(started, hash, thread, sameThread, &comparisons, entry, stored);
    }
    // Whatever is left is taken back, so that nothing leaks.
    void TearDown() override {
        while (const StartedThread* node = anyStarted(started)) {
            ThreadEntry* entry = nullptr;
            jobject stored = nullptr;
            ASSERT_TRUE(take(node->hash, node->thread, &entry, &stored));
            forgetThreadEntry(contexts, entry);
        }
        EXPECT_EQ(contextGroupCount(contexts), 0u);
    }
};

TEST_F(StartedThreadsTest, ATakeGivesTheEntryAndStoredReferenceOnce) {
    ThreadEntry* made = newThreadEntry(contexts);
    addStartedThread(started, 42, ref(1, 1), made);
    ThreadEntry* entry = nullptr;
    jobject stored = nullptr;
    ASSERT_TRUE(take(42, ref(1, 2), &entry, &stored)) << "another reference to the same thread";
    EXPECT_EQ(entry, made);
    EXPECT_EQ(stored, ref(1, 1)) << "the reference to delete is the stored one";
    EXPECT_FALSE(take(42, ref(1, 2), &entry, &stored));
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(stored, nullptr);
    EXPECT_EQ(anyStarted(started), nullptr);
    forgetThreadEntry(contexts, made);
}

TEST_F(StartedThreadsTest, ThreadsSharingAHashAreStillTwo) {
    ThreadEntry* first = newThreadEntry(contexts);
    ThreadEntry* second = newThreadEntry(contexts);
    enterUid(contexts, first, 7);
    enterUid(contexts, second, 8);
    addStartedThread(started, 42, ref(1), first);
    addStartedThread(started, 42, ref(2), second);
    addStartedThread(started, -42, ref(3), nullptr);

    ThreadEntry* entry = nullptr;
    jobject stored = nullptr;
    ASSERT_TRUE(take(42, ref(1), &entry, &stored));
    EXPECT_EQ(entry, first);
    EXPECT_EQ(uidOf(entry), 7);
    forgetThreadEntry(contexts, entry);
    ASSERT_TRUE(take(42, ref(2), &entry, &stored));
    EXPECT_EQ(entry, second);
    EXPECT_EQ(uidOf(entry), 8);
    forgetThreadEntry(contexts, entry);
    ASSERT_TRUE(take(-42, ref(3), &entry, &stored));
    EXPECT_EQ(entry, nullptr) << "a thread that got no entry is remembered as one without";
}

TEST_F(StartedThreadsTest, TheHashDecidesBeforeAnyComparison) {
    for (std::uintptr_t thread = 1; thread <= 5; ++thread) {
        addStartedThread(started, static_cast<ThreadHash>(thread), ref(thread), nullptr);
    }
    ThreadEntry* entry = nullptr;
    jobject stored = nullptr;
    EXPECT_FALSE(take(3, ref(4), &entry, &stored)) << "the right hash, another thread";
    EXPECT_FALSE(take(9, ref(4), &entry, &stored)) << "the right thread, another hash";
    EXPECT_EQ(comparisons.calls, 1) << "only the node with hash 3 was compared";
    EXPECT_TRUE(take(4, ref(4, 3), &entry, &stored));
    EXPECT_EQ(stored, ref(4));
}

TEST_F(StartedThreadsTest, ManyTakenInAnyOrder) {
    constexpr std::uintptr_t COUNT = 200;
    std::vector<ThreadEntry*> entries;
    for (std::uintptr_t thread = 0; thread < COUNT; ++thread) {
        entries.push_back(newThreadEntry(contexts));
        addStartedThread(started, static_cast<ThreadHash>(thread % 7), ref(thread + 1), entries.back());
    }
    for (std::uintptr_t k = 0; k < COUNT; ++k) {
        std::uintptr_t thread = (k * 53) % COUNT;
        ThreadEntry* entry = nullptr;
        jobject stored = nullptr;
        ASSERT_TRUE(take(static_cast<ThreadHash>(thread % 7), ref(thread + 1, 5), &entry, &stored)) << thread;
        ASSERT_EQ(entry, entries[thread]) << thread;
        ASSERT_EQ(stored, ref(thread + 1)) << thread;
        forgetThreadEntry(contexts, entry);
    }
    EXPECT_EQ(anyStarted(started), nullptr);
    EXPECT_EQ(contexts.entryCount, 0u);
}

// Threads mostly begin in the order they were started: each take then finds its thread
// first, even when every thread has the same hash. The last one taken first, and the list
// emptied, leave appends that still keep that order.
TEST_F(StartedThreadsTest, TakenInStartOrderEachIsFoundFirst) {
    constexpr std::uintptr_t COUNT = 100;
    std::vector<ThreadEntry*> entries;
    auto add = [&](std::uintptr_t thread) {
        entries.push_back(newThreadEntry(contexts));
        addStartedThread(started, 3, ref(thread + 1), entries.back());
    };
    auto takeThread = [&](std::uintptr_t thread) {
        ThreadEntry* entry = nullptr;
        jobject stored = nullptr;
        ASSERT_TRUE(take(3, ref(thread + 1, 1), &entry, &stored)) << thread;
        ASSERT_EQ(entry, entries[thread]) << thread;
        forgetThreadEntry(contexts, entry);
    };
    for (std::uintptr_t thread = 0; thread < COUNT; ++thread) add(thread);
    takeThread(COUNT - 1);   // the tail goes first
    comparisons.calls = 0;
    add(COUNT);              // appended after the new last one
    for (std::uintptr_t thread = 0; thread < COUNT - 1; ++thread) takeThread(thread);
    takeThread(COUNT);
    EXPECT_EQ(comparisons.calls, static_cast<int>(COUNT));
    EXPECT_EQ(anyStarted(started), nullptr);
    add(COUNT + 1);          // into the emptied list
    add(COUNT + 2);
    comparisons.calls = 0;
    takeThread(COUNT + 1);
    takeThread(COUNT + 2);
    EXPECT_EQ(comparisons.calls, 2);
    EXPECT_EQ(anyStarted(started), nullptr);
}

// Parents add and children take at once, from many threads, without any other lock: every
// child finds its own entry exactly once, whether its hash is shared by all (as every
// identity hash is under -XX:hashCode=2) or its own.
TEST(StartedThreadsAtOnce, EveryThreadTakesItsOwnEntry) {
    constexpr int PAIRS = 4;
    constexpr std::uintptr_t PER_PAIR = 2000;
    for (bool sharedHash : {true, false}) {
        StartedThreads started{};
        ThreadContexts contexts{};
        std::vector<std::thread> threads;
        std::vector<int> wrong(PAIRS, 0);
        for (int pair = 0; pair < PAIRS; ++pair) {
            auto hashOf = [sharedHash](std::uintptr_t thread) {
                return sharedHash ? ThreadHash{1} : static_cast<ThreadHash>(thread * 2654435761u);
            };
            auto threadOf = [pair](std::uintptr_t k) { return static_cast<std::uintptr_t>(pair) * PER_PAIR + k + 1; };
            threads.emplace_back([&, hashOf, threadOf] {
                for (std::uintptr_t k = 0; k < PER_PAIR; ++k) {
                    ThreadEntry* entry = newThreadEntry(contexts);
                    enterUid(contexts, entry, static_cast<std::int32_t>(threadOf(k)));
                    addStartedThread(started, hashOf(threadOf(k)), ref(threadOf(k)), entry);
                }
            });
            threads.emplace_back([&, pair, hashOf, threadOf] {
                Comparisons comparisons;
                for (std::uintptr_t k = 0; k < PER_PAIR; ++k) {
                    ThreadEntry* entry = nullptr;
                    jobject stored = nullptr;
                    // The child may begin before its parent's add is seen: it looks again.
                    while (!takeStartedThread(started, hashOf(threadOf(k)), ref(threadOf(k), 1), sameThread,
                                              &comparisons, &entry, &stored)) {
                        std::this_thread::yield();
                    }
                    if (stored != ref(threadOf(k)) || uidOf(entry) != static_cast<std::int32_t>(threadOf(k))) {
                        ++wrong[static_cast<std::size_t>(pair)];
                    }
                    forgetThreadEntry(contexts, entry);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (int pair = 0; pair < PAIRS; ++pair) EXPECT_EQ(wrong[static_cast<std::size_t>(pair)], 0) << pair;
        EXPECT_EQ(anyStarted(started), nullptr);
        EXPECT_EQ(contexts.entryCount, 0u);
        EXPECT_EQ(contextGroupCount(contexts), 0u);
    }
}

}  // namespace

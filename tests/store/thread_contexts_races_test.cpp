// The store at scale from several threads at once, as the agent calls it without its lock:
// each thread works on its own entry (or one it made and has not handed on yet), and threads
// meet only in the groups they share and the map of current groups. Each race checks what
// every read may give while it runs, and the store's counts once all threads are done.
// Built into the store tests, so the ThreadSanitizer build runs them too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "store/thread_contexts.h"

namespace {

constexpr int ROUNDS = 4000;

class ThreadContextsRacesTest : public ::testing::Test {
protected:
    ThreadContexts contexts{};

    void TearDown() override {
        EXPECT_EQ(contexts.entryCount, 0u);
        EXPECT_EQ(contextGroupCount(contexts), 0u);
        EXPECT_EQ(currentGroupCount(contexts), 0u);
        EXPECT_EQ(currentGroupCapacity(contexts), 0u);
    }
};

// Two threads register the same uid again and again while a third, which was handed the
// first one's group, reads and joins it: the reader reads the uid or 0, and 0 for good once
// its group is superseded; each join of the uid reads it or 0 (a registration may come
// between); the last registration alone carries it at the end.
TEST_F(ThreadContextsRacesTest, TheSameUidEnteredOnTwoThreadsWhileAThirdReads) {
    constexpr std::int32_t UID = 7;
    ThreadEntry* a = newThreadEntry(contexts);
    ThreadEntry* b = newThreadEntry(contexts);
    ThreadEntry* reader = newThreadEntry(contexts);
    enterUid(contexts, a, UID);
    handOverUid(contexts, a, reader);   // made before the reader runs, as for a started thread

    std::atomic<int> unexpected{0};
    auto enterer = [&](ThreadEntry* self) {
        for (int i = 0; i < ROUNDS; ++i) {
            enterUid(contexts, self, UID);
            std::int32_t read = uidOf(self);
            if (read != UID && read != 0) unexpected.fetch_add(1);
        }
    };
    std::thread first(enterer, a);
    std::thread second(enterer, b);
    std::thread third([&] {
        bool superseded = false;
        for (int i = 0; i < ROUNDS; ++i) {
            std::int32_t read = uidOf(reader);
            if (read != UID && read != 0) unexpected.fetch_add(1);
            if (superseded && read != 0) unexpected.fetch_add(1);
            superseded = superseded || read == 0;
            std::int64_t join = joinUid(contexts, reader, UID);
            read = uidOf(reader);
            if (read != UID && read != 0) unexpected.fetch_add(1);
            leaveUid(contexts, reader, join);
        }
    });
    first.join();
    second.join();
    third.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(uidOf(reader), 0) << "both enterers registered the uid after the hand-over";
    EXPECT_TRUE(uidOf(a) == 0 || uidOf(b) == 0) << "one carrier at most";
    EXPECT_EQ(uidOf(a) + uidOf(b), UID) << "the latest registration carries it";
    EXPECT_EQ(currentGroupCount(contexts), 1u);
    for (ThreadEntry* entry : {a, b, reader}) forgetThreadEntry(contexts, entry);
}

// A parent hands its group to the entries it makes for threads it starts, which other
// threads then take and read, while another thread registers the parent's uid: every
// child reads the uid or 0, and 0 once the registration is done; the parent hands over
// nothing from then on.
TEST_F(ThreadContextsRacesTest, AHandOverRacesAnEnterOfTheParentsUidElsewhere) {
    constexpr std::int32_t UID = 9;
    ThreadEntry* parent = newThreadEntry(contexts);
    ThreadEntry* elsewhere = newThreadEntry(contexts);
    enterUid(contexts, parent, UID);

    std::mutex startedLock;   // stands for the started threads' list, under the agent's lock
    std::deque<ThreadEntry*> started;
    std::atomic<bool> parentDone{false};
    std::atomic<bool> registered{false};
    std::atomic<int> unexpected{0};

    std::thread starter([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            ThreadEntry* child = newThreadEntry(contexts);
            handOverUid(contexts, parent, child);
            std::lock_guard<std::mutex> guard(startedLock);
            started.push_back(child);
        }
        parentDone = true;
    });
    std::thread registrar([&] {
        std::this_thread::yield();
        enterUid(contexts, elsewhere, UID);
        registered = true;
    });
    std::vector<std::thread> children;
    for (int c = 0; c < 2; ++c) {
        children.emplace_back([&] {
            for (;;) {
                ThreadEntry* child = nullptr;
                bool done = parentDone.load();
                {
                    std::lock_guard<std::mutex> guard(startedLock);
                    if (!started.empty()) {
                        child = started.front();
                        started.pop_front();
                    }
                }
                if (child == nullptr) {
                    if (done) return;
                    std::this_thread::yield();
                    continue;
                }
                bool after = registered.load();
                std::int32_t read = uidOf(child);
                if (read != UID && read != 0) unexpected.fetch_add(1);
                if (after && read != 0) unexpected.fetch_add(1);
                forgetThreadEntry(contexts, child);   // the child ends
            }
        });
    }
    starter.join();
    registrar.join();
    for (std::thread& child : children) child.join();

    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(uidOf(parent), 0);
    EXPECT_EQ(uidOf(elsewhere), UID);
    ThreadEntry* late = newThreadEntry(contexts);
    handOverUid(contexts, parent, late);
    EXPECT_EQ(uidOf(late), 0);
    for (ThreadEntry* entry : {parent, elsewhere, late}) forgetThreadEntry(contexts, entry);
}

// A notifier leaves holds of its group in a waiter's record while waiter threads take them
// and end, or end without taking them (the record then lets the hold go), and while the
// notifier registers its uid anew: each waiter reads the uid or 0, and every group goes
// with the last thread or hold that had it.
TEST_F(ThreadContextsRacesTest, AThreadEndingWhileANotifyOffersItAContext) {
    constexpr std::int32_t UID = 11;
    ThreadEntry* notifier = newThreadEntry(contexts);
    enterUid(contexts, notifier, UID);

    std::mutex recordLock;   // stands for the waiters' records, under the agent's lock
    ContextGroup* offer = nullptr;
    std::atomic<bool> notifierDone{false};
    std::atomic<int> unexpected{0};

    std::thread notifying([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            if (i % 16 == 0) enterUid(contexts, notifier, UID);   // supersedes the groups held
            ContextGroup* held = holdGroupOf(contexts, notifier);
            ContextGroup* replaced = nullptr;
            {
                std::lock_guard<std::mutex> guard(recordLock);
                replaced = offer;
                offer = held;
            }
            releaseGroup(contexts, replaced);   // a waiter that never came for it
        }
        notifierDone = true;
    });
    std::vector<std::thread> waiters;
    for (int w = 0; w < 2; ++w) {
        waiters.emplace_back([&, w] {
            std::minstd_rand random(static_cast<unsigned>(w) + 1);
            while (!notifierDone.load()) {
                ThreadEntry* self = newThreadEntry(contexts);
                if (random() % 2 == 0) enterUid(contexts, self, UID + 1 + w);
                ContextGroup* taken = nullptr;
                {
                    std::lock_guard<std::mutex> guard(recordLock);
                    taken = offer;
                    offer = nullptr;
                }
                if (random() % 3 == 0) {
                    adoptGroup(contexts, nullptr, taken);   // ended before its wait returned
                } else {
                    adoptGroup(contexts, self, taken);
                    std::int32_t read = uidOf(self);
                    bool expected = taken == nullptr ? read == 0 : read == UID || read == 0;
                    if (!expected) unexpected.fetch_add(1);
                }
                forgetThreadEntry(contexts, self);   // the waiter ends
            }
        });
    }
    notifying.join();
    for (std::thread& waiter : waiters) waiter.join();

    EXPECT_EQ(unexpected.load(), 0);
    releaseGroup(contexts, offer);
    EXPECT_EQ(uidOf(notifier), UID);
    EXPECT_EQ(contextGroupCount(contexts), 1u) << "only the notifier's own group is left";
    forgetThreadEntry(contexts, notifier);
}

// Threads at once on shared uids, each on entries of its own: registrations, joins and
// leaves, hand-overs to entries it made, holds handed between threads. Every read is 0 or
// a uid of the set; at the end, each uid's carriers all share one group (the current one),
// and everything goes with the threads.
TEST_F(ThreadContextsRacesTest, SharedUidsFromManyThreadsKeepOneCurrentGroupEach) {
    constexpr int WORKERS = 4;
    constexpr int ENTRIES = 3;
    constexpr std::int32_t UIDS = 4;   // 1..UIDS
    ThreadEntry* entries[WORKERS][ENTRIES] = {};
    for (auto& own : entries) {
        for (ThreadEntry*& entry : own) entry = newThreadEntry(contexts);
    }
    std::mutex handLock;
    std::vector<ContextGroup*> handed;   // holds passed from thread to thread
    std::atomic<int> unexpected{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&, w] {
            std::minstd_rand random(static_cast<unsigned>(w) * 7919 + 3);
            ThreadEntry** own = entries[w];
            std::vector<std::int64_t> joins[ENTRIES];
            for (int i = 0; i < ROUNDS; ++i) {
                ThreadEntry* self = own[random() % ENTRIES];
                int slot = static_cast<int>(self == own[0] ? 0 : self == own[1] ? 1 : 2);
                std::int32_t uid = static_cast<std::int32_t>(random() % (UIDS + 1));
                switch (random() % 6) {
                case 0: enterUid(contexts, self, uid); break;
                case 1: joins[slot].push_back(joinUid(contexts, self, uid)); break;
                case 2:
                    if (!joins[slot].empty()) {
                        std::size_t which = random() % joins[slot].size();
                        leaveUid(contexts, self, joins[slot][which]);
                        joins[slot].resize(which);
                    }
                    break;
                case 3: handOverUid(contexts, self, own[random() % ENTRIES]); break;
                case 4: {
                    ContextGroup* held = holdGroupOf(contexts, self);
                    std::lock_guard<std::mutex> guard(handLock);
                    handed.push_back(held);
                    break;
                }
                default: {
                    ContextGroup* taken = nullptr;
                    {
                        std::lock_guard<std::mutex> guard(handLock);
                        if (!handed.empty()) {
                            taken = handed.back();
                            handed.pop_back();
                        }
                    }
                    adoptGroup(contexts, self, taken);
                    break;
                }
                }
                std::int32_t read = uidOf(self);
                if (read < 0 || read > UIDS) unexpected.fetch_add(1);
            }
        });
    }
    for (std::thread& worker : workers) worker.join();

    EXPECT_EQ(unexpected.load(), 0);
    std::map<std::int32_t, const ContextGroup*> carried;
    for (auto& own : entries) {
        for (ThreadEntry* entry : own) {
            std::int32_t uid = uidOf(entry);
            if (uid == 0) continue;
            auto found = carried.emplace(uid, entry->group);
            EXPECT_EQ(found.first->second, entry->group) << "two current groups of " << uid;
        }
    }
    EXPECT_GE(currentGroupCount(contexts), carried.size());
    for (ContextGroup* held : handed) releaseGroup(contexts, held);
    for (auto& own : entries) {
        for (ThreadEntry* entry : own) forgetThreadEntry(contexts, entry);
    }
}

}  // namespace

// What the two context stores promise alike, from one table of cases: the fixed uid table,
// which knows threads by hash, and the thread entries, which know them by entry. Threads
// are small numbers; 0 is a thread with no identity (hash 0, no entry). The thread entries
// also keep every promise while other threads run the same cases on the same store at once,
// each with uids of its own.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "store/thread_contexts.h"
#include "store/uid_table.h"

namespace {

constexpr int THREADS = 5;   // 1..4 named below, 0 has no identity
constexpr int T = 1, U = 2, V = 3, W = 4;

struct Step {
    enum Kind { enter, handOver, join, leave, leaveJoin, expect } kind;
    int thread;           // the parent for handOver
    std::int32_t value;   // a uid, the child for handOver, or which join for leaveJoin
};

struct ContractCase {
    const char* name;
    std::vector<Step> steps;
};
void PrintTo(const ContractCase& c, std::ostream* out) { *out << c.name; }

Step enter(int thread, std::int32_t uid) { return {Step::enter, thread, uid}; }
Step handOver(int parent, int child) { return {Step::handOver, parent, child}; }
Step join(int thread, std::int32_t uid) { return {Step::join, thread, uid}; }
// Leaves the thread's newest join not left yet.
Step leave(int thread) { return {Step::leave, thread, 0}; }
// Leaves the thread's nth join of the case (from 1), and with it those made after it: their
// leaves are skipped, as a stack overflow in a finally skips them.
Step leaveJoin(int thread, int nth) { return {Step::leaveJoin, thread, nth}; }
Step expect(int thread, std::int32_t uid) { return {Step::expect, thread, uid}; }

// The fixed table: what a join gives back is what the thread carried before it.
struct FixedTableStore {
    using Token = CarriedUid;
    std::unique_ptr<UidTable> table = std::make_unique<UidTable>();

    FixedTableStore() { clearUidTable(*table); }
    static ThreadHash hashOf(int thread) { return thread == 0 ? 0 : 1000 + thread; }

    void enter(int thread, std::int32_t uid) { registerThread(*table, hashOf(thread), uid); }
    void handOver(int parent, int child) { propagateUid(*table, hashOf(parent), hashOf(child)); }
    Token join(int thread, std::int32_t uid) { return joinUidGroup(*table, hashOf(thread), uid); }
    void leave(int thread, Token carried) { leaveUidGroup(*table, hashOf(thread), carried); }
    // A leave without a join has nothing to give the table.
    void leaveWithoutJoin(int) {}
    std::int32_t uidOf(int thread) const { return lookupUid(*table, hashOf(thread)); }
    void expectEverythingFreed() {}
};

// The thread entries: what a join gives back is its number. The store may be shared with
// other threads running cases at once, each under a uid key of its own: uid u is stored as
// u ^ key, never 0 for u other than 0, and another thread's uids never meet this one's.
struct EntryStore {
    using Token = std::int64_t;
    ThreadContexts owned{};
    ThreadContexts& contexts;
    std::int32_t key;
    ThreadEntry* entries[THREADS] = {};

    EntryStore() : EntryStore(owned, 0) {}
    EntryStore(ThreadContexts& shared, std::int32_t uidKey) : contexts(shared), key(uidKey) {
        for (int thread = 1; thread < THREADS; ++thread) entries[thread] = newThreadEntry(contexts);
    }
    ~EntryStore() {
        for (ThreadEntry* entry : entries) forgetThreadEntry(contexts, entry);
    }
    std::int32_t stored(std::int32_t uid) const { return uid == 0 ? 0 : uid ^ key; }

    void enter(int thread, std::int32_t uid) { enterUid(contexts, entries[thread], stored(uid)); }
    void handOver(int parent, int child) { handOverUid(contexts, entries[parent], entries[child]); }
    Token join(int thread, std::int32_t uid) { return joinUid(contexts, entries[thread], stored(uid)); }
    void leave(int thread, Token join) { leaveUid(contexts, entries[thread], join); }
    // 0 is no join's number.
    void leaveWithoutJoin(int thread) { leaveUid(contexts, entries[thread], 0); }
    std::int32_t uidOf(int thread) const { return stored(::uidOf(entries[thread])); }
    // Whatever the steps did, the groups go with the threads.
    void expectEverythingFreed() {
        for (ThreadEntry*& entry : entries) {
            forgetThreadEntry(contexts, entry);
            entry = nullptr;
        }
        if (&contexts != &owned) return;   // others may still run: checked once they are done
        expectEmpty(contexts);
    }
    static void expectEmpty(ThreadContexts& contexts) {
        EXPECT_EQ(contexts.entryCount, 0u);
        EXPECT_EQ(contextGroupCount(contexts), 0u);
        EXPECT_EQ(currentGroupCount(contexts), 0u);
        for (const CurrentGroupStripe& stripe : contexts.stripes) EXPECT_EQ(stripe.groups.slots, nullptr);
    }
};

template <typename Store>
void runSteps(Store& store, const ContractCase& contractCase) {
    std::vector<typename Store::Token> given[THREADS];   // each thread's joins, in order
    std::vector<std::size_t> open[THREADS];              // those not left, newest last
    int stepNumber = 0;
    for (const Step& step : contractCase.steps) {
        ++stepNumber;
        std::vector<std::size_t>& unleft = open[step.thread];
        switch (step.kind) {
        case Step::enter: store.enter(step.thread, step.value); break;
        case Step::handOver: store.handOver(step.thread, static_cast<int>(step.value)); break;
        case Step::join:
            unleft.push_back(given[step.thread].size());
            given[step.thread].push_back(store.join(step.thread, step.value));
            break;
        case Step::leave:
            if (unleft.empty()) {
                store.leaveWithoutJoin(step.thread);
                break;
            }
            store.leave(step.thread, given[step.thread][unleft.back()]);
            unleft.pop_back();
            break;
        case Step::leaveJoin: {
            std::size_t nth = static_cast<std::size_t>(step.value) - 1;
            ASSERT_LT(nth, given[step.thread].size()) << "step " << stepNumber << " leaves a join not made";
            store.leave(step.thread, given[step.thread][nth]);
            while (!unleft.empty() && unleft.back() >= nth) unleft.pop_back();
            break;
        }
        case Step::expect:
            EXPECT_EQ(store.uidOf(step.thread), step.value) << "thread " << step.thread << " at step " << stepNumber;
            break;
        }
    }
    store.expectEverythingFreed();
}

template <typename Store>
void runCase(const ContractCase& contractCase) {
    Store store;
    runSteps(store, contractCase);
}

// Threads at once on one store, each its own entries and uids, the case again and again:
// the registrations, joins and releases of the others run through the same stripes and the
// same counts, and change nothing any thread reads.
void runCaseFromManyThreads(const ContractCase& contractCase) {
    constexpr int RUNNERS = 4;
    constexpr int ROUNDS = 50;
    ThreadContexts shared{};
    std::vector<std::thread> runners;
    for (int runner = 1; runner <= RUNNERS; ++runner) {
        runners.emplace_back([&shared, &contractCase, runner] {
            for (int round = 0; round < ROUNDS; ++round) {
                EntryStore store(shared, runner << 24);
                runSteps(store, contractCase);
            }
        });
    }
    for (std::thread& runner : runners) runner.join();
    EntryStore::expectEmpty(shared);
}

class ContextStoresContract : public ::testing::TestWithParam<ContractCase> {};

TEST_P(ContextStoresContract, FixedTable) { runCase<FixedTableStore>(GetParam()); }
TEST_P(ContextStoresContract, ThreadEntries) { runCase<EntryStore>(GetParam()); }
TEST_P(ContextStoresContract, ThreadEntriesFromManyThreadsAtOnce) { runCaseFromManyThreads(GetParam()); }

const ContractCase CASES[] = {
    {"NobodyCarriesAnythingAtFirst", {expect(T, 0), expect(0, 0)}},
    {"RegisteredThreadCarriesItsUid", {enter(T, 7), expect(T, 7), expect(U, 0)}},
    {"ExtremeUidsAreOrdinary",
     {enter(T, INT32_MIN), handOver(T, U), enter(V, INT32_MAX), enter(W, -1), expect(T, INT32_MIN),
      expect(U, INT32_MIN), expect(V, INT32_MAX), expect(W, -1)}},
    {"RegistrationMakesTheOnlyCarrier",
     {enter(T, 7), handOver(T, U), enter(V, 7), expect(T, 0), expect(U, 0), expect(V, 7),
      // A superseded group's threads hand over nothing.
      handOver(U, W), expect(W, 0)}},
    {"ReRegistrationDropsTheThreadsTheGroupReached",
     {enter(T, 7), handOver(T, U), handOver(U, V), enter(T, 7), expect(T, 7), expect(U, 0), expect(V, 0)}},
    {"RegisteringElsewhereLeavesTheOthersTheUid",
     {enter(T, 7), handOver(T, U), enter(T, 8), expect(T, 8), expect(U, 7), handOver(U, V), expect(V, 7)}},
    {"UidZeroTakesTheContextAway",
     {enter(T, 7), handOver(T, U), enter(T, 0), handOver(T, V), expect(T, 0), expect(U, 7), expect(V, 0)}},
    {"ChildOfAParentWithoutContextCarriesNone", {enter(T, 7), handOver(U, T), expect(T, 0), expect(U, 0)}},
    {"ChildMovedBetweenGroups",
     {enter(T, 7), enter(U, 8), handOver(U, V), expect(V, 8), handOver(T, V), expect(V, 7), expect(U, 8),
      expect(T, 7), enter(T, 7), expect(V, 0), expect(U, 8)}},
    {"GrandchildrenInheritThroughTheGroup",
     {enter(T, 7), handOver(T, U), handOver(U, V), handOver(V, W), expect(W, 7), expect(T, 7)}},
    {"ThreadWithoutIdentityCarriesAndHandsOverNothing",
     {enter(T, 7), handOver(T, 0), expect(0, 0), handOver(0, U), expect(U, 0), join(0, 7), expect(0, 0),
      leave(0), expect(T, 7)}},
    {"RegistrationOfAThreadWithoutIdentityStillSupersedes",
     {enter(T, 7), handOver(T, U), enter(0, 7), expect(T, 0), expect(U, 0), expect(0, 0)}},
    {"JoinAndLeaveRestoreExactly",
     {enter(T, 7), handOver(T, U), join(U, 8), expect(U, 8), handOver(U, V), expect(V, 8), expect(T, 7), leave(U),
      expect(U, 7), expect(V, 8), expect(T, 7), handOver(U, W), expect(W, 7)}},
    {"JoinsNestAndUnwindInOrder",
     {enter(T, 7), join(T, 8), join(T, 9), join(T, 0), expect(T, 0), handOver(T, U), expect(U, 0), leave(T),
      expect(T, 9), leave(T), expect(T, 8), leave(T), expect(T, 7), leave(T), expect(T, 7)}},
    {"JoinOfAUidNobodyCarriesStartsItsGroup",
     {join(T, 9), expect(T, 9), handOver(T, U), expect(U, 9), leave(T), expect(T, 0), expect(U, 9), enter(V, 9),
      expect(U, 0), expect(V, 9)}},
    {"JoinKeepsTheGroupsMembers",
     {enter(T, 7), handOver(T, U), join(V, 7), expect(V, 7), expect(T, 7), expect(U, 7), handOver(V, W),
      expect(W, 7), leave(V), expect(V, 0), expect(T, 7), expect(W, 7)}},
    {"JoinOfTheGroupItIsInChangesNothing", {enter(T, 7), join(T, 7), expect(T, 7), leave(T), expect(T, 7)}},
    {"JoinUnderZeroCarriesNothingUntilTheLeave",
     {enter(T, 7), join(T, 0), expect(T, 0), handOver(T, U), expect(U, 0), leave(T), expect(T, 7), handOver(T, V),
      expect(V, 7)}},
    {"RegistrationInsideAJoinEndsWithTheLeave",
     {enter(T, 7), join(T, 8), enter(T, 9), expect(T, 9), leave(T), expect(T, 7)}},
    {"LeaveWithoutAJoinChangesNothing", {enter(T, 7), leave(T), expect(T, 7), leave(U), expect(U, 0)}},
    // A later registration of the uid a thread carried before its join takes it, from the
    // thread and from those it handed it to, even while the thread is away in a join.
    {"ALeaveDoesNotGiveBackAUidRegisteredElsewhereMeanwhile",
     {enter(T, 7), handOver(T, U), join(T, 9), join(U, 8), enter(V, 7), expect(T, 9), expect(U, 8), leave(T),
      leave(U), expect(T, 0), expect(U, 0), expect(V, 7), handOver(T, W), expect(W, 0)}},
    {"ARegistrationOfTheSavedUidInsideTheJoinAlsoEndsWithTheLeave",
     {enter(T, 7), handOver(T, U), join(T, 8), enter(T, 7), expect(T, 7), expect(U, 0), leave(T), expect(T, 0)}},
    {"ALeaveGivesBackItsUidWhateverOtherUidsWereRegisteredMeanwhile",
     {enter(T, 7), join(T, 9), enter(V, 8), enter(U, 9), expect(T, 0), leave(T), expect(T, 7), expect(U, 9)}},
    // A stack overflow skips the leaves in the finally blocks it unwinds through: the first
    // leave that runs puts back exactly what its own join replaced.
    {"ALeavePutsBackWhatItsOwnJoinReplacedWhateverLeavesWereSkipped",
     {enter(T, 7), join(T, 8), handOver(T, U), join(T, 9), join(T, 0), join(T, 10), leaveJoin(T, 2), expect(T, 8),
      expect(U, 8), handOver(T, V), expect(V, 8), leaveJoin(T, 1), expect(T, 7), expect(U, 8), join(T, 11),
      expect(T, 11), leave(T), expect(T, 7)}},
    {"ASkippedLeaveDoesNotGiveBackAUidRegisteredElsewhere",
     {enter(T, 7), join(T, 8), join(T, 9), enter(V, 7), leaveJoin(T, 1), expect(T, 0), expect(V, 7)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ContextStoresContract, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ContractCase>& p) { return std::string(p.param.name); });

}  // namespace

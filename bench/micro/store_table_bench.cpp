// What the uid table and the start rings cost in their worst cases, and what the
// breakpoints mode's store at scale costs with 10 and with 10,000 live entries: plain C++, no
// tool interface, so every figure is the agent's own time.
//
// A full table has all 30 records claimed, each group holding 58 threads; a full ring has
// all 64 entries taken. Each operation leaves the table as it found it, so the loop repeats
// the same worst case. The store's figures ("ThreadContexts/...", the argument the number of
// other live entries, each carrying a context of its own) should not grow with that number.
#include <benchmark/benchmark.h>

#include <vector>

#include "store/thread_contexts.h"
#include "store/thread_starts.h"
#include "store/uid_table.h"

namespace {

constexpr ThreadHash ABSENT = 0x7fff0001;

ThreadHash fillerHash(int record, int slot) { return 0x40000000 + record * UID_SLOT_COUNT + slot; }

// Every record claimed, every group full.
void fillTable(UidTable& table) {
    for (int r = 0; r < UID_RECORD_COUNT; ++r) {
        table.records[r].uid = 1000 + r;
        for (int s = 0; s < UID_SLOT_COUNT; ++s) table.records[r].slots[s] = fillerHash(r, s);
    }
}

// The thread that sits where every search ends: the last slot of the last record.
ThreadHash lastMember() { return fillerHash(UID_RECORD_COUNT - 1, UID_SLOT_COUNT - 1); }

UidTable table;   // static storage: too big to sit comfortably on the stack

void lookupUidAbsent(benchmark::State& state) {
    fillTable(table);
    for (auto _ : state) benchmark::DoNotOptimize(lookupUid(table, ABSENT));
}

void lookupUidLastMember(benchmark::State& state) {
    fillTable(table);
    for (auto _ : state) benchmark::DoNotOptimize(lookupUid(table, lastMember()));
}

// The parent's group is full: the child, in no group, is turned away.
void propagateUidIntoFullGroup(benchmark::State& state) {
    fillTable(table);
    for (auto _ : state) {
        propagateUid(table, lastMember(), ABSENT);
        benchmark::ClobberMemory();
    }
}

// A new uid while no record is free and none has an empty group: the thread lands nowhere.
void registerThreadNoRecordFree(benchmark::State& state) {
    fillTable(table);
    for (auto _ : state) {
        registerThread(table, ABSENT, 77);
        benchmark::ClobberMemory();
    }
}

void removeThreadAbsent(benchmark::State& state) {
    fillTable(table);
    for (auto _ : state) {
        removeThread(table, ABSENT);
        benchmark::ClobberMemory();
    }
}

RecentStarts recent;
PendingStarts pending;

void fillRings() {
    recent = RecentStarts{};
    pending = PendingStarts{};
    for (int i = 0; i < RECENT_START_COUNT; ++i) noteThreadStart(recent, 0x50000000 + i);
    for (int i = 0; i < PENDING_START_COUNT; ++i) pushPendingStart(pending, 0x60000000 + i, 0x61000000 + i);
}

void noteThreadStartFullRing(benchmark::State& state) {
    fillRings();
    for (auto _ : state) {
        noteThreadStart(recent, 0x50000000);
        benchmark::ClobberMemory();
    }
}

void wasStartedRecentlyAbsent(benchmark::State& state) {
    fillRings();
    for (auto _ : state) benchmark::DoNotOptimize(wasStartedRecently(recent, ABSENT));
}

// A push onto a full ring then the pop of that caller's hand-over, the pair a Thread.start makes.
void pushThenPopPendingStart(benchmark::State& state) {
    fillRings();
    ThreadHash started = 0;
    for (auto _ : state) {
        pushPendingStart(pending, ABSENT, 0x62000000);
        benchmark::DoNotOptimize(popPendingStart(pending, ABSENT, &started));
    }
}

// The caller's hand-over is the oldest of a full ring: the pop scans all of it. The entry is
// put back where it was, without moving the ring on.
void popPendingStartOldest(benchmark::State& state) {
    fillRings();
    ThreadHash started = 0;
    PendingStart oldest = pending.entries[0];   // the first of a full ring's pushes
    for (auto _ : state) {
        pending.entries[0] = PendingStart{ABSENT, 0x62000000, oldest.age};
        benchmark::DoNotOptimize(popPendingStart(pending, ABSENT, &started));
    }
}

void popPendingStartAbsent(benchmark::State& state) {
    fillRings();
    ThreadHash started = 0;
    for (auto _ : state) benchmark::DoNotOptimize(popPendingStart(pending, ABSENT, &started));
}

void forgetPendingStartsOfAbsent(benchmark::State& state) {
    fillRings();
    for (auto _ : state) {
        forgetPendingStartsOf(pending, ABSENT);
        benchmark::ClobberMemory();
    }
}

// ---- The store at scale. ----

constexpr std::int32_t OWN_UID = 7;
constexpr std::int32_t OTHER_UID_BASE = 100000;

// state.range(0) other threads' entries, each with its own uid, and two of the measured
// threads' own: the parent carries OWN_UID, the child nothing. Freed at its end.
struct LiveStore {
    ThreadContexts contexts{};
    std::vector<ThreadEntry*> others;
    ThreadEntry* parent = nullptr;
    ThreadEntry* child = nullptr;

    explicit LiveStore(const benchmark::State& state) {
        auto count = static_cast<std::size_t>(state.range(0));
        others.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            ThreadEntry* entry = newThreadEntry(contexts);
            enterUid(contexts, entry, OTHER_UID_BASE + static_cast<std::int32_t>(i));
            others.push_back(entry);
        }
        parent = newThreadEntry(contexts);
        enterUid(contexts, parent, OWN_UID);
        child = newThreadEntry(contexts);
    }
    ~LiveStore() {
        for (ThreadEntry* entry : others) forgetThreadEntry(contexts, entry);
        forgetThreadEntry(contexts, parent);
        forgetThreadEntry(contexts, child);
    }
    LiveStore(const LiveStore&) = delete;
    LiveStore& operator=(const LiveStore&) = delete;
};

// A registration that supersedes the thread's own earlier one: a group made, one freed.
void contextsEnterUid(benchmark::State& state) {
    LiveStore store(state);
    for (auto _ : state) {
        enterUid(store.contexts, store.parent, OWN_UID);
        benchmark::ClobberMemory();
    }
}

void contextsUidOf(benchmark::State& state) {
    LiveStore store(state);
    for (auto _ : state) benchmark::DoNotOptimize(uidOf(store.parent));
}

// The child joins the parent's group, then lets it go again (taken out of the group's
// holds), so that each hand-over really moves it.
void contextsHandOverUid(benchmark::State& state) {
    LiveStore store(state);
    for (auto _ : state) {
        handOverUid(store.contexts, store.parent, store.child);
        handOverUid(store.contexts, nullptr, store.child);
        benchmark::ClobberMemory();
    }
}

// A task run on behalf of another thread whose uid a live entry carries: join, then leave.
void contextsJoinLeaveUid(benchmark::State& state) {
    LiveStore store(state);
    std::int32_t uid = OTHER_UID_BASE + static_cast<std::int32_t>(store.others.size() / 2);
    if (store.others.empty()) uid = OWN_UID;
    for (auto _ : state) {
        leaveUid(store.contexts, store.child, joinUid(store.contexts, store.child, uid));
        benchmark::ClobberMemory();
    }
}

// A thread that carried a context begins and ends: its entry made, entered, forgotten.
void contextsNewEnterForget(benchmark::State& state) {
    LiveStore store(state);
    for (auto _ : state) {
        ThreadEntry* entry = newThreadEntry(store.contexts);
        handOverUid(store.contexts, store.parent, entry);
        forgetThreadEntry(store.contexts, entry);
        benchmark::ClobberMemory();
    }
}

// The bare pair, for a thread that never carried anything.
void contextsNewForget(benchmark::State& state) {
    LiveStore store(state);
    for (auto _ : state) {
        ThreadEntry* entry = newThreadEntry(store.contexts);
        benchmark::DoNotOptimize(entry);
        forgetThreadEntry(store.contexts, entry);
    }
}

// The API pair's share in the store, from 1, 2 and 4 threads at once on one store, each with
// its own entry and 1024 uids of its own in turn, as bench/workloads/ApiRoads.java's
// contention case: a registration (a group made, the previous one freed) and a read.
ThreadContexts sharedContexts;

void contextsEnterUidOfThreads(benchmark::State& state) {
    ThreadEntry* entry = newThreadEntry(sharedContexts);
    std::int32_t base = 2000000 + state.thread_index() * 1024;
    std::int32_t i = 0;
    for (auto _ : state) {
        enterUid(sharedContexts, entry, base + (i++ & 1023));
        benchmark::DoNotOptimize(uidOf(entry));
    }
    forgetThreadEntry(sharedContexts, entry);
}

}  // namespace

BENCHMARK(lookupUidAbsent);
BENCHMARK(lookupUidLastMember);
BENCHMARK(propagateUidIntoFullGroup);
BENCHMARK(registerThreadNoRecordFree);
BENCHMARK(removeThreadAbsent);
BENCHMARK(noteThreadStartFullRing);
BENCHMARK(wasStartedRecentlyAbsent);
BENCHMARK(pushThenPopPendingStart);
BENCHMARK(popPendingStartOldest);
BENCHMARK(popPendingStartAbsent);
BENCHMARK(forgetPendingStartsOfAbsent);
BENCHMARK(contextsEnterUid)->Name("ThreadContexts/enterUid")->Arg(10)->Arg(10000);
BENCHMARK(contextsUidOf)->Name("ThreadContexts/uidOf")->Arg(10)->Arg(10000);
BENCHMARK(contextsHandOverUid)->Name("ThreadContexts/handOverUid_and_back")->Arg(10)->Arg(10000);
BENCHMARK(contextsJoinLeaveUid)->Name("ThreadContexts/joinUid_leaveUid")->Arg(10)->Arg(10000);
BENCHMARK(contextsNewForget)->Name("ThreadContexts/newThreadEntry_forgetThreadEntry")->Arg(10)->Arg(10000);
BENCHMARK(contextsNewEnterForget)->Name("ThreadContexts/newThreadEntry_handOver_forget")->Arg(10)->Arg(10000);

BENCHMARK_MAIN();
BENCHMARK(contextsEnterUidOfThreads)->Name("ThreadContexts/enterUid_uidOf_own_uids")->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Which context each live thread carries, for any number of threads and contexts: the
// breakpoints mode's store. A thread is known by its entry, which the agent keeps in the
// thread's own tool-interface storage, so two threads are never taken for one, whatever
// their identity hashes. Every operation is O(1) expected; memory follows the live entries.
//
// Threads call it at once, without a lock of the agent's. Who may write what:
// - An entry's group, saved contexts, join numbers and wait record (the pointer; who reads
//   the record: store/monitor_waiters.h) belong to its thread: only the thread itself reads
//   or writes them (the agent names an entry only for the calling thread's own), with two
//   exceptions. The thread that makes an entry may write it before
//   any other thread can reach it (a started thread's entry, before the thread runs: it
//   is published through the started threads under the agent's lock, and the thread takes
//   it under the same lock). And where the VM's notifies reach the agent only at
//   breakpoints, the notify road hands over into the entries of the threads a notify
//   woke: there every operation on entries holds the agent's lock (the natives too).
// - A group's uid changes only while one thread alone holds it and no stripe names it, under
//   the lock of the stripe of both its uids (a registration reusing the thread's own group). Its holds are an atomic count: each
//   entry, saved context and caller (a waiter record's offer) that holds it counts once,
//   and the one that takes the count to 0 frees it. A hold is only added by one that holds
//   the group already (the count is above 0 and stays so), or by a join that found the
//   group in the map, under the map's stripe lock, with a compare-exchange that refuses a
//   count of 0.
// - The map of current groups is split into stripes by uid (blocks of neighbouring uids
//   share one, so that a thread registering its own run of uids keeps to one stripe's
//   cache line, away from other threads' runs), each with a small spin lock
//   of its own; a stripe's slots and counts are read and written only under its lock, and
//   every group a stripe names is alive. A group's "current" flag turns from true to
//   false once, under the lock of its uid's stripe, in the section where a later
//   registration of its uid takes its slot: a group read not current is in no stripe.
// - Counts of entries and groups (these by stripe) are atomic and only counted (relaxed).
// Which orderings the reads rely on:
// - A thread reads only groups it holds (its entry's, its saved ones, a hold handed to
//   it): none can be freed while it reads, and the uid was written before the group was
//   handed to it (made by the thread itself, found under a stripe lock, or handed over
//   under the agent's lock). So it reads the group's uid or, once "current" reads false,
//   0: never a freed group, never another uid. "current" is stored with release and loaded
//   with acquire.
// - The last release reads "current" (acquire) after its count reached 0 (acq_rel, so every
//   earlier holder's reads happened before it). False: no stripe names the group, and the
//   registration that cleared it touches it no more; it is freed at once. True: it may
//   still be in its stripe, which it leaves under the stripe's lock, and only if its slot
//   still names it (a registration, or a join that found its count at 0, may have put
//   another group in its place); it is freed after that section, so a join or
//   registration, which touches groups of the map only under the lock, is done with it.
// So no context can reach a thread it does not belong to: a thread carries only a group it
// made or found as its uid's current one, was handed by a thread carrying it (which held
// it first), or was offered as a waiter by such a thread; and a superseded group reads 0
// for all its threads at once, however many hold it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Entries alive at once. A thread beyond it gets no entry, so it carries no context and
// hands none over, as a thread beyond a full group did in the fixed table.
constexpr std::size_t THREAD_ENTRY_CAP = std::size_t{1} << 20;

// Stripes of the map of current groups: enough that threads entering distinct uids seldom
// meet on one lock or one cache line (64 bytes each, zero until used).
constexpr std::size_t CURRENT_GROUP_STRIPES = 256;

// One registration of a uid and every thread it reached since; a later registration of
// the same uid supersedes it, and from then on its threads carry nothing.
struct ContextGroup;
// What a joinUid replaced, to be put back by the leaveUid of that join.
struct SavedContext;
// The thread's record of its waits (store/monitor_waiters.h).
struct MonitorWaiter;

struct ThreadEntry {
    ContextGroup* group;   // null: no context
    SavedContext* saved;   // newest first
    std::int64_t joins;    // joins so far: numbers each, so that a leave names its own
    // The thread's own wait record, made at its first wait and kept for all its waits; the
    // agent gives it back (its references with it) before it forgets the entry. Null: none.
    MonitorWaiter* waits;
};

// Slots a stripe keeps inside itself: a stripe with a group or two allocates nothing, and
// a thread that registers uid after uid does not allocate a stripe's slots for each.
constexpr std::size_t INLINE_GROUP_SLOTS = 4;

// uid -> the group of its latest registration, by open addressing, in one stripe.
struct CurrentGroups {
    ContextGroup** slots;   // null, the stripe's inline slots, or allocated
    std::size_t capacity;   // 0 or a power of two
    std::size_t count;
};

struct alignas(64) CurrentGroupStripe {
    std::atomic<bool> locked;
    CurrentGroups groups;
    ContextGroup* inlineSlots[INLINE_GROUP_SLOTS];
    // Groups alive of this stripe's uids, current or not, counted here rather than in one
    // place so that threads registering distinct uids share no counter.
    std::atomic<std::size_t> groupCount;
};

// Zero-initialised is empty and ready.
struct ThreadContexts {
    CurrentGroupStripe stripes[CURRENT_GROUP_STRIPES];
    std::atomic<std::size_t> entryCount;
};

// A new entry carrying nothing; null once THREAD_ENTRY_CAP entries live. A failed
// allocation ends the process ("can't alloc mem").
ThreadEntry* newThreadEntry(ThreadContexts& contexts);
// Frees the entry with everything it holds but its wait record; null is accepted.
void forgetThreadEntry(ThreadContexts& contexts, ThreadEntry* entry);

// The entry's thread becomes the only carrier of uid: the group of the uid's earlier
// registration, and every thread it reached, carries nothing from now on. uid 0 only takes
// the thread's context away.
void enterUid(ThreadContexts& contexts, ThreadEntry* entry, std::int32_t uid);
// The uid the entry's thread carries, 0 when none; a null entry carries none.
std::int32_t uidOf(const ThreadEntry* entry);
// The child joins the parent's group, whatever it carried before; the child of a parent
// without a context carries none. Called by the parent's thread; the child's entry is one
// no other thread uses yet (made for a thread not started), or see the top of this file.
void handOverUid(ThreadContexts& contexts, const ThreadEntry* parent, ThreadEntry* child);

// The parent's group, held for a hand-over that completes later (a waiter takes it when
// its wait returns); null when the parent carries nothing. Called by the parent's thread.
ContextGroup* holdGroupOf(ThreadContexts& contexts, const ThreadEntry* parent);
// The child joins a held group and takes over the hold; null: the child carries nothing.
// Called by the child's thread.
void adoptGroup(ThreadContexts& contexts, ThreadEntry* child, ContextGroup* held);
// Lets a hold go unused; null is accepted. Any thread.
void releaseGroup(ThreadContexts& contexts, ContextGroup* held);

// For a task run on behalf of another thread: the thread joins the current group of uid
// (starting one when no thread carries it; uid 0: it carries nothing) and keeps what it
// carried, for leaveUid. Nests. Gives the join's number, for its leave; 0 for a null entry.
std::int64_t joinUid(ThreadContexts& contexts, ThreadEntry* entry, std::int32_t uid);
// Puts back what the join numbered `join` replaced, and drops what the joins made inside it
// kept: their leaves may have been skipped (a stack overflow in a finally), and the thread
// comes back to exactly what it carried before this one. A number that names nothing kept
// (its join left already) changes nothing.
void leaveUid(ThreadContexts& contexts, ThreadEntry* entry, std::int64_t join);

// Groups alive: held by an entry, a saved context or a caller. Exact when no operation runs
// at once.
std::size_t contextGroupCount(const ThreadContexts& contexts);
// Uids with a current group, and the slots the map allocated for them (inline ones aside),
// over all stripes: what the map costs. Exact when no operation runs at once.
std::size_t currentGroupCount(ThreadContexts& contexts);
std::size_t currentGroupCapacity(ThreadContexts& contexts);

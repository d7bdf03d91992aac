// Which context each live thread carries, for any number of threads and contexts: the
// breakpoints mode's store. A thread is known by its entry, which the agent keeps in the
// thread's own tool-interface storage, so two threads are never taken for one, whatever
// their identity hashes. Every operation is O(1) expected; memory follows the live entries.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries alive at once. A thread beyond it gets no entry, so it carries no context and
// hands none over, as a thread beyond a full group did in the fixed table.
constexpr std::size_t THREAD_ENTRY_CAP = std::size_t{1} << 20;

// One registration of a uid and every thread it reached since; a later registration of
// the same uid supersedes it, and from then on its threads carry nothing.
struct ContextGroup;
// What a joinUid replaced, to be put back by the leaveUid of that join.
struct SavedContext;

struct ThreadEntry {
    ContextGroup* group;   // null: no context
    SavedContext* saved;   // newest first
    std::int64_t joins;    // joins so far: numbers each, so that a leave names its own
};

// uid -> the group of its latest registration, by open addressing.
struct CurrentGroups {
    ContextGroup** slots;
    std::size_t capacity;   // 0 or a power of two
    std::size_t count;
};

// Zero-initialised is empty and ready.
struct ThreadContexts {
    CurrentGroups current;
    std::size_t entryCount;
    std::size_t groupCount;   // groups alive: held by an entry, a saved context or a caller
};

// A new entry carrying nothing; null once THREAD_ENTRY_CAP entries live. A failed
// allocation ends the process ("can't alloc mem").
ThreadEntry* newThreadEntry(ThreadContexts& contexts);
// Frees the entry with everything it holds; null is accepted.
void forgetThreadEntry(ThreadContexts& contexts, ThreadEntry* entry);

// The thread becomes the only carrier of uid: the group of the uid's earlier registration,
// and every thread it reached, carries nothing from now on. uid 0 only takes the thread's
// context away.
void enterUid(ThreadContexts& contexts, ThreadEntry* entry, std::int32_t uid);
// The uid the thread carries, 0 when none; a null entry carries none.
std::int32_t uidOf(const ThreadEntry* entry);
// The child joins the parent's group, whatever it carried before; the child of a parent
// without a context carries none.
void handOverUid(ThreadContexts& contexts, const ThreadEntry* parent, ThreadEntry* child);

// The parent's group, held for a hand-over that completes later (a waiter takes it when
// its wait returns); null when the parent carries nothing.
ContextGroup* holdGroupOf(ThreadContexts& contexts, const ThreadEntry* parent);
// The child joins a held group and takes over the hold; null: the child carries nothing.
void adoptGroup(ThreadContexts& contexts, ThreadEntry* child, ContextGroup* held);
// Lets a hold go unused; null is accepted.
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

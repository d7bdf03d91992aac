// The latest hand-overs of a uid from one thread to another, newest last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/uid_table.h"

// Hand-overs kept; past this the oldest is dropped for each new one.
constexpr std::size_t CONTEXT_HISTORY_CAPACITY = 4096;

struct ThrContext {
    ThreadHash fromHash;      // the thread that handed its uid on
    ThreadHash toHash;        // the thread that received it
    const char* methodName;   // "start", "notify" or "notifyAll": a static text, never freed
};

// A ring inside the struct rather than one malloc'ed at the first hand-over: the history
// lives zero-initialised in the process-wide state, so its 64 KiB cost only the pages a
// process writes, and a hand-over can neither allocate nor fail, full or not.
// Threads record at once: an append holds the histories' own small lock (a flag it spins
// on for the few stores it makes), not the agent's. Reads are for a caller that knows no
// append runs at once.
struct ContextHistory {
    ThrContext records[CONTEXT_HISTORY_CAPACITY];
    std::uint64_t total;   // hand-overs ever recorded; the newest is records[(total - 1) % capacity]
};

// Records one hand-over, dropping the oldest when full; the history keeps the methodName
// pointer, which must outlive the process (a string literal). Safe from any thread at once.
// Always 0.
int insertThrContext(ContextHistory& history, ThreadHash fromHash, ThreadHash toHash, const char* methodName);

// How many hand-overs are kept: the total up to the capacity.
std::size_t contextHistoryLength(const ContextHistory& history);
// The kept hand-over at position, 0 the oldest kept; null past the length.
const ThrContext* contextHistoryAt(const ContextHistory& history, std::size_t position);
// The newest hand-over, null when there was none.
const ThrContext* newestThrContext(const ContextHistory& history);

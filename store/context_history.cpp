/*
 * Appends hand-overs to the fixed ring of a ContextHistory under one process-wide spin flag, and
 * reads them back oldest first or newest alone; every slot and the oldest kept entry are derived
 * from total modulo the capacity.
 */
#include "store/context_history.h"

#include <atomic>

#include "store/spin_lock.h"

namespace {

// Appends are a few stores: a flag to spin on is lock enough. The process keeps one history.
std::atomic<bool> appending{false};

}  // namespace

int insertThrContext(ContextHistory& history, ThreadHash fromHash, ThreadHash toHash, const char* methodName) {
    SpinLock lock(appending);
    // Hand-over number total goes to slot total % capacity, overwriting the oldest once full.
    history.records[history.total % CONTEXT_HISTORY_CAPACITY] = ThrContext{fromHash, toHash, methodName};
    ++history.total;
    return 0;
}

std::size_t contextHistoryLength(const ContextHistory& history) {
    return history.total < CONTEXT_HISTORY_CAPACITY ? static_cast<std::size_t>(history.total) : CONTEXT_HISTORY_CAPACITY;
}

const ThrContext* contextHistoryAt(const ContextHistory& history, std::size_t position) {
    std::size_t length = contextHistoryLength(history);
    if (position >= length) return nullptr;
    // With total 5000, length is 4096 and the oldest kept is hand-over 904, so position 0 reads
    // slot 904.
    std::uint64_t oldest = history.total - length;
    return &history.records[(oldest + position) % CONTEXT_HISTORY_CAPACITY];
}

const ThrContext* newestThrContext(const ContextHistory& history) {
    if (history.total == 0) return nullptr;
    return &history.records[(history.total - 1) % CONTEXT_HISTORY_CAPACITY];
}

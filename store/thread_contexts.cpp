#include "store/thread_contexts.h"

#include <cstdlib>

#include "agent/fatal_report.h"

// Each thread reaches its context through one pointer, so a registration never visits the
// threads it supersedes: it marks their group no longer current and they read 0 from then on.
struct ContextGroup {
    std::int32_t uid;
    std::size_t holds;   // entries, saved contexts and callers that hold it
    bool current;        // the latest registration of uid, and so in the map
};

struct SavedContext {
    ContextGroup* group;   // the hold the entry had before the join; null: none
    std::int64_t join;     // the join's number: greater than any older one's
    SavedContext* next;
};

namespace {

// Small enough that a process with a handful of contexts keeps a few cache lines.
constexpr std::size_t FIRST_CAPACITY = 16;

void* allocateOrEnd(std::size_t count, std::size_t size) {
    void* block = std::calloc(count, size);
    if (block == nullptr) abortOnNoMemory();
    return block;
}

std::size_t homeOf(std::int32_t uid, std::size_t capacity) {
    // Uids are often consecutive: a multiply spreads them over the whole table.
    std::uint64_t key = static_cast<std::uint32_t>(uid);
    key *= 0x9e3779b97f4a7c15ULL;
    key ^= key >> 32;   // the high half depends on every bit of the uid
    return static_cast<std::size_t>(key) & (capacity - 1);
}

// The slot holding uid's group, or the free slot where it belongs.
std::size_t probe(const CurrentGroups& map, std::int32_t uid) {
    std::size_t i = homeOf(uid, map.capacity);
    while (map.slots[i] != nullptr && map.slots[i]->uid != uid) i = (i + 1) & (map.capacity - 1);
    return i;
}

ContextGroup* findCurrent(const CurrentGroups& map, std::int32_t uid) {
    if (map.count == 0) return nullptr;
    return map.slots[probe(map, uid)];
}

void rehash(CurrentGroups& map, std::size_t capacity) {
    ContextGroup** old = map.slots;
    std::size_t oldCapacity = map.capacity;
    map.slots = static_cast<ContextGroup**>(allocateOrEnd(capacity, sizeof(ContextGroup*)));
    map.capacity = capacity;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (old[i] != nullptr) map.slots[probe(map, old[i]->uid)] = old[i];
    }
    std::free(old);
}

void insertCurrent(CurrentGroups& map, ContextGroup* group) {
    // At most half full, so that probes stay short.
    if ((map.count + 1) * 2 > map.capacity) {
        std::size_t capacity = map.capacity == 0 ? FIRST_CAPACITY : map.capacity * 2;
        if (capacity < map.capacity) abortOnNoMemory();
        rehash(map, capacity);
    }
    map.slots[probe(map, group->uid)] = group;
    ++map.count;
}

void removeCurrent(CurrentGroups& map, const ContextGroup* group) {
    std::size_t hole = probe(map, group->uid);
    if (map.slots[hole] != group) return;
    map.slots[hole] = nullptr;
    --map.count;
    if (map.count == 0) {
        // Nothing carries a context: the map goes back to zero, as it started.
        std::free(map.slots);
        map = CurrentGroups{nullptr, 0, 0};
        return;
    }
    // Backward shift: pull later members of the run into the hole when their home allows,
    // so that no lookup stops early and no tombstone stays.
    std::size_t mask = map.capacity - 1;
    for (std::size_t j = (hole + 1) & mask; map.slots[j] != nullptr; j = (j + 1) & mask) {
        std::size_t home = homeOf(map.slots[j]->uid, map.capacity);
        // Moves when its home is not in (hole, j], cyclically.
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            map.slots[hole] = map.slots[j];
            map.slots[j] = nullptr;
            hole = j;
        }
    }
    // Memory follows the live contexts: halve once it is an eighth full.
    if (map.capacity > FIRST_CAPACITY && map.count * 8 < map.capacity) rehash(map, map.capacity / 2);
}

ContextGroup* newCurrentGroup(ThreadContexts& contexts, std::int32_t uid) {
    ContextGroup* group = static_cast<ContextGroup*>(allocateOrEnd(1, sizeof(ContextGroup)));
    *group = ContextGroup{uid, 1, true};
    insertCurrent(contexts.current, group);
    ++contexts.groupCount;
    return group;
}

void hold(ContextGroup* group) {
    if (group != nullptr) ++group->holds;
}

void release(ThreadContexts& contexts, ContextGroup* group) {
    if (group == nullptr || --group->holds != 0) return;
    if (group->current) removeCurrent(contexts.current, group);
    std::free(group);
    --contexts.groupCount;
}

// The group a thread hands over: only the latest registration of its uid counts.
ContextGroup* currentGroupOf(const ThreadEntry* entry) {
    if (entry == nullptr || entry->group == nullptr || !entry->group->current) return nullptr;
    return entry->group;
}

}  // namespace

ThreadEntry* newThreadEntry(ThreadContexts& contexts) {
    if (contexts.entryCount >= THREAD_ENTRY_CAP) return nullptr;
    ThreadEntry* entry = static_cast<ThreadEntry*>(allocateOrEnd(1, sizeof(ThreadEntry)));
    ++contexts.entryCount;
    return entry;
}

void forgetThreadEntry(ThreadContexts& contexts, ThreadEntry* entry) {
    if (entry == nullptr) return;
    release(contexts, entry->group);
    while (entry->saved != nullptr) {
        SavedContext* saved = entry->saved;
        entry->saved = saved->next;
        release(contexts, saved->group);
        std::free(saved);
    }
    std::free(entry);
    --contexts.entryCount;
}

void enterUid(ThreadContexts& contexts, ThreadEntry* entry, std::int32_t uid) {
    if (uid != 0) {
        // Superseded even for a thread without an entry: a later registration always wins.
        ContextGroup* earlier = findCurrent(contexts.current, uid);
        if (earlier != nullptr) {
            removeCurrent(contexts.current, earlier);
            earlier->current = false;
        }
    }
    if (entry == nullptr) return;
    ContextGroup* left = entry->group;
    entry->group = uid == 0 ? nullptr : newCurrentGroup(contexts, uid);
    release(contexts, left);
}

std::int32_t uidOf(const ThreadEntry* entry) {
    const ContextGroup* group = currentGroupOf(entry);
    return group == nullptr ? 0 : group->uid;
}

void handOverUid(ThreadContexts& contexts, const ThreadEntry* parent, ThreadEntry* child) {
    if (child == nullptr) return;
    // Held before the child lets go, so that a child already in the group keeps it alive.
    ContextGroup* joined = currentGroupOf(parent);
    hold(joined);
    ContextGroup* left = child->group;
    child->group = joined;
    release(contexts, left);
}

ContextGroup* holdGroupOf(ThreadContexts& contexts, const ThreadEntry* parent) {
    (void)contexts;
    ContextGroup* group = currentGroupOf(parent);
    hold(group);
    return group;
}

void adoptGroup(ThreadContexts& contexts, ThreadEntry* child, ContextGroup* held) {
    if (held != nullptr && !held->current) {
        // Superseded while held: it would read 0, so it is dropped rather than kept alive.
        release(contexts, held);
        held = nullptr;
    }
    if (child == nullptr) {
        release(contexts, held);
        return;
    }
    ContextGroup* left = child->group;
    child->group = held;
    release(contexts, left);
}

void releaseGroup(ThreadContexts& contexts, ContextGroup* held) {
    release(contexts, held);
}

std::int64_t joinUid(ThreadContexts& contexts, ThreadEntry* entry, std::int32_t uid) {
    if (entry == nullptr) return 0;
    SavedContext* saved = static_cast<SavedContext*>(allocateOrEnd(1, sizeof(SavedContext)));
    *saved = SavedContext{entry->group, ++entry->joins, entry->saved};   // takes over the entry's hold
    entry->saved = saved;
    if (uid == 0) {
        entry->group = nullptr;
    } else {
        ContextGroup* joined = findCurrent(contexts.current, uid);
        if (joined != nullptr) {
            hold(joined);
            entry->group = joined;
        } else {
            entry->group = newCurrentGroup(contexts, uid);
        }
    }
    return saved->join;
}

void leaveUid(ThreadContexts& contexts, ThreadEntry* entry, std::int64_t join) {
    if (entry == nullptr) return;
    const SavedContext* named = entry->saved;
    while (named != nullptr && named->join > join) named = named->next;
    if (named == nullptr || named->join != join) return;
    // Newest first down to the named one: each put back in turn, and let go by the next.
    for (bool putBack = false; !putBack;) {
        SavedContext* saved = entry->saved;
        putBack = saved == named;
        ContextGroup* left = entry->group;
        entry->group = saved->group;   // the hold goes back to the entry
        entry->saved = saved->next;
        release(contexts, left);
        std::free(saved);
    }
}

#include "store/thread_contexts.h"

#include <cstdlib>

#include "agent/fatal_report.h"
#include "store/spin_lock.h"

// Each thread reaches its context through one pointer, so a registration never visits the
// threads it supersedes: it marks their group no longer current and they read 0 from then on.
struct ContextGroup {
    std::int32_t uid;                 // changes only as reuseOwnGroup says
    std::atomic<std::size_t> holds;   // entries, saved contexts and callers that hold it (waiter records included)
    std::atomic<bool> current;        // the latest registration of uid, and so maybe in the map
};

struct SavedContext {
    ContextGroup* group;   // the hold the entry had before the join; null: none
    std::int64_t join;     // the join's number: greater than any older one's
    SavedContext* next;
};

namespace {

// Allocated slots shrink no further: below it a stripe keeps what it has, until it is empty.
constexpr std::size_t FIRST_CAPACITY = 16;

// Not calloc: glibc's calloc skips the per-thread cache that makes malloc and free of
// small blocks cheap, and a registration allocates one.
void* allocateOrEnd(std::size_t size) {
    void* block = std::malloc(size);
    if (block == nullptr) abortOnNoMemory();
    return block;
}

std::uint64_t mix(std::int32_t uid) {
    // Uids are often consecutive: a multiply spreads them over every bit.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(uid)) * 0x9e3779b97f4a7c15ULL;
}

// Neighbouring uids share a stripe, in blocks of 64: a thread that registers uids close to
// one another (a range of its own, a counter of its own) keeps coming back to the same
// stripe, whose line then stays in its core's cache. Neighbouring blocks take neighbouring
// stripes, so that threads with neighbouring ranges do not meet either: each run of 256
// blocks covers every stripe once, from a start that a hash of the run picks, so that uids
// a multiple of 256 blocks apart do not all fall in one stripe.
constexpr unsigned UID_BLOCK_BITS = 6;
constexpr unsigned STRIPE_BITS = 8;
static_assert(CURRENT_GROUP_STRIPES == std::size_t{1} << STRIPE_BITS, "one stripe per value of STRIPE_BITS");

CurrentGroupStripe& stripeOf(ThreadContexts& contexts, std::int32_t uid) {
    std::uint32_t block = static_cast<std::uint32_t>(uid) >> UID_BLOCK_BITS;
    std::uint64_t start = mix(static_cast<std::int32_t>(block >> STRIPE_BITS)) >> (64 - STRIPE_BITS);
    return contexts.stripes[(block + start) & (CURRENT_GROUP_STRIPES - 1)];
}

// The slot in its stripe: the low bits of the folded product.
std::size_t homeOf(std::int32_t uid, std::size_t capacity) {
    std::uint64_t key = mix(uid);
    key ^= key >> 32;   // the high half depends on every bit of the uid
    return static_cast<std::size_t>(key) & (capacity - 1);
}

// The slot holding uid's group, or the free slot where it belongs.
std::size_t probe(const CurrentGroups& map, std::int32_t uid) {
    std::size_t i = homeOf(uid, map.capacity);
    while (map.slots[i] != nullptr && map.slots[i]->uid != uid) i = (i + 1) & (map.capacity - 1);
    return i;
}

// The slot that names uid's group; null when none.
ContextGroup** findCurrent(const CurrentGroups& map, std::int32_t uid) {
    if (map.count == 0) return nullptr;
    ContextGroup** slot = &map.slots[probe(map, uid)];
    return *slot == nullptr ? nullptr : slot;
}

bool isInline(const CurrentGroupStripe& stripe) { return stripe.groups.slots == stripe.inlineSlots; }

// Moves the stripe's groups to slots of the given capacity: its inline ones when they are
// enough, else allocated ones.
void rehash(CurrentGroupStripe& stripe, std::size_t capacity) {
    CurrentGroups& map = stripe.groups;
    ContextGroup* moving[INLINE_GROUP_SLOTS];
    ContextGroup** old = map.slots;
    std::size_t oldCapacity = map.capacity;
    if (isInline(stripe)) {
        // The inline slots may be the new ones too: their groups wait aside meanwhile.
        for (std::size_t i = 0; i < INLINE_GROUP_SLOTS; ++i) moving[i] = stripe.inlineSlots[i];
        old = moving;
    }
    if (capacity <= INLINE_GROUP_SLOTS) {
        capacity = INLINE_GROUP_SLOTS;
        map.slots = stripe.inlineSlots;
    } else {
        map.slots = static_cast<ContextGroup**>(allocateOrEnd(capacity * sizeof(ContextGroup*)));
    }
    for (std::size_t i = 0; i < capacity; ++i) map.slots[i] = nullptr;
    map.capacity = capacity;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
        if (old[i] != nullptr) map.slots[probe(map, old[i]->uid)] = old[i];
    }
    if (old != moving && old != stripe.inlineSlots) std::free(old);
}

void insertCurrent(CurrentGroupStripe& stripe, ContextGroup* group) {
    CurrentGroups& map = stripe.groups;
    // At most half full, so that probes stay short.
    if ((map.count + 1) * 2 > map.capacity) {
        std::size_t capacity = map.capacity == 0 ? INLINE_GROUP_SLOTS : map.capacity * 2;
        if (capacity < map.capacity) abortOnNoMemory();
        rehash(stripe, capacity);
    }
    map.slots[probe(map, group->uid)] = group;
    ++map.count;
}

void removeCurrent(CurrentGroupStripe& stripe, const ContextGroup* group) {
    CurrentGroups& map = stripe.groups;
    if (map.count == 0) return;
    std::size_t hole = probe(map, group->uid);
    if (map.slots[hole] != group) return;
    map.slots[hole] = nullptr;
    --map.count;
    if (map.count == 0) {
        // Nothing in this stripe carries a context: it goes back to zero, as it started.
        if (!isInline(stripe)) std::free(map.slots);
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
    if (map.capacity > FIRST_CAPACITY && map.count * 8 < map.capacity) rehash(stripe, map.capacity / 2);
}

// Made outside any lock; current and held once by its maker.
ContextGroup* newGroup(ThreadContexts& contexts, std::int32_t uid) {
    ContextGroup* group = static_cast<ContextGroup*>(allocateOrEnd(sizeof(ContextGroup)));
    group->uid = uid;
    group->holds.store(1, std::memory_order_relaxed);
    group->current.store(true, std::memory_order_relaxed);
    stripeOf(contexts, uid).groupCount.fetch_add(1, std::memory_order_relaxed);
    return group;
}

// The holder already holds it: the count is above 0 and stays so.
void hold(ContextGroup* group) {
    if (group != nullptr) group->holds.fetch_add(1, std::memory_order_relaxed);
}

// A hold from the map, which holds nothing itself: refused once the count reached 0 (its
// last holder is on its way to take it out).
bool holdFound(ContextGroup* group) {
    std::size_t holds = group->holds.load(std::memory_order_relaxed);
    while (holds != 0) {
        if (group->holds.compare_exchange_weak(holds, holds + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

void release(ThreadContexts& contexts, ContextGroup* group) {
    if (group == nullptr || group->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    CurrentGroupStripe& stripe = stripeOf(contexts, group->uid);
    if (group->current.load(std::memory_order_acquire)) {
        SpinLock lock(stripe.locked);
        removeCurrent(stripe, group);
    }
    std::free(group);
    stripe.groupCount.fetch_sub(1, std::memory_order_relaxed);
}

// The group a thread hands over or reads: only the latest registration of its uid counts.
ContextGroup* currentGroupOf(const ThreadEntry* entry) {
    if (entry == nullptr) return nullptr;
    ContextGroup* group = entry->group;
    if (group == nullptr || !group->current.load(std::memory_order_acquire)) return nullptr;
    return group;
}

// The thread's group becomes `group` (a hold it gives), and it lets go of the one it had.
void carry(ThreadContexts& contexts, ThreadEntry* entry, ContextGroup* group) {
    ContextGroup* left = entry->group;
    entry->group = group;
    release(contexts, left);
}

// A thread that registers uid after uid (a request after another) would free its group and
// make one: when nobody else holds its group and it sits in the new uid's stripe, the same
// group becomes the new registration instead, in one section under the stripe's lock.
// There nobody can find the group to hold it, and only this thread holds it, so nobody
// else reads its uid while it changes. False, changing nothing, when another holds it or a
// registration elsewhere superseded it meanwhile.
bool reuseOwnGroup(CurrentGroupStripe& stripe, ContextGroup* own, std::int32_t uid) {
    if (own->holds.load(std::memory_order_acquire) != 1) return false;
    SpinLock lock(stripe.locked);
    if (own->holds.load(std::memory_order_acquire) != 1 || !own->current.load(std::memory_order_relaxed)) return false;
    removeCurrent(stripe, own);
    ContextGroup** slot = findCurrent(stripe.groups, uid);
    own->uid = uid;
    if (slot != nullptr) {
        (*slot)->current.store(false, std::memory_order_release);
        *slot = own;
    } else {
        insertCurrent(stripe, own);
    }
    return true;
}

}  // namespace

ThreadEntry* newThreadEntry(ThreadContexts& contexts) {
    if (contexts.entryCount.fetch_add(1, std::memory_order_relaxed) >= THREAD_ENTRY_CAP) {
        contexts.entryCount.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    ThreadEntry* entry = static_cast<ThreadEntry*>(allocateOrEnd(sizeof(ThreadEntry)));
    *entry = ThreadEntry{nullptr, nullptr, 0, nullptr};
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
    contexts.entryCount.fetch_sub(1, std::memory_order_relaxed);
}

void enterUid(ThreadContexts& contexts, ThreadEntry* entry, std::int32_t uid) {
    if (uid == 0) {
        if (entry != nullptr) carry(contexts, entry, nullptr);
        return;
    }
    CurrentGroupStripe& stripe = stripeOf(contexts, uid);
    ContextGroup* own = entry == nullptr ? nullptr : entry->group;
    if (own != nullptr && &stripeOf(contexts, own->uid) == &stripe && reuseOwnGroup(stripe, own, uid)) return;
    // Superseded even for a thread without an entry: a later registration always wins.
    ContextGroup* made = entry == nullptr ? nullptr : newGroup(contexts, uid);
    {
        SpinLock lock(stripe.locked);
        ContextGroup** slot = findCurrent(stripe.groups, uid);
        if (slot != nullptr) {
            ContextGroup* earlier = *slot;
            if (made != nullptr) {
                *slot = made;
            } else {
                removeCurrent(stripe, earlier);
            }
            earlier->current.store(false, std::memory_order_release);
        } else if (made != nullptr) {
            insertCurrent(stripe, made);
        }
    }
    if (entry != nullptr) carry(contexts, entry, made);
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
    carry(contexts, child, joined);
}

ContextGroup* holdGroupOf(ThreadContexts& contexts, const ThreadEntry* parent) {
    (void)contexts;
    ContextGroup* group = currentGroupOf(parent);
    hold(group);
    return group;
}

void adoptGroup(ThreadContexts& contexts, ThreadEntry* child, ContextGroup* held) {
    if (held != nullptr && !held->current.load(std::memory_order_acquire)) {
        // Superseded while held: it would read 0, so it is dropped rather than kept alive.
        release(contexts, held);
        held = nullptr;
    }
    if (child == nullptr) {
        release(contexts, held);
        return;
    }
    carry(contexts, child, held);
}

void releaseGroup(ThreadContexts& contexts, ContextGroup* held) {
    release(contexts, held);
}

std::int64_t joinUid(ThreadContexts& contexts, ThreadEntry* entry, std::int32_t uid) {
    if (entry == nullptr) return 0;
    SavedContext* saved = static_cast<SavedContext*>(allocateOrEnd(sizeof(SavedContext)));
    *saved = SavedContext{entry->group, ++entry->joins, entry->saved};   // takes over the entry's hold
    entry->saved = saved;
    ContextGroup* joined = nullptr;
    if (uid != 0) {
        CurrentGroupStripe& stripe = stripeOf(contexts, uid);
        SpinLock lock(stripe.locked);
        ContextGroup** slot = findCurrent(stripe.groups, uid);
        if (slot != nullptr && holdFound(*slot)) {
            joined = *slot;
        } else {
            // Nobody carries uid, or its last holder is letting it go: a group of its own,
            // in the slot the dying one leaves (its last release then finds it gone).
            joined = newGroup(contexts, uid);
            if (slot != nullptr) {
                *slot = joined;
            } else {
                insertCurrent(stripe, joined);
            }
        }
    }
    entry->group = joined;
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
        entry->saved = saved->next;
        carry(contexts, entry, saved->group);   // the hold goes back to the entry
        std::free(saved);
    }
}

std::size_t contextGroupCount(const ThreadContexts& contexts) {
    std::size_t count = 0;
    for (const CurrentGroupStripe& stripe : contexts.stripes) count += stripe.groupCount.load(std::memory_order_relaxed);
    return count;
}

std::size_t currentGroupCount(ThreadContexts& contexts) {
    std::size_t count = 0;
    for (CurrentGroupStripe& stripe : contexts.stripes) {
        SpinLock lock(stripe.locked);
        count += stripe.groups.count;
    }
    return count;
}

std::size_t currentGroupCapacity(ThreadContexts& contexts) {
    std::size_t capacity = 0;
    for (CurrentGroupStripe& stripe : contexts.stripes) {
        SpinLock lock(stripe.locked);
        if (!isInline(stripe)) capacity += stripe.groups.capacity;
    }
    return capacity;
}

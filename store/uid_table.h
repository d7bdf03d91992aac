// Which threads carry which advice context: a fixed table of groups, one per uid.
#pragma once

#include <cstdint>

// Identity hash code of a java.lang.Thread object; the agent's only notion of
// thread identity. 0 never names a thread: it marks an empty slot.
using ThreadHash = std::int32_t;

// 30 groups of 58 threads: the limits the README promises, and small enough (7 KB) that a
// search of the whole table under the lock stays a few microseconds, with no allocation.
constexpr int UID_RECORD_COUNT = 30;
constexpr int UID_SLOT_COUNT = 58;

struct UidRecord {
    std::int32_t uid;                   // 0: the record is free
    std::uint32_t group;                // which registration of uid started the group, by
                                        // number; 0: none known (claimed by a join or leave)
    ThreadHash slots[UID_SLOT_COUNT];   // the group; 0: empty slot
};

struct UidTable {
    UidRecord records[UID_RECORD_COUNT];
    std::uint32_t groupsStarted;        // numbers the registrations, table-wide
};

// What a thread carried before a join: the uid (0: none) and which group of it.
struct CarriedUid {
    std::int32_t uid;
    std::uint32_t group;
};

void clearUidTable(UidTable& table);
// Empties the group of every record that carries this uid and numbers it anew: a thread
// that left the old group for a join does not come back to it.
void clearUidSlots(UidTable& table, std::int32_t uid);
// Takes the thread out of every slot of the table.
void removeThread(UidTable& table, ThreadHash hash);
// Makes the thread the only member of the group of uid. Under uid 0 the thread
// is only removed: 0 is no context.
void registerThread(UidTable& table, ThreadHash hash, std::int32_t uid);
// Moves the child into the parent's group; a child of a parent without a group,
// or bound for a full group, ends up in no group.
void propagateUid(UidTable& table, ThreadHash parent, ThreadHash child);
// The uid the thread carries, 0 when none.
std::int32_t lookupUid(const UidTable& table, ThreadHash hash);

// For a task run on behalf of another thread: the thread joins the group of uid without
// emptying it (claiming a record, unnumbered, when the uid has none; uid 0:
// the thread is only removed). Gives what it carried before, for leaveUidGroup.
CarriedUid joinUidGroup(UidTable& table, ThreadHash hash, std::int32_t uid);
// The thread leaves and joins again the group it carried before, as joinUidGroup would,
// unless a registration of that uid started it anew meanwhile: then it carries nothing, as
// it would had it stayed. What a join gave back names the group itself, so a leave puts
// back exactly what its own join replaced, whatever joins inside it were left or not (the
// table keeps no joins: one left twice is put back twice, which the Java API never does).
// Once the table has given an emptied group's record to another uid it no longer knows
// which registration that group came from: the record claimed again for the uid, by this
// leave or by a join, takes back every thread that left a group of the uid, until a
// registration numbers it.
void leaveUidGroup(UidTable& table, ThreadHash hash, CarriedUid carried);

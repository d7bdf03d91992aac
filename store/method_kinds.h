// What each method is, for the method events: one lookup tells an ordinary method from
// the few the agent acts on. Written under the agent lock only (one writer at a time), read
// from any thread without it: a read never blocks and never allocates.
//
// It relies on HotSpot never reusing a jmethodID for another method: an id stays with its
// method (and answers as invalid once the class is unloaded), so a recorded kind is never
// stale and nothing is ever removed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <jvmti.h>

enum MethodKind : std::uint8_t {
    METHOD_UNKNOWN = 0,     // not recorded: never classified, or no room; take the full road
    METHOD_ORDINARY,
    METHOD_BEFORE_ADVICE,
    METHOD_AFTER_ADVICE,
    METHOD_NOTIFY,
    METHOD_NOTIFY_ALL,
    METHOD_THREAD_START,    // a start of java.lang.Thread or of a subclass
    METHOD_OTHER_START,     // any other method named start
};

// A few hundred thousand methods; past three quarters full a method is not recorded.
constexpr unsigned METHOD_KIND_SLOT_BITS = 19;
constexpr std::size_t METHOD_KIND_SLOTS = std::size_t{1} << METHOD_KIND_SLOT_BITS;
constexpr std::size_t METHOD_KIND_LIMIT = METHOD_KIND_SLOTS / 4 * 3;
// A probe longer than this gives up: the method is not recorded, or not found.
constexpr std::size_t METHOD_KIND_MAX_PROBE = 128;

// Open addressing with linear probing over fixed arrays; zero is an empty table, so it lives
// zero-initialised in the process-wide state. 4,718,600 bytes (sizeof, x86-64): 8 per key
// and 1 per kind for 2^19 slots.
struct MethodKinds {
    std::atomic<std::uintptr_t> keys[METHOD_KIND_SLOTS];   // the jmethodID; 0: free
    std::atomic<std::uint8_t> kinds[METHOD_KIND_SLOTS];    // stored before its key is published
    std::size_t recorded;                                  // the writer's count of keys
};

// Under the agent lock. False when the method is not recorded: a null method, METHOD_UNKNOWN,
// a full table or too long a probe. Recording a method again replaces its kind.
bool recordMethodKind(MethodKinds& table, jmethodID method, MethodKind kind);

// Ids are aligned pointers: multiply so that every bit reaches the top, and take those.
inline std::size_t methodKindHomeSlot(std::uintptr_t key) {
    std::uint64_t mixed = static_cast<std::uint64_t>(key) * 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(mixed >> (64 - METHOD_KIND_SLOT_BITS));
}

// From any thread, without the lock. Inline: every method event of the default mode starts
// here, and on the ordinary road it is all the agent does (out of line it cost 5-7% more
// of a call-heavy loop on JDK 25, nothing measurable on 17).
inline MethodKind findMethodKind(const MethodKinds& table, jmethodID method) {
    std::uintptr_t key = reinterpret_cast<std::uintptr_t>(method);
    if (key == 0) return METHOD_UNKNOWN;
    std::size_t slot = methodKindHomeSlot(key);
    for (std::size_t probe = 0; probe < METHOD_KIND_MAX_PROBE; ++probe) {
        std::uintptr_t held = table.keys[slot].load(std::memory_order_acquire);
        if (held == key) return static_cast<MethodKind>(table.kinds[slot].load(std::memory_order_relaxed));
        if (held == 0) return METHOD_UNKNOWN;   // keys are never removed: the probe ends here
        slot = (slot + 1) & (METHOD_KIND_SLOTS - 1);
    }
    return METHOD_UNKNOWN;
}

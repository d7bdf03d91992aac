#include "store/method_kinds.h"

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free, "reads must never block");
static_assert(std::atomic<std::uint8_t>::is_always_lock_free, "reads must never block");
static_assert((METHOD_KIND_SLOTS & (METHOD_KIND_SLOTS - 1)) == 0, "a power of two");

bool recordMethodKind(MethodKinds& table, jmethodID method, MethodKind kind) {
    std::uintptr_t key = reinterpret_cast<std::uintptr_t>(method);
    if (key == 0 || kind == METHOD_UNKNOWN) return false;
    std::size_t slot = methodKindHomeSlot(key);
    for (std::size_t probe = 0; probe < METHOD_KIND_MAX_PROBE; ++probe) {
        // The only writer: its own stores are all this load can see.
        std::uintptr_t held = table.keys[slot].load(std::memory_order_relaxed);
        if (held == key) {
            table.kinds[slot].store(kind, std::memory_order_relaxed);
            return true;
        }
        if (held == 0) {
            if (table.recorded >= METHOD_KIND_LIMIT) return false;
            table.kinds[slot].store(kind, std::memory_order_relaxed);
            // Publishes the kind with the key: a reader that sees the key sees its kind.
            table.keys[slot].store(key, std::memory_order_release);
            ++table.recorded;
            return true;
        }
        slot = (slot + 1) & (METHOD_KIND_SLOTS - 1);
    }
    return false;
}

#include "store/breakpoint_sites.h"

#include <cstdint>
#include <cstdlib>

#include "agent/fatal_report.h"

namespace {

constexpr unsigned FIRST_CAPACITY = 64;

std::size_t slotOf(jmethodID method, jlocation location, unsigned capacity) {
    std::uint64_t key = reinterpret_cast<std::uintptr_t>(method) ^ (static_cast<std::uint64_t>(location) * 0xff51afd7ed558ccdULL);
    key *= 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(key >> 32) & (capacity - 1);
}

// The slot holding (method, location), or the free slot where it belongs.
BreakpointSite* probe(BreakpointSite* slots, unsigned capacity, jmethodID method, jlocation location) {
    std::size_t i = slotOf(method, location, capacity);
    while (slots[i].method != nullptr && (slots[i].method != method || slots[i].location != location)) {
        i = (i + 1) & (capacity - 1);
    }
    return &slots[i];
}

void grow(BreakpointSites& sites) {
    unsigned capacity = sites.capacity == 0 ? FIRST_CAPACITY : sites.capacity * 2;
    if (capacity < sites.capacity) abortOnNoMemory();   // past 2^31 sites
    BreakpointSite* slots = static_cast<BreakpointSite*>(std::calloc(capacity, sizeof(BreakpointSite)));
    if (slots == nullptr) abortOnNoMemory();
    for (unsigned i = 0; i < sites.capacity; ++i) {
        const BreakpointSite& site = sites.slots[i];
        if (site.method != nullptr) *probe(slots, capacity, site.method, site.location) = site;
    }
    std::free(sites.slots);
    sites.slots = slots;
    sites.capacity = capacity;
}

}  // namespace

unsigned addBreakpointSite(BreakpointSites& sites, jmethodID method, jlocation location, unsigned flags) {
    // A null method or no flag would leave a slot that reads as free or as no site.
    if (method == nullptr) return flags;
    if (flags == 0) return findBreakpointSite(sites, method, location);
    // Keep at least a quarter free, so that probes stay short and always end.
    if (sites.capacity == 0 || (sites.used + 1) * 4 > sites.capacity * 3) grow(sites);
    BreakpointSite* site = probe(sites.slots, sites.capacity, method, location);
    if (site->method == nullptr) {
        *site = BreakpointSite{method, location, flags};
        ++sites.used;
        return 0;
    }
    unsigned before = site->flags;
    site->flags |= flags;
    return before;
}

unsigned findBreakpointSite(const BreakpointSites& sites, jmethodID method, jlocation location) {
    if (sites.capacity == 0 || method == nullptr) return 0;
    return probe(sites.slots, sites.capacity, method, location)->flags;
}

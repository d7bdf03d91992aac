// The places the agent has set a breakpoint at, and what each one is for. Written and read
// under the agent lock only.
#pragma once

#include <jvmti.h>

// What a breakpoint location is for; one location may be several at once (the
// instruction after one notify call can be the next notify call).
enum BreakpointSiteFlag : unsigned {
    SITE_BEFORE_ADVICE = 1u << 0,   // first location of a beforeAdvice
    SITE_AFTER_ADVICE = 1u << 1,    // first location of an afterAdvice
    SITE_THREAD_START = 1u << 2,    // first location of a Thread start that calls start0
    SITE_NOTIFY_CALL = 1u << 3,     // an invoke of notify or notifyAll
    SITE_AFTER_NOTIFY = 1u << 4,    // the instruction after an invoke of notify
    SITE_AFTER_NOTIFY_ALL = 1u << 5,   // the instruction after an invoke of notifyAll
};

struct BreakpointSite {
    jmethodID method;     // null: free slot
    jlocation location;
    unsigned flags;
};

// Open addressing with linear probing; zero is an empty map. Grows by doubling before it
// is three quarters full, and is never shrunk: sites are only added.
struct BreakpointSites {
    BreakpointSite* slots;   // malloc'ed, capacity entries
    unsigned capacity;       // a power of two, or 0 before the first add
    unsigned used;
};

// Adds flags to the site at (method, location) and gives back the flags it had before:
// 0 when the location is new (the caller sets the breakpoint), and a result that already
// holds flags when nothing changed (a class met twice places nothing twice). A null method
// is never recorded (the result is flags, so that nothing is placed); flags 0 adds nothing.
unsigned addBreakpointSite(BreakpointSites& sites, jmethodID method, jlocation location, unsigned flags);

// The flags of the site, 0 when the agent set no breakpoint there.
unsigned findBreakpointSite(const BreakpointSites& sites, jmethodID method, jlocation location);

// Entries made for threads that were started but have not run yet: a thread object has no
// VM thread, and so no storage of its own, until it runs. The parent makes the entry before
// the VM starts the thread; the thread takes it when it begins. Found again by identity
// hash, then an exact comparison of the references.
//
// Parents and beginning threads come at once, without the agent's lock: the entries wait in
// stripes by hash, each with a spin lock of its own held for a link or an unlink, so a
// thread starting children and children beginning on other cores seldom meet. An entry
// added under a stripe's lock is taken under the same lock: whatever the parent wrote into
// it before is seen by the thread that takes it.
#pragma once

#include <atomic>
#include <cstddef>

#include <jni.h>

#include "store/thread_contexts.h"
#include "store/uid_table.h"

struct StartedThread {
    ThreadHash hash;
    jobject thread;        // global reference, the caller's to delete once taken
    ThreadEntry* entry;
    StartedThread* next;
};

// Stripes of the started threads: a power of two, enough that the cores of a large
// machine seldom meet on one (64 bytes each, zero until used).
constexpr std::size_t STARTED_THREAD_STRIPES = 64;

struct alignas(64) StartedThreadStripe {
    std::atomic<bool> locked;
    StartedThread* head;
    StartedThread** tail;   // the last node's next, or null for &head
};

// Zero-initialised is empty and ready.
struct StartedThreads {
    StartedThreadStripe stripes[STARTED_THREAD_STRIPES];
};

// Tells whether two references name the same thread.
using SameThreadFn = bool (*)(void* context, jobject a, jobject b);

// Remembers the entry made for thread. A failed allocation ends the process. Any thread.
void addStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, ThreadEntry* entry);
// Unlinks what was remembered for this thread: its entry and the stored reference. False
// when nothing was. Any thread; `same` is called under the stripe's lock.
bool takeStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, SameThreadFn same,
                       void* context, ThreadEntry** entry, jobject* stored);

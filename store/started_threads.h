// Entries made for threads that were started but have not run yet: a thread object has no
// VM thread, and so no storage of its own, until it runs. The parent makes the entry before
// the VM starts the thread; the thread takes it when it begins. Found again by identity
// hash, then an exact comparison of the references.
#pragma once

#include <jni.h>

#include "store/thread_contexts.h"
#include "store/uid_table.h"

struct StartedThread {
    ThreadHash hash;
    jobject thread;        // global reference, the caller's to delete once taken
    ThreadEntry* entry;
    StartedThread* next;
};

struct StartedThreads {
    StartedThread* head;
    StartedThread** tail;   // the last node's next, or null for &head
};

// Tells whether two references name the same thread.
using SameThreadFn = bool (*)(void* context, jobject a, jobject b);

// Remembers the entry made for thread. A failed allocation ends the process.
void addStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, ThreadEntry* entry);
// Unlinks what was remembered for this thread: its entry and the stored reference. False
// when nothing was.
bool takeStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, SameThreadFn same,
                       void* context, ThreadEntry** entry, jobject* stored);

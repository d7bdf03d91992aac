#include "store/started_threads.h"

#include <cstdlib>

#include "agent/fatal_report.h"

// Threads mostly begin in the order they were started (a virtual thread scheduler takes
// them first in, first out), and a thread that starts a thousand virtual threads has a
// thousand waiting: a new one goes at the tail, and a take walks from the head, so that it
// mostly finds its thread first.
void addStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, ThreadEntry* entry) {
    StartedThread* node = static_cast<StartedThread*>(std::malloc(sizeof(StartedThread)));
    if (node == nullptr) abortOnNoMemory();
    *node = StartedThread{hash, thread, entry, nullptr};
    StartedThread** tail = started.tail != nullptr ? started.tail : &started.head;
    *tail = node;
    started.tail = &node->next;
}

bool takeStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, SameThreadFn same,
                       void* context, ThreadEntry** entry, jobject* stored) {
    // The hash only narrows the search: two threads may share one, the references decide.
    for (StartedThread** link = &started.head; *link != nullptr; link = &(*link)->next) {
        StartedThread* node = *link;
        if (node->hash != hash || !same(context, node->thread, thread)) continue;
        *link = node->next;
        if (node->next == nullptr) started.tail = link;
        if (entry != nullptr) *entry = node->entry;
        if (stored != nullptr) *stored = node->thread;
        std::free(node);
        return true;
    }
    if (entry != nullptr) *entry = nullptr;
    if (stored != nullptr) *stored = nullptr;
    return false;
}

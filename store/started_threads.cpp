#include "store/started_threads.h"

#include <cstdlib>

#include "agent/fatal_report.h"

// Few threads wait between their start and their first run, so a list is short. A new
// one goes at the head; a take walks from there.
void addStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, ThreadEntry* entry) {
    StartedThread* node = static_cast<StartedThread*>(std::malloc(sizeof(StartedThread)));
    if (node == nullptr) abortOnNoMemory();
    *node = StartedThread{hash, thread, entry, started.head};
    started.head = node;
}

bool takeStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, SameThreadFn same,
                       void* context, ThreadEntry** entry, jobject* stored) {
    // The hash only narrows the search: two threads may share one, the references decide.
    for (StartedThread** link = &started.head; *link != nullptr; link = &(*link)->next) {
        StartedThread* node = *link;
        if (node->hash != hash || !same(context, node->thread, thread)) continue;
        *link = node->next;
        if (entry != nullptr) *entry = node->entry;
        if (stored != nullptr) *stored = node->thread;
        std::free(node);
        return true;
    }
    if (entry != nullptr) *entry = nullptr;
    if (stored != nullptr) *stored = nullptr;
    return false;
}

#include "store/started_threads.h"

#include <cstdint>
#include <cstdlib>

#include "agent/fatal_report.h"
#include "store/spin_lock.h"

namespace {

StartedThreadStripe& stripeOf(StartedThreads& started, ThreadHash hash) {
    return started.stripes[static_cast<std::uint32_t>(hash) & (STARTED_THREAD_STRIPES - 1)];
}

}  // namespace

// Threads mostly begin in the order they were started (a virtual thread scheduler takes
// them first in, first out), and a thread that starts a thousand virtual threads has a
// thousand waiting: a new one goes at its stripe's tail, and a take walks from the head,
// so that it mostly finds its thread first.
void addStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, ThreadEntry* entry) {
    StartedThread* node = static_cast<StartedThread*>(std::malloc(sizeof(StartedThread)));
    if (node == nullptr) abortOnNoMemory();
    *node = StartedThread{hash, thread, entry, nullptr};
    StartedThreadStripe& stripe = stripeOf(started, hash);
    SpinLock lock(stripe.locked);
    StartedThread** tail = stripe.tail != nullptr ? stripe.tail : &stripe.head;
    *tail = node;
    stripe.tail = &node->next;
}

bool takeStartedThread(StartedThreads& started, ThreadHash hash, jobject thread, SameThreadFn same,
                       void* context, ThreadEntry** entry, jobject* stored) {
    StartedThreadStripe& stripe = stripeOf(started, hash);
    StartedThread* found = nullptr;
    {
        SpinLock lock(stripe.locked);
        // The hash only narrows the search: two threads may share one, the references decide.
        for (StartedThread** link = &stripe.head; *link != nullptr; link = &(*link)->next) {
            StartedThread* node = *link;
            if (node->hash != hash || !same(context, node->thread, thread)) continue;
            *link = node->next;
            if (node->next == nullptr) stripe.tail = link;
            found = node;
            break;
        }
    }
    if (entry != nullptr) *entry = found != nullptr ? found->entry : nullptr;
    if (stored != nullptr) *stored = found != nullptr ? found->thread : nullptr;
    std::free(found);
    return found != nullptr;
}

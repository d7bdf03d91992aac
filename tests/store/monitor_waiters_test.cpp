// Threads inside Object.wait, by monitor, in wait order; what a notify or notifyAll takes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "store/monitor_waiters.h"

namespace {

// Monitors are numbers; a reference is the number times 16 plus a variant, and two
// references name the same monitor when their numbers match.
jobject ref(std::uintptr_t monitor, std::uintptr_t variant = 0) {
    return reinterpret_cast<jobject>(monitor * 16 + variant);
}

bool sameMonitor(void*, jobject a, jobject b) {
    return reinterpret_cast<std::uintptr_t>(a) / 16 == reinterpret_cast<std::uintptr_t>(b) / 16;
}
bool anyMonitor(void*, jobject, jobject) { return true; }
bool staysListed(void*, const MonitorWaiter*) { return false; }
// The records whose deadline field is set count as possibly gone: a timed-out wait.
bool deadlinePassed(void*, const MonitorWaiter* waiter) { return waiter->deadline != 0; }

class MonitorWaitersTest : public ::testing::Test {
protected:
    std::unique_ptr<MonitorWaiters> waiters = std::make_unique<MonitorWaiters>();   // zeroed
    MonitorWaiter nodes[8] = {};

    // nodes[i] begins to wait on a monitor whose hash is given.
    MonitorWaiter* wait(int i, std::uintptr_t monitor, ThreadHash hash) {
        nodes[i].monitor = ref(monitor, static_cast<std::uintptr_t>(i) % 16);
        nodes[i].monitorHash = hash;
        addMonitorWaiter(*waiters, &nodes[i]);
        return &nodes[i];
    }
    // The indices of the waiters a notify offered to, in the order offered; each checked as
    // marked woken, offered while its stripe was locked, and counted in what wake returned.
    std::vector<int> wakeOf(ThreadHash hash, jobject monitor, bool all, SameMonitorObjectFn same,
                            MayHaveLeftFn mayHaveLeft, bool begins = true) {
        Offers offers{this, hash, {}};
        if (begins) beginNotify(*waiters, hash);
        std::size_t count = wakeMonitorWaiters(*waiters, hash, monitor, all, same, mayHaveLeft, record, &offers);
        EXPECT_EQ(count, offers.found.size());
        return offers.found;
    }
    std::vector<int> wake(std::uintptr_t monitor, ThreadHash hash, bool all,
                          SameMonitorObjectFn same = sameMonitor) {
        return wakeOf(hash, ref(monitor, 15), all, same, staysListed);
    }

private:
    struct Offers {
        MonitorWaitersTest* test;
        ThreadHash hash;
        std::vector<int> found;
    };
    static void record(void* context, MonitorWaiter* w) {
        auto* offers = static_cast<Offers*>(context);
        EXPECT_TRUE(w->woken);
        std::size_t stripe = static_cast<std::uint32_t>(offers->hash) % MONITOR_WAITER_BUCKETS % MONITOR_WAITER_STRIPES;
        EXPECT_TRUE(offers->test->waiters->byMonitor[stripe].locked.load()) << "offered after the lock was let go";
        offers->found.push_back(static_cast<int>(w - offers->test->nodes));
    }
};

// The VM may report a woken waiter's wait ended before the notify that woke it has made its
// offer: the record stays listed until that notify is done, so the notify finds it. A
// notify that offers nothing (it threw) ends all the same.
TEST_F(MonitorWaitersTest, AWaitEndedWhileANotifyIsOnItsWayWaitsForIt) {
    MonitorWaiter* woken = wait(0, 1, 10);
    MonitorWaiter* bystander = wait(1, 2, 10 + MONITOR_WAITER_BUCKETS);   // same bucket, other monitor
    beginNotify(*waiters, 10);
    std::atomic<bool> removed{false};
    std::thread ended([&] {
        removeMonitorWaiter(*waiters, woken);
        removed = true;
    });
    for (int i = 0; i < 1000 && !removed; ++i) std::this_thread::yield();
    EXPECT_FALSE(removed) << "the record left while the notify was on its way";
    EXPECT_EQ(wakeOf(10, ref(1, 15), false, sameMonitor, staysListed, false), std::vector<int>{0});
    ended.join();
    EXPECT_TRUE(woken->woken);
    beginNotify(*waiters, 10);
    endNotify(*waiters, 10);
    removeMonitorWaiter(*waiters, bystander);
    EXPECT_TRUE(bystander->woken) << "off the list";
    EXPECT_EQ(wake(2, 10 + MONITOR_WAITER_BUCKETS, true), std::vector<int>{});
}

TEST_F(MonitorWaitersTest, NotifyWakesTheLongestWaiterOfThatMonitor) {
    wait(0, 1, 10);
    wait(1, 2, 20);
    wait(2, 1, 10);
    EXPECT_EQ(wake(1, 10, false), std::vector<int>{0});
    EXPECT_FALSE(nodes[2].woken);
    EXPECT_EQ(wake(1, 10, false), std::vector<int>{2});
    EXPECT_EQ(wake(1, 10, false), std::vector<int>{});
    EXPECT_EQ(wake(2, 20, false), std::vector<int>{1});
}

TEST_F(MonitorWaitersTest, NotifyAllWakesEveryWaiterOfThatMonitorInWaitOrder) {
    // 10 and 10 + the bucket count share a bucket; so do -1 and the last bucket.
    const ThreadHash sharing = 10 + static_cast<ThreadHash>(MONITOR_WAITER_BUCKETS);
    const ThreadHash last = static_cast<ThreadHash>(MONITOR_WAITER_BUCKETS) - 1;
    wait(0, 1, 10);
    wait(1, 2, sharing);
    wait(2, 1, 10);
    wait(3, 3, -1);
    wait(4, 1, 10);
    wait(5, 4, last);
    wait(6, 3, -1);
    EXPECT_EQ(wake(1, 10, true), (std::vector<int>{0, 2, 4}));
    // The hash tells monitors apart before the references are compared.
    EXPECT_EQ(wake(3, -1, true, anyMonitor), (std::vector<int>{3, 6}));
    EXPECT_EQ(wake(4, last, true), std::vector<int>{5});
    EXPECT_EQ(wake(2, sharing, true), std::vector<int>{1});
    EXPECT_EQ(wake(2, sharing, true), std::vector<int>{});
}

TEST_F(MonitorWaitersTest, MonitorsSharingAHashAreTwo) {
    wait(0, 1, 42);
    wait(1, 2, 42);
    wait(2, 1, 42);
    wait(3, 2, 42);
    EXPECT_EQ(wake(2, 42, false), std::vector<int>{1});
    EXPECT_EQ(wake(1, 42, true), (std::vector<int>{0, 2}));
    EXPECT_EQ(wake(2, 42, true), std::vector<int>{3});
}

struct RemovalCase {
    const char* name;
    int waiting;                // nodes 0.. wait on one monitor
    std::vector<int> removed;   // in this order
};
void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

class MonitorWaiterRemovals : public MonitorWaitersTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(MonitorWaiterRemovals, TheOthersKeepTheirOrder) {
    const RemovalCase& c = GetParam();
    for (int i = 0; i < c.waiting; ++i) wait(i, 1, 10);
    for (int i : c.removed) removeMonitorWaiter(*waiters, &nodes[i]);
    for (int i : c.removed) removeMonitorWaiter(*waiters, &nodes[i]);   // twice changes nothing
    std::vector<int> left;
    for (int i = 0; i < c.waiting; ++i) {
        bool removed = false;
        for (int r : c.removed) removed = removed || r == i;
        if (!removed) left.push_back(i);
    }
    // A new waiter still goes last, after whatever is left.
    wait(c.waiting, 1, 10);
    left.push_back(c.waiting);
    EXPECT_EQ(wake(1, 10, true), left);
}

INSTANTIATE_TEST_SUITE_P(Cases, MonitorWaiterRemovals,
                         ::testing::Values(RemovalCase{"TheOnlyOne", 1, {0}}, RemovalCase{"TheHead", 4, {0}},
                                           RemovalCase{"TheTail", 4, {3}}, RemovalCase{"AMiddleOne", 4, {2}},
                                           RemovalCase{"TailThenHead", 4, {3, 0}},
                                           RemovalCase{"AllButOne", 4, {1, 0, 3}},
                                           RemovalCase{"Everyone", 3, {1, 2, 0}}),
                         [](const ::testing::TestParamInfo<RemovalCase>& p) { return std::string(p.param.name); });

TEST_F(MonitorWaitersTest, RemovingAWokenWaiterLeavesTheListAlone) {
    wait(0, 1, 10);
    wait(1, 1, 10);
    wait(2, 1, 10);
    wait(3, 1, 10);
    ASSERT_EQ(wake(1, 10, true), (std::vector<int>{0, 1, 2, 3}));
    nodes[1].offeredBy = 77;   // as a notifier leaves it
    // Others begin to wait before node 2's thread gets out of its wait and removes it.
    wait(4, 1, 10);
    wait(5, 1, 10);
    removeMonitorWaiter(*waiters, &nodes[2]);
    EXPECT_EQ(wake(1, 10, false), std::vector<int>{4});

    // A woken node waiting again starts clean.
    wait(1, 1, 10);
    EXPECT_FALSE(nodes[1].woken);
    EXPECT_EQ(nodes[1].offeredBy, 0);
    EXPECT_EQ(nodes[1].offer, nullptr);
    EXPECT_EQ(wake(1, 10, true), (std::vector<int>{5, 1}));
}

// A notify that meets a waiter which may have left the VM's set unseen (timed out,
// interrupted) cannot tell whom the VM woke: it takes nobody, and the first sure waiter
// behind it becomes unsure, since it may be the one woken. Each row: which of nodes 0..3
// (one monitor) are unsure or past their deadline as the notifies come, and what each
// notify takes.
struct UnsureCase {
    const char* name;
    std::vector<int> unsure;            // marked unsure when they begin to wait
    std::vector<int> pastDeadline;      // their deadline passes before the first notify
    std::vector<bool> notifies;         // all, for each notify in turn
    std::vector<std::vector<int>> woken;
    std::vector<int> unsureAfter;       // the nodes left unsure
};
void PrintTo(const UnsureCase& c, std::ostream* out) { *out << c.name; }

class MonitorWaitersUnsure : public MonitorWaitersTest, public ::testing::WithParamInterface<UnsureCase> {};

TEST_P(MonitorWaitersUnsure, NotifiesTakeOnlyTheSurelyWoken) {
    const UnsureCase& c = GetParam();
    for (int i = 0; i < 4; ++i) {
        nodes[i].unsure = false;
        nodes[i].deadline = 0;
        for (int u : c.unsure) nodes[i].unsure = nodes[i].unsure || u == i;
        wait(i, 1, 10);
    }
    for (int d : c.pastDeadline) nodes[d].deadline = 1;
    ASSERT_EQ(c.notifies.size(), c.woken.size());
    for (std::size_t n = 0; n < c.notifies.size(); ++n) {
        EXPECT_EQ(wakeOf(10, ref(1), c.notifies[n], sameMonitor, deadlinePassed), c.woken[n])
            << "notify " << n;
    }
    std::vector<int> unsure;
    for (int i = 0; i < 4; ++i) {
        if (nodes[i].unsure) unsure.push_back(i);
    }
    EXPECT_EQ(unsure, c.unsureAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MonitorWaitersUnsure,
    ::testing::Values(
        UnsureCase{"AllSure", {}, {}, {false, false}, {{0}, {1}}, {}},
        // W1 timed out unseen: the VM woke W2 (or W1 had not left yet): nobody is told.
        UnsureCase{"TimedOutHead", {}, {0}, {false, false, false}, {{}, {}, {}}, {0, 1, 2, 3}},
        UnsureCase{"UnsureMiddle", {2}, {}, {false, false, false}, {{0}, {1}, {}}, {2, 3}},
        UnsureCase{"UnsureTail", {3}, {}, {false, false, false, false}, {{0}, {1}, {2}, {}}, {3}},
        // notifyAll wakes whoever is still in the VM's set: the sure ones are told.
        UnsureCase{"NotifyAllPassesUnsure", {1}, {2}, {true, false}, {{0, 3}, {}}, {1, 2}},
        UnsureCase{"NotifyAfterAnUnsureNotify", {0}, {}, {false, true}, {{}, {2, 3}}, {0, 1}}),
    [](const ::testing::TestParamInfo<UnsureCase>& p) { return std::string(p.param.name); });

TEST_F(MonitorWaitersTest, UnmountedWaitsAreFoundByTheirThreads) {
    std::uintptr_t threads[3] = {100, 101, 102};
    ThreadHash hashes[3] = {7, 7 + static_cast<ThreadHash>(MONITOR_WAITER_BUCKETS), 9};
    for (int i = 0; i < 3; ++i) {
        wait(i, 1, 10);
        nodes[i].thread = ref(threads[i]);
        nodes[i].threadHash = hashes[i];
        keepUnmountedWaiter(*waiters, &nodes[i]);
    }
    EXPECT_EQ(takeUnmountedWaiter(*waiters, 7, ref(101), sameMonitor, nullptr), nullptr);   // another hash
    EXPECT_EQ(takeUnmountedWaiter(*waiters, hashes[1], ref(101, 3), sameMonitor, nullptr), &nodes[1]);
    EXPECT_EQ(takeUnmountedWaiter(*waiters, hashes[1], ref(101), sameMonitor, nullptr), nullptr);   // taken
    EXPECT_EQ(takeUnmountedWaiter(*waiters, 7, ref(100), sameMonitor, nullptr), &nodes[0]);
    EXPECT_EQ(takeUnmountedWaiter(*waiters, 9, ref(102), sameMonitor, nullptr), &nodes[2]);
    // Still listed on their monitor until the wait really ends.
    EXPECT_EQ(wake(1, 10, true), (std::vector<int>{0, 1, 2}));
}

// Threads wait and notify on several monitors at once, as in a VM: a waiter lists itself
// while it owns its monitor (a mutex stands in for it), then leaves the list without it, as
// the end of a wait does; a notifier owns the monitor while it wakes. Each notify marks
// what it offers with its monitor, and every waiter checks that what it was offered came
// from its own monitor. With one hash for all (as with -XX:hashCode=2) every monitor
// shares one stripe and one list.
struct StripeCase {
    const char* name;
    bool oneHash;
};
void PrintTo(const StripeCase& c, std::ostream* out) { *out << c.name; }

class MonitorWaiterStripes : public ::testing::TestWithParam<StripeCase> {};

constexpr int STRIPE_MONITORS = 4;
constexpr int STRIPE_WAITERS = 4;
constexpr int STRIPE_NOTIFIERS = 2;
constexpr int STRIPE_ROUNDS = 2000;
const char STRIPE_TAGS[STRIPE_MONITORS] = {};   // monitor m's offers carry &STRIPE_TAGS[m]

struct StripeNotify {
    int monitor;
    std::atomic<long>* offered;
};

void offerFromMonitor(void* context, MonitorWaiter* waiter) {
    auto* notify = static_cast<StripeNotify*>(context);
    waiter->offeredBy = notify->monitor + 1;
    waiter->offeredAt = &STRIPE_TAGS[notify->monitor];
    notify->offered->fetch_add(1);
}

TEST_P(MonitorWaiterStripes, EachMonitorsOffersReachOnlyItsOwnWaiters) {
    auto waiters = std::make_unique<MonitorWaiters>();   // zeroed
    std::mutex monitors[STRIPE_MONITORS];
    auto hashOf = [&](int m) { return GetParam().oneHash ? ThreadHash{1} : static_cast<ThreadHash>(100 + m); };
    std::atomic<long> offered{0};
    std::atomic<long> received{0};
    std::atomic<long> misdelivered{0};
    std::atomic<int> waitersLeft{STRIPE_WAITERS};
    std::vector<std::thread> threads;
    for (int k = 0; k < STRIPE_WAITERS; ++k) {
        threads.emplace_back([&, k] {
            MonitorWaiter node = {};
            for (int round = 0; round < STRIPE_ROUNDS; ++round) {
                int m = (k + round) % STRIPE_MONITORS;
                {
                    std::lock_guard<std::mutex> owns(monitors[m]);
                    node.monitor = ref(static_cast<std::uintptr_t>(m) + 1, static_cast<std::uintptr_t>(k));
                    node.monitorHash = hashOf(m);
                    node.unsure = false;
                    addMonitorWaiter(*waiters, &node);
                }
                std::this_thread::yield();
                removeMonitorWaiter(*waiters, &node);
                // Off the list under the stripe's lock: the record is this thread's alone.
                if (node.offeredAt == nullptr) continue;
                received.fetch_add(1);
                if (node.offeredAt != &STRIPE_TAGS[m] || node.offeredBy != m + 1) misdelivered.fetch_add(1);
            }
            waitersLeft.fetch_sub(1);
        });
    }
    for (int n = 0; n < STRIPE_NOTIFIERS; ++n) {
        threads.emplace_back([&, n] {
            for (int round = 0; waitersLeft.load() > 0; ++round) {
                int m = (n + round) % STRIPE_MONITORS;
                std::lock_guard<std::mutex> owns(monitors[m]);
                StripeNotify notify{m, &offered};
                beginNotify(*waiters, hashOf(m));
                wakeMonitorWaiters(*waiters, hashOf(m), ref(static_cast<std::uintptr_t>(m) + 1, 15), round % 3 == 0,
                                   sameMonitor, staysListed, offerFromMonitor, &notify);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(misdelivered.load(), 0);
    EXPECT_EQ(received.load(), offered.load()) << "an offer was lost or given twice";
    EXPECT_GT(offered.load(), 0) << "no notify ever met a waiter: the case shows nothing";
    for (std::size_t b = 0; b < MONITOR_WAITER_BUCKETS; ++b) {
        EXPECT_EQ(waiters->heads[b], nullptr);
        EXPECT_EQ(waiters->tails[b], nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Hashes, MonitorWaiterStripes,
                         ::testing::Values(StripeCase{"OneHashForAll", true}, StripeCase{"AHashPerMonitor", false}),
                         [](const ::testing::TestParamInfo<StripeCase>& p) { return std::string(p.param.name); });

// Unmounted waits of many threads at once, kept and taken back by their own threads; with
// one hash for all, in one stripe.
TEST_P(MonitorWaiterStripes, UnmountedWaitsOfManyThreadsAtOnceAreEachFoundByItsOwn) {
    auto waiters = std::make_unique<MonitorWaiters>();   // zeroed
    std::atomic<long> wrong{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < STRIPE_WAITERS; ++k) {
        threads.emplace_back([&, k] {
            MonitorWaiter node = {};
            node.thread = ref(static_cast<std::uintptr_t>(k) + 1);
            node.threadHash = GetParam().oneHash ? 1 : 100 + k;
            for (int round = 0; round < STRIPE_ROUNDS; ++round) {
                keepUnmountedWaiter(*waiters, &node);
                std::this_thread::yield();
                if (takeUnmountedWaiter(*waiters, node.threadHash, ref(static_cast<std::uintptr_t>(k) + 1, 3),
                                        sameMonitor, nullptr) != &node) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (std::size_t b = 0; b < MONITOR_WAITER_BUCKETS; ++b) EXPECT_EQ(waiters->unmounted[b], nullptr);
}

}  // namespace

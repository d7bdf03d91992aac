import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;

import veskline.Context;

/**
 * A notify's context reaches only a thread the VM woke. Each case lines waiters up on one
 * monitor so that the program knows whom each notify wakes (HotSpot wakes the longest
 * waiter still waiting), then checks that every woken thread reads its own context or its
 * real waker's, never another notifier's. "Carried" counts the waiters that read their
 * waker's; a miss is allowed, a misdelivery never.
 *
 * Compiled for 17: virtual threads through reflection, used where the JDK has them.
 */
public final class WaitFaults {
    private static final Method START_VIRTUAL = virtualStarter();

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "virtual-head": virtualHead(); break;
            case "timed-out-head": stuckHead(false); break;
            case "interrupted-head": stuckHead(true); break;
            case "random": random(Long.parseLong(args[1])); break;
            case "mailbox": mailbox(Integer.parseInt(args[1]), Integer.parseInt(args[2])); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    // The mailbox: one item at a time, put only while the worker waits for it.
    private static final Object MAILBOX = new Object();
    private static final Semaphore READY = new Semaphore(0);
    private static int[] slot;        // {putter's uid, what the worker read}; guarded by MAILBOX
    private static boolean stopped;   // guarded by MAILBOX

    /**
     * A server's hand-off: request threads, each with a uid of its own, take turns putting
     * an item for one worker and notifyAll; the worker, woken by that notifyAll alone (the
     * turn's permit is given back while the worker holds the mailbox, just before it waits),
     * reads its context and answers with notifyAll. The worker is woken right after the
     * putter's notify: the VM may report its wait ended before the putter's notify is back in
     * the agent. Every item must find the putter's uid in the worker.
     */
    static void mailbox(int requesters, int items) throws Exception {
        Thread worker = new Thread(WaitFaults::work, "worker");
        worker.start();
        AtomicInteger carried = new AtomicInteger();
        AtomicInteger other = new AtomicInteger();
        List<Thread> threads = new ArrayList<>();
        for (int r = 0; r < requesters; r++) {
            final int base = 1000 + r * items;
            Thread requester = new Thread(() -> {
                try {
                    for (int i = 0; i < items / requesters; i++) {
                        int uid = base + i;
                        Context.enter(uid);
                        int[] item = {uid, -1};
                        READY.acquire();
                        synchronized (MAILBOX) {
                            slot = item;
                            MAILBOX.notifyAll();
                            while (item[1] < 0) MAILBOX.wait();
                        }
                        (item[1] == uid ? carried : other).incrementAndGet();
                    }
                } catch (InterruptedException e) {
                    throw new AssertionError(e);
                }
            }, "requester-" + r);
            threads.add(requester);
            requester.start();
        }
        for (Thread t : threads) t.join();
        synchronized (MAILBOX) {
            stopped = true;
            MAILBOX.notifyAll();
        }
        worker.join();
        int total = (items / requesters) * requesters;
        System.out.println("mailbox: " + total + " hand-offs, the worker read the putter's " + carried.get() + "/"
                + total + ", another's " + other.get());
    }

    static void work() {
        try {
            while (true) {
                int[] item;
                synchronized (MAILBOX) {
                    READY.release();
                    while (slot == null && !stopped) MAILBOX.wait();
                    if (slot == null) return;
                    item = slot;
                    slot = null;
                }
                int read = Context.current();
                synchronized (MAILBOX) {
                    item[1] = read;
                    MAILBOX.notifyAll();
                }
            }
        } catch (InterruptedException e) {
            throw new AssertionError(e);
        }
    }

    /**
     * Virtual V (100) waits, then platform P (200); N (5) notifies, which wakes V; then a
     * notifier without a context wakes P. P must read 200: the first notify was V's.
     */
    static void virtualHead() throws Exception {
        if (START_VIRTUAL == null) skip();
        final int rounds = 5;
        int platformOwn = 0;
        int virtualCarried = 0;
        int misdelivered = 0;
        for (int round = 0; round < rounds; round++) {
            Object lock = new Object();
            int[] read = new int[2];
            Waiting waiting = new Waiting();
            Thread v = startVirtual(() -> read[0] = waitOnce(lock, 100, 0, waiting));
            waiting.await(1);
            Thread p = start(() -> read[1] = waitOnce(lock, 200, 0, waiting));
            waiting.await(2);
            notifyOnce(lock, 5, false);
            v.join();
            notifyOnce(lock, 0, false);
            p.join();
            if (read[1] == 200) platformOwn++;
            else misdelivered++;
            if (read[0] == 5) virtualCarried++;
            else if (read[0] != 100) misdelivered++;
        }
        System.out.println("virtual-head: " + rounds + " rounds, misdelivered " + misdelivered
                + ", the platform waiter read its own " + platformOwn + "/" + rounds
                + ", the virtual waiter read its waker's " + virtualCarried + "/" + rounds);
    }

    /**
     * W1 (11) waits with a short timeout, or is interrupted, while N holds the monitor;
     * W2 (12) and W3 (13) wait without one. N, carrying 5, notifies, which wakes W2 (W1 has
     * left the wait set, and waits for the monitor); then, still holding it, N enters 9 and
     * notifies again, which wakes W3. W2 may read 12 or 5, W3 13 or 9; W1 always 11.
     */
    static void stuckHead(boolean interrupt) throws Exception {
        final int rounds = 10;
        int misdelivered = 0;
        int carried = 0;
        for (int round = 0; round < rounds; round++) {
            Object lock = new Object();
            int[] read = new int[3];
            Waiting waiting = new Waiting();
            Thread w1 = start(() -> read[0] = waitOnce(lock, 11, interrupt ? 0 : 200, waiting));
            waiting.await(1);
            Thread w2 = start(() -> read[1] = waitOnce(lock, 12, 0, waiting));
            waiting.await(2);
            Thread w3 = start(() -> read[2] = waitOnce(lock, 13, 0, waiting));
            waiting.await(3);
            Thread n = start(() -> {
                Context.enter(5);
                synchronized (lock) {
                    if (interrupt) w1.interrupt();
                    sleep(400);   // W1 leaves the wait set meanwhile, and waits for the monitor
                    lock.notify();
                    Context.enter(9);
                    lock.notify();
                }
            });
            n.join();
            w1.join();
            w2.join();
            w3.join();
            if (read[0] != 11) misdelivered++;
            if (read[1] == 5) carried++;
            else if (read[1] != 12) misdelivered++;
            if (read[2] == 9) carried++;
            else if (read[2] != 13) misdelivered++;
        }
        System.err.println("carried " + carried + "/" + (2 * rounds));
        System.out.println((interrupt ? "interrupted-head: " : "timed-out-head: ") + rounds
                + " rounds, misdelivered " + misdelivered + ", carried " + (carried >= rounds ? "most" : "few"));
    }

    /**
     * Rounds of platform and virtual waiters (virtual where the JDK has them) on one monitor,
     * some timed, some interrupted, woken by notify and notifyAll from notifiers with and
     * without contexts. Before each notify the notifier holds the monitor long enough for
     * every timed-out or interrupted waiter to have left the wait set, so the program knows
     * whom the VM wakes: the first of the others in wait order, or all of them.
     */
    static void random(long seed) throws Exception {
        Random random = new Random(seed);
        final int rounds = 12;
        int woken = 0;
        int carried = 0;
        int misdelivered = 0;
        int uids = 1000;
        for (int round = 0; round < rounds; round++) {
            Object lock = new Object();
            int count = 3 + random.nextInt(4);
            List<Thread> threads = new ArrayList<>();
            int[] own = new int[count];
            int[] read = new int[count];
            boolean[] stuck = new boolean[count];   // timed out or interrupted: woken by nobody
            Map waker = new Map();
            Waiting waiting = new Waiting();
            for (int i = 0; i < count; i++) {
                int index = i;
                own[i] = ++uids;
                boolean timed = random.nextInt(4) == 0;
                stuck[i] = timed;
                Runnable body = () -> read[index] = waitOnce(lock, own[index], timed ? 5 : 0, waiting);
                threads.add(START_VIRTUAL != null && random.nextBoolean() ? startVirtual(body) : start(body));
                waiting.await(i + 1);
            }
            for (int i = 0; i < count; i++) {
                if (!stuck[i] && random.nextInt(5) == 0) {
                    stuck[i] = true;
                    threads.get(i).interrupt();
                }
            }
            List<Integer> inLine = new ArrayList<>();
            for (int i = 0; i < count; i++) {
                if (!stuck[i]) inLine.add(i);
            }
            while (!inLine.isEmpty()) {
                boolean all = random.nextInt(3) == 0;
                int notifier = random.nextInt(3) == 0 ? 0 : ++uids;
                List<Integer> wakes = all ? new ArrayList<>(inLine) : List.of(inLine.get(0));
                inLine.removeAll(wakes);
                for (int index : wakes) waker.put(index, notifier);
                Thread n = start(() -> {
                    if (notifier != 0) Context.enter(notifier);
                    synchronized (lock) {
                        sleep(40);
                        if (all) lock.notifyAll();
                        else lock.notify();
                    }
                });
                n.join();
            }
            for (Thread thread : threads) thread.join();
            for (int i = 0; i < count; i++) {
                int expectedWaker = stuck[i] ? 0 : waker.get(i);
                if (!stuck[i]) woken++;
                if (read[i] == expectedWaker && expectedWaker != 0) carried++;
                else if (read[i] != own[i]) {
                    misdelivered++;
                    System.err.println("round " + round + " waiter " + i + " read " + read[i] + ", own " + own[i]
                            + ", waker " + expectedWaker);
                }
            }
        }
        System.err.println("woken " + woken + ", carried " + carried);
        System.out.println("random: " + rounds + " rounds, misdelivered " + misdelivered);
    }

    /** Enters own, waits once on lock (with a timeout if millis > 0), reads its context. */
    static int waitOnce(Object lock, int own, long millis, Waiting waiting) {
        Context.enter(own);
        synchronized (lock) {
            waiting.arrived();
            try {
                lock.wait(millis);
            } catch (InterruptedException e) {
                // an interrupted waiter was woken by nobody
            }
        }
        return Context.current();
    }

    static void notifyOnce(Object lock, int uid, boolean all) throws InterruptedException {
        start(() -> {
            if (uid != 0) Context.enter(uid);
            synchronized (lock) {
                if (all) lock.notifyAll();
                else lock.notify();
            }
        }).join();
    }

    /** How many have begun to wait; a waiter counts once it holds the monitor, just before its wait. */
    static final class Waiting {
        private final AtomicInteger arrived = new AtomicInteger();

        void arrived() {
            arrived.incrementAndGet();
        }

        /** Returns once n have arrived and the last of them is inside its wait (it gave the monitor up). */
        void await(int n) throws InterruptedException {
            while (arrived.get() < n) Thread.sleep(1);
            Thread.sleep(20);
        }
    }

    static final class Map {
        private final ConcurrentHashMap<Integer, Integer> map = new ConcurrentHashMap<>();

        void put(int key, int value) {
            map.put(key, value);
        }

        int get(int key) {
            return map.getOrDefault(key, 0);
        }
    }

    static Thread start(Runnable body) {
        Thread thread = new Thread(body);
        thread.start();
        return thread;
    }

    static Thread startVirtual(Runnable body) {
        try {
            return (Thread) START_VIRTUAL.invoke(null, body);
        } catch (IllegalAccessException | InvocationTargetException e) {
            throw new IllegalStateException(e);
        }
    }

    static Method virtualStarter() {
        try {
            return Thread.class.getMethod("startVirtualThread", Runnable.class);
        } catch (NoSuchMethodException e) {
            return null;
        }
    }

    static void skip() {
        System.out.println("SKIP: no virtual threads on Java " + Runtime.version().feature());
        System.exit(77);
    }

    static void sleep(long millis) {
        try {
            TimeUnit.MILLISECONDS.sleep(millis);
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    private WaitFaults() {}
}

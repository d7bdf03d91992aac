import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import veskline.Context;

/**
 * Many live contexts through the Java API, as a loaded server has them: every request
 * thread alive at once with a context of its own, handing it to a child it starts and to
 * a waiter it wakes. A value read anywhere that belongs to another request is a leak.
 */
public final class ScaleUse {
    private static final int FIRST_UID = 100_000;

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "contexts": contexts(Integer.parseInt(args[1])); break;
            case "churn": churn(Integer.parseInt(args[1])); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    static void contexts(int requests) throws Exception {
        int bystanders = 20;
        int[] childRead = new int[requests];
        int[] waiterRead = new int[requests];
        int[] bystanderRead = new int[bystanders];
        Object[] locks = new Object[requests];
        boolean[] released = new boolean[requests];
        Thread[] waiters = new Thread[requests];
        // Waiters and bystanders start first, from a thread without a context.
        CountDownLatch bystandersGo = new CountDownLatch(1);
        Thread[] standing = new Thread[bystanders];
        for (int i = 0; i < bystanders; i++) {
            int index = i;
            standing[i] = start(() -> {
                await(bystandersGo);
                bystanderRead[index] = Context.current();
            });
        }
        for (int i = 0; i < requests; i++) {
            int index = i;
            locks[i] = new Object();
            waiters[i] = start(() -> {
                synchronized (locks[index]) {
                    while (!released[index]) {
                        try {
                            locks[index].wait();
                        } catch (InterruptedException e) {
                            throw new IllegalStateException(e);
                        }
                    }
                }
                waiterRead[index] = Context.current();
            });
        }
        for (Thread waiter : waiters) {
            while (waiter.getState() != Thread.State.WAITING) Thread.onSpinWait();
        }

        CountDownLatch allEntered = new CountDownLatch(requests);
        CountDownLatch allDone = new CountDownLatch(requests);
        Thread[] requestThreads = new Thread[requests];
        for (int i = 0; i < requests; i++) {
            int index = i;
            requestThreads[i] = start(() -> {
                Context.enter(FIRST_UID + index);
                allEntered.countDown();
                await(allEntered);   // every context live at once from here
                Thread child = start(() -> childRead[index] = Context.current());
                synchronized (locks[index]) {
                    released[index] = true;
                    locks[index].notifyAll();
                }
                join(child);
                join(waiters[index]);
                allDone.countDown();
                await(allDone);      // and still live until every request has finished
            });
        }
        for (Thread thread : requestThreads) join(thread);
        bystandersGo.countDown();
        for (Thread thread : standing) join(thread);

        int children = 0;
        int woken = 0;
        int leaked = 0;
        for (int i = 0; i < requests; i++) {
            if (childRead[i] == FIRST_UID + i) children++;
            else if (childRead[i] != 0) leaked++;
            if (waiterRead[i] == FIRST_UID + i) woken++;
            else if (waiterRead[i] != 0) leaked++;
        }
        int quiet = 0;
        for (int value : bystanderRead) {
            if (value == 0) quiet++;
            else leaked++;
        }
        System.out.println("contexts: " + requests + " live, children " + children + "/" + requests + ", waiters " + woken
                + "/" + requests + ", bystanders read 0 " + quiet + "/" + bystanders + ", leaked " + leaked);
    }

    /**
     * Short-lived threads, each entering a context of its own and handing it to a child:
     * what the agent keeps for a thread goes with it, so the resident set stays flat.
     */
    static void churn(int threads) throws Exception {
        int batch = 8;
        runThreads(threads / 10, batch);   // warm up: the VM's own structures for threads settle
        long before = residentKiB();
        AtomicInteger carried = new AtomicInteger();
        int rounds = threads / 2 / batch;   // each parent starts a child: two threads a turn
        for (int round = 0; round < rounds; round++) {
            Thread[] group = new Thread[batch];
            for (int i = 0; i < batch; i++) {
                int uid = FIRST_UID + round * batch + i;
                group[i] = start(() -> {
                    Context.enter(uid);
                    int[] read = {0};
                    Thread child = start(() -> read[0] = Context.current());
                    join(child);
                    if (read[0] == uid) carried.incrementAndGet();
                });
            }
            for (Thread thread : group) join(thread);
        }
        long grewKiB = residentKiB() - before;
        System.out.println("churn: " + rounds * batch * 2 + " threads with contexts, children carried " + carried.get()
                + ", resident set grew by " + (grewKiB < 12 * 1024 ? "less than 12 MB" : grewKiB + " KiB"));
    }

    static void runThreads(int count, int batch) {
        for (int done = 0; done < count; done += batch) {
            Thread[] group = new Thread[batch];
            for (int i = 0; i < batch; i++) group[i] = start(() -> Context.enter(7));
            for (Thread thread : group) join(thread);
        }
    }

    static long residentKiB() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IllegalStateException("no VmRSS");
    }

    static Thread start(Runnable body) {
        Thread thread = new Thread(null, body, "t", 256 * 1024);
        thread.start();
        return thread;
    }

    static void await(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    static void join(Thread thread) {
        try {
            thread.join();
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    private ScaleUse() {}
}

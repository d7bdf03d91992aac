import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.Phaser;

/**
 * The agent's history of hand-overs is bounded: a thread with a context wakes a group of
 * waiters with notifyAll round after round, 200,000 hand-overs in all, and the resident
 * set of the process may not grow by more than a small margin over them. A history that
 * kept every hand-over would hold at least 16 bytes each: 3.2 MB.
 *
 * Each round is deterministic: every waiter arrives at the phaser while it holds the
 * monitor and gives the monitor up only by waiting, so once the notifier holds it, all
 * waiters sit in its wait set and the notifyAll wakes each of them: one hand-over per
 * waiter. The phaser parks threads without notify, so it hands nothing over itself.
 *
 * The resident set is read from /proc/self/status after a warm-up of the same rounds, so
 * that code compiled, memory the VM and the C library keep for reuse, and the history's
 * own bounded pages are in place before the first sample. The case's JVM flags keep the
 * rest still (see tests/jvm/CMakeLists.txt).
 */
public final class HistoryBound {
    // No more: on JDK 17 an event callback that holds more than 32 local references
    // (GetObjectMonitorUsage makes two per waiter) takes a JNI handle block the VM never
    // reuses, about 300 bytes per notify, which would drown what this case looks for.
    private static final int WAITERS = 12;
    private static final int WARM_UP_ROUNDS = 1_500;
    private static final int MEASURED_ROUNDS = 16_667;   // 200,004 hand-overs
    private static final long GROWTH_LIMIT_KB = 2 * 1024;

    private static final Object lock = new Object();
    private static int round;   // guarded by lock

    public static void main(String[] args) throws InterruptedException, IOException {
        Phaser arrived = new Phaser(WAITERS + 1);
        int[] seen = new int[WAITERS];
        Thread[] waiters = new Thread[WAITERS];
        // Started before main enters its context: what they carry, they were woken with.
        for (int i = 0; i < WAITERS; i++) {
            int index = i;
            waiters[i] = new Thread(() -> {
                waitRounds(arrived);
                seen[index] = Context.current();
            }, "waiter-" + i);
            waiters[i].start();
        }
        Context.enter(7);

        notifyRounds(arrived, WARM_UP_ROUNDS);
        long before = residentKb();
        notifyRounds(arrived, MEASURED_ROUNDS);
        long after = residentKb();

        synchronized (lock) {
            round = -1;   // the waiters' last round
            lock.notifyAll();
        }
        for (Thread waiter : waiters) waiter.join();
        long growth = after - before;
        String verdict = growth < GROWTH_LIMIT_KB
                ? "grew by less than " + GROWTH_LIMIT_KB / 1024 + " MB"
                : "grew by " + growth + " kB (" + before + " kB to " + after + " kB)";
        System.out.println("history: " + (long) MEASURED_ROUNDS * WAITERS + " hand-overs, "
                + Context.tally("waiters", 7, seen) + ", resident set " + verdict);
    }

    /** Each round: all waiters wait on the monitor, then one notifyAll wakes them all. */
    static void notifyRounds(Phaser arrived, int rounds) {
        for (int i = 0; i < rounds; i++) {
            arrived.arriveAndAwaitAdvance();
            synchronized (lock) {
                round++;
                lock.notifyAll();
            }
        }
    }

    static void waitRounds(Phaser arrived) {
        synchronized (lock) {
            while (round >= 0) {
                int current = round;
                arrived.arrive();
                while (round == current) {
                    try {
                        lock.wait();
                    } catch (InterruptedException e) {
                        throw new IllegalStateException(e);
                    }
                }
            }
        }
    }

    static long residentKb() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.substring("VmRSS:".length()).replace("kB", "").trim());
            }
        }
        throw new IllegalStateException("no VmRSS in /proc/self/status");
    }
}

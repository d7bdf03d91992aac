import java.util.ArrayList;
import java.util.List;

/**
 * The notify road as the breakpoints mode takes it, through Object.wait, notify and
 * notifyAll themselves: each woken thread reads the notifier's context at once, without a
 * thread start in between; a thread the call did not wake keeps its own.
 *
 * Every waiter enters a context of its own first (11, 12, ...), so a hand-over that went
 * to the wrong thread shows as a wrong value, not as a missing one.
 */
public final class WaitRoad {
    private static final int NOTIFIER = 7;

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "order": order(); break;
            case "timeout": timeout(); break;
            case "interrupted": interrupted(); break;
            case "no-uid": noUid(); break;
            case "nested": nested(); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    /** notify wakes the longest waiter first, and only it receives the context. */
    static void order() throws Exception {
        Object lock = new Object();
        List<Waiter> waiters = new ArrayList<>();
        for (int i = 1; i <= 3; i++) {
            Waiter waiter = new Waiter(lock, 10 + i, 0);
            waiter.begin();   // returns once it waits: the wait order is 1, 2, 3
            waiters.add(waiter);
        }
        Context.enter(NOTIFIER);
        StringBuilder woken = new StringBuilder();
        for (int round = 0; round < waiters.size(); round++) {
            synchronized (lock) {
                lock.notify();
            }
            Waiter next = awaitOneMore(waiters);
            woken.append(round == 0 ? "" : ", ").append(next.number()).append(" read ").append(next.read);
        }
        System.out.println("order: notify woke waiter " + woken);
    }

    /**
     * A waiter whose wait timed out while the notifier held the monitor is not woken by the
     * notifyAll that follows, though it had not left wait() yet; the other waiter is.
     */
    static void timeout() throws Exception {
        Waiter[] pair = stuckBesideWoken(50, false);
        System.out.println("timeout: the timed-out waiter reads " + pair[0].read + ", the woken one " + pair[1].read);
    }

    /** An interrupted waiter is not woken by a notifyAll that comes while it cannot leave. */
    static void interrupted() throws Exception {
        Waiter[] pair = stuckBesideWoken(0, true);
        System.out.println("interrupted: the interrupted waiter reads " + pair[0].read
                + (pair[0].wasInterrupted ? " (InterruptedException)" : " (not interrupted)")
                + ", the woken one " + pair[1].read);
    }

    /**
     * Two waiters; the notifier takes the monitor, lets the first one's wait end on its own
     * (its timeout passes, or it is interrupted) while it cannot take the monitor back, then
     * calls notifyAll. Gives the two once they have read what they carry.
     */
    static Waiter[] stuckBesideWoken(long timeout, boolean interrupt) throws Exception {
        Object lock = new Object();
        Waiter stuck = new Waiter(lock, 11, timeout);
        Waiter plain = new Waiter(lock, 12, 0);
        stuck.begin();
        plain.begin();
        Context.enter(NOTIFIER);
        synchronized (lock) {
            if (interrupt) stuck.thread.interrupt();
            // Long enough for the stuck waiter to leave the wait set even on a loaded machine.
            Thread.sleep(1000);
            lock.notifyAll();
        }
        stuck.thread.join();
        plain.thread.join();
        return new Waiter[] {stuck, plain};
    }

    /** A notifier without a context hands nothing over: each waiter keeps its own. */
    static void noUid() throws Exception {
        Object lock = new Object();
        Waiter first = new Waiter(lock, 11, 0);
        Waiter second = new Waiter(lock, 12, 0);
        first.begin();
        second.begin();
        Context.enter(0);
        synchronized (lock) {
            lock.notifyAll();
        }
        first.thread.join();
        second.thread.join();
        System.out.println("no-uid: the waiters read " + first.read + " and " + second.read);
    }

    /** Holding two monitors, a notify of the inner one wakes only that one's waiter. */
    static void nested() throws Exception {
        Object outer = new Object();
        Object inner = new Object();
        Waiter onOuter = new Waiter(outer, 11, 0);
        Waiter onInner = new Waiter(inner, 12, 0);
        onOuter.begin();
        onInner.begin();
        Context.enter(NOTIFIER);
        synchronized (outer) {
            synchronized (inner) {
                inner.notify();
            }
        }
        onInner.thread.join();
        Context.enter(0);
        synchronized (outer) {
            outer.notify();
        }
        onOuter.thread.join();
        System.out.println("nested: the inner monitor's waiter reads " + onInner.read
                + ", the outer one's, woken later without a context, " + onOuter.read);
    }

    static Waiter awaitOneMore(List<Waiter> waiters) throws InterruptedException {
        while (true) {
            for (Waiter waiter : waiters) {
                if (waiter.done && !waiter.reported) {
                    waiter.reported = true;
                    return waiter;
                }
            }
            Thread.sleep(1);
        }
    }

    /** Enters its own context, waits once on the monitor, then reads what it carries. */
    static final class Waiter {
        final Object lock;
        final int own;
        final long timeout;
        Thread thread;
        volatile boolean done;
        volatile boolean wasInterrupted;
        volatile int read = Integer.MIN_VALUE;
        boolean reported;

        Waiter(Object lock, int own, long timeout) {
            this.lock = lock;
            this.own = own;
            this.timeout = timeout;
        }

        int number() {
            return own - 10;
        }

        void begin() {
            thread = new Thread(() -> {
                Context.enter(own);
                synchronized (lock) {
                    try {
                        lock.wait(timeout);
                    } catch (InterruptedException e) {
                        wasInterrupted = true;
                    }
                }
                read = Context.current();
                done = true;
            }, "waiter-" + own);
            thread.start();
            Thread.State waiting = timeout == 0 ? Thread.State.WAITING : Thread.State.TIMED_WAITING;
            while (thread.getState() != waiting) Thread.onSpinWait();
        }
    }
}

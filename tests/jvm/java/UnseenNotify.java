import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Method;
import java.util.concurrent.CountDownLatch;

/**
 * notify calls that no invoke instruction names, and one that throws.
 *
 * Method.invoke and a method handle reach Object.notify without an invoke instruction that
 * names notify in any class the program has. The breakpoints mode sees them all the same,
 * through the native itself, so each woken thread reads the notifier's context; so does the
 * one a plain notify wakes. (A VM whose notify the agent cannot wrap falls back to
 * breakpoints at such instructions, and would not see the first two.)
 *
 * A notify by a thread that does not own the monitor throws: nothing is handed over, and
 * the next notify hands over as usual.
 */
public final class UnseenNotify {
    private static final int NOTIFIER = 7;

    public static void main(String[] args) throws Throwable {
        switch (args[0]) {
            case "reflection": reflection(); break;
            case "throwing": throwing(); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    static void reflection() throws Throwable {
        Method notifyMethod = Object.class.getMethod("notify");
        MethodHandle notifyHandle = MethodHandles.lookup().findVirtual(Object.class, "notify",
                MethodType.methodType(void.class));

        // Contexts of their own, each its own uid: an enter of a uid takes it from others.
        Waiter byReflection = new Waiter(11);
        Waiter byHandle = new Waiter(12);
        Waiter plain = new Waiter(13);
        Context.enter(NOTIFIER);
        synchronized (byReflection.lock) {
            byReflection.notified = true;
            notifyMethod.invoke(byReflection.lock);
        }
        synchronized (byHandle.lock) {
            byHandle.notified = true;
            notifyHandle.invokeExact(byHandle.lock);
        }
        synchronized (plain.lock) {
            plain.notified = true;
            plain.lock.notify();
        }
        System.out.println("reflection: Method.invoke woke a thread that reads " + byReflection.read()
                + ", a method handle " + byHandle.read() + ", a plain notify " + plain.read());
    }

    static void throwing() throws InterruptedException {
        Waiter held = new Waiter(0);
        Waiter next = new Waiter(0);
        Context.enter(NOTIFIER);
        String thrown = "nothing";
        // The failing call takes a snapshot of the monitor it owns, with a waiter in it.
        synchronized (held.lock) {
            try {
                next.lock.notify();
            } catch (IllegalMonitorStateException e) {
                thrown = e.getClass().getSimpleName();
            }
        }
        // A thread without a context lets that waiter go: it receives nothing.
        Thread other = new Thread(() -> {
            Context.enter(0);
            synchronized (held.lock) {
                held.notified = true;
                held.lock.notify();
            }
        });
        other.start();
        other.join();
        held.woken.await();
        // The next notify, holding the same monitor again: compared with the snapshot of
        // the failed call, the waiter gone since would look woken by this one.
        synchronized (held.lock) {
            synchronized (next.lock) {
                next.notified = true;
                next.lock.notify();
            }
        }
        System.out.println("throwing: " + thrown + ", the next notify woke a thread that reads " + next.read()
                + ", the waiter let go in between reads " + held.read());
    }

    /** A thread with a context of its own, waiting on a monitor of its own until notified. */
    static final class Waiter {
        final Object lock = new Object();
        private final CountDownLatch waiting = new CountDownLatch(1);
        final CountDownLatch woken = new CountDownLatch(1);
        private final CountDownLatch mayRead = new CountDownLatch(1);
        boolean notified;   // set under lock by whoever notifies; else a wake-up is spurious
        private int seen = Context.UNSEEN;
        private final Thread thread;

        Waiter(int uid) throws InterruptedException {
            thread = new Thread(() -> {
                Context.enter(uid);
                synchronized (lock) {
                    waiting.countDown();
                    while (!notified) {
                        try {
                            lock.wait();
                        } catch (InterruptedException e) {
                            throw new IllegalStateException(e);
                        }
                    }
                }
                woken.countDown();
                Context.await(mayRead);
                seen = Context.current();
            });
            thread.start();
            // It counted down holding the monitor, which it gives up only by waiting.
            waiting.await();
        }

        /** Lets the woken waiter read its context, and returns what it read. */
        int read() throws InterruptedException {
            mayRead.countDown();
            thread.join();
            return seen;
        }
    }
}

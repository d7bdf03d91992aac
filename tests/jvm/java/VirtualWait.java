import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.concurrent.TimeUnit;

/**
 * wait and notify between virtual threads, as they work without the agent: a hundred
 * virtual threads wait on one monitor (on JDK 24 and later the VM may unmount a virtual
 * thread inside wait) and a virtual thread with a context wakes them all with notifyAll.
 * Every waiter must wake; what each then reads is the agent's part, printed as counts.
 *
 * The program is compiled for 17, so it reaches Thread.startVirtualThread through
 * reflection; a JDK without it skips.
 */
public final class VirtualWait {
    private static final int WAITERS = 100;
    private static final Object lock = new Object();
    private static int waiting;
    private static boolean released;

    public static void main(String[] args) throws Exception {
        Method startVirtual;
        try {
            startVirtual = Thread.class.getMethod("startVirtualThread", Runnable.class);
        } catch (NoSuchMethodException e) {
            System.out.println("SKIP: no virtual threads on Java " + Runtime.version().feature());
            System.exit(77);
            return;
        }
        int[] read = new int[WAITERS];
        Thread[] waiters = new Thread[WAITERS];
        for (int i = 0; i < WAITERS; i++) {
            int index = i;
            waiters[i] = start(startVirtual, () -> {
                Context.enter(1000 + index);
                synchronized (lock) {
                    waiting++;
                    while (!released) {
                        try {
                            lock.wait();
                        } catch (InterruptedException e) {
                            throw new IllegalStateException(e);
                        }
                    }
                }
                read[index] = Context.current();
            });
        }
        while (true) {
            synchronized (lock) {
                if (waiting == WAITERS) break;
            }
            Thread.sleep(1);
        }
        start(startVirtual, () -> {
            Context.enter(7);
            synchronized (lock) {
                released = true;
                lock.notifyAll();
            }
        }).join();
        int woke = 0;
        for (Thread waiter : waiters) {
            waiter.join(TimeUnit.SECONDS.toMillis(30));
            if (!waiter.isAlive()) woke++;
        }
        int notifiers = 0;
        int own = 0;
        int none = 0;
        for (int i = 0; i < WAITERS; i++) {
            int value = read[i];
            if (value == 7) notifiers++;
            else if (value == 1000 + i) own++;
            else if (value == 0) none++;
        }
        System.out.println("virtual-wait: woke " + woke + "/" + WAITERS + ", read the notifier's " + notifiers
                + ", their own " + own + ", none " + none);
    }

    static Thread start(Method startVirtual, Runnable body) {
        try {
            return (Thread) startVirtual.invoke(null, body);
        } catch (IllegalAccessException | InvocationTargetException e) {
            throw new IllegalStateException(e);
        }
    }
}

import java.util.concurrent.CountDownLatch;

/**
 * What only the breakpoint mode sees: a context entered at the very top of main,
 * children started back to back, and waiters woken with no thread start after the
 * notify. With method events, each of these falls into a window where they are off.
 */
public final class EveryCall {
    private static final int CHILDREN = 20;
    private static final int WAITERS = 5;

    public static void main(String[] args) throws InterruptedException {
        Context.enter(7);
        int main = Context.current();

        int[] seen = new int[CHILDREN];
        Thread[] children = new Thread[CHILDREN];
        for (int i = 0; i < CHILDREN; i++) {
            int index = i;
            children[i] = new Thread(() -> seen[index] = Context.current());
            children[i].start();
        }
        int carried = 0;
        for (int i = 0; i < CHILDREN; i++) {
            children[i].join();
            if (seen[i] == 7) carried++;
        }

        Object lock = new Object();
        int[] woken = new int[WAITERS];
        CountDownLatch waiting = new CountDownLatch(WAITERS);
        Thread[] waiters = new Thread[WAITERS];
        for (int i = 0; i < WAITERS; i++) {
            int index = i;
            waiters[i] = new Thread(() -> {
                Context.enter(0);   // no context until woken
                synchronized (lock) {
                    waiting.countDown();
                    try {
                        lock.wait();
                    } catch (InterruptedException e) {
                        throw new IllegalStateException(e);
                    }
                }
                woken[index] = Context.current();
            });
            waiters[i].start();
        }
        waiting.await();
        // Every waiter is in wait() once it can take the lock again after counting down.
        for (Thread waiter : waiters) {
            while (waiter.getState() != Thread.State.WAITING) Thread.sleep(1);
        }
        synchronized (lock) {
            lock.notifyAll();
        }
        int wokenWithContext = 0;
        for (int i = 0; i < WAITERS; i++) {
            waiters[i].join();
            if (woken[i] == 7) wokenWithContext++;
        }
        System.out.println("every-call: main " + main + ", children " + carried + "/" + CHILDREN
                + ", woken " + wokenWithContext + "/" + WAITERS);
    }
}

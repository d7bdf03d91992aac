import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

/**
 * Forty virtual threads, one after another, each entering a context of its own (11 to
 * 50) and ending; then main enters 7 and a child of main reads it. Virtual threads must leave
 * no trace in the table of 30 contexts: had they stayed, main's context would find no
 * room and both would read 0.
 *
 * In the breakpoint mode, where the VM grants virtual-thread support (JDK 21+), a
 * virtual thread carries what it entered and leaves the table when it ends; in the
 * default mode it is left out and reads 0. The program is compiled for 17, so it
 * reaches Thread.startVirtualThread through reflection, and a JDK without it skips.
 */
public final class VirtualThreads {
    private static final int VIRTUAL_THREADS = 40;
    // Apart from main's 7, so that main finds its context only in a free record.
    private static final int FIRST_UID = 11;
    private static final int SKIP = 77;

    public static void main(String[] args) throws InterruptedException {
        Method startVirtual;
        try {
            startVirtual = Thread.class.getMethod("startVirtualThread", Runnable.class);
        } catch (NoSuchMethodException e) {
            System.out.println("SKIP: no virtual threads on Java " + Runtime.version().feature());
            System.exit(SKIP);
            return;
        }
        // The default mode sees calls only while method events are on: the return of a
        // start whose thread has not run yet switches them off, and the one platform thread
        // that virtual threads start, their carrier, is started with the first of them. The
        // case runs with a scheduler of one carrier, started here; then a started thread that
        // has run leaves method events on for good.
        startVirtual(startVirtual, () -> {}).join();
        Context.startAndJoinHelper();

        int[] seen = new int[VIRTUAL_THREADS];
        for (int i = 0; i < VIRTUAL_THREADS; i++) {
            int index = i;
            Thread virtual = startVirtual(startVirtual, () -> {
                Context.enter(FIRST_UID + index);
                seen[index] = Context.current();
            });
            virtual.join();
        }
        int own = 0;
        int none = 0;
        for (int i = 0; i < VIRTUAL_THREADS; i++) {
            if (seen[i] == FIRST_UID + i) own++;
            if (seen[i] == 0) none++;
        }

        Context.enter(7);
        int main = Context.current();
        int[] child = {Context.UNSEEN};
        Thread thread = new Thread(() -> child[0] = Context.current());
        thread.start();
        thread.join();
        System.out.println("virtual: own " + own + "/" + VIRTUAL_THREADS + ", none " + none + "/" + VIRTUAL_THREADS
                + ", entered 15 read " + seen[15 - FIRST_UID] + ", main " + main + ", child " + child[0]);
    }

    static Thread startVirtual(Method startVirtual, Runnable body) {
        try {
            return (Thread) startVirtual.invoke(null, body);
        } catch (IllegalAccessException | InvocationTargetException e) {
            throw new IllegalStateException(e);
        }
    }
}

import java.io.IOException;
import java.io.InputStream;
import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;
import java.lang.instrument.UnmodifiableClassException;

/**
 * A class whose advice methods are redefined or retransformed after it was prepared: its
 * advice calls are still seen, on every thread. Method events do not depend on the class's
 * bytes; the breakpoints mode's load hook edits the new bytes again, with the same natives,
 * whose bindings the VM carries over to the new version.
 *
 * Run with -javaagent of a jar whose manifest names this class as Premain-Class, with
 * Can-Redefine-Classes and Can-Retransform-Classes. Both ways pass the same bytes.
 */
public final class RedefinedAdvice {
    private static Instrumentation instrumentation;

    public static void premain(String options, Instrumentation given) {
        instrumentation = given;
    }

    /** For other programs on the class path that redefine classes of their own. */
    static Instrumentation instrumentation() {
        return instrumentation;
    }

    public static void main(String[] args) throws Exception {
        if (args[0].startsWith("notifier-") || args[0].equals("thread-retransform")) {
            handOverAfter(args[0]);
            return;
        }
        Context.startAndJoinHelper();   // the default mode sees calls from here on
        Context.enter(7);
        int before = Context.current();
        switch (args[0]) {
            case "retransform": instrumentation.retransformClasses(Context.class); break;
            case "redefine": redefine(Context.class); break;
            default: throw new IllegalArgumentException(args[0]);
        }
        int after = Context.current();
        Context.enter(9);
        int afterEnter = Context.current();
        int[] child = {0};
        Thread thread = new Thread(() -> child[0] = Context.current());
        thread.start();
        thread.join();
        System.out.println(args[0] + ": before 7 read " + before + ", then current " + after
                + ", enter(9) then current " + afterEnter + ", child " + child[0]);
    }

    /**
     * The breakpoints mode's hand-overs go through natives, which neither redefining an
     * application class that calls notify nor retransforming java.lang.Thread takes away:
     * the woken waiter and the started child read the context all the same.
     */
    static void handOverAfter(String way) throws Exception {
        switch (way) {
            case "notifier-retransform": instrumentation.retransformClasses(Notifier.class); break;
            case "notifier-redefine": redefine(Notifier.class); break;
            case "thread-retransform": instrumentation.retransformClasses(Thread.class); break;
            default: throw new IllegalArgumentException(way);
        }
        Object lock = new Object();
        int[] woken = {0};
        Thread waiter = new Thread(() -> {
            Context.enter(11);
            synchronized (lock) {
                try {
                    lock.wait();
                } catch (InterruptedException e) {
                    throw new IllegalStateException(e);
                }
            }
            woken[0] = Context.current();
        });
        waiter.start();
        while (waiter.getState() != Thread.State.WAITING) Thread.onSpinWait();
        Context.enter(7);
        Notifier.wake(lock);
        waiter.join();
        int[] child = {0};
        Thread thread = new Thread(() -> child[0] = Context.current());
        thread.start();
        thread.join();
        System.out.println(way + ": the woken waiter reads " + woken[0] + ", a child " + child[0]);
    }

    /** An application class of its own that calls notifyAll. */
    static final class Notifier {
        static void wake(Object lock) {
            synchronized (lock) {
                lock.notifyAll();
            }
        }
    }

    static void redefine(Class<?> type) throws IOException, ClassNotFoundException, UnmodifiableClassException {
        byte[] bytes;
        String file = type.getName().substring(type.getName().lastIndexOf('.') + 1) + ".class";
        try (InputStream in = type.getResourceAsStream(file)) {
            bytes = in.readAllBytes();
        }
        instrumentation.redefineClasses(new ClassDefinition(type, bytes));
    }
}

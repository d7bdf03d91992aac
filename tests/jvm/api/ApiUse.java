import java.io.File;
import java.lang.instrument.ClassDefinition;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import veskline.Context;

/**
 * The Java API, veskline.jar, as an application uses it: one case per run, printing
 * what Context.current() returned on each thread (NOT_SEEN by name).
 */
public final class ApiUse {
    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "no-agent": noAgent(); break;
            case "child": child(); break;
            case "values": values(); break;
            case "notify": notifyWaiter(); break;
            case "two-loaders": twoLoaders(args[1]); break;
            case "retransform":
            case "redefine": redefined(args[0]); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    /** Without the agent nothing is seen, entering is harmless, and the jar knows its version. */
    static void noAgent() throws InterruptedException {
        int before = Context.current();
        Context.enter(7);
        int after = Context.current();
        int[] child = {0};
        Thread thread = new Thread(() -> child[0] = Context.current());
        thread.start();
        thread.join();
        System.out.println("no-agent: current " + name(before) + ", after enter(7) " + name(after)
                + ", child " + name(child[0]) + ", version "
                + Context.class.getPackage().getImplementationVersion());
    }

    /**
     * A context entered on main is read by a child through Context.current(), and
     * enter(0) takes it away for main and the children it starts next.
     *
     * The first start-and-join is for the default mode only: the JVM's own thread start
     * while main() begins may leave method events off for a few milliseconds, and a
     * started thread that has run leaves them on. Each child reads at its very start,
     * after its own start switched them on.
     */
    static void child() throws InterruptedException {
        startAndJoin(() -> {});
        Context.enter(7);
        int main = Context.current();
        int[] child = {Context.NOT_SEEN};
        startAndJoin(() -> child[0] = Context.current());
        Context.enter(0);
        int mainAfter = Context.current();
        int[] childAfter = {Context.NOT_SEEN};
        startAndJoin(() -> childAfter[0] = Context.current());
        System.out.println("child: main " + name(main) + ", child " + name(child[0])
                + ", after enter(0) main " + name(mainAfter) + ", child " + name(childAfter[0]));
    }

    /** Each value as entered, read back at once on the same thread; a uid taken elsewhere. */
    static void values() throws InterruptedException {
        List<String> read = new ArrayList<>();
        read.add("before " + name(Context.current()));
        for (int uid : new int[] {7, -5, Integer.MAX_VALUE, 0}) {
            Context.enter(uid);
            read.add(uid + " " + name(Context.current()));
        }
        // A later enter of the same uid on another thread takes it from this one.
        Context.enter(9);
        int[] other = {0};
        startAndJoin(() -> {
            Context.enter(9);
            other[0] = Context.current();
        });
        System.out.println("values: " + String.join(", ", read) + ", same uid on another thread: main "
                + name(Context.current()) + ", other " + name(other[0]));
    }

    /** A waiter with a context of its own is woken by main carrying 7. */
    static void notifyWaiter() throws InterruptedException {
        Object lock = new Object();
        boolean[] released = {false};
        int[] read = {0};
        Thread waiter = new Thread(() -> {
            Context.enter(11);
            synchronized (lock) {
                while (!released[0]) {
                    try {
                        lock.wait();
                    } catch (InterruptedException e) {
                        throw new IllegalStateException(e);
                    }
                }
            }
            read[0] = Context.current();
        });
        waiter.start();
        while (waiter.getState() != Thread.State.WAITING) Thread.onSpinWait();
        Context.enter(7);
        synchronized (lock) {
            released[0] = true;
            lock.notify();
        }
        waiter.join();
        System.out.println("notify: the woken waiter reads " + name(read[0]));
    }

    /** Two loaders, each defining its own veskline.Context from the jar. */
    static void twoLoaders(String jar) throws Exception {
        URL[] urls = {new File(jar).toURI().toURL()};
        ClassLoader platform = ClassLoader.getPlatformClassLoader();
        try (URLClassLoader first = new URLClassLoader(urls, platform);
             URLClassLoader second = new URLClassLoader(urls, platform)) {
            Class<?> one = first.loadClass("veskline.Context");
            Class<?> two = second.loadClass("veskline.Context");
            if (one == two || one == Context.class) throw new IllegalStateException("one copy only");
            enter(one, 7);
            int secondReads = current(two);
            enter(two, 8);
            int firstReads = current(one);
            System.out.println("two-loaders: two copies, first enter(7) second reads " + name(secondReads)
                    + ", second enter(8) first reads " + name(firstReads));
        }
    }

    static void enter(Class<?> context, int uid) throws Exception {
        Method enter = context.getMethod("enter", int.class);
        enter.invoke(null, uid);
    }

    static int current(Class<?> context) throws Exception {
        return (Integer) context.getMethod("current").invoke(null);
    }

    /** The API class redefined or retransformed with its own bytes, after it ran. */
    static void redefined(String way) throws Exception {
        Context.enter(7);
        int before = Context.current();
        if (way.equals("retransform")) {
            RedefinedAdvice.instrumentation().retransformClasses(Context.class);
        } else {
            byte[] bytes;
            try (var in = Context.class.getResourceAsStream("Context.class")) {
                bytes = in.readAllBytes();
            }
            RedefinedAdvice.instrumentation().redefineClasses(new ClassDefinition(Context.class, bytes));
        }
        int after = Context.current();
        Context.enter(9);
        System.out.println(way + ": before " + name(before) + ", after current " + name(after)
                + ", enter(9) then current " + name(Context.current()));
    }

    static void startAndJoin(Runnable body) throws InterruptedException {
        Thread thread = new Thread(body);
        thread.start();
        thread.join();
    }

    static String name(int uid) {
        return uid == Context.NOT_SEEN ? "NOT_SEEN" : Integer.toString(uid);
    }

    private ApiUse() {}
}

import veskline.Context;

/**
 * The Java API, veskline.jar, as an application uses it: one case per run, printing
 * what Context.current() returned on each thread (NOT_SEEN by name).
 */
public final class ApiUse {
    public static void main(String[] args) throws InterruptedException {
        switch (args[0]) {
            case "no-agent": noAgent(); break;
            case "child": child(); break;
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

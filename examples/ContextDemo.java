import veskline.Context;

/**
 * Veskline demo: a server's worker threads wait for work; a request arrives on main,
 * which enters the request's context, starts helper threads back to back, and wakes the
 * workers with notifyAll. Every one of those threads should then read the request's
 * context through Context.current(). The demo prints what each group read, and which
 * hand-overs the agent missed.
 *
 * Run it under each mode (the argument only names the mode in the output):
 *
 *   java -agentpath:/usr/lib/veskline/libveskline.so -cp .:/usr/share/java/veskline.jar ContextDemo default
 *   java -agentpath:/usr/lib/veskline/libveskline.so=breakpoints -cp .:/usr/share/java/veskline.jar ContextDemo breakpoints
 */
public final class ContextDemo {
    private static final int REQUEST = 42;
    private static final int HELPERS = 20;
    private static final int WORKERS = 5;

    private static final Object work = new Object();
    private static boolean workArrived;

    public static void main(String[] args) throws InterruptedException {
        String mode = args.length > 0 ? args[0] : "default";
        String agent = "-agentpath:libveskline.so" + (mode.equals("default") ? "" : "=" + mode);
        System.out.println("Veskline demo, " + mode + " mode (" + agent + "): request " + REQUEST);

        // The workers start before any request, so they carry no context of their own.
        int[] workers = new int[WORKERS];
        Thread[] workerThreads = new Thread[WORKERS];
        for (int i = 0; i < WORKERS; i++) {
            int n = i;
            workerThreads[i] = new Thread(() -> {
                waitForWork();
                workers[n] = Context.current();
            }, "worker-" + i);
            workerThreads[i].start();
        }
        for (Thread worker : workerThreads) {
            while (worker.getState() != Thread.State.WAITING) Thread.onSpinWait();
        }

        // The request arrives.
        Context.enter(REQUEST);
        int[] main = {Context.current()};

        int[] helpers = new int[HELPERS];
        Thread[] helperThreads = new Thread[HELPERS];
        for (int i = 0; i < HELPERS; i++) {
            int n = i;
            helperThreads[i] = new Thread(() -> helpers[n] = Context.current(), "helper-" + i);
            helperThreads[i].start();
        }
        for (Thread helper : helperThreads) helper.join();

        synchronized (work) {
            workArrived = true;
            work.notifyAll();
        }
        for (Thread worker : workerThreads) worker.join();

        int missed = 0;
        missed += report("main", "entered request " + REQUEST + " with Context.enter", main);
        missed += report(HELPERS + " helpers", "started back to back by main", helpers);
        missed += report(WORKERS + " workers", "started earlier, woken by main's notifyAll", workers);
        int threads = 1 + HELPERS + WORKERS;
        System.out.println("  request " + REQUEST + " reached " + (threads - missed) + " of " + threads
                + " threads" + (missed == 0 ? "" : "; " + missed + " missed it"));
    }

    private static void waitForWork() {
        synchronized (work) {
            while (!workArrived) {
                try {
                    work.wait();
                } catch (InterruptedException e) {
                    throw new IllegalStateException(e);
                }
            }
        }
    }

    /** One line: what the threads of a group read, grouped by value; returns how many missed. */
    private static int report(String who, String how, int[] seen) {
        int carried = 0;
        int none = 0;
        int notSeen = 0;
        StringBuilder others = new StringBuilder();
        for (int uid : seen) {
            if (uid == REQUEST) carried++;
            else if (uid == 0) none++;
            else if (uid == Context.NOT_SEEN) notSeen++;
            else others.append(", read ").append(uid);
        }
        StringBuilder read = new StringBuilder();
        if (carried > 0) read.append(", ").append(count(carried, seen.length)).append("read ").append(REQUEST);
        if (none > 0) read.append(", ").append(count(none, seen.length)).append("read 0 (no context)");
        if (notSeen > 0) read.append(", ").append(count(notSeen, seen.length)).append("not seen (NOT_SEEN)");
        read.append(others);
        System.out.printf("  %-10s %-45s %s%n", who, how + ":", read.substring(2));
        return seen.length - carried;
    }

    private static String count(int n, int of) {
        return of == 1 ? "" : n + " ";
    }
}

import java.util.ArrayList;
import java.util.List;
import veskline.Context;

/**
 * What a thread carries once a wrapped task it ran is over: what it carried before, unless
 * that was taken away meanwhile, however the task ended. One case per run.
 */
public final class WrapLeave {
    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "enter-elsewhere": enterElsewhere(); break;
            case "overflow": overflow(Integer.parseInt(args[1])); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    /**
     * Main carries 7 and runs a task wrapped under 9; inside it another thread enters 7,
     * which takes 7 from main: after the task main carries nothing, as it would have
     * without the wrap.
     */
    static void enterElsewhere() throws InterruptedException {
        Context.enter(9);
        int[] inside = new int[2];
        Runnable task = Context.wrap(() -> {
            inside[0] = Context.current();
            startAndJoin(() -> {
                Context.enter(7);
                inside[1] = Context.current();
            });
        });
        Context.enter(7);
        task.run();
        System.out.println("enter-elsewhere: in the task " + inside[0] + ", the other thread " + inside[1]
                + ", after the task " + Context.current());
    }

    /**
     * Wrapped tasks inside one another, each under a uid of its own (1000 + depth), until the
     * stack overflows; the error is caught outside them all. A finally that puts a context
     * back may itself overflow and be skipped, yet main carries its own again, and so does a
     * child it starts. Several rounds, so that nothing is left over from the one before.
     */
    static void overflow(int rounds) throws InterruptedException {
        // The default mode: the JVM's own thread start as main() begins may leave method
        // events off for a moment, and a thread started then gets nothing; once a started
        // thread has run they are on.
        startAndJoin(() -> {});
        List<String> read = new ArrayList<>();
        int overflowed = 0;
        for (int round = 0; round < rounds; ++round) {
            Context.enter(1000);
            Runnable outermost = Context.wrap(() -> nest(1));
            Context.enter(1);
            try {
                outermost.run();
            } catch (StackOverflowError expected) {
                ++overflowed;
            }
            int main = Context.current();
            int[] child = {Context.NOT_SEEN};
            startAndJoin(() -> child[0] = Context.current());
            read.add(main + "/" + child[0]);
        }
        System.out.println("overflow: " + overflowed + " of " + rounds + " rounds overflowed, main/child read "
                + String.join(" ", read));
    }

    // Inside the task of depth - 1: runs a task wrapped under 1000 + depth that goes one
    // deeper, for as long as the stack lasts. The enter only lasts until that task's leave.
    static void nest(int depth) {
        Context.enter(1000 + depth);
        Context.wrap(() -> nest(depth + 1)).run();
    }

    static void startAndJoin(Runnable body) {
        Thread thread = new Thread(body);
        thread.start();
        try {
            thread.join();
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    private WrapLeave() {}
}

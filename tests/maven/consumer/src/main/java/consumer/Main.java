package consumer;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;

import veskline.Context;

/**
 * The README's examples as written, compiled by Maven against the artifact, then run with
 * the agent and without it. Prints one line: the module the API came from, and what each
 * thread read.
 */
public final class Main {
    private final ExecutorService otherPool = Executors.newSingleThreadExecutor();
    private volatile int audited;

    public static void main(String[] args) throws Exception {
        new Main().run();
    }

    private void run() throws Exception {
        int requestId = 7;
        ExecutorService pool = Context.wrap(Executors.newFixedThreadPool(4));
        Context.enter(requestId);
        Future<Integer> submitted = pool.submit(() -> Context.current());
        CompletableFuture<Integer> rendered = CompletableFuture.supplyAsync(this::render, pool);
        otherPool.execute(Context.wrap(() -> { audit(); }));   // audit() returns a value

        int[] child = new int[1];
        Thread thread = new Thread(() -> child[0] = Context.current());
        thread.start();
        thread.join();

        pool.shutdown();
        otherPool.shutdown();
        if (!otherPool.awaitTermination(30, TimeUnit.SECONDS)) throw new IllegalStateException("audit did not run");
        Module api = Context.class.getModule();
        System.out.println("consumer: module " + api.getName() + " " + api.getDescriptor().rawVersion().orElse("?")
                + ", main " + read(Context.current()) + ", child " + read(child[0])
                + ", submit " + read(submitted.get()) + ", supplyAsync " + read(rendered.get())
                + ", wrapped " + read(audited));
    }

    private int render() {
        return Context.current();
    }

    private int audit() {
        audited = Context.current();
        return audited;
    }

    private static String read(int uid) {
        return uid == Context.NOT_SEEN ? "NOT_SEEN" : Integer.toString(uid);
    }
}

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import veskline.Context;

/**
 * A small server with no knowledge of contexts: one request thread handles requests one
 * after another, and each request starts two threads of its own and hands two tasks to a
 * report pool whose thread was started before any request. RequestContext.aj, woven in by
 * ajc, enters each request's context at the request boundary; TaskContext.aj wraps every
 * task handed to an executor. The threads the request starts and the pool tasks it submits
 * read the request's context through the Java API.
 */
public final class RequestServer {
    private static final ExecutorService requestThread = Executors.newSingleThreadExecutor();
    private static final ExecutorService reportPool = Executors.newSingleThreadExecutor();

    /** The request boundary the aspect advises. */
    static String handle(int requestId) throws Exception {
        int[] read = new int[2];
        Thread audit = new Thread(() -> read[0] = Context.current(), "audit-" + requestId);
        Thread render = new Thread(() -> read[1] = Context.current(), "render-" + requestId);
        audit.start();
        render.start();
        Future<Integer> report = reportPool.submit(Context::current);
        CompletableFuture<Integer> logged = new CompletableFuture<>();
        reportPool.execute(() -> logged.complete(Context.current()));
        audit.join();
        render.join();
        return "request " + requestId + ": handler " + name(Context.current()) + ", audit " + name(read[0])
                + ", render " + name(read[1]) + ", pool submit " + name(report.get()) + ", pool execute "
                + name(logged.get());
    }

    public static void main(String[] args) throws Exception {
        // The report pool's thread exists before the first request.
        reportPool.submit(() -> {}).get();
        for (int requestId = 101; requestId <= 103; requestId++) {
            int id = requestId;
            System.out.println(requestThread.submit(() -> handle(id)).get());
        }
        System.out.println("between requests: request thread "
                + name(requestThread.submit(Context::current).get()));
        requestThread.shutdown();
        reportPool.shutdown();
        requestThread.awaitTermination(1, TimeUnit.MINUTES);
        reportPool.awaitTermination(1, TimeUnit.MINUTES);
    }

    static String name(int uid) {
        return uid == Context.NOT_SEEN ? "NOT_SEEN" : Integer.toString(uid);
    }
}

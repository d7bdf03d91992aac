import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import veskline.Context;

/**
 * A small server with no knowledge of contexts: one request thread handles requests one
 * after another, and each request starts two threads of its own. RequestContext.aj, woven
 * in by ajc, enters each request's context at the request boundary; the threads the
 * request starts read it through the Java API.
 */
public final class RequestServer {
    private static final ExecutorService requestThread = Executors.newSingleThreadExecutor();

    /** The request boundary the aspect advises. */
    static String handle(int requestId) throws InterruptedException {
        int[] read = new int[2];
        Thread audit = new Thread(() -> read[0] = Context.current(), "audit-" + requestId);
        Thread render = new Thread(() -> read[1] = Context.current(), "render-" + requestId);
        audit.start();
        render.start();
        audit.join();
        render.join();
        return "request " + requestId + ": handler " + name(Context.current()) + ", audit " + name(read[0])
                + ", render " + name(read[1]);
    }

    public static void main(String[] args) throws Exception {
        for (int requestId = 101; requestId <= 103; requestId++) {
            int id = requestId;
            System.out.println(requestThread.submit(() -> handle(id)).get());
        }
        System.out.println("between requests: request thread "
                + name(requestThread.submit(Context::current).get()));
        requestThread.shutdown();
        requestThread.awaitTermination(1, TimeUnit.MINUTES);
    }

    static String name(int uid) {
        return uid == Context.NOT_SEEN ? "NOT_SEEN" : Integer.toString(uid);
    }
}

import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.Semaphore;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import veskline.Context;

/**
 * A virtual thread takes its context from the thread that starts it, whichever way it is
 * started. Compiled for 17: virtual threads through reflection; a JDK without them skips.
 * Each way prints one line; a value read that is neither the parent's nor 0 is a leak.
 */
public final class VirtualStart {
    private static final int FIRST_UID = 100_000;
    private static final Method OF_VIRTUAL = method(Thread.class, "ofVirtual");
    private static final Method START_VIRTUAL_THREAD = method(Thread.class, "startVirtualThread", Runnable.class);
    private static final Method PER_TASK_EXECUTOR =
            method(java.util.concurrent.Executors.class, "newVirtualThreadPerTaskExecutor");
    private static final Method BUILDER_START = builderStart();

    public static void main(String[] args) throws Exception {
        if (OF_VIRTUAL == null) {
            System.out.println("SKIP: no virtual threads on this JDK");
            System.exit(77);
        }
        switch (args[0]) {
            case "way": way(args[1], Integer.parseInt(args[2])); break;
            case "restart": restart(); break;
            case "many": many(Integer.parseInt(args[1])); break;
            case "churn": churn(Integer.parseInt(args[1])); break;
            case "http": http(Integer.parseInt(args[1]), Integer.parseInt(args[2])); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    /** A way of starting a virtual thread that runs body, and waiting for it. */
    interface Way {
        void startAndJoin(Runnable body) throws Exception;
    }

    /** Starts count virtual threads one way (a platform main thread starts them unless named). */
    static void way(String name, int count) throws Exception {
        ExecutorService executor = (ExecutorService) invoke(PER_TASK_EXECUTOR, null);
        Way builder = body -> join(startBuilt(body));
        Way way;
        switch (name) {
            case "builder": way = builder; break;
            case "startVirtualThread": way = body -> join((Thread) invoke(START_VIRTUAL_THREAD, null, body)); break;
            case "perTaskExecutor": way = body -> executor.submit(body).get(); break;
            case "virtualParent":
                // The parent is itself virtual: it enters the uid and starts the child.
                way = body -> {
                    int uid = Context.current();
                    join(startBuilt(() -> {
                        Context.enter(uid);
                        join(startBuilt(body));
                    }));
                };
                break;
            case "platformParent":
                way = body -> {
                    int uid = Context.current();
                    Thread parent = new Thread(() -> {
                        Context.enter(uid);
                        join(startBuilt(body));
                    });
                    parent.start();
                    join(parent);
                };
                break;
            case "noUidParent": way = builder; break;
            default: throw new IllegalArgumentException(name);
        }
        report(name, count, way, !name.equals("noUidParent"));
        executor.shutdown();
    }

    /**
     * Runs count starts from the main thread, each under a uid of its own (or none), and
     * reads, after them, what virtual bystanders started from a thread without one carry.
     */
    static void report(String name, int count, Way way, boolean withUid) throws Exception {
        int carried = 0;
        int zero = 0;
        int leaked = 0;
        for (int i = 0; i < count; i++) {
            int uid = withUid ? FIRST_UID + i : 0;
            Context.enter(uid);
            int[] read = {-1};
            way.startAndJoin(() -> read[0] = Context.current());
            if (read[0] == uid && uid != 0) carried++;
            else if (read[0] == 0) zero++;
            else leaked++;
        }
        Context.enter(0);
        int quiet = 0;
        for (int i = 0; i < 20; i++) {
            int[] read = {-1};
            join(startBuilt(() -> read[0] = Context.current()));
            if (read[0] == 0) quiet++;
        }
        System.out.println(name + ": carried " + carried + "/" + count + ", read 0 " + zero + ", leaked " + leaked
                + ", bystanders read 0 " + quiet + "/20");
    }

    /**
     * A second start of a virtual thread throws and hands nothing over: the running thread
     * keeps the context it entered itself, and a later thread from the same parent is unharmed.
     */
    static void restart() throws Exception {
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch restarted = new CountDownLatch(1);
        int[] read = {-1, -1};
        Context.enter(7);
        Thread running = startBuilt(() -> {
            read[0] = Context.current();
            Context.enter(5);
            entered.countDown();
            await(restarted);
            read[1] = Context.current();
        });
        await(entered);
        Context.enter(9);
        String thrown = "none";
        try {
            running.start();
        } catch (IllegalThreadStateException expected) {
            thrown = expected.getClass().getSimpleName();
        }
        restarted.countDown();
        join(running);
        int[] next = {-1};
        join(startBuilt(() -> next[0] = Context.current()));
        System.out.println("restart: began with " + read[0] + ", second start threw " + thrown + ", kept " + read[1]
                + ", next child read " + next[0]);
    }

    /** Parents alive at once, each with its own uid, each starting a virtual child. */
    static void many(int parents) throws Exception {
        int[] childRead = new int[parents];
        CountDownLatch allEntered = new CountDownLatch(parents);
        Thread[] threads = new Thread[parents];
        for (int i = 0; i < parents; i++) {
            int index = i;
            threads[i] = startBuilt(() -> {
                Context.enter(FIRST_UID + index);
                allEntered.countDown();
                await(allEntered);   // every context live at once from here
                join(startBuilt(() -> childRead[index] = Context.current()));
            });
        }
        for (Thread thread : threads) join(thread);
        int own = 0;
        int leaked = 0;
        for (int i = 0; i < parents; i++) {
            if (childRead[i] == FIRST_UID + i) own++;
            else leaked++;
        }
        System.out.println("many: " + parents + " live virtual parents, children read their parent's " + own + "/"
                + parents + ", another's or none " + leaked);
    }

    /**
     * Short-lived virtual threads, each entering a context of its own and handing it to a
     * virtual child: what the agent keeps for a thread goes with it.
     */
    static void churn(int threads) throws Exception {
        int batch = 50;
        runPairs(threads / 10, batch, null);   // warm up: the scheduler and the VM settle
        long before = residentKiB();
        AtomicInteger carried = new AtomicInteger();
        int pairs = threads / 2;
        runPairs(pairs, batch, carried);
        long grewKiB = residentKiB() - before;
        System.out.println("churn: " + pairs * 2 + " virtual threads with contexts, children carried " + carried.get()
                + ", resident set grew by " + (grewKiB < 12 * 1024 ? "less than 12 MB" : grewKiB + " KiB"));
    }

    static void runPairs(int pairs, int batch, AtomicInteger carried) {
        for (int done = 0; done < pairs; done += batch) {
            Thread[] group = new Thread[batch];
            for (int i = 0; i < batch; i++) {
                int uid = FIRST_UID + done + i;
                group[i] = startBuilt(() -> {
                    Context.enter(uid);
                    int[] read = {0};
                    join(startBuilt(() -> read[0] = Context.current()));
                    if (carried != null && read[0] == uid) carried.incrementAndGet();
                });
            }
            for (Thread thread : group) join(thread);
        }
    }

    /**
     * The JDK's HTTP server with a virtual thread per request: each request enters the id
     * of its query and starts a virtual child that reads it; the response is what the child
     * read. The JDK's client sends the requests, `concurrent` at a time.
     */
    static void http(int requests, int concurrent) throws Exception {
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), 0);
        ExecutorService perRequest = (ExecutorService) invoke(PER_TASK_EXECUTOR, null);
        server.setExecutor(perRequest);
        server.createContext("/", exchange -> {
            int id = Integer.parseInt(exchange.getRequestURI().getQuery().substring("id=".length()));
            Context.enter(id);
            int[] read = {-1};
            join(startBuilt(() -> read[0] = Context.current()));
            Context.enter(0);
            byte[] body = Integer.toString(read[0]).getBytes(StandardCharsets.US_ASCII);
            exchange.sendResponseHeaders(200, body.length);
            try (OutputStream out = exchange.getResponseBody()) {
                out.write(body);
            }
        });
        server.start();
        int port = server.getAddress().getPort();
        HttpClient client = HttpClient.newHttpClient();
        Semaphore slots = new Semaphore(concurrent);
        List<CompletableFuture<Boolean>> answers = new ArrayList<>();
        AtomicInteger leaked = new AtomicInteger();
        for (int i = 0; i < requests; i++) {
            int id = FIRST_UID + i;
            slots.acquire();
            HttpRequest request = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port + "/?id=" + id)).build();
            answers.add(client.sendAsync(request, HttpResponse.BodyHandlers.ofString())
                    .whenComplete((response, failure) -> slots.release())
                    .thenApply(response -> {
                        int read = Integer.parseInt(response.body());
                        if (read != id && read != 0) leaked.incrementAndGet();
                        return read == id;
                    }));
        }
        int carried = 0;
        for (Future<Boolean> answer : answers) {
            if (answer.get()) carried++;
        }
        server.stop(0);
        perRequest.shutdown();
        System.out.println("http: " + requests + " requests, " + concurrent + " at a time, children carried their request's "
                + carried + "/" + requests + ", another's " + leaked.get());
    }

    static Thread startBuilt(Runnable body) {
        Object builder = invoke(OF_VIRTUAL, null);
        return (Thread) invoke(BUILDER_START, builder, body);
    }

    static Method builderStart() {
        try {
            return method(Class.forName("java.lang.Thread$Builder"), "start", Runnable.class);
        } catch (ClassNotFoundException absent) {
            return null;
        }
    }

    static Method method(Class<?> owner, String name, Class<?>... parameters) {
        try {
            return owner.getMethod(name, parameters);
        } catch (NoSuchMethodException | RuntimeException absent) {
            return null;
        }
    }

    static Object invoke(Method method, Object target, Object... arguments) {
        try {
            return method.invoke(target, arguments);
        } catch (IllegalAccessException e) {
            throw new IllegalStateException(e);
        } catch (InvocationTargetException e) {
            Throwable cause = e.getCause();
            if (cause instanceof RuntimeException) throw (RuntimeException) cause;
            throw new IllegalStateException(cause);
        }
    }

    static long residentKiB() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        throw new IllegalStateException("no VmRSS");
    }

    static void await(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    static void join(Thread thread) {
        try {
            thread.join();
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    private VirtualStart() {}
}

import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.ForkJoinTask;
import java.util.concurrent.Future;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import veskline.Context;

/**
 * Tasks handed to a pool carry their submitter's context through Context.wrap, one case per
 * run. The pool's threads are started by main while it carries 99, so each carries 99; then
 * main makes 200 submissions, each under a uid of its own, and every task checks that it
 * reads its submitter's uid. Afterwards a plain task on every pool thread reads 99 again.
 *
 * <p>The hand-over of a wrapped task goes through the API's natives, seen in either mode;
 * only the pool threads' own 99 and the children of tasks come through Thread.start, so
 * those starts are made one at a time, each thread running before the next start, which
 * the default mode sees as well.
 */
public final class PoolWrap {
    static final int POOL_CONTEXT = 99;
    static final int SUBMISSIONS = 200;
    static final int FIRST_UID = 1000;
    // Inner tasks of the nested cases are wrapped under uid + INNER, their outer ones under uid.
    static final int INNER = 1000;

    /** The pool under test, and the two wrappers of it made once, while main carried 99. */
    record Pools(ExecutorService pool, ExecutorService service, Executor executor) {}

    /** One submission under uid, the uid the submitting thread carries; true when every read matched. */
    interface Way {
        Future<Boolean> submit(Pools pools, int uid) throws Exception;
    }

    record Case(int threads, Way way) {}

    static final Map<String, Case> CASES = new LinkedHashMap<>();
    static {
        CASES.put("runnable", new Case(3, (p, uid) -> {
            CompletableFuture<Boolean> read = new CompletableFuture<>();
            Runnable task = () -> read.complete(Context.current() == uid);
            p.pool().execute(Context.wrap(task));
            return read;
        }));
        CASES.put("callable", new Case(3, (p, uid) -> {
            Callable<Boolean> task = () -> Context.current() == uid;
            return p.pool().submit(Context.wrap(task));
        }));
        CASES.put("executor", new Case(3, (p, uid) -> {
            CompletableFuture<Boolean> read = new CompletableFuture<>();
            p.executor().execute(() -> read.complete(Context.current() == uid));
            return read;
        }));
        // The three submits in turn: a Runnable, a Runnable with its result, a Callable.
        CASES.put("service-submit", new Case(3, (p, uid) -> {
            CompletableFuture<Boolean> read = new CompletableFuture<>();
            Runnable task = () -> read.complete(Context.current() == uid);
            switch (uid % 3) {
                case 0: p.service().submit(task); return read;
                case 1: p.service().submit(task, Boolean.TRUE); return read;
                default: return p.service().submit(() -> Context.current() == uid);
            }
        }));
        // Two tasks a call, with and without a timeout in turn.
        CASES.put("service-invoke-all", new Case(3, (p, uid) -> {
            Callable<Boolean> task = () -> Context.current() == uid;
            List<Callable<Boolean>> tasks = List.of(task, task);
            List<Future<Boolean>> done = uid % 2 == 0
                    ? p.service().invokeAll(tasks)
                    : p.service().invokeAll(tasks, 1, TimeUnit.HOURS);
            boolean all = true;
            for (Future<Boolean> one : done) all &= one.get();
            return CompletableFuture.completedFuture(all);
        }));
        CASES.put("service-invoke-any", new Case(3, (p, uid) -> {
            Callable<Boolean> task = () -> Context.current() == uid;
            List<Callable<Boolean>> tasks = List.of(task, task);
            return CompletableFuture.completedFuture(uid % 2 == 0
                    ? p.service().invokeAny(tasks)
                    : p.service().invokeAny(tasks, 1, TimeUnit.HOURS));
        }));
        CASES.put("completable", new Case(3, (p, uid) ->
                CompletableFuture.supplyAsync(() -> Context.current() == uid, p.executor())));
        // The task starts a thread, which reads the task's uid. One start at a time across
        // the pool, each child done before the next start, for the default mode's sake.
        CASES.put("thread-in-task", new Case(3, (p, uid) -> {
            CompletableFuture<Boolean> read = new CompletableFuture<>();
            Runnable task = () -> {
                boolean own = Context.current() == uid;
                int[] child = {Context.NOT_SEEN};
                synchronized (PoolWrap.class) {
                    startAndJoin(() -> child[0] = Context.current());
                }
                read.complete(own && child[0] == uid && Context.current() == uid);
            };
            p.pool().execute(Context.wrap(task));
            return read;
        }));
        // A wrapped task, run on a pool thread, hands a task wrapped under another uid to a
        // saturated executor, whose CallerRunsPolicy runs it inline: the inner task reads
        // its own uid on the same thread, and the outer one reads its own again after it.
        CASES.put("caller-runs", new Case(3, (p, uid) -> {
            Executor saturated = saturated();
            Nested nested = new Nested(uid);
            Runnable outer = () -> {
                int before = Context.current();
                saturated.execute(nested.inner);
                nested.complete(before, Context.current());
            };
            p.pool().execute(Context.wrap(outer));
            return nested.read;
        }));
        // The same on a ForkJoinPool of one worker: the inner task, submitted from the
        // worker, lands in its own queue, and the worker runs it while joining it.
        CASES.put("fork-join", new Case(1, (p, uid) -> {
            Nested nested = new Nested(uid);
            ForkJoinPool pool = (ForkJoinPool) p.pool();
            Runnable outer = () -> {
                int before = Context.current();
                pool.submit(nested.inner).join();
                nested.complete(before, Context.current());
            };
            p.pool().execute(Context.wrap(outer));
            return nested.read;
        }));
    }

    /** An inner task wrapped under uid + INNER; the outer task, under uid, completes the read. */
    static final class Nested {
        final int uid;
        final CompletableFuture<Boolean> read = new CompletableFuture<>();
        final Runnable inner;
        volatile int innerRead = Context.NOT_SEEN;
        volatile Thread innerThread;

        Nested(int uid) {
            this.uid = uid;
            Runnable task = () -> {
                innerRead = Context.current();
                innerThread = Thread.currentThread();
            };
            Context.enter(uid + INNER);
            inner = Context.wrap(task);
            Context.enter(uid);
        }

        void complete(int before, int after) {
            read.complete(before == uid && innerRead == uid + INNER
                    && innerThread == Thread.currentThread() && after == uid);
        }
    }

    static ThreadPoolExecutor saturated;

    /**
     * One daemon thread, kept busy for good, so that every task handed to it runs on its
     * caller. Made by main at the first submission, its thread running before it returns.
     */
    static Executor saturated() {
        if (saturated == null) {
            saturated = new ThreadPoolExecutor(1, 1, 0, TimeUnit.SECONDS, new SynchronousQueue<>(), body -> {
                Thread thread = new Thread(body, "saturated");
                thread.setDaemon(true);
                return thread;
            }, new ThreadPoolExecutor.CallerRunsPolicy());
            CountDownLatch busy = new CountDownLatch(1);
            saturated.execute(() -> {
                busy.countDown();
                await(new CountDownLatch(1));
            });
            await(busy);
        }
        return saturated;
    }

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "no-agent": noAgent(); return;
            case "nulls": nulls(); return;
            case "lifecycle": lifecycle(); return;
            default: break;
        }
        Case run = CASES.get(args[0]);
        if (run == null) throw new IllegalArgumentException(args[0]);
        // The JVM's own thread start as main() begins may leave the default mode's method
        // events off for a moment; once a started thread has run they are on.
        startAndJoin(() -> {});
        Context.enter(POOL_CONTEXT);
        ExecutorService pool = run.threads() == 1 ? new ForkJoinPool(1) : Executors.newFixedThreadPool(run.threads());
        Pools pools = new Pools(pool, Context.wrap(pool), Context.wrap((Executor) pool));
        String before = readOnEveryThread(pool, run.threads());
        if (!before.equals(Integer.toString(POOL_CONTEXT))) {
            System.out.println(args[0] + ": pool threads read " + before + " before");
            pool.shutdownNow();
            return;
        }
        List<Future<Boolean>> reads = new ArrayList<>();
        for (int i = 0; i < SUBMISSIONS; i++) {
            int uid = FIRST_UID + i;
            Context.enter(uid);
            reads.add(run.way().submit(pools, uid));
        }
        Context.enter(0);
        int right = 0;
        for (Future<Boolean> read : reads) {
            if (read.get()) right++;
        }
        String after = readOnEveryThread(pool, run.threads());
        System.out.println(args[0] + ": " + right + "/" + SUBMISSIONS + " read their submitter's, pool threads read "
                + after + " after");
        pool.shutdown();
    }

    /**
     * What a plain task reads on each pool thread, the distinct values in order. One task a
     * thread, each held until all have begun, so each runs on a thread of its own; each
     * submitted once the one before runs, so a pool still growing starts one thread at a time.
     */
    static String readOnEveryThread(ExecutorService pool, int threads) throws Exception {
        CountDownLatch begun = new CountDownLatch(threads);
        List<Future<Integer>> reads = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            CountDownLatch runs = new CountDownLatch(1);
            Callable<Integer> read = () -> {
                runs.countDown();
                begun.countDown();
                begun.await();
                return Context.current();
            };
            reads.add(pool.submit(read));
            runs.await();
        }
        List<Integer> values = new ArrayList<>();
        for (Future<Integer> read : reads) values.add(read.get());
        return values.stream().distinct().sorted().map(PoolWrap::name).collect(Collectors.joining(","));
    }

    /** Without the agent every wrap gives back what it was given, and the tasks run as they are. */
    static void noAgent() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(3);
        Runnable runnable = () -> {};
        Callable<Integer> callable = Context::current;
        List<String> same = new ArrayList<>();
        if (Context.wrap(runnable) == runnable) same.add("Runnable");
        if (Context.wrap(callable) == callable) same.add("Callable");
        if (Context.wrap((Executor) pool) == pool) same.add("Executor");
        if (Context.wrap(pool) == pool) same.add("ExecutorService");
        Context.enter(7);
        List<Future<Integer>> reads = new ArrayList<>();
        for (int i = 0; i < SUBMISSIONS; i++) reads.add(Context.wrap(pool).submit(Context.wrap(callable)));
        int notSeen = 0;
        for (Future<Integer> read : reads) {
            if (read.get() == Context.NOT_SEEN) notSeen++;
        }
        pool.shutdown();
        System.out.println("no-agent: wrap gave back the same " + String.join(" ", same) + ", "
                + notSeen + "/" + SUBMISSIONS + " tasks ran and read NOT_SEEN");
    }

    interface Call {
        void run() throws Exception;
    }

    /** A null task, collection or executor throws NullPointerException, wrapped or not. */
    static void nulls() {
        ExecutorService pool = Executors.newSingleThreadExecutor();
        ExecutorService service = Context.wrap(pool);
        Executor executor = Context.wrap((Executor) pool);
        Callable<Integer> task = Context::current;
        Map<String, Call> calls = new LinkedHashMap<>();
        calls.put("wrap(Runnable)", () -> Context.wrap((Runnable) null));
        calls.put("wrap(Callable)", () -> Context.wrap((Callable<?>) null));
        calls.put("wrap(Executor)", () -> Context.wrap((Executor) null));
        calls.put("wrap(ExecutorService)", () -> Context.wrap((ExecutorService) null));
        calls.put("Executor.execute", () -> executor.execute(null));
        calls.put("execute", () -> service.execute(null));
        calls.put("submit(Runnable)", () -> service.submit((Runnable) null));
        calls.put("submit(Runnable, T)", () -> service.submit(null, 1));
        calls.put("submit(Callable)", () -> service.submit((Callable<?>) null));
        calls.put("invokeAll(null)", () -> service.invokeAll(null));
        calls.put("invokeAll(a null task)", () -> service.invokeAll(Arrays.asList(task, null)));
        calls.put("invokeAll(null, timeout)", () -> service.invokeAll(null, 1, TimeUnit.HOURS));
        calls.put("invokeAny(null)", () -> service.invokeAny(null));
        // The null task first: the JDK's invokeAny submits lazily and may return the first task's
        // result before it reaches a later null.
        calls.put("invokeAny(a null task)", () -> service.invokeAny(Arrays.asList(null, task)));
        calls.put("invokeAny(null, timeout)", () -> service.invokeAny(null, 1, TimeUnit.HOURS));
        List<String> wrong = new ArrayList<>();
        for (Map.Entry<String, Call> call : calls.entrySet()) {
            try {
                call.getValue().run();
                wrong.add(call.getKey() + " returned");
            } catch (NullPointerException expected) {
                // as the JDK's executors do
            } catch (Exception other) {
                wrong.add(call.getKey() + " threw " + other);
            }
        }
        pool.shutdown();
        System.out.println("nulls: " + (calls.size() - wrong.size()) + "/" + calls.size()
                + " threw NullPointerException" + (wrong.isEmpty() ? "" : ", not " + wrong));
    }

    /** The wrapped executor service's life is the pool's: shut down, drained, terminated. */
    static void lifecycle() throws Exception {
        ExecutorService pool = Executors.newSingleThreadExecutor();
        ExecutorService service = Context.wrap(pool);
        CountDownLatch release = new CountDownLatch(1);
        CountDownLatch busy = new CountDownLatch(1);
        service.execute(() -> {
            busy.countDown();
            await(release);
        });
        await(busy);
        List<Runnable> queued = new ArrayList<>();
        for (int i = 0; i < 3; i++) {
            Runnable task = () -> {};
            queued.add(task);
            service.execute(task);
        }
        boolean runningBefore = !service.isShutdown() && !pool.isShutdown();
        List<Runnable> left = service.shutdownNow();
        int same = 0;
        for (int i = 0; i < Math.min(left.size(), queued.size()); i++) {
            if (left.get(i) == queued.get(i)) same++;
        }
        boolean shut = service.isShutdown() && pool.isShutdown();
        // shutdownNow interrupts the busy task, which ends the pool.
        boolean terminated = service.awaitTermination(1, TimeUnit.HOURS) && service.isTerminated() && pool.isTerminated();
        System.out.println("lifecycle: running " + runningBefore + ", shutdownNow gave back " + same + "/"
                + queued.size() + " tasks as submitted (" + left.size() + " in all), shut down " + shut
                + ", terminated " + terminated);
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

    static void await(CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    static String name(int uid) {
        return uid == Context.NOT_SEEN ? "NOT_SEEN" : Integer.toString(uid);
    }

    private PoolWrap() {}
}

import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.ForkJoinTask;
import java.util.concurrent.Future;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.SynchronousQueue;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Supplier;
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

    /**
     * The pool under test, and the wrappers of it made once, while main carried 99; scheduled
     * only for a ScheduledThreadPoolExecutor, wrapped by the overload its own type picks.
     */
    record Pools(ExecutorService pool, ExecutorService service, Executor executor, ScheduledExecutorService scheduled) {}

    /** One submission under uid, the uid the submitting thread carries; true when every read matched. */
    interface Way {
        Future<Boolean> submit(Pools pools, int uid) throws Exception;
    }

    record Case(int threads, Supplier<ExecutorService> pool, Way way) {
        Case(int threads, Way way) {
            this(threads, () -> threads == 1 ? new ForkJoinPool(1) : Executors.newFixedThreadPool(threads), way);
        }
    }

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
        // The four schedule methods in turn, through the wrapper the overload for a
        // ScheduledThreadPoolExecutor made and through wrap(ExecutorService)'s, cast back.
        // A periodic task reads its uid on each of three runs, long after main has entered
        // the next submissions' uids, and then throws to end its runs.
        CASES.put("scheduled", new Case(3, () -> new ScheduledThreadPoolExecutor(3), (p, uid) -> {
            ScheduledExecutorService scheduler = uid % 2 == 0 ? p.scheduled() : (ScheduledExecutorService) p.service();
            CompletableFuture<Boolean> read = new CompletableFuture<>();
            AtomicInteger runs = new AtomicInteger();
            boolean[] all = {true};
            Runnable periodic = () -> {
                all[0] &= Context.current() == uid;
                if (runs.incrementAndGet() == 3) {
                    read.complete(all[0]);
                    throw new IllegalStateException("three runs are enough");
                }
            };
            switch (uid / 2 % 4) {
                case 0:
                    Runnable once = () -> read.complete(Context.current() == uid);
                    scheduler.schedule(once, 1, TimeUnit.MILLISECONDS);
                    return read;
                case 1: return scheduler.schedule(() -> Context.current() == uid, 1, TimeUnit.MILLISECONDS);
                case 2: scheduler.scheduleAtFixedRate(periodic, 1, 1, TimeUnit.MILLISECONDS); return read;
                default: scheduler.scheduleWithFixedDelay(periodic, 1, 1, TimeUnit.MILLISECONDS); return read;
            }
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
            case "rewrap": rewrap(); return;
            case "queue": queue(); return;
            case "methods": methods(); return;
            default: break;
        }
        Case run = CASES.get(args[0]);
        if (run == null) throw new IllegalArgumentException(args[0]);
        // The JVM's own thread start as main() begins may leave the default mode's method
        // events off for a moment; once a started thread has run they are on.
        startAndJoin(() -> {});
        Context.enter(POOL_CONTEXT);
        ExecutorService pool = run.pool().get();
        ScheduledExecutorService scheduled =
                pool instanceof ScheduledThreadPoolExecutor ? Context.wrap((ScheduledThreadPoolExecutor) pool) : null;
        Pools pools = new Pools(pool, Context.wrap(pool), Context.wrap((Executor) pool), scheduled);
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
        ScheduledThreadPoolExecutor scheduled = new ScheduledThreadPoolExecutor(1);
        Runnable runnable = () -> {};
        Callable<Integer> callable = Context::current;
        List<String> same = new ArrayList<>();
        if (Context.wrap(runnable) == runnable) same.add("Runnable");
        if (Context.wrap(callable) == callable) same.add("Callable");
        if (Context.wrap((Executor) pool) == pool) same.add("Executor");
        if (Context.wrap(pool) == pool) same.add("ExecutorService");
        if (Context.wrap(scheduled) == scheduled) same.add("ScheduledExecutorService");
        scheduled.shutdown();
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
        ScheduledExecutorService scheduled = Context.wrap(Executors.newScheduledThreadPool(1));
        Callable<Integer> task = Context::current;
        Map<String, Call> calls = new LinkedHashMap<>();
        calls.put("wrap(Runnable)", () -> Context.wrap((Runnable) null));
        calls.put("wrap(Callable)", () -> Context.wrap((Callable<?>) null));
        calls.put("wrap(Executor)", () -> Context.wrap((Executor) null));
        calls.put("wrap(ExecutorService)", () -> Context.wrap((ExecutorService) null));
        calls.put("wrap(ScheduledExecutorService)", () -> Context.wrap((ScheduledExecutorService) null));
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
        calls.put("schedule(Runnable)", () -> scheduled.schedule((Runnable) null, 1, TimeUnit.HOURS));
        calls.put("schedule(Callable)", () -> scheduled.schedule((Callable<?>) null, 1, TimeUnit.HOURS));
        calls.put("scheduleAtFixedRate", () -> scheduled.scheduleAtFixedRate(null, 1, 1, TimeUnit.HOURS));
        calls.put("scheduleWithFixedDelay", () -> scheduled.scheduleWithFixedDelay(null, 1, 1, TimeUnit.HOURS));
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
        scheduled.shutdown();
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

    /**
     * Wrapping again gives back the same wrapper, through any overload that takes it; a
     * ScheduledExecutorService wrapped as an ExecutorService is still one. Under the agent
     * or without it (where each wrapper is the object itself).
     */
    static void rewrap() {
        ExecutorService pool = Executors.newSingleThreadExecutor();
        ScheduledThreadPoolExecutor timer = new ScheduledThreadPoolExecutor(1);
        Runnable runnable = Context.wrap((Runnable) () -> {});
        Callable<Integer> callable = Context.wrap(Context::current);
        Executor executor = Context.wrap((Executor) pool);
        ExecutorService service = Context.wrap(pool);
        ScheduledExecutorService scheduled = Context.wrap(timer);
        ExecutorService scheduledAsService = Context.wrap((ExecutorService) timer);
        Map<String, Boolean> same = new LinkedHashMap<>();
        same.put("Runnable", Context.wrap(runnable) == runnable);
        same.put("Callable", Context.wrap(callable) == callable);
        same.put("Executor", Context.wrap(executor) == executor);
        same.put("ExecutorService", Context.wrap(service) == service);
        same.put("ExecutorService as Executor", Context.wrap((Executor) service) == service);
        same.put("ScheduledExecutorService", Context.wrap(scheduled) == scheduled);
        same.put("ScheduledExecutorService as ExecutorService", Context.wrap((ExecutorService) scheduled) == scheduled);
        same.put("ScheduledExecutorService as Executor", Context.wrap((Executor) scheduled) == scheduled);
        List<String> gaveBack = new ArrayList<>();
        same.forEach((what, yes) -> {
            if (yes) gaveBack.add(what);
        });
        pool.shutdown();
        timer.shutdown();
        System.out.println("rewrap: gave back the same " + String.join(", ", gaveBack)
                + ", and a ScheduledExecutorService wrapped as an ExecutorService is one: "
                + (scheduledAsService instanceof ScheduledExecutorService));
    }

    /**
     * What the ThreadPoolExecutor under a wrapper finds in its queue, as the Javadoc says:
     * not the caller's task handed to execute (under the agent; it runs anyway), but a task
     * the caller wrapped itself and the future submit returned.
     */
    static void queue() throws Exception {
        ThreadPoolExecutor pool = (ThreadPoolExecutor) Executors.newFixedThreadPool(1);
        ExecutorService service = Context.wrap(pool);
        Hold hold = new Hold(pool);
        AtomicInteger ran = new AtomicInteger();
        Runnable task = ran::incrementAndGet;
        Runnable wrapped = Context.wrap((Runnable) ran::incrementAndGet);
        service.execute(task);
        service.execute(wrapped);
        Future<?> future = service.submit(() -> {});
        String line = "queue: the caller's task found " + pool.getQueue().contains(task) + ", removed " + pool.remove(task)
                + ", a task it wrapped itself found " + pool.getQueue().contains(wrapped) + ", removed " + pool.remove(wrapped)
                + ", submit's future found " + pool.getQueue().contains(future) + ", removed " + pool.remove((Runnable) future);
        hold.release();
        pool.shutdown();
        pool.awaitTermination(1, TimeUnit.HOURS);
        System.out.println(line + ", tasks run after " + ran.get());
    }

    /** Holds an executor's one worker busy until released, so that what is handed over next waits in its queue. */
    static final class Hold {
        final CountDownLatch release = new CountDownLatch(1);

        Hold(ExecutorService pool) throws InterruptedException {
            CountDownLatch busy = new CountDownLatch(1);
            pool.execute(() -> {
                busy.countDown();
                await(release);
            });
            busy.await();
        }

        void release() {
            release.countDown();
        }
    }

    /**
     * One call of an ExecutorService method on through, the pool itself or a wrapper of it,
     * told as its caller sees it.
     */
    interface Probe {
        String call(ExecutorService pool, ExecutorService through) throws Exception;
    }

    /** A call for each method of ExecutorService, keyed as methodKey names it. */
    static final Map<String, Probe> METHODS = new LinkedHashMap<>();
    /** Fresh executors of each kind; their threads are daemons, so a call that hangs does not keep the VM. */
    static final Map<String, Supplier<ExecutorService>> EXECUTORS = new LinkedHashMap<>();
    static final int BOUNDED_WAIT_SECONDS = 30;
    static {
        ThreadFactory daemons = body -> {
            Thread thread = new Thread(body);
            thread.setDaemon(true);
            return thread;
        };
        EXECUTORS.put("thread pool", () -> Executors.newFixedThreadPool(1, daemons));
        EXECUTORS.put("scheduled pool", () -> Executors.newScheduledThreadPool(1, daemons));
        EXECUTORS.put("fork-join pool", () -> new ForkJoinPool(1));
        EXECUTORS.put("common pool", ForkJoinPool::commonPool);

        METHODS.put("execute(Runnable)", (pool, through) -> {
            Thread caller = Thread.currentThread();
            CompletableFuture<Boolean> ran = new CompletableFuture<>();
            through.execute(() -> ran.complete(Thread.currentThread() != caller));
            return "ran on another thread " + ran.get();
        });
        METHODS.put("submit(Runnable)", (pool, through) -> {
            Future<?> done = through.submit(() -> {});
            return "got " + done.get() + ", done " + done.isDone();
        });
        METHODS.put("submit(Runnable,Object)", (pool, through) -> {
            Object result = new Object();
            return "got the result given " + (through.submit(() -> {}, result).get() == result);
        });
        METHODS.put("submit(Callable)", (pool, through) -> {
            RuntimeException own = new IllegalStateException("own");
            Callable<Integer> fails = () -> {
                throw own;
            };
            return "got " + outcome(through.submit(() -> 42), own) + ", then " + outcome(through.submit(fails), own);
        });
        METHODS.put("invokeAll(Collection)", (pool, through) -> {
            RuntimeException own = new IllegalStateException("own");
            return outcomes(through.invokeAll(threeTasks(own)), own);
        });
        METHODS.put("invokeAll(Collection,long,TimeUnit)", (pool, through) -> {
            RuntimeException own = new IllegalStateException("own");
            return outcomes(through.invokeAll(threeTasks(own), 1, TimeUnit.HOURS), own);
        });
        METHODS.put("invokeAny(Collection)", (pool, through) -> {
            RuntimeException own = new IllegalStateException("own");
            Callable<Integer> fails = () -> {
                throw own;
            };
            return "of a failing and a good task " + through.invokeAny(List.of(fails, () -> 7))
                    + ", of failing ones " + thrown(() -> through.invokeAny(List.of(fails, fails)), own);
        });
        METHODS.put("invokeAny(Collection,long,TimeUnit)", (pool, through) -> {
            RuntimeException own = new IllegalStateException("own");
            Callable<Integer> fails = () -> {
                throw own;
            };
            return "of a failing and a good task " + through.invokeAny(List.of(fails, () -> 7), 1, TimeUnit.HOURS)
                    + ", of failing ones " + thrown(() -> through.invokeAny(List.of(fails, fails), 1, TimeUnit.HOURS), own);
        });
        METHODS.put("shutdown()", (pool, through) -> {
            Hold hold = new Hold(pool);
            CountDownLatch queuedRan = new CountDownLatch(1);
            through.execute(queuedRan::countDown);
            through.shutdown();
            String later = thrown(() -> through.execute(() -> {}), null);
            hold.release();
            queuedRan.await();
            return "shut down " + pool.isShutdown() + ", a later task " + later + ", the queued task ran";
        });
        // The caller's own task, one it wrapped under 42, and a submitted one wait in the
        // queue; what comes back is named, then run again here, under 0.
        METHODS.put("shutdownNow()", (pool, through) -> {
            Thread caller = Thread.currentThread();
            String[] rerun = {"nothing, not run"};
            Runnable task = () -> {};
            Runnable body = () -> {
                if (Thread.currentThread() == caller) rerun[0] = name(Context.current());
            };
            Hold hold = new Hold(pool);
            Context.enter(42);
            Runnable wrapped = Context.wrap(body);
            Context.enter(0);
            through.execute(task);
            through.execute(wrapped);
            Future<?> future = through.submit(() -> {});
            List<Runnable> left = through.shutdownNow();
            hold.release();
            List<String> names = new ArrayList<>();
            for (Runnable one : left) {
                names.add(one == task ? "the task" : one == wrapped ? "the task its caller wrapped"
                        : one == future ? "the future submit returned" : "the executor's " + one.getClass().getSimpleName());
            }
            for (Runnable one : left) one.run();
            return "gave back " + names + ", the wrapped task run again read " + rerun[0];
        });
        METHODS.put("isShutdown()", (pool, through) -> {
            boolean before = through.isShutdown();
            pool.shutdown();
            return before + " then " + through.isShutdown();
        });
        METHODS.put("isTerminated()", (pool, through) -> {
            boolean before = through.isTerminated();
            pool.shutdown();
            pool.awaitTermination(1, TimeUnit.HOURS);
            return before + " then " + through.isTerminated();
        });
        METHODS.put("awaitTermination(long,TimeUnit)", (pool, through) -> {
            boolean running = through.awaitTermination(0, TimeUnit.NANOSECONDS);
            pool.shutdown();
            return running + " then " + through.awaitTermination(1, TimeUnit.HOURS);
        });
        // From JDK 19 an ExecutorService is AutoCloseable: closing the common pool returns
        // at once, leaving it running; closing another waits for it to terminate.
        METHODS.put("close()", (pool, through) -> {
            if (!(through instanceof AutoCloseable)) return "not AutoCloseable";
            CountDownLatch ran = new CountDownLatch(1);
            through.execute(ran::countDown);
            ((AutoCloseable) through).close();
            ran.await();
            return "returned, shut down " + pool.isShutdown() + ", terminated " + pool.isTerminated();
        });
    }

    static List<Callable<Integer>> threeTasks(RuntimeException own) {
        Callable<Integer> fails = () -> {
            throw own;
        };
        return List.of(() -> 1, fails, () -> 3);
    }

    static String outcome(Future<Integer> future, Throwable own) throws InterruptedException {
        try {
            return String.valueOf(future.get());
        } catch (ExecutionException failed) {
            return isOwn(failed.getCause(), own) ? "its own failure" : "a failure of " + failed.getCause();
        }
    }

    /**
     * The task's own failure, or a copy a ForkJoinTask made of it for the thread that asks,
     * whose cause it is: which one comes back depends on the thread that ran the task.
     */
    static boolean isOwn(Throwable failure, Throwable own) {
        return failure == own || (failure != null && failure.getCause() == own);
    }

    static String outcomes(List<Future<Integer>> futures, Throwable own) throws InterruptedException {
        List<String> told = new ArrayList<>();
        for (Future<Integer> future : futures) told.add(outcome(future, own));
        return told.toString();
    }

    /** How a call ends: returned, rejected, or the task's own failure (own) or another. */
    static String thrown(Call call, Throwable own) {
        try {
            call.run();
            return "returned";
        } catch (RejectedExecutionException rejected) {
            return "rejected";
        } catch (ExecutionException failed) {
            return isOwn(failed.getCause(), own) ? "threw its own failure" : "threw " + failed + " of " + failed.getCause();
        } catch (Exception other) {
            return "threw " + other;
        }
    }

    static String methodKey(Method method) {
        return method.getName() + Arrays.stream(method.getParameterTypes()).map(Class::getSimpleName)
                .collect(Collectors.joining(",", "(", ")"));
    }

    /**
     * Each call of METHODS on each kind of executor, once on a fresh executor itself and once
     * on a fresh one through its wrapper: the two must be told the same. Every method of
     * ExecutorService (on the JDK that runs this) has its call, and the wrapper defines each
     * itself: a default of the interface would not be the executor's (close, from JDK 19,
     * waits for a termination the common pool never reaches). A call that does not return
     * within a bounded wait is told so, and the VM exits past it.
     */
    static void methods() throws Exception {
        List<String> without = new ArrayList<>();
        for (Method method : ExecutorService.class.getMethods()) {
            if (!METHODS.containsKey(methodKey(method))) without.add(methodKey(method));
        }
        Set<String> inherited = new LinkedHashSet<>();
        for (Supplier<ExecutorService> fresh : EXECUTORS.values()) {
            ExecutorService pool = fresh.get();
            ExecutorService through = Context.wrap(pool);
            Class<?> face = through instanceof ScheduledExecutorService ? ScheduledExecutorService.class : ExecutorService.class;
            for (Method method : face.getMethods()) {
                if (through != pool && through.getClass().getMethod(method.getName(), method.getParameterTypes())
                        .getDeclaringClass().isInterface()) {
                    inherited.add(methodKey(method));
                }
            }
            if (pool != ForkJoinPool.commonPool()) pool.shutdownNow();
        }
        List<String> differ = new ArrayList<>();
        int calls = 0;
        for (Map.Entry<String, Probe> method : METHODS.entrySet()) {
            for (Map.Entry<String, Supplier<ExecutorService>> kind : EXECUTORS.entrySet()) {
                calls++;
                String raw = bounded(method.getValue(), kind.getValue(), false);
                String wrapped = bounded(method.getValue(), kind.getValue(), true);
                if (!raw.equals(wrapped)) {
                    differ.add(method.getKey() + " on the " + kind.getKey() + ": " + raw + " | wrapped: " + wrapped);
                }
            }
        }
        System.out.println("methods: " + (calls - differ.size()) + "/" + calls
                + " calls on " + EXECUTORS.size() + " kinds of executor told as without the wrapper, methods without a call "
                + without + ", left to the interface " + inherited + (differ.isEmpty() ? "" : ", differ " + differ));
    }

    /** The probe's call on a fresh executor, on a thread of its own, waited for a bounded time. */
    static String bounded(Probe probe, Supplier<ExecutorService> fresh, boolean wrap) throws InterruptedException {
        ExecutorService pool = fresh.get();
        ExecutorService through = wrap ? Context.wrap(pool) : pool;
        CompletableFuture<String> told = new CompletableFuture<>();
        Thread caller = new Thread(() -> {
            try {
                told.complete(probe.call(pool, through));
            } catch (Throwable failure) {
                told.complete("threw " + failure);
            }
        });
        caller.setDaemon(true);
        caller.start();
        try {
            return told.get(BOUNDED_WAIT_SECONDS, TimeUnit.SECONDS);
        } catch (TimeoutException | ExecutionException stuck) {
            return "did not return within " + BOUNDED_WAIT_SECONDS + " s";
        } finally {
            if (pool != ForkJoinPool.commonPool()) pool.shutdownNow();
        }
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

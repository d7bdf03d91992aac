package veskline;

import java.util.ArrayList;
import java.util.Collection;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Future;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * The advice context of the current thread, as the Veskline agent carries it: an int, the
 * <em>uid</em>, that a thread enters and that the agent hands to the threads it starts with
 * {@code Thread.start} and to the threads it wakes with {@code notify} or {@code notifyAll}.
 * A uid of 0 means "no context".
 *
 * <p>The agent is loaded with {@code -agentpath:/usr/lib/veskline/libveskline.so} (the
 * default mode) or {@code -agentpath:/usr/lib/veskline/libveskline.so=breakpoints} (the
 * breakpoints mode). This class's native methods are bound by the agent itself when the
 * class is prepared, in either mode, so every call of {@link #enter} and {@link #current}
 * reaches the agent directly and costs nanoseconds, never a stopped VM. What each mode sees
 * of the hand-overs:
 * <ul>
 * <li><b>Breakpoints mode</b>: every {@code Thread.start} and every {@code notify} or
 *     {@code notifyAll}.</li>
 * <li><b>Default mode</b>: starts and notifies only while its method events are on: from any
 *     thread start until that {@code Thread.start} returns (unless the started thread
 *     already runs by then), or until a {@code notify} or {@code notifyAll} by a thread with
 *     a context returns. A thread started or woken while they are off receives nothing.</li>
 * <li><b>Without the agent</b>: {@link #enter} does nothing and {@link #current} returns
 *     {@link #NOT_SEEN}.</li>
 * </ul>
 *
 * <p>A pool thread carries the context of the thread that started it, whatever task it
 * runs. To have a task carry its submitter's context instead, hand the pool a task made by
 * {@link #wrap(Runnable)} or {@link #wrap(Callable)}, or submit through an executor made
 * by {@link #wrap(Executor)}, {@link #wrap(ExecutorService)} or {@link
 * #wrap(ScheduledExecutorService)}. In either mode a wrapped
 * task carries its submitter's context every time: the hand-over goes through this class's
 * own natives, not through a start or a notify.
 */
public final class Context {
    /**
     * What {@link #current} returns when no agent carries contexts in this VM. Never returned
     * under the agent. Do not use it as a uid.
     */
    public static final int NOT_SEEN = Integer.MIN_VALUE;

    // Found out once: the agent binds the natives before this class is initialised, so
    // without it the first call throws here and never again; the JIT folds the constant.
    private static final boolean BOUND = isBound();

    private Context() {}

    /**
     * Makes the current thread carry {@code uid} from now on; 0 takes its context away.
     * Threads it then starts, and threads it wakes with {@code notify} or {@code notifyAll},
     * carry {@code uid} too. A later {@code enter} of the same uid on another thread takes
     * the context from this one and from the threads it handed it to.
     *
     * <p>Without the agent: does nothing.
     *
     * @param uid the context to carry, 0 for none
     */
    public static void enter(int uid) {
        if (BOUND) enter0(uid);
    }

    /**
     * The current thread's uid: the one it entered, or the one it received from the thread
     * that started it or last woke it; 0 when it carries none.
     *
     * <p>Without the agent: always {@link #NOT_SEEN}.
     *
     * @return the uid, 0 for none, or {@link #NOT_SEEN} without the agent
     */
    public static int current() {
        return BOUND ? current0() : NOT_SEEN;
    }

    /**
     * A task that carries the calling thread's context: whichever thread runs it carries,
     * for as long as {@code task.run()} lasts, the uid the calling thread carries now (none
     * when it carries none), and so do the threads it starts and wakes meanwhile. When the
     * task returns or throws, the running thread carries again exactly what it carried
     * before. Wrapped tasks run inside one another nest: each puts back what the one around
     * it had.
     *
     * <p>Which overload Java picks: a lambda or method reference that returns a value, such
     * as {@code () -> audit()} when {@code audit()} returns one, fits {@link #wrap(Callable)}
     * too, and Java picks that one; {@code Executor.execute} then refuses the
     * {@code Callable} it returns. To wrap such a call as a {@code Runnable}, write a block
     * lambda, {@code Context.wrap(() -> { audit(); })}, or pass a {@code Runnable} variable:
     * {@code Runnable task = this::audit; executor.execute(Context.wrap(task));}
     *
     * <p>A task this method already made is returned as it is: the uid it captured is the
     * one it would run under anyway.
     *
     * <p>Without the agent: returns {@code task} itself.
     *
     * @param task the task to run under the calling thread's context
     * @return a task that runs {@code task} under the calling thread's context
     * @throws NullPointerException if {@code task} is null
     */
    public static Runnable wrap(Runnable task) {
        Objects.requireNonNull(task, "task");
        if (!BOUND || task instanceof CarriedRunnable) return task;
        return new CarriedRunnable(current0(), task, null);
    }

    /**
     * A task that carries the calling thread's context, as {@link #wrap(Runnable)} does for
     * a {@link Runnable}: whichever thread calls it carries the uid the calling thread
     * carries now for as long as {@code task.call()} lasts, then exactly what it carried
     * before, whether the call returns or throws.
     *
     * <p>A lambda or method reference that returns a value comes here, not to
     * {@link #wrap(Runnable)}, even where its result is not wanted; see there for how to
     * wrap one as a {@code Runnable}.
     *
     * <p>Without the agent: returns {@code task} itself.
     *
     * @param <T> the task's result type
     * @param task the task to run under the calling thread's context
     * @return a task that calls {@code task} under the calling thread's context and returns
     *     its result
     * @throws NullPointerException if {@code task} is null
     */
    public static <T> Callable<T> wrap(Callable<T> task) {
        Objects.requireNonNull(task, "task");
        if (!BOUND || task instanceof CarriedCallable) return task;
        return new CarriedCallable<>(current0(), task);
    }

    /**
     * An executor that hands every task to {@code executor} wrapped, as {@link
     * #wrap(Runnable)} wraps it, under the context of the thread that calls {@code execute}:
     * the task carries its submitter's context, not that of the pool thread that runs it.
     * Useful where a library takes an {@link Executor}, as {@code CompletableFuture}'s
     * {@code *Async} methods do.
     *
     * <p>An executor this method already made is returned as it is.
     *
     * <p>Without the agent: returns {@code executor} itself.
     *
     * @param executor the executor that runs the tasks
     * @return an executor that runs each task on {@code executor} under its submitter's
     *     context
     * @throws NullPointerException if {@code executor} is null
     */
    public static Executor wrap(Executor executor) {
        Objects.requireNonNull(executor, "executor");
        if (!BOUND || executor instanceof CarriedExecutor || executor instanceof CarriedExecutorService) {
            return executor;
        }
        return new CarriedExecutor(executor);
    }

    /**
     * An executor service that hands every task submitted to it ({@code execute}, each
     * {@code submit}, {@code invokeAll} and {@code invokeAny}) to {@code executor} wrapped,
     * as {@link #wrap(Runnable)} and {@link #wrap(Callable)} wrap it, under the context of
     * the thread that submits it. The futures are {@code executor}'s own; {@code shutdown},
     * {@code shutdownNow}, {@code awaitTermination}, {@code isShutdown}, {@code
     * isTerminated} and, on JDK 19 and later, {@code close} are {@code executor}'s: closing
     * a wrapped common pool returns at once, as closing the common pool does. Where {@code
     * executor}'s {@code shutdownNow} gives back a task as this executor service handed it
     * over, this one gives back the caller's own {@code Runnable} instead, and a task the
     * caller had wrapped itself as it is; what {@code executor} made of a task itself (the
     * future {@code submit} returned, a {@code ScheduledThreadPoolExecutor}'s own tasks) comes
     * back as it would without the wrapper.
     *
     * <p>The tasks sit in {@code executor}'s queue as this method's executor wrapped them.
     * So for a task handed to {@code execute}, {@code remove(task)} and {@code
     * getQueue().contains(task)} on the {@link java.util.concurrent.ThreadPoolExecutor}
     * underneath do not find the caller's {@code Runnable}: both return false, and the task
     * still runs. They do find a task the caller wrapped with {@link #wrap(Runnable)} before
     * handing it over, which is queued as it is, and the future that {@code submit} returned,
     * which is the executor's own task, as without the wrapper. To take a task back, cancel
     * its future, or hand over a task wrapped beforehand and remove that.
     *
     * <p>An executor service this method already made is returned as it is. A {@link
     * ScheduledExecutorService} (from JDK 25 a {@code ForkJoinPool} is one) is wrapped as
     * {@link #wrap(ScheduledExecutorService)} wraps it, so the wrapper is one too.
     *
     * <p>Without the agent: returns {@code executor} itself.
     *
     * @param executor the executor service that runs the tasks
     * @return an executor service that runs each task on {@code executor} under its
     *     submitter's context
     * @throws NullPointerException if {@code executor} is null
     */
    public static ExecutorService wrap(ExecutorService executor) {
        Objects.requireNonNull(executor, "executor");
        if (!BOUND || executor instanceof CarriedExecutorService) return executor;
        if (executor instanceof ScheduledExecutorService) {
            return new CarriedScheduledExecutorService((ScheduledExecutorService) executor);
        }
        return new CarriedExecutorService(executor);
    }

    /**
     * A scheduled executor service that does all that {@link #wrap(ExecutorService)} does,
     * and hands every task given to {@code schedule}, {@code scheduleAtFixedRate} and {@code
     * scheduleWithFixedDelay} to {@code executor} wrapped under the context of the thread
     * that schedules it: a one-shot task runs under it, and so does each run of a periodic
     * task, whatever the scheduling thread carries by then. The scheduled futures are {@code
     * executor}'s own.
     *
     * <p>A scheduled executor service this method already made is returned as it is.
     *
     * <p>Without the agent: returns {@code executor} itself.
     *
     * @param executor the scheduled executor service that runs the tasks
     * @return a scheduled executor service that runs each task on {@code executor} under
     *     its submitter's context
     * @throws NullPointerException if {@code executor} is null
     */
    public static ScheduledExecutorService wrap(ScheduledExecutorService executor) {
        Objects.requireNonNull(executor, "executor");
        if (!BOUND || executor instanceof CarriedScheduledExecutorService) return executor;
        return new CarriedScheduledExecutorService(executor);
    }

    // The uid is read once, on the submitting thread; the runner joins it only while the
    // task runs, so a pool thread goes back to its own context between tasks.
    private static final class CarriedRunnable implements Runnable {
        private final int uid;
        private final Runnable task;
        // The executor service that wrapped the task on its way in, so that its shutdownNow
        // gives back the caller's task; null for a task the caller wrapped itself.
        private final Object madeBy;

        CarriedRunnable(int uid, Runnable task, Object madeBy) {
            this.uid = uid;
            this.task = task;
            this.madeBy = madeBy;
        }

        @Override
        public void run() {
            long previous = join0(uid);
            try {
                task.run();
            } finally {
                leave0(previous);
            }
        }

        @Override
        public String toString() {
            return "Context.wrap(" + task + ")";
        }
    }

    private static final class CarriedCallable<T> implements Callable<T> {
        private final int uid;
        private final Callable<T> task;

        CarriedCallable(int uid, Callable<T> task) {
            this.uid = uid;
            this.task = task;
        }

        @Override
        public T call() throws Exception {
            long previous = join0(uid);
            try {
                return task.call();
            } finally {
                leave0(previous);
            }
        }

        @Override
        public String toString() {
            return "Context.wrap(" + task + ")";
        }
    }

    private static final class CarriedExecutor implements Executor {
        private final Executor executor;

        CarriedExecutor(Executor executor) {
            this.executor = executor;
        }

        @Override
        public void execute(Runnable task) {
            executor.execute(wrap(task));
        }

        @Override
        public String toString() {
            return "Context.wrap(" + executor + ")";
        }
    }

    private static class CarriedExecutorService implements ExecutorService {
        private final ExecutorService executor;

        CarriedExecutorService(ExecutorService executor) {
            this.executor = executor;
        }

        @Override
        public void execute(Runnable task) {
            executor.execute(carry(task));
        }

        @Override
        public Future<?> submit(Runnable task) {
            return executor.submit(carry(task));
        }

        @Override
        public <T> Future<T> submit(Runnable task, T result) {
            return executor.submit(carry(task), result);
        }

        @Override
        public <T> Future<T> submit(Callable<T> task) {
            return executor.submit(wrap(task));
        }

        @Override
        public <T> List<Future<T>> invokeAll(Collection<? extends Callable<T>> tasks)
                throws InterruptedException {
            return executor.invokeAll(wrapAll(tasks));
        }

        @Override
        public <T> List<Future<T>> invokeAll(Collection<? extends Callable<T>> tasks, long timeout, TimeUnit unit)
                throws InterruptedException {
            return executor.invokeAll(wrapAll(tasks), timeout, unit);
        }

        @Override
        public <T> T invokeAny(Collection<? extends Callable<T>> tasks)
                throws InterruptedException, ExecutionException {
            return executor.invokeAny(wrapAll(tasks));
        }

        @Override
        public <T> T invokeAny(Collection<? extends Callable<T>> tasks, long timeout, TimeUnit unit)
                throws InterruptedException, ExecutionException, TimeoutException {
            return executor.invokeAny(wrapAll(tasks), timeout, unit);
        }

        @Override
        public void shutdown() {
            executor.shutdown();
        }

        // The queued tasks go back as they were submitted: only what this executor service
        // wrapped is unwrapped, a task the caller wrapped itself stays as the caller made it.
        @Override
        public List<Runnable> shutdownNow() {
            List<Runnable> left = executor.shutdownNow();
            List<Runnable> submitted = new ArrayList<>(left.size());
            for (Runnable task : left) {
                boolean ours = task instanceof CarriedRunnable && ((CarriedRunnable) task).madeBy == this;
                submitted.add(ours ? ((CarriedRunnable) task).task : task);
            }
            return submitted;
        }

        @Override
        public boolean isShutdown() {
            return executor.isShutdown();
        }

        @Override
        public boolean isTerminated() {
            return executor.isTerminated();
        }

        @Override
        public boolean awaitTermination(long timeout, TimeUnit unit) throws InterruptedException {
            return executor.awaitTermination(timeout, unit);
        }

        // From JDK 19 an ExecutorService is AutoCloseable, and this method overrides its
        // default close, which waits for a termination the common pool never reaches. The
        // executor's own close knows its executor; before 19 nothing calls this one.
        public void close() throws Exception {
            if (executor instanceof AutoCloseable) ((AutoCloseable) executor).close();
        }

        @Override
        public String toString() {
            return "Context.wrap(" + executor + ")";
        }

        // A task the caller wrapped itself goes in as it is; a null task throws here.
        Runnable carry(Runnable task) {
            Objects.requireNonNull(task, "task");
            return task instanceof CarriedRunnable ? task : new CarriedRunnable(current0(), task, this);
        }

        // A null collection or a null task throws here, as the JDK's executors would.
        private static <T> List<Callable<T>> wrapAll(Collection<? extends Callable<T>> tasks) {
            List<Callable<T>> wrapped = new ArrayList<>(tasks.size());
            for (Callable<T> task : tasks) {
                wrapped.add(wrap(task));
            }
            return wrapped;
        }
    }

    private static final class CarriedScheduledExecutorService extends CarriedExecutorService
            implements ScheduledExecutorService {
        private final ScheduledExecutorService scheduler;

        CarriedScheduledExecutorService(ScheduledExecutorService executor) {
            super(executor);
            this.scheduler = executor;
        }

        // A periodic task is wrapped once, so every run joins the uid captured here.
        @Override
        public ScheduledFuture<?> schedule(Runnable task, long delay, TimeUnit unit) {
            return scheduler.schedule(carry(task), delay, unit);
        }

        @Override
        public <V> ScheduledFuture<V> schedule(Callable<V> task, long delay, TimeUnit unit) {
            return scheduler.schedule(wrap(task), delay, unit);
        }

        @Override
        public ScheduledFuture<?> scheduleAtFixedRate(Runnable task, long initialDelay, long period, TimeUnit unit) {
            return scheduler.scheduleAtFixedRate(carry(task), initialDelay, period, unit);
        }

        @Override
        public ScheduledFuture<?> scheduleWithFixedDelay(Runnable task, long initialDelay, long delay, TimeUnit unit) {
            return scheduler.scheduleWithFixedDelay(carry(task), initialDelay, delay, unit);
        }
    }

    private static boolean isBound() {
        try {
            return bound0();
        } catch (UnsatisfiedLinkError unbound) {
            return false;
        }
    }

    // Bound by the agent.
    private static native boolean bound0();
    private static native void enter0(int uid);
    private static native int current0();
    // The thread joins uid's group for a task run on another thread's behalf; gives what
    // leave0 needs to put back what it carried before.
    private static native long join0(int uid);
    private static native void leave0(long previous);
}

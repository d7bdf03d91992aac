import java.lang.invoke.MethodHandle;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.locks.LockSupport;

import veskline.Context;

// Roads of the Java API, and what a Java developer would use instead, taken `count` times by
// a carrier (the main thread, which enters uid 42 through Context.enter first, whatever the
// count), after `live` parked threads have each entered their own uid (1..live), so that a
// run with count 0 is the baseline to subtract and the same road can be timed beside 10 or
// 10,000 live contexts:
//   pairs    count:  count pairs of Context.enter(uid) and Context.current(), 1024 uids in
//                    turn; timed after an untimed warm-up of count pairs
//   itl      count:  count pairs of InheritableThreadLocal<Integer> set and get, the same
//                    values, the same warm-up
//   scoped   count:  count ScopedValue bindings (where(...).run) each with one get, the same
//                    values, the same warm-up; JDK 25 or later (ScopedValue is final there),
//                    reached through method handles looked up once, so that this file
//                    compiles with --release 17
//   start    count:  count thread starts, each joined before the next; each child reads
//                    Context.current()
//   handoff  count:  two threads with contexts (the carrier and a partner that entered 43)
//                    pass a turn back and forth with wait/notify, count turns each: 2*count
//                    notify calls, each of which but the last wakes the other thread; also
//                    reports threads_cpu_ns, the two threads' CPU time in their turns
//   tasks    count:  count tasks submitted to a one-thread pool started before, each reading
//                    Context.current(); the last one waited for; after an untimed warm-up
//   wrapped  count:  the same through Context.wrap(pool): each task carries its submitter's
//                    context on the pool thread
//   vstart   count:  count virtual thread starts, each joined before the next; each child
//                    reads Context.current(); JDK 21 or later (through method handles)
//   vmany    count:  count virtual threads, each yielding once, started 1000 at a time and
//                    joined, by a platform thread that never carried a context (the carrier
//                    enters nothing in this road)
//   vmany-ctx count: the same started by the carrier: each virtual thread carries its context
//   pairs@T, itl@T  count:  T threads at once (the carrier and T - 1 started ones, each
//                    with a uid of its own first) each doing count pairs, with 1024 uids of
//                    its own in turn (itl: its own values); each warms up untimed with count
//                    pairs, then all begin together; timed until the last one ends: the
//                    contention case, T * count pairs in all; also reports threads_cpu_ns,
//                    the CPU time the T threads spent in their timed pairs together, which
//                    other load on the machine does not inflate
// Arguments: road, count, live. Needs veskline.jar on the class path; runs without the
// agent too (Context.current() is then NOT_SEEN). workload_ns times the loop.
public final class ApiRoads {
    static volatile int sink;
    static volatile boolean released;

    static final InheritableThreadLocal<Integer> ITL = new InheritableThreadLocal<>();

    // ScopedValue, where available: KEY, where(key, value), carrier.run(body), key.get().
    static final Object KEY;
    static final MethodHandle WHERE;
    static final MethodHandle RUN;
    static final MethodHandle GET;

    static {
        Object key = null;
        MethodHandle where = null;
        MethodHandle run = null;
        MethodHandle get = null;
        try {
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            Class<?> scoped = Class.forName("java.lang.ScopedValue");
            Class<?> carrier = Class.forName("java.lang.ScopedValue$Carrier");
            key = lookup.findStatic(scoped, "newInstance", MethodType.methodType(scoped)).invoke();
            where = lookup.findStatic(scoped, "where", MethodType.methodType(carrier, scoped, Object.class))
                    .asType(MethodType.methodType(Object.class, Object.class, Object.class));
            run = lookup.findVirtual(carrier, "run", MethodType.methodType(void.class, Runnable.class))
                    .asType(MethodType.methodType(void.class, Object.class, Runnable.class));
            get = lookup.findVirtual(scoped, "get", MethodType.methodType(Object.class))
                    .asType(MethodType.methodType(Object.class, Object.class));
        } catch (Throwable absent) {
            key = null;
        }
        KEY = key;
        WHERE = where;
        RUN = run;
        GET = get;
    }

    // A virtual thread builder's start, where the JDK has virtual threads.
    static final MethodHandle START_VIRTUAL = virtualStarter();

    static MethodHandle virtualStarter() {
        try {
            MethodHandles.Lookup lookup = MethodHandles.publicLookup();
            Class<?> builder = Class.forName("java.lang.Thread$Builder");
            Object virtual = lookup.findStatic(Thread.class, "ofVirtual",
                    MethodType.methodType(Class.forName("java.lang.Thread$Builder$OfVirtual"))).invoke();
            return lookup.findVirtual(builder, "start", MethodType.methodType(Thread.class, Runnable.class))
                    .bindTo(virtual);
        } catch (Throwable absent) {
            return null;
        }
    }

    static Thread startVirtual(Runnable body) throws Throwable {
        return (Thread) START_VIRTUAL.invokeExact(body);
    }

    static final Runnable VIRTUAL_CHILD = () -> sink = Context.current();
    static final Runnable YIELDING = Thread::yield;

    static void manyVirtual(int count) throws Throwable {
        Thread[] batch = new Thread[1000];
        for (int done = 0; done < count; done += batch.length) {
            int size = Math.min(batch.length, count - done);
            for (int i = 0; i < size; i++) batch[i] = startVirtual(YIELDING);
            for (int i = 0; i < size; i++) batch[i].join();
        }
    }

    static int uidOf(int i) {
        return 1_000_000 + (i & 1023);
    }

    static int pairs(int count) {
        int x = 0;
        for (int i = 0; i < count; i++) {
            Context.enter(uidOf(i));
            x += Context.current();
        }
        return x;
    }

    static int pairsOf(int thread, int count) {
        int x = 0;
        int base = 2_000_000 + thread * 1024;
        for (int i = 0; i < count; i++) {
            Context.enter(base + (i & 1023));
            x += Context.current();
        }
        return x;
    }

    static int itlOf(int thread, int count) {
        int x = 0;
        int base = 2_000_000 + thread * 1024;
        for (int i = 0; i < count; i++) {
            ITL.set(base + (i & 1023));
            x += ITL.get();
        }
        return x;
    }

    static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();
    static long threadsCpu;

    // The timed pairs of one thread, after the start signal; adds its CPU time to threadsCpu.
    static int timedPairs(boolean api, int thread, int count, CountDownLatch go) throws InterruptedException {
        go.await();
        long cpu = THREADS.getCurrentThreadCpuTime();
        int x = api ? pairsOf(thread, count) : itlOf(thread, count);
        cpu = THREADS.getCurrentThreadCpuTime() - cpu;
        synchronized (THREADS) {
            threadsCpu += cpu;
        }
        return x;
    }

    // T threads, each count pairs after an untimed warm-up of count; from the moment all
    // are ready to the end of the last, in ns.
    static long atOnce(boolean api, int threads, int count) throws Exception {
        CountDownLatch ready = new CountDownLatch(threads);
        CountDownLatch go = new CountDownLatch(1);
        Thread[] others = new Thread[threads - 1];
        int[] sums = new int[threads];
        for (int t = 1; t < threads; t++) {
            final int me = t;
            others[t - 1] = new Thread(() -> {
                Context.enter(3_000_000 + me);
                sums[me] = api ? pairsOf(me, count) : itlOf(me, count);
                ready.countDown();
                try {
                    sums[me] += timedPairs(api, me, count, go);
                } catch (InterruptedException e) {
                    throw new IllegalStateException(e);
                }
            });
            others[t - 1].start();
        }
        sums[0] = api ? pairsOf(0, count) : itlOf(0, count);
        ready.countDown();
        ready.await();
        long begin = System.nanoTime();
        go.countDown();
        sums[0] += timedPairs(api, 0, count, go);
        for (Thread other : others) other.join();
        long end = System.nanoTime();
        int x = 0;
        for (int sum : sums) x += sum;
        sink = x;
        return end - begin;
    }

    static int itl(int count) {
        int x = 0;
        for (int i = 0; i < count; i++) {
            ITL.set(uidOf(i));
            x += ITL.get();
        }
        return x;
    }

    static int scopedSum;

    static final Runnable SCOPED_BODY = () -> {
        try {
            scopedSum += (Integer) (Object) GET.invokeExact(KEY);
        } catch (Throwable t) {
            throw new IllegalStateException(t);
        }
    };

    static int scoped(int count) throws Throwable {
        for (int i = 0; i < count; i++) {
            Object carrier = (Object) WHERE.invokeExact(KEY, (Object) Integer.valueOf(uidOf(i)));
            RUN.invokeExact(carrier, SCOPED_BODY);
        }
        return scopedSum;
    }

    static final Runnable TASK = () -> sink = Context.current();

    static void tasks(ExecutorService pool, int count) throws Exception {
        Future<?> last = null;
        for (int i = 0; i < count; i++) last = pool.submit(TASK);
        if (last != null) last.get();
    }

    static final class Child extends Thread {
        @Override
        public void run() {
            sink = Context.current();
        }
    }

    static final Object table = new Object();
    static int turn;

    static void play(int me, int turns) {
        long cpu = THREADS.getCurrentThreadCpuTime();
        try {
            for (int round = 0; round < turns; round++) {
                synchronized (table) {
                    while (turn != me) {
                        table.wait();
                    }
                    turn = 1 - me;
                    table.notify();
                }
            }
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
        cpu = THREADS.getCurrentThreadCpuTime() - cpu;
        synchronized (THREADS) {
            threadsCpu += cpu;
        }
    }

    // Starts `live` daemon threads that each enter their own uid and park until the end.
    static void parkLive(int live) throws InterruptedException {
        CountDownLatch ready = new CountDownLatch(live);
        for (int k = 0; k < live; k++) {
            final int uid = 1 + k;
            Thread parked = new Thread(() -> {
                Context.enter(uid);
                ready.countDown();
                while (!released) {
                    LockSupport.park();
                }
            });
            parked.setDaemon(true);
            parked.start();
        }
        ready.await();
    }

    public static void main(String[] args) throws Throwable {
        String road = args[0];
        int count = Integer.parseInt(args[1]);
        int live = Integer.parseInt(args[2]);
        if (road.equals("scoped") && KEY == null) throw new IllegalStateException("no ScopedValue in this JDK");
        if (road.startsWith("v") && START_VIRTUAL == null) throw new IllegalStateException("no virtual threads in this JDK");
        // vmany measures virtual threads that carry nothing: its starter must have nothing to hand on.
        if (!road.equals("vmany")) Context.enter(42);
        parkLive(live);

        long begin;
        long end;
        int at = road.indexOf('@');
        if (at > 0) {
            long took = atOnce(road.startsWith("pairs"), Integer.parseInt(road.substring(at + 1)), count);
            released = true;
            System.out.println("VESKBENCH ApiRoads workload_ns=" + took + " threads_cpu_ns=" + threadsCpu);
            return;
        }
        switch (road) {
            case "pairs":
                sink = pairs(count);
                begin = System.nanoTime();
                sink = pairs(count);
                end = System.nanoTime();
                break;
            case "itl":
                sink = itl(count);
                begin = System.nanoTime();
                sink = itl(count);
                end = System.nanoTime();
                break;
            case "scoped":
                sink = scoped(count);
                begin = System.nanoTime();
                sink = scoped(count);
                end = System.nanoTime();
                break;
            case "start":
                begin = System.nanoTime();
                for (int i = 0; i < count; i++) {
                    Thread child = new Child();
                    child.start();
                    child.join();
                }
                end = System.nanoTime();
                break;
            case "vstart":
                begin = System.nanoTime();
                for (int i = 0; i < count; i++) {
                    startVirtual(VIRTUAL_CHILD).join();
                }
                end = System.nanoTime();
                break;
            case "vmany": {
                Throwable[] failed = {null};
                Thread starter = new Thread(() -> {
                    try {
                        manyVirtual(count);
                    } catch (Throwable t) {
                        failed[0] = t;
                    }
                });
                begin = System.nanoTime();
                starter.start();
                starter.join();
                end = System.nanoTime();
                if (failed[0] != null) throw failed[0];
                break;
            }
            case "vmany-ctx":
                begin = System.nanoTime();
                manyVirtual(count);
                end = System.nanoTime();
                break;
            case "tasks":
            case "wrapped": {
                ExecutorService pool = Executors.newSingleThreadExecutor();
                ExecutorService target = road.equals("wrapped") ? Context.wrap(pool) : pool;
                tasks(target, count);
                begin = System.nanoTime();
                tasks(target, count);
                end = System.nanoTime();
                pool.shutdown();
                break;
            }
            case "handoff": {
                Thread partner = new Thread(() -> {
                    Context.enter(43);
                    play(1, count);
                });
                partner.start();
                begin = System.nanoTime();
                play(0, count);
                partner.join();
                end = System.nanoTime();
                break;
            }
            default:
                throw new IllegalArgumentException("road: pairs, itl, scoped, start, vstart, vmany, vmany-ctx, tasks, wrapped or handoff");
        }
        released = true;
        // The two threads' own CPU time is what a hand-off costs them, whatever else runs.
        String cpu = road.equals("handoff") ? " threads_cpu_ns=" + threadsCpu : "";
        System.out.println("VESKBENCH ApiRoads workload_ns=" + (end - begin) + cpu);
    }
}

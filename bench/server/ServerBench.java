import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.Semaphore;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.LongAdder;

import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;

import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.Server;
import org.eclipse.jetty.server.ServerConnector;
import org.eclipse.jetty.server.handler.AbstractHandler;

// An embedded Jetty server that knows nothing of contexts. An aspect woven in by ajc
// enters each request's id on its request thread (serveChild, serveHandoff) and, in the
// thread that runs an Observation, reads the context that thread carries into it. Endpoints:
//   /child    the request thread starts a child thread, which reads its context, and joins it
//   /handoff  the request thread hands a work item to the one long-lived worker through
//             wait/notifyAll on a shared monitor; the worker, woken by that notifyAll, reads
//             its context; the request thread waits for the reply on the same monitor
//   /reset    zeroes the tallies and notes the process's CPU time (the client calls it when
//             its warm-up ends)
//   /stats    one line: per endpoint, what the threads read since the reset (and the first
//             few leaked reads), the worker's spurious wake-ups, and the process's CPU time
//             since the reset
// Each request gets an id of its own (1, 2, ...). A read that equals the request's id is
// carried; 0, or NOT_SEEN without the agent, is not carried; any other id is leaked.
// Argument: the port (0: any free one). Prints "VESKSERVER port=<port> advice_natives=<n>"
// once it listens, where n counts the natives the agent added to the aspect's class (named
// by -Dbench.aspect); it stops when its standard input ends.
public final class ServerBench {
    /** What a thread read of its context, for one request; the aspect fills it in. */
    abstract static class Observation implements Runnable {
        final int requestId;
        volatile int seen;   // 0 until the aspect's advice writes what the running thread carries
        int previous;        // the worker: the request of the item it ran before this one

        Observation(int requestId) {
            this.requestId = requestId;
        }

        void observed(int uid) {
            seen = uid;
        }

        @Override
        public void run() {}
    }

    static final class ChildTask extends Observation {
        ChildTask(int requestId) {
            super(requestId);
        }
    }

    static final class WorkItem extends Observation {
        boolean done;   // guarded by the mailbox

        WorkItem(int requestId) {
            super(requestId);
        }
    }

    static final class Tally {
        final LongAdder carried = new LongAdder();
        final LongAdder notCarried = new LongAdder();
        final LongAdder leaked = new LongAdder();
        // The first leaked reads since the reset, as request:seen:previous, to tell a context
        // kept from the item before (seen == previous) from one taken from elsewhere.
        final java.util.Queue<String> leakedSample = new java.util.concurrent.ConcurrentLinkedQueue<>();

        void record(Observation observation) {
            int seen = observation.seen;
            if (seen == observation.requestId) {
                carried.increment();
            } else if (seen > 0 && seen <= lastId.get()) {
                leaked.increment();
                if (leakedSample.size() < 8) {
                    leakedSample.add(observation.requestId + ":" + seen + ":" + observation.previous);
                }
            } else {
                notCarried.increment();
            }
        }

        void reset() {
            carried.reset();
            notCarried.reset();
            leaked.reset();
            leakedSample.clear();
        }

        String line(String name) {
            return String.format("%s_carried=%d %s_not_carried=%d %s_leaked=%d %s_leaked_sample=%s",
                    name, carried.sum(), name, notCarried.sum(), name, leaked.sum(), name,
                    leakedSample.isEmpty() ? "-" : String.join(",", leakedSample));
        }
    }

    static final AtomicInteger lastId = new AtomicInteger();
    static final Tally childTally = new Tally();
    static final Tally handoffTally = new Tally();
    static volatile long cpuAtReset = processCpuNanos();

    // The hand-off: one work item at a time, put only while the worker waits for it, so that
    // every item reaches the worker through the notifyAll of the request thread that put it.
    // Request threads take turns through `ready`, whose permit the worker gives back while
    // it holds the mailbox, just before it waits: a request thread that takes the permit
    // enters the mailbox only once the worker's wait has let it go. Parking on the semaphore
    // hands no context over, and no request thread waits on the mailbox for its turn, where
    // the worker's notifyAll would reach it too.
    static final Object mailbox = new Object();
    static final Semaphore ready = new Semaphore(0);
    static WorkItem slot;   // guarded by the mailbox
    // The worker's waits that returned with the mailbox still empty: spurious wake-ups, which
    // Object.wait may have. One that comes after an item was put but before its notifyAll
    // lets the worker take the item unwoken by that notifyAll, so without its context.
    static final LongAdder emptyWakeups = new LongAdder();

    /** The request boundary of /child: the aspect enters requestId around it. */
    static void serveChild(int requestId) throws InterruptedException {
        ChildTask task = new ChildTask(requestId);
        Thread child = new Thread(task, "child-" + requestId);
        child.start();
        child.join();
        childTally.record(task);
    }

    /** The request boundary of /handoff: the aspect enters requestId around it. */
    static void serveHandoff(int requestId) throws InterruptedException {
        WorkItem item = new WorkItem(requestId);
        ready.acquire();
        synchronized (mailbox) {
            slot = item;
            mailbox.notifyAll();
            while (!item.done) {
                mailbox.wait();
            }
        }
        handoffTally.record(item);
    }

    static void work() {
        int previous = 0;
        try {
            while (true) {
                WorkItem item;
                synchronized (mailbox) {
                    ready.release();
                    while (slot == null) {
                        mailbox.wait();
                        if (slot == null) {
                            // No one notifies the mailbox while it is empty: the wait
                            // returned on its own.
                            emptyWakeups.increment();
                        }
                    }
                    item = slot;
                    slot = null;
                }
                item.previous = previous;
                previous = item.requestId;
                item.run();
                synchronized (mailbox) {
                    item.done = true;
                    mailbox.notifyAll();
                }
            }
        } catch (InterruptedException stopped) {
            Thread.currentThread().interrupt();
        }
    }

    static long processCpuNanos() {
        java.lang.management.OperatingSystemMXBean os = ManagementFactory.getOperatingSystemMXBean();
        return os instanceof com.sun.management.OperatingSystemMXBean
                ? ((com.sun.management.OperatingSystemMXBean) os).getProcessCpuTime() : -1;
    }

    static final class BenchHandler extends AbstractHandler {
        @Override
        public void handle(String target, Request baseRequest, HttpServletRequest request,
                HttpServletResponse response) throws IOException {
            String body;
            try {
                switch (target) {
                    case "/child":
                        serveChild(lastId.incrementAndGet());
                        body = "ok\n";
                        break;
                    case "/handoff":
                        serveHandoff(lastId.incrementAndGet());
                        body = "ok\n";
                        break;
                    case "/reset":
                        childTally.reset();
                        handoffTally.reset();
                        emptyWakeups.reset();
                        cpuAtReset = processCpuNanos();
                        body = "reset\n";
                        break;
                    case "/stats":
                        body = childTally.line("child") + " " + handoffTally.line("handoff")
                                + " handoff_empty_wakeups=" + emptyWakeups.sum()
                                + " cpu_ns=" + (processCpuNanos() - cpuAtReset) + "\n";
                        break;
                    default:
                        return;   // not handled: Jetty answers 404
                }
            } catch (InterruptedException interrupted) {
                Thread.currentThread().interrupt();
                throw new IOException(interrupted);
            }
            byte[] bytes = body.getBytes(StandardCharsets.US_ASCII);
            response.setStatus(HttpServletResponse.SC_OK);
            response.setContentType("text/plain");
            response.setContentLength(bytes.length);
            response.getOutputStream().write(bytes);
            baseRequest.setHandled(true);
        }
    }

    /** How many natives the agent added to the aspect's class (named vesk$...). */
    static int adviceNatives() throws ClassNotFoundException {
        String aspect = System.getProperty("bench.aspect");
        if (aspect == null) {
            return 0;
        }
        int count = 0;
        for (java.lang.reflect.Method method : Class.forName(aspect).getDeclaredMethods()) {
            if (method.getName().startsWith("vesk$")) {
                count++;
            }
        }
        return count;
    }

    public static void main(String[] args) throws Exception {
        int port = args.length > 0 ? Integer.parseInt(args[0]) : 0;
        Thread worker = new Thread(ServerBench::work, "handoff-worker");
        worker.setDaemon(true);
        worker.start();

        Server server = new Server();
        ServerConnector connector = new ServerConnector(server);
        connector.setHost("127.0.0.1");
        connector.setPort(port);
        server.addConnector(connector);
        server.setHandler(new BenchHandler());
        server.start();
        System.out.println("VESKSERVER port=" + connector.getLocalPort() + " advice_natives=" + adviceNatives());
        System.out.flush();

        while (System.in.read() >= 0) {
            // Runs until the driver closes our standard input.
        }
        server.stop();
        worker.interrupt();
    }
}

import java.io.File;
import java.io.InputStream;
import java.lang.instrument.Instrumentation;
import java.lang.management.ManagementFactory;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.jar.JarEntry;
import java.util.jar.JarOutputStream;

import veskline.Context;

/**
 * What must never turn into a failure of the application: API calls while the VM shuts
 * down, a start0 on a thread that already ran, and the API loaded in every way the VM can
 * load it (an AOT cache, a -javaagent that touches it before the agent's own start-up).
 */
public final class ApiFaults {
    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "shutdown": shutdown(); break;
            case "restart": restart(); break;
            case "aot": aot(); break;
            case "javaagent-first": javaagentFirst(); break;
            case "print": print(); break;
            case "print-virtual": print(); printVirtual(); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    /**
     * Daemon threads keep calling the API (enter, current, wrapped tasks on the common pool,
     * wait and notify with contexts, starts) while main returns: the JVM ends with main's
     * status, as without the agent.
     */
    static void shutdown() throws InterruptedException {
        Object lock = new Object();
        Runnable[] loops = {
            () -> { for (int i = 1; ; i++) Context.enter(i); },
            () -> { Context.enter(5); for (;;) Context.current(); },
            () -> {
                Context.enter(6);
                Executor pool = Context.wrap(ForkJoinPool.commonPool());
                for (;;) CompletableFuture.runAsync(() -> Context.current(), pool).join();
            },
            () -> {
                Context.enter(7);
                for (;;) {
                    synchronized (lock) {
                        lock.notifyAll();
                        try {
                            lock.wait(1);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            },
            () -> {
                Context.enter(8);
                for (;;) {
                    Thread child = new Thread(() -> Context.current());
                    child.setDaemon(true);
                    child.start();
                }
            },
        };
        for (Runnable loop : loops) {
            for (int copies = 0; copies < 2; copies++) {
                Thread thread = new Thread(loop);
                thread.setDaemon(true);
                thread.start();
            }
        }
        Thread.sleep(200);
        System.out.println("shutdown: main returns");
    }

    /**
     * start0 reached through reflection on a thread that runs, and on one that has ended,
     * by a thread with a context: the VM refuses (or, on an ended thread, runs nothing), and
     * neither thread's context changes.
     */
    static void restart() throws Exception {
        Method start0 = Thread.class.getDeclaredMethod("start0");
        start0.setAccessible(true);
        Object gate = new Object();
        int[] live = {0};
        boolean[] release = {false};
        Thread running = new Thread(() -> {
            Context.enter(42);
            synchronized (gate) {
                gate.notifyAll();
                while (!release[0]) {
                    try {
                        gate.wait();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
            }
            live[0] = Context.current();
        });
        synchronized (gate) {
            running.start();
            gate.wait();
        }
        Thread ended = new Thread(() -> {});
        ended.start();
        ended.join();
        Context.enter(5);
        String liveOutcome = outcome(start0, running);
        String endedOutcome = outcome(start0, ended);
        ended.join();
        int mainReads = Context.current();
        // Released by a notifier without a context, which hands nothing over.
        Context.enter(0);
        synchronized (gate) {
            release[0] = true;
            gate.notifyAll();
        }
        running.join();
        // What the VM does with an ended thread differs by version; the agent changes nothing either way.
        System.err.println("ended thread: " + endedOutcome);
        System.out.println("restart: live thread " + liveOutcome + ", reads " + live[0] + ", main reads " + mainReads);
    }

    static String outcome(Method start0, Thread thread) {
        try {
            start0.invoke(thread);
            return "not refused";
        } catch (InvocationTargetException e) {
            return e.getCause().getClass().getSimpleName();
        } catch (IllegalAccessException e) {
            return "inaccessible";
        }
    }

    /** What a program run from an archive or behind another agent prints. */
    static void print() throws InterruptedException {
        Context.enter(7);
        int[] child = {Context.NOT_SEEN};
        Thread thread = new Thread(() -> child[0] = Context.current());
        thread.start();
        thread.join();
        System.out.println("main " + name(Context.current()) + ", child " + name(child[0]));
    }

    /** After print, on a JDK with virtual threads: what a virtual thread main starts reads. */
    static void printVirtual() throws Exception {
        int[] child = {Context.NOT_SEEN};
        Runnable read = () -> child[0] = Context.current();
        Thread thread = (Thread) Thread.class.getMethod("startVirtualThread", Runnable.class).invoke(null, read);
        thread.join();
        System.out.println("virtual child " + name(child[0]));
    }

    /** -javaagent's premain: the API before the agent's own start-up is over. */
    public static void premain(String options, Instrumentation instrumentation) {
        Context.enter(3);
        System.out.println("premain " + name(Context.current()));
    }

    /**
     * JDK 24 and later: an AOT cache recorded and created from this program, then a run
     * from it, where the VM loads veskline.Context from the cache without preparing it
     * anew, and java.lang.VirtualThread too, which the breakpoints mode then edits at VMInit
     * (-XX:AOTMode=on: a VM that cannot use the cache refuses to start). Recording and the
     * run are JVMs of their own with this JVM's agent.
     */
    static void aot() throws Exception {
        if (Runtime.version().feature() < 24) {
            System.out.println("SKIP: no AOT cache on Java " + Runtime.version().feature());
            System.exit(77);
        }
        Path dir = Files.createTempDirectory("vesk-aot");
        try {
            // The cache takes classes from jars only.
            String classPath = jarOfThisClass(dir) + File.pathSeparator + apiJar();
            String conf = dir.resolve("app.aotconf").toString();
            String cache = dir.resolve("app.aot").toString();
            run(List.of("-XX:AOTMode=record", "-XX:AOTConfiguration=" + conf, agent()), classPath, "print-virtual");
            run(List.of("-XX:AOTMode=create", "-XX:AOTConfiguration=" + conf, "-XX:AOTCache=" + cache), classPath,
                    "print-virtual");
            String out = run(List.of("-XX:AOTCache=" + cache, "-XX:AOTMode=on", agent()), classPath, "print-virtual");
            System.out.println("aot: " + out.replace("\n", ", "));
        } finally {
            for (File file : dir.toFile().listFiles()) file.delete();
            dir.toFile().delete();
        }
    }

    /** A -javaagent listed before the agent whose premain uses the API. */
    static void javaagentFirst() throws Exception {
        String jar = System.getProperty("vesk.premain.jar");
        String out = run(List.of("-javaagent:" + jar, agent()), System.getProperty("java.class.path"), "print");
        System.out.println("javaagent-first: " + out.replace("\n", " / "));
    }

    /** This JVM's -agentpath, options included. */
    static String agent() {
        for (String argument : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (argument.startsWith("-agentpath:")) return argument;
        }
        throw new IllegalStateException("no -agentpath");
    }

    static String jarOfThisClass(Path dir) throws Exception {
        Path jar = dir.resolve("faults.jar");
        try (JarOutputStream out = new JarOutputStream(Files.newOutputStream(jar));
             InputStream in = ApiFaults.class.getResourceAsStream("ApiFaults.class")) {
            out.putNextEntry(new JarEntry("ApiFaults.class"));
            in.transferTo(out);
            out.closeEntry();
        }
        return jar.toString();
    }

    static String apiJar() {
        for (String entry : System.getProperty("java.class.path").split(File.pathSeparator)) {
            if (entry.endsWith(".jar")) return entry;
        }
        throw new IllegalStateException("no veskline.jar on the class path");
    }

    static String run(List<String> vmOptions, String classPath, String programCase) throws Exception {
        List<String> command = new ArrayList<>();
        command.add(ProcessHandle.current().info().command().orElseThrow());
        command.addAll(vmOptions);
        command.add("-cp");
        command.add(classPath);
        command.add("ApiFaults");
        command.add(programCase);
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        int status = process.waitFor();
        if (status != 0) throw new IllegalStateException(command + " exited " + status + ": " + out);
        // The VM's own notes about the cache are not the program's.
        StringBuilder lines = new StringBuilder();
        for (String line : out.split("\n")) {
            if (line.startsWith("[")) continue;
            if (line.contains("AOT")) continue;
            if (lines.length() > 0) lines.append('\n');
            lines.append(line);
        }
        return lines.toString();
    }

    static String name(int uid) {
        return uid == Context.NOT_SEEN ? "NOT_SEEN" : Integer.toString(uid);
    }

    private ApiFaults() {}
}

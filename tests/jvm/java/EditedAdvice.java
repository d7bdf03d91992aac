import java.io.File;
import java.io.ObjectStreamClass;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.List;
import java.util.function.IntConsumer;
import java.util.function.IntUnaryOperator;

/**
 * Advice methods by name in every shape of AdviceShapes (and LongAdvice, near 64 KiB),
 * called as an application calls them: what a beforeAdvice enters, an afterAdvice reads,
 * whichever class either lives in, since both reach the one store. The breakpoints mode
 * edits them as they load; a method the edit declines (type annotations on its code) still
 * works through its breakpoint. The JVM tests run this under -Xverify:all.
 */
public final class EditedAdvice {
    private static final List<String> FAILURES = new ArrayList<>();
    private static int checks;

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "shapes": shapes(); break;
            case "two-loaders": twoLoaders(args[1]); break;
            case "serial": serial(); break;
            default: throw new IllegalArgumentException(args[0]);
        }
    }

    /** Enters uid through one advice method and expects another to give back expected. */
    static void check(String what, int uid, IntConsumer before, IntUnaryOperator after, int expected) {
        checks++;
        before.accept(uid);
        int read = after.applyAsInt(-1);
        if (read != expected) FAILURES.add(what + " read " + read + " not " + expected);
    }

    static void check(String what, int uid, IntConsumer before, IntUnaryOperator after) {
        check(what, uid, before, after, uid);
    }

    static void shapes() {
        AdviceShapes.Instance instance = new AdviceShapes.Instance();
        IntConsumer enter = instance::beforeAdvice;
        IntUnaryOperator read = instance::afterAdvice;
        check("instance", 11, enter, read);
        check("static", 12, uid -> AdviceShapes.Static.beforeAdvice(null, uid),
                any -> AdviceShapes.Static.afterAdvice(null, any));
        AdviceShapes.Narrow narrow = new AdviceShapes.Narrow();
        check("short and char", 33, uid -> narrow.beforeAdvice((short) uid), any -> narrow.afterAdvice((char) any));
        check("byte", 35, enter, any -> AdviceShapes.Narrow.afterAdvice("", (byte) any));
        check("boolean", 37, enter, any -> AdviceShapes.Narrow.afterAdvice(new int[0], false, 5L) ? 1 : 0, 1);
        check("loop at offset 0", 14, enter, new AdviceShapes.LoopAtStart()::afterAdvice);
        AdviceShapes.Branches branches = new AdviceShapes.Branches();
        check("branches", 15, uid -> AdviceShapes.Branches.beforeAdvice(new double[] {1, 2}, uid), branches::afterAdvice);
        AdviceShapes.Switches switches = new AdviceShapes.Switches();
        check("tableswitch", 3, switches::beforeAdvice, switches::afterAdvice, 103);
        check("lookupswitch", 1000, uid -> AdviceShapes.Switches.beforeAdvice("a", uid),
                any -> AdviceShapes.Switches.afterAdvice(null, any), 2);
        check("switch default", 16, switches::beforeAdvice, any -> AdviceShapes.Switches.afterAdvice(null, any));
        AdviceShapes.Handlers handlers = new AdviceShapes.Handlers();
        check("handler", 17, enter, handlers::afterAdvice);
        check("handler taken", 0, enter, handlers::afterAdvice);
        AdviceShapes.Synchronized locked = new AdviceShapes.Synchronized();
        check("synchronized", 18, locked::beforeAdvice, locked::afterAdvice);
        check("recursive", 19, enter, any -> new AdviceShapes.Recursive().depth(5));
        check("uninitialized", 20, enter, new AdviceShapes.Uninitialized()::afterAdvice);
        AdviceShapes.Implementer implementer = new AdviceShapes.Implementer();
        check("default methods", 21, implementer::beforeAdvice, implementer::afterAdvice);
        AdviceShapes.Serial serial = new AdviceShapes.Serial();
        check("serializable", 22, serial::beforeAdvice, serial::afterAdvice);
        AdviceShapes.TypeAnnotated annotated = new AdviceShapes.TypeAnnotated();
        check("declined afterAdvice", 23, annotated::beforeAdvice, annotated::afterAdvice);
        check("long method", 24, enter, new LongAdvice()::afterAdvice);
        check("thread without a context", 25, enter, any -> {
            int[] seen = {-1};
            Thread thread = new Thread(() -> seen[0] = instance.afterAdvice(-1));
            thread.start();
            join(thread);
            return seen[0];
        });
        System.out.println("shapes: " + (checks - FAILURES.size()) + "/" + checks + " read what was entered"
                + (FAILURES.isEmpty() ? "" : " " + FAILURES) + ", natives: Instance " + natives(AdviceShapes.Instance.class)
                + ", WithDefault " + natives(AdviceShapes.WithDefault.class)
                + ", TypeAnnotated " + natives(AdviceShapes.TypeAnnotated.class)
                + ", Misdeclared " + natives(AdviceShapes.Misdeclared.class));
    }

    /** The added natives a class declares, as reflection lists them. */
    static String natives(Class<?> type) {
        List<String> names = new ArrayList<>();
        for (Method method : type.getDeclaredMethods()) {
            if (method.getName().startsWith("vesk$")) {
                names.add(method.getName() + (method.isSynthetic() ? " synthetic" : ""));
            }
        }
        names.sort(null);
        return names.toString();
    }

    static void join(Thread thread) {
        try {
            thread.join();
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    /** The same class in two class loaders: two classes, each edited and bound on its own. */
    static void twoLoaders(String classes) throws Exception {
        URL[] path = {new File(classes).toURI().toURL()};
        try (URLClassLoader first = new URLClassLoader(path, ClassLoader.getPlatformClassLoader());
             URLClassLoader second = new URLClassLoader(path, ClassLoader.getPlatformClassLoader())) {
            Class<?> one = first.loadClass("AdviceShapes$Instance");
            Class<?> two = second.loadClass("AdviceShapes$Instance");
            Object a = one.getConstructor().newInstance();
            Object b = two.getConstructor().newInstance();
            one.getMethod("beforeAdvice", int.class).invoke(a, 7);
            Object secondReads = two.getMethod("afterAdvice", int.class).invoke(b, -1);
            two.getMethod("beforeAdvice", int.class).invoke(b, 8);
            Object firstReads = one.getMethod("afterAdvice", int.class).invoke(a, -1);
            System.out.println("two-loaders: " + (one != two ? "two classes" : "one class")
                    + ", first enter(7) second reads " + secondReads + ", second enter(8) first reads " + firstReads
                    + ", natives " + natives(one) + " " + natives(two));
        }
    }

    /** The default serialVersionUID leaves private methods out: the same with or without the natives. */
    static void serial() {
        System.out.println("serial: serialVersionUID "
                + ObjectStreamClass.lookup(AdviceShapes.Serial.class).getSerialVersionUID());
    }
}

import java.io.IOException;
import java.io.InputStream;
import java.lang.instrument.ClassDefinition;
import java.lang.instrument.Instrumentation;
import java.lang.instrument.UnmodifiableClassException;

/**
 * A class whose advice methods are redefined or retransformed after it was prepared: the
 * VM clears every breakpoint in it and tells the agent nothing, so the breakpoint mode no
 * longer sees its advice calls, on any thread; method events still do. Thread.start, not
 * redefined, still hands the context over, to a child that cannot read it any more.
 *
 * Run with -javaagent of a jar whose manifest names this class as Premain-Class, with
 * Can-Redefine-Classes and Can-Retransform-Classes. Both ways pass the same bytes.
 */
public final class RedefinedAdvice {
    private static Instrumentation instrumentation;

    public static void premain(String options, Instrumentation given) {
        instrumentation = given;
    }

    /** For other programs on the class path that redefine classes of their own. */
    static Instrumentation instrumentation() {
        return instrumentation;
    }

    public static void main(String[] args) throws Exception {
        Context.startAndJoinHelper();   // the default mode sees calls from here on
        Context.enter(7);
        int before = Context.current();
        switch (args[0]) {
            case "retransform": instrumentation.retransformClasses(Context.class); break;
            case "redefine": redefine(Context.class); break;
            default: throw new IllegalArgumentException(args[0]);
        }
        int after = Context.current();
        Context.enter(9);
        int afterEnter = Context.current();
        int[] child = {0};
        Thread thread = new Thread(() -> child[0] = Context.current());
        thread.start();
        thread.join();
        System.out.println(args[0] + ": before 7 read " + before + ", then current " + after
                + ", enter(9) then current " + afterEnter + ", child " + child[0]);
    }

    static void redefine(Class<?> type) throws IOException, ClassNotFoundException, UnmodifiableClassException {
        byte[] bytes;
        try (InputStream in = type.getResourceAsStream(type.getSimpleName() + ".class")) {
            bytes = in.readAllBytes();
        }
        instrumentation.redefineClasses(new ClassDefinition(type, bytes));
    }
}

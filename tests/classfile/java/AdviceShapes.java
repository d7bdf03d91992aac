import java.io.Serializable;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;

/**
 * Advice methods by name in the shapes javac gives them, compiled at several release levels
 * for the editor's unit tests and run under the agent by the JVM tests. Each nested class is
 * one case; run() calls its advice and returns what the advice saw or gave back, which the
 * JVM tests compare with what the agent's store holds.
 */
public final class AdviceShapes {
    /** The plain contract: slot 0 is this, slot 1 the int. */
    public static final class Instance {
        public void beforeAdvice(int uid) {}

        public int afterAdvice(int uid) {
            return uid;
        }
    }

    /** Static methods with a leading one-slot parameter. */
    public static final class Static {
        static void beforeAdvice(Object self, int uid) {}

        static int afterAdvice(Object self, int uid) {
            return uid;
        }
    }

    /** Every int-like type in slot 1. */
    public static final class Narrow {
        void beforeAdvice(short uid) {}

        char afterAdvice(char uid) {
            return uid;
        }

        static byte afterAdvice(String self, byte uid) {
            return uid;
        }

        static boolean afterAdvice(int[] self, boolean uid, long more) {
            return uid;
        }
    }

    /** A loop whose condition is the first instruction: a stack map frame at offset 0. */
    public static final class LoopAtStart {
        int afterAdvice(int uid) {
            while (uid > 1000000) {
                uid -= 1000000;
            }
            return uid;
        }
    }

    /** Branches, a loop, long and double locals after the int. */
    public static final class Branches {
        int afterAdvice(int uid) {
            long sum = 0;
            double scale = 1.5;
            for (int i = 0; i < 3; i++) {
                if ((i & 1) == 0) {
                    sum += i;
                } else {
                    scale *= 2;
                }
            }
            return sum >= 0 && scale > 0 ? uid : -uid;
        }

        static void beforeAdvice(double[] self, int uid) {
            double total = 0;
            for (double d : self) total += d;
            if (total < 0) throw new IllegalStateException("negative");
        }
    }

    /** Switches right at the start, so that any padding change would show. */
    public static final class Switches {
        // iload_1, tableswitch at 1: two bytes of padding.
        int afterAdvice(int uid) {
            switch (uid) {
                case 1: return 101;
                case 2: return 102;
                case 3: return 103;
                case 4: return 104;
                default: return uid;
            }
        }

        // iload_1 at 0 (static: iload_1 is the second slot), lookupswitch at 1.
        static int afterAdvice(Object self, int uid) {
            switch (uid) {
                case 10: return 1;
                case 1000: return 2;
                case 100000: return 3;
                default: return uid;
            }
        }

        // iload_1, iconst_1, iadd: tableswitch at 3, no padding.
        void beforeAdvice(int uid) {
            int seen;
            switch (uid + 1) {
                case 5: seen = 1; break;
                case 6: seen = 2; break;
                case 7: seen = 3; break;
                default: seen = 0;
            }
            if (seen < 0) throw new IllegalStateException();
        }

        static void beforeAdvice(String self, int uid) {
            switch (self) {
                case "a": uid++; break;
                case "b": uid--; break;
                default: break;
            }
            if (uid == Integer.MIN_VALUE) throw new IllegalStateException();
        }
    }

    /** Exception handlers, one covering offset 0. */
    public static final class Handlers {
        int afterAdvice(int uid) {
            try {
                return 1000 / (uid == 0 ? 0 : 1) * 0 + uid;
            } catch (ArithmeticException e) {
                return uid;
            } finally {
                uid++;
            }
        }
    }

    /** A synchronized method and a synchronized block. */
    public static final class Synchronized {
        synchronized void beforeAdvice(int uid) {}

        int afterAdvice(int uid) {
            synchronized (this) {
                return uid;
            }
        }
    }

    /** Recursion: each call is an advice call of its own. */
    public static final class Recursive {
        int afterAdvice(int uid) {
            return uid == 0 ? 0 : uid;
        }

        int depth(int n) {
            return n == 0 ? afterAdvice(-1) : depth(n - 1);
        }
    }

    /** An uninitialized object on the stack across a branch: its offset is in the frames. */
    public static final class Uninitialized {
        static final class Box {
            final int value;

            Box(int value) {
                this.value = value;
            }
        }

        int afterAdvice(int uid) {
            return new Box(uid > 0 ? uid : uid).value;
        }
    }

    /** The advice as an interface's default methods: an interface may not declare natives, so breakpoints serve. */
    public interface WithDefault {
        default int afterAdvice(int uid) {
            return uid;
        }

        default void beforeAdvice(int uid) {}
    }

    public static final class Implementer implements WithDefault {}

    /** A Serializable class without a serialVersionUID of its own. */
    @SuppressWarnings("serial")
    public static final class Serial implements Serializable {
        int kept;

        public void beforeAdvice(int uid) {}

        public int afterAdvice(int uid) {
            return uid;
        }
    }

    @Retention(RetentionPolicy.RUNTIME)
    @Target(ElementType.TYPE_USE)
    @interface Tag {}

    /** Type annotations on code: the editor declines, breakpoints serve. */
    public static final class TypeAnnotated {
        int afterAdvice(int uid) {
            String text = new @Tag StringBuilder().append(uid).toString();
            return Integer.parseInt(text);
        }

        void beforeAdvice(int uid) {}
    }

    /** Slot 1 is not an int: declined (breakpoints report them). */
    public static final class Misdeclared {
        void beforeAdvice(String uid) {}

        static void beforeAdvice(int uid) {}

        static int afterAdvice(long self, int uid) {
            return uid;
        }

        int afterAdvice(float uid) {
            return 0;
        }

        native int afterAdvice(int uid);
    }

    public abstract static class Abstract {
        abstract void beforeAdvice(int uid);
    }

    private AdviceShapes() {}
}

package veskline;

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

package veskline;

/**
 * The advice context of the current thread, as the Veskline agent carries it: an int, the
 * <em>uid</em>, that a thread enters and that the agent hands to the threads it starts with
 * {@code Thread.start} and to the threads it wakes with {@code notify} or {@code notifyAll}.
 * A uid of 0 means "no context".
 *
 * <p>The agent is loaded with {@code -agentpath:/usr/lib/veskline/libveskline.so} (the
 * default mode) or {@code -agentpath:/usr/lib/veskline/libveskline.so=breakpoints} (the
 * breakpoints mode). What it does in each:
 * <ul>
 * <li><b>Breakpoints mode</b>: the agent sees every call of {@link #enter} and
 *     {@link #current}, every {@code Thread.start} and every {@code notify}.</li>
 * <li><b>Default mode</b>: the agent sees calls only while its method events are on: from
 *     any thread start until that {@code Thread.start} returns (unless the started thread
 *     already runs by then), or until a {@code notify} or {@code notifyAll} by a thread with
 *     a context returns. A call made while they are off is lost: {@link #enter} leaves the
 *     thread as it was, {@link #current} returns {@link #NOT_SEEN}, and a thread started
 *     then receives nothing.</li>
 * <li><b>Without the agent</b>: {@link #enter} does nothing and {@link #current} returns
 *     {@link #NOT_SEEN}.</li>
 * </ul>
 *
 * <p>A thread carries the context of the thread that started it, or that last woke it, not
 * that of the work it does: a pool thread keeps the context of whoever started it, whatever
 * task it runs later. Hand-offs through {@code java.util.concurrent} carry nothing.
 */
public final class Context {
    /**
     * What {@link #current} returns when the agent did not see the call: always without the
     * agent, and in the default mode while the agent's method events are off. Never returned
     * in the breakpoints mode, unless this class was redefined or retransformed after it was
     * loaded, which clears the agent's breakpoints in it. Do not use it as a uid.
     */
    public static final int NOT_SEEN = Integer.MIN_VALUE;

    // The agent finds the two advice methods by name and reads or writes the int in their
    // local slot 1: slot 0 is `this`, so they are instance methods of one private object.
    private static final Context ADVICE = new Context();

    private Context() {}

    /**
     * Makes the current thread carry {@code uid} from now on; 0 takes its context away.
     * Threads it then starts, and threads it wakes with {@code notify} or {@code notifyAll},
     * carry {@code uid} too. A later {@code enter} of the same uid on another thread takes
     * the context from this one.
     *
     * <p>Breakpoints mode: always seen. Default mode: seen only while the agent's method
     * events are on; a call made while they are off is lost, and the thread keeps what it
     * had (0 if it had nothing). Without the agent: does nothing.
     *
     * @param uid the context to carry, 0 for none
     */
    public static void enter(int uid) {
        ADVICE.beforeAdvice(uid);
    }

    /**
     * The current thread's uid: the one it entered, or the one it received from the thread
     * that started it or last woke it; 0 when it carries none.
     *
     * <p>Breakpoints mode: always the thread's uid or 0. Default mode: {@link #NOT_SEEN}
     * while the agent's method events are off; a thread that missed its hand-over reads 0
     * here once they are on. Without the agent: always {@link #NOT_SEEN}.
     *
     * @return the uid, 0 for none, or {@link #NOT_SEEN} when the agent did not see the call
     */
    public static int current() {
        return ADVICE.afterAdvice(NOT_SEEN);
    }

    /** At its entry the agent registers the calling thread under {@code uid} (slot 1). */
    private void beforeAdvice(int uid) {}

    /**
     * At its entry the agent overwrites {@code uid} (slot 1) with the calling thread's uid,
     * or 0; a call it does not see returns what the caller passed in.
     */
    private int afterAdvice(int uid) {
        return uid;
    }
}

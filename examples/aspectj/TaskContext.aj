import java.util.concurrent.Callable;
import java.util.concurrent.Executor;
import java.util.concurrent.ExecutorService;
import veskline.Context;

/**
 * Hands every task that woven code gives to an executor over wrapped, so that it runs under
 * its submitter's context rather than that of the pool thread that happens to run it. Only
 * calls made by woven code are advised: a library's own submissions, not woven, hand over
 * their tasks as they are.
 */
public aspect TaskContext {
    Object around(Runnable task): call(void Executor+.execute(Runnable)) && args(task) {
        return proceed(Context.wrap(task));
    }

    // submit(Runnable) and submit(Runnable, result).
    Object around(Runnable task): call(* ExecutorService+.submit(Runnable, ..)) && args(task, ..) {
        return proceed(Context.wrap(task));
    }

    Object around(Callable<?> task): call(* ExecutorService+.submit(Callable)) && args(task) {
        return proceed(Context.wrap(task));
    }
}

import veskline.Context;

// Advice methods by name against the Java API, the same work each way: count pairs of
// beforeAdvice(uid) then afterAdvice(0) ("advice"), or of Context.enter(uid) then
// Context.current() ("api"), 1024 uids in turn, timed after an untimed warm-up of count
// pairs. Arguments: way, count. A run with count 0 is the baseline for the safepoint counts.
// Needs veskline.jar on the class path for "api".
public final class AdvicePairs {
    static volatile int sink;

    void beforeAdvice(int uid) {}

    int afterAdvice(int uid) {
        return uid;
    }

    static int uidOf(int i) {
        return 1_000_000 + (i & 1023);
    }

    static int advicePairs(AdvicePairs advice, int count) {
        int x = 0;
        for (int i = 0; i < count; i++) {
            advice.beforeAdvice(uidOf(i));
            x += advice.afterAdvice(0);
        }
        return x;
    }

    static int apiPairs(int count) {
        int x = 0;
        for (int i = 0; i < count; i++) {
            Context.enter(uidOf(i));
            x += Context.current();
        }
        return x;
    }

    static int run(String way, int count) {
        switch (way) {
            case "advice": return advicePairs(new AdvicePairs(), count);
            case "api": return apiPairs(count);
            default: throw new IllegalArgumentException(way);
        }
    }

    public static void main(String[] args) {
        String way = args[0];
        int count = Integer.parseInt(args[1]);
        sink = run(way, count);
        long start = System.nanoTime();
        sink += run(way, count);
        long elapsed = System.nanoTime() - start;
        System.out.println("VESKBENCH AdvicePairs way=" + way + " count=" + count + " workload_ns=" + elapsed
                + " pair_ns=" + (count == 0 ? 0 : elapsed / (double) count) + " sink=" + sink);
    }
}

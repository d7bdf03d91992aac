// One road of the agent, taken `count` times by a carrier (the main thread, which takes a
// uid first, whatever the count), so that a run with count 0 is the baseline to subtract:
//   advice  count:           count calls of beforeAdvice and count of afterAdvice
//   start   count:           count thread starts, each joined before the next (the children
//                            make no advice call)
//   notify  count monitors:  count notify calls, each with `monitors` monitors owned
//                            (nested synchronized blocks); nobody waits
// Arguments: road, count[, monitors (notify only, default 1)]. workload_ns times the loop.
public final class Roads {
    static volatile int sink;

    static void beforeAdvice(int unused, int uid) {
    }

    static int afterAdvice(int unused, int uid) {
        return uid;
    }

    static final class Child extends Thread {
        @Override
        public void run() {
            sink = 1;
        }
    }

    static final Object[] monitors = {new Object(), new Object(), new Object(), new Object()};

    // Owns monitors[depth..held) and then notifies on the innermost.
    static void notifyHolding(int depth, int held) {
        synchronized (monitors[depth]) {
            if (depth + 1 < held) {
                notifyHolding(depth + 1, held);
            } else {
                monitors[depth].notify();
            }
        }
    }

    public static void main(String[] args) throws InterruptedException {
        String road = args[0];
        int count = Integer.parseInt(args[1]);
        int held = args.length > 2 ? Integer.parseInt(args[2]) : 1;
        if (held < 1 || held > monitors.length) throw new IllegalArgumentException("monitors: 1.." + monitors.length);
        beforeAdvice(0, 42);

        long begin = System.nanoTime();
        switch (road) {
            case "advice":
                for (int i = 0; i < count; i++) {
                    beforeAdvice(0, 42);
                    sink += afterAdvice(0, 0);
                }
                break;
            case "start":
                for (int i = 0; i < count; i++) {
                    Thread child = new Child();
                    child.start();
                    child.join();
                }
                break;
            case "notify":
                for (int i = 0; i < count; i++) {
                    notifyHolding(0, held);
                }
                break;
            default:
                throw new IllegalArgumentException("road: advice, start or notify");
        }
        long end = System.nanoTime();
        System.out.println("VESKBENCH Roads workload_ns=" + (end - begin));
    }
}

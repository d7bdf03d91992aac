// Time to main: prints, first thing in main, System.nanoTime(), which HotSpot takes from
// the same monotonic clock on Linux as the driver's clock read just before it started the
// process; the difference is the JVM's start-up up to main, agent included.
// No arguments; workload_ns is 0 (nothing runs after main starts).
public final class TimeToMain {
    public static void main(String[] args) {
        long atMain = System.nanoTime();
        System.out.println("VESKBENCH TimeToMain workload_ns=0 main_ns=" + atMain);
    }
}

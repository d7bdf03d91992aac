import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.stream.Collectors;

// How much of the agent's memory is resident: its zero-initialised state (the library's
// .bss, which holds the method kinds map) is an anonymous mapping right after the
// library's own mappings in /proc/self/smaps. Read at the top of main (start-up done) and
// again after a little ordinary work that meets new methods (a thread start, collections,
// streams, formatting). Also the process's VmRSS at both points.
// No arguments. Prints one line:
// VESKBENCH AgentMemory main_state_kb=.. main_rss_kb=.. work_state_kb=.. work_rss_kb=..
public final class AgentMemory {
    static volatile Object sink;

    // {Rss of the agent's .bss mapping, VmRSS}, KiB; the first is 0 without the agent.
    static long[] measure() throws Exception {
        long stateKb = 0;
        long agentEnd = -1;
        boolean inState = false;
        for (String line : Files.readAllLines(Paths.get("/proc/self/smaps"))) {
            String[] fields = line.trim().split("\\s+");
            if (fields[0].matches("[0-9a-f]+-[0-9a-f]+")) {
                String[] range = fields[0].split("-");
                long start = Long.parseUnsignedLong(range[0], 16);
                long end = Long.parseUnsignedLong(range[1], 16);
                boolean named = fields.length >= 6;
                boolean isAgent = named && fields[5].endsWith("/libveskline.so");
                inState = !named && start == agentEnd;
                agentEnd = isAgent ? end : -1;
            } else if (inState && fields[0].equals("Rss:")) {
                stateKb += Long.parseLong(fields[1]);
            }
        }
        long rssKb = 0;
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) rssKb = Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        return new long[] {stateKb, rssKb};
    }

    static void work() throws Exception {
        Thread child = new Thread(() -> sink = "child");
        child.start();
        child.join();
        Map<String, Integer> counts = new HashMap<>();
        List<String> words = new ArrayList<>();
        for (int i = 0; i < 20000; i++) {
            String word = String.format("w%05d", i % 997);
            words.add(word);
            counts.merge(word, 1, Integer::sum);
        }
        sink = words.stream().filter(w -> w.endsWith("7")).map(String::toUpperCase).sorted()
                .collect(Collectors.joining(","));
        sink = counts;
    }

    public static void main(String[] args) throws Exception {
        long[] atMain = measure();
        work();
        long[] afterWork = measure();
        System.out.println("VESKBENCH AgentMemory main_state_kb=" + atMain[0] + " main_rss_kb=" + atMain[1]
                + " work_state_kb=" + afterWork[0] + " work_rss_kb=" + afterWork[1]);
    }
}

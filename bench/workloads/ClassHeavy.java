// A class-heavy start: XML parsing and transforming, an HTTP client, logging, management,
// time zones, zip, a pool and parallel streams, about 2,500 classes loaded (JDK 17 and 25),
// each of which passes the breakpoints mode's load hook. No arguments; workload_ns times
// main, whose work is almost all class loading; the whole run's wall and CPU tell the rest.
import java.io.*;
import java.lang.management.ManagementFactory;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.time.*;
import java.time.format.DateTimeFormatter;
import java.util.*;
import java.util.concurrent.*;
import java.util.logging.Logger;
import java.util.stream.*;
import java.util.zip.*;
import javax.xml.parsers.DocumentBuilderFactory;
import javax.xml.transform.TransformerFactory;
import javax.xml.transform.dom.DOMSource;
import javax.xml.transform.stream.StreamResult;

public final class ClassHeavy {
    public static void main(String[] args) throws Exception {
        long begin = System.nanoTime();
        var doc = DocumentBuilderFactory.newInstance().newDocumentBuilder()
                .parse(new ByteArrayInputStream("<a><b x='1'>t</b></a>".getBytes()));
        StringWriter out = new StringWriter();
        TransformerFactory.newInstance().newTransformer().transform(new DOMSource(doc), new StreamResult(out));
        HttpClient client = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(1)).build();
        HttpRequest request = HttpRequest.newBuilder(URI.create("http://localhost:1/")).build();
        Logger.getLogger("heavy").fine("x");
        long uptime = ManagementFactory.getRuntimeMXBean().getUptime();
        String when = DateTimeFormatter.ISO_ZONED_DATE_TIME.format(ZonedDateTime.now(ZoneId.of("Europe/Paris")));
        ByteArrayOutputStream zipped = new ByteArrayOutputStream();
        try (ZipOutputStream zip = new ZipOutputStream(zipped)) {
            zip.putNextEntry(new ZipEntry("a"));
            zip.write(1);
        }
        ExecutorService pool = Executors.newFixedThreadPool(2);
        int sum = pool.submit(() -> IntStream.range(0, 100).parallel().map(i -> i * 2).sum()).get();
        pool.shutdown();
        String joined = Stream.of("a", "b").collect(Collectors.joining(",", "[", "]"));
        String summary = "heavy " + out.toString().length() + " " + (client != null) + " " + request.method() + " "
                + (uptime >= 0) + " " + when.length() + " " + zipped.size() + " " + sum + " " + joined
                + " " + String.format(Locale.FRANCE, "%,.2f", 12345.678);
        long end = System.nanoTime();
        // The summary keeps every step's result in use.
        if (summary.length() < 40) throw new AssertionError(summary);
        System.out.println("VESKBENCH ClassHeavy workload_ns=" + (end - begin));
    }
}

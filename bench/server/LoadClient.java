import java.io.BufferedInputStream;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

// A closed-loop HTTP/1.1 load: `clients` threads, each on one keep-alive connection, send a
// GET of `path` and read the whole answer, again and again, for warm-up seconds, then for
// measured seconds. At the turn it asks the server for /reset, at the end for /stats, and
// prints one line:
//   VESKLOAD requests=<n> errors=<n> warmup_errors=<n> seconds=<s> p50_us=<us> p99_us=<us> <stats>
// A request counts when it began and ended within the measured seconds; an error is an
// answer other than 200 or a failed connection (the thread then connects again).
// Arguments: host port path clients warmup_seconds measured_seconds.
public final class LoadClient {
    static final int WARMING = 0;
    static final int MEASURING = 1;
    static final int STOPPED = 2;
    static volatile int phase = WARMING;

    static final class Connection implements AutoCloseable {
        final Socket socket;
        final InputStream in;
        final OutputStream out;

        Connection(String host, int port) throws IOException {
            socket = new Socket();
            socket.setTcpNoDelay(true);
            socket.setSoTimeout(60_000);
            socket.connect(new InetSocketAddress(host, port), 10_000);
            in = new BufferedInputStream(socket.getInputStream(), 8192);
            out = socket.getOutputStream();
        }

        /** Sends one request and reads its answer: the status, and the body into `body`. */
        int exchange(byte[] request, ByteArrayOutputStream body) throws IOException {
            out.write(request);
            out.flush();
            String status = line();
            if (!status.startsWith("HTTP/1.1 ")) {
                throw new IOException("not an HTTP/1.1 answer: " + status);
            }
            int code = Integer.parseInt(status.substring(9, 12));
            int length = -1;
            boolean close = false;
            for (String header = line(); !header.isEmpty(); header = line()) {
                int colon = header.indexOf(':');
                if (colon < 0) {
                    continue;
                }
                String name = header.substring(0, colon).trim();
                String value = header.substring(colon + 1).trim();
                if (name.equalsIgnoreCase("Content-Length")) {
                    length = Integer.parseInt(value);
                } else if (name.equalsIgnoreCase("Connection") && value.equalsIgnoreCase("close")) {
                    close = true;
                }
            }
            if (length < 0) {
                throw new IOException("answer without Content-Length");
            }
            body.reset();
            for (int i = 0; i < length; i++) {
                int b = in.read();
                if (b < 0) {
                    throw new IOException("answer cut short");
                }
                body.write(b);
            }
            if (close) {
                throw new IOException("the server closed the connection");
            }
            return code;
        }

        private String line() throws IOException {
            StringBuilder line = new StringBuilder();
            for (int b = in.read(); b != '\n'; b = in.read()) {
                if (b < 0) {
                    throw new IOException("connection closed");
                }
                if (b != '\r') {
                    line.append((char) b);
                }
            }
            return line.toString();
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }

    static final class Client extends Thread {
        final String host;
        final int port;
        final byte[] request;
        long[] latencies = new long[1 << 14];
        int count;
        long errors;
        long warmupErrors;
        String firstError;

        Client(String host, int port, byte[] request, int index) {
            super("client-" + index);
            this.host = host;
            this.port = port;
            this.request = request;
        }

        @Override
        public void run() {
            ByteArrayOutputStream body = new ByteArrayOutputStream();
            Connection connection = null;
            while (phase != STOPPED) {
                int began = phase;
                long start = System.nanoTime();
                int code;
                try {
                    if (connection == null) {
                        connection = new Connection(host, port);
                    }
                    code = connection.exchange(request, body);
                } catch (IOException | RuntimeException failed) {
                    code = -1;
                    if (firstError == null) {
                        firstError = failed.toString();
                    }
                    close(connection);
                    connection = null;
                }
                long took = System.nanoTime() - start;
                if (code != 200) {
                    if (firstError == null) {
                        firstError = "status " + code;
                    }
                    if (began == MEASURING) {
                        errors++;
                    } else {
                        warmupErrors++;
                    }
                } else if (began == MEASURING && phase == MEASURING) {
                    if (count == latencies.length) {
                        latencies = Arrays.copyOf(latencies, count * 2);
                    }
                    latencies[count++] = took;
                }
            }
            close(connection);
        }

        static void close(Connection connection) {
            if (connection != null) {
                try {
                    connection.close();
                } catch (IOException ignored) {
                    // Closing a broken connection: nothing left to do with it.
                }
            }
        }
    }

    static byte[] get(String host, String path) {
        return ("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n").getBytes(StandardCharsets.US_ASCII);
    }

    static String ask(String host, int port, String path) throws IOException {
        try (Connection connection = new Connection(host, port)) {
            ByteArrayOutputStream body = new ByteArrayOutputStream();
            int code = connection.exchange(get(host, path), body);
            if (code != 200) {
                throw new IOException(path + ": status " + code);
            }
            return body.toString(StandardCharsets.US_ASCII.name()).trim();
        }
    }

    public static void main(String[] args) throws Exception {
        String host = args[0];
        int port = Integer.parseInt(args[1]);
        String path = args[2];
        int clients = Integer.parseInt(args[3]);
        double warmup = Double.parseDouble(args[4]);
        double measured = Double.parseDouble(args[5]);

        byte[] request = get(host, path);
        Client[] threads = new Client[clients];
        for (int i = 0; i < clients; i++) {
            threads[i] = new Client(host, port, request, i);
            threads[i].start();
        }
        Thread.sleep((long) (warmup * 1000));
        ask(host, port, "/reset");
        long start = System.nanoTime();
        phase = MEASURING;
        Thread.sleep((long) (measured * 1000));
        phase = STOPPED;
        long seconds = System.nanoTime() - start;
        long errors = 0;
        long warmupErrors = 0;
        int total = 0;
        String firstError = null;
        for (Client client : threads) {
            client.join();
            errors += client.errors;
            warmupErrors += client.warmupErrors;
            total += client.count;
            if (firstError == null) {
                firstError = client.firstError;
            }
        }
        long[] all = new long[total];
        int at = 0;
        for (Client client : threads) {
            System.arraycopy(client.latencies, 0, all, at, client.count);
            at += client.count;
        }
        Arrays.sort(all);
        String stats = ask(host, port, "/stats");
        System.out.printf("VESKLOAD requests=%d errors=%d warmup_errors=%d seconds=%.3f p50_us=%.1f p99_us=%.1f %s%n",
                total, errors, warmupErrors, seconds / 1e9, percentile(all, 0.50) / 1e3,
                percentile(all, 0.99) / 1e3, stats);
        if (firstError != null) {
            System.err.println("first error: " + firstError);
        }
    }

    static double percentile(long[] sorted, double p) {
        if (sorted.length == 0) {
            return Double.NaN;
        }
        int index = (int) Math.ceil(p * sorted.length) - 1;
        return sorted[Math.max(0, Math.min(sorted.length - 1, index))];
    }
}

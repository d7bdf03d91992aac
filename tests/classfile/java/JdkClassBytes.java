import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Paths;

/** Writes the bytes of one of the running JDK's own classes (args: resource, file); none if absent. */
public final class JdkClassBytes {
    public static void main(String[] args) throws Exception {
        try (InputStream in = ClassLoader.getSystemResourceAsStream(args[0])) {
            if (in == null) {
                Files.deleteIfExists(Paths.get(args[1]));
                return;
            }
            Files.write(Paths.get(args[1]), in.readAllBytes());
        }
    }

    private JdkClassBytes() {}
}

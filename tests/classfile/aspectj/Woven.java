/** A request handler that ContextByName weaves around: what handle returns is what the aspect read. */
public class Woven {
    int handle(int request) {
        return request * 2;
    }

    public static void main(String[] args) {
        System.out.println("woven: handle(21) read " + new Woven().handle(21));
    }
}

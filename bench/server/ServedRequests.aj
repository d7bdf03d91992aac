/**
 * Where the server's requests begin and end, and where a thread reads the context it was
 * handed; the two aspects woven into the server's two builds say what is done there.
 */
public abstract aspect ServedRequests {
    /** A request's boundary, on the thread that takes it: its id is entered for its length. */
    pointcut request(int requestId):
        (execution(static void ServerBench.serveChild(int)) || execution(static void ServerBench.serveHandoff(int)))
        && args(requestId);

    /** A child thread, or the woken worker, running what the request handed it. */
    pointcut observation(ServerBench.Observation observation):
        execution(void ServerBench.Observation+.run()) && this(observation);
}

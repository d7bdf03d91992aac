/**
 * Enters and reads contexts through advice methods by name, with no dependency on the
 * agent's jar: the agent edits this class's beforeAdvice and afterAdvice as it loads. Without
 * the agent they are ordinary methods, and afterAdvice returns the 0 it is given.
 */
public aspect ByNameContext extends ServedRequests {
    before(int requestId): request(requestId) {
        beforeAdvice(requestId);
    }

    // The request thread goes back to its pool: it carries no request's id into the next.
    after(int requestId): request(requestId) {
        beforeAdvice(0);
    }

    before(ServerBench.Observation observation): observation(observation) {
        observation.observed(afterAdvice(0));
    }

    // Instance methods: slot 0 is the aspect, slot 1 the uid.
    void beforeAdvice(int uid) {}

    int afterAdvice(int uid) {
        return uid;
    }
}

import veskline.Context;

/** Enters and reads contexts through the Java API, veskline.Context. */
public aspect ApiContext extends ServedRequests {
    before(int requestId): request(requestId) {
        Context.enter(requestId);
    }

    // The request thread goes back to its pool: it carries no request's id into the next.
    after(int requestId): request(requestId) {
        Context.enter(0);
    }

    before(ServerBench.Observation observation): observation(observation) {
        observation.observed(Context.current());
    }
}

import veskline.Context;

/**
 * Enters the request's context at the request boundary, on the thread that handles the
 * request, and leaves it when the request is done, so that the request thread does not
 * carry one request's context into the next.
 */
public aspect RequestContext {
    pointcut request(int requestId): execution(static String RequestServer.handle(int)) && args(requestId);

    before(int requestId): request(requestId) {
        Context.enter(requestId);
    }

    after(int requestId): request(requestId) {
        Context.enter(0);
    }
}

/**
 * An aspect with advice methods by name, as the applications the contract was made for
 * declare them: it enters each request's number as the context, then reads it back. Under
 * the agent handle(21) returns 21; without it, -1.
 */
public aspect ContextByName {
    public void beforeAdvice(int uid) {}

    public int afterAdvice(int uid) {
        return uid;
    }

    int around(int request): execution(int Woven.handle(int)) && args(request) {
        beforeAdvice(request);
        proceed(request);
        return afterAdvice(-1);
    }
}

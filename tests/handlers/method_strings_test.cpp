// The strings GetMethodName hands out at a method's first event go back on every road,
// name first, then signature, then generic signature, null or not, before the road's own
// work; the history keeps static names only.
#include "handler_scene.h"

using namespace fake;

namespace {

struct Road {
    const char* label;
    const char* methodName;
    // Indexes the classes array built inside the test loop, so that array's order must stay
    // Object, Thread, Matcher.
    int cls;   // 0: java/lang/Object, 1: java/lang/Thread, 2: java/util/regex/Matcher
    std::function<bool(FakeJvm&, ObjectId a, jmethodID method)> deliver;
    // Order matters: the test compares these, mapped to call strings, one for one against the
    // event's Deallocate calls.
    std::vector<const char*> givenBack;   // "monitors", "name", "signature", "generic"
};

// The parameter says whether each method gets a generic signature; without one, the third string
// given back is expected as Deallocate(null).
class MethodStringsTest : public HandlerTest, public ::testing::WithParamInterface<bool> {
protected:
    ObjectId a = fk.newThread("A");
    ObjectId b = fk.newThread("B");
    ObjectId w = fk.newThread("W");
    ObjectId loner = fk.newThread("N");   // never gets a uid
    ObjectId lock = fk.newObject("lock");
};

TEST_P(MethodStringsTest, GivenBackInOrderOnEveryRoad) {
    const bool withGeneric = GetParam();
    ObjectId matcher = fk.newClass("java/util/regex/Matcher", NO_OBJECT);
    // The frame is copied into the returned lambda, so each road keeps its own locals after the
    // table is built.
    auto entry = [](Frame frame) {
        return [frame](FakeJvm& f, ObjectId t, jmethodID m) { return f.methodEntry(t, m, frame); };
    };
    // Exits are delivered without a frame.
    auto exit = [](FakeJvm& f, ObjectId t, jmethodID m) { return f.methodExit(t, m); };
    const Road roads[] = {
        {"ordinary entry", "run", 1, entry(Frame()), {"name", "signature", "generic"}},
        {"beforeAdvice entry", "beforeAdvice", 0, entry(Frame().withInt(1, 9)), {"name", "signature", "generic"}},
        {"afterAdvice entry", "afterAdvice", 0, entry(Frame().withInt(1, 0)), {"name", "signature", "generic"}},
        {"notify entry without uid", "notify", 0, [&](FakeJvm& f, ObjectId, jmethodID m) { return f.methodEntry(loner, m); },
         {"name", "signature", "generic"}},
        {"notifyAll entry with uid", "notifyAll", 0, entry(Frame()), {"name", "signature", "generic", "monitors"}},
        {"Thread.start entry handing over", "start", 1, entry(Frame().withObject(0, b)), {"name", "signature", "generic"}},
        {"static Thread start entry", "start", 1, entry(Frame().withInt(0, 80)), {"name", "signature", "generic"}},
        {"Matcher.start entry", "start", 2, entry(Frame()), {"name", "signature", "generic"}},
        {"ordinary exit", "run", 1, exit, {"name", "signature", "generic"}},
        {"Thread.start exit", "start", 1, exit, {"name", "signature", "generic"}},
        {"notify exit without uid", "notify", 0, [&](FakeJvm& f, ObjectId, jmethodID m) { return f.methodExit(loner, m); },
         {"name", "signature", "generic"}},
        {"notify exit waking nobody", "notify", 0, exit, {"name", "signature", "generic", "monitors"}},
        {"notify exit waking W", "notify", 0,
         [&](FakeJvm& f, ObjectId t, jmethodID m) {
             // The entry is this method's first event, so it names the method while W waits;
             // clearing waiters and then the call log leaves only the exit's calls, where the
             // method is already known and only the monitor snapshot goes back.
             f.setNotifyWaiters(lock, {w});
             f.methodEntry(t, m);
             f.setNotifyWaiters(lock, {});
             f.clearCalls();
             return f.methodExit(t, m);
         },
         {"monitors"}},
    };
    // A, with a uid and owning the lock, makes the notify roads delivered by A take a monitor
    // snapshot.
    giveUid(a, 7);
    fk.setOwner(lock, a);
    for (const Road& road : roads) {
        SCOPED_TRACE(road.label);
        fk.threadStart(fk.newThread("T"));   // method events on, whatever the road before did
        const ObjectId classes[] = {fk.objectClass(), fk.threadClass(), matcher};
        std::optional<std::string> generic;
        if (withGeneric) generic = "<T:Ljava/lang/Object;>()V";
        // A fresh method per road means each road delivers its method's first event, so it always
        // names the method and hands out strings.
        jmethodID method = fk.newMethod(road.methodName, classes[road.cls], generic);
        fk.clearCalls();
        ASSERT_TRUE(road.deliver(fk, a, method));
        std::vector<std::string> expected;
        // For example, with no generic signature, run's tags become Deallocate(name:run),
        // Deallocate(signature:run), Deallocate(null).
        for (std::string kind : road.givenBack) {
            if (kind == "monitors") expected.push_back("Deallocate(monitors:A)");
            else if (kind == "generic" && !withGeneric) expected.push_back("Deallocate(null)");
            else expected.push_back("Deallocate(" + kind + ":" + road.methodName + ")");
        }
        std::vector<std::string> actual;
        // Deallocations of waiter lists are left out, so only the method strings and the monitor
        // snapshot are compared.
        for (const std::string& call : fk.callsOf("Deallocate")) {
            if (call.find("waiters:") == std::string::npos) actual.push_back(call);
        }
        EXPECT_EQ(actual, expected);
        expectClean();
    }
}

// The instances are named Null and Present after whether a generic signature is given.
INSTANTIATE_TEST_SUITE_P(GenericSignature, MethodStringsTest, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "Present" : "Null"); });

}  // namespace

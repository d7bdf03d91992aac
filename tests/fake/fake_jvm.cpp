/*
 * A fake JVM for agent tests: it hands the agent a JavaVM, a jvmtiEnv and a JNIEnv whose function
 * tables point at static members of Impl, and models objects, classes, threads, monitors, methods
 * and references in index-addressed tables behind one recursive mutex. Tests build the world
 * through FakeJvm, then drive the agent by delivering events; deliver pushes a Delivery frame on
 * the calling OS thread, runs the callback without the mutex, then expires the frame's locals and
 * checks the lock and exception state. The answered calls go through enter, which logs them,
 * checks the agent lock and answers errors injected by function name. Wrapped malloc, calloc and
 * dlsym let tests fail heap allocations and supply VM functions, and the death-test helpers fork
 * and report the calls made after the last injected failure.
 */
#include "tests/fake/fake_jvm.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "agent/agent_state.h"

namespace fake {

namespace {

// Handles are a base plus (index + 1) times HANDLE_STEP, so index 0 maps to the base plus 16 and
// no handle equals its base or null; each kind of handle has its own base.
constexpr std::uintptr_t REF_BASE = 0x5ef000000000;
constexpr std::uintptr_t METHOD_BASE = 0x3e7000000000;
constexpr std::uintptr_t MONITOR_BASE = 0x40c000000000;
constexpr std::uintptr_t HANDLE_STEP = 16;
// The one field the fake knows: java/lang/Thread's interrupted, "Z".
const jfieldID INTERRUPTED_FIELD = reinterpret_cast<jfieldID>(0xf1e1d0000010);
// The only static method id GetStaticMethodID hands out; CallStaticBooleanMethodV answers only for
// it.
const jmethodID DUMPING_ARCHIVE_METHOD = reinterpret_cast<jmethodID>(0xd0e5d0000010);

template <typename Handle>
Handle handleFor(std::uintptr_t base, std::size_t index) {
    // Example: refs index 2 gives REF_BASE + 48.
    return reinterpret_cast<Handle>(base + (index + 1) * HANDLE_STEP);
}

// The index a handle stands for, or -1 when it is no handle of this kind.
long indexOf(const void* handle, std::uintptr_t base, std::size_t count) {
    // Example: base + 48 gives index 2; base + 40 is no multiple of the step and the base itself
    // is not above the base, so both give -1, as does any index at or past count.
    std::uintptr_t value = reinterpret_cast<std::uintptr_t>(handle);
    if (value <= base || (value - base) % HANDLE_STEP != 0) return -1;
    std::uintptr_t index = (value - base) / HANDLE_STEP - 1;
    return index < count ? static_cast<long>(index) : -1;
}

std::string eventName(jvmtiEvent event) {
    // Names as they appear in the call log and in violation texts; an event without a name shows
    // as its number.
    switch (static_cast<int>(event)) {
        case JVMTI_EVENT_THREAD_START: return "ThreadStart";
        case JVMTI_EVENT_THREAD_END: return "ThreadEnd";
        case JVMTI_EVENT_METHOD_ENTRY: return "MethodEntry";
        case JVMTI_EVENT_METHOD_EXIT: return "MethodExit";
        case JVMTI_EVENT_VM_INIT: return "VMInit";
        case JVMTI_EVENT_VM_DEATH: return "VMDeath";
        case JVMTI_EVENT_CLASS_PREPARE: return "ClassPrepare";
        case JVMTI_EVENT_BREAKPOINT: return "Breakpoint";
        case JVMTI_EVENT_CLASS_FILE_LOAD_HOOK: return "ClassFileLoadHook";
        case EVENT_VIRTUAL_THREAD_START: return "VirtualThreadStart";
        case EVENT_VIRTUAL_THREAD_END: return "VirtualThreadEnd";
        case JVMTI_EVENT_NATIVE_METHOD_BIND: return "NativeMethodBind";
        case JVMTI_EVENT_MONITOR_WAITED: return "MonitorWaited";
        default: return std::to_string(static_cast<int>(event));
    }
}

// Events up to VirtualThreadEnd, which JDK 17's enumeration stops short of; the callback table
// kept is larger than any JDK's, so a table of whatever size the agent passes fits.
constexpr int MAX_EVENT = std::max(static_cast<int>(JVMTI_MAX_EVENT_TYPE_VAL), static_cast<int>(EVENT_VIRTUAL_THREAD_END));
// Pointer-sized slots indexed from the first event number, enough for any callback table size the
// agent passes; setEventCallbacks copies at most this many.
constexpr std::size_t CALLBACK_SLOTS = 48;
// The constructor offers this many capability bits, counted from bit 0, as potential; tests change
// the set through setPotentialCapabilities or offerVirtualThreads.
constexpr int JDK17_CAPABILITY_COUNT = 44;
// Every class starts verified and prepared, so GetClassMethods answers for it until a test sets
// another status.
constexpr jint PREPARED = JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED;

// A delivery or a native call in progress on this OS thread: its thread, its local
// references and its pending exception.
// What a ClassFileLoadHook delivery hands the agent and takes back.
struct LoadedBytes {
    // A reference to the caller's vector: the caller keeps it alive for the whole delivery.
    const std::vector<unsigned char>& given;
    jint newLength;
    // Null unless the hook gives bytes back; then it is a tool block from Allocate and newLength
    // its size.
    unsigned char* newData;
    const char* name;
};

// Deliveries and native calls nest on one OS thread through outer, innermost first; a frame's
// locals are the ref indexes made while it ran, which turn stale when it ends.
struct Delivery {
    // Drawn from nextDelivery, which counts frames across all threads starting at 1.
    std::uint64_t id;
    std::vector<std::size_t> locals;
    Delivery* outer;
    ObjectId thread = NO_OBJECT;
    bool native = false;     // a native call: the agent takes its lock where it needs it
    bool lockFree = false;   // a delivery whose handler makes JNI calls only, without the lock
    bool ownThread = false;  // a thread's beginning or end where notifies reach the agent through
                             // natives: the thread's own calls (below) go without the lock
    ObjectId pending = NO_OBJECT;
};

// Kept per OS thread, since deliveries may come from several threads at once; null between
// deliveries.
thread_local Delivery* currentDelivery = nullptr;
// Raw monitor entries minus exits on this OS thread, nested entries included; enter reads a
// nonzero count as the agent lock being held.
thread_local int rawMonitorsHeld = 0;
thread_local ObjectId pendingOutside = NO_OBJECT;   // JNI exception outside any frame

// Each frame has its own pending exception; outside every frame the thread's own slot holds it.
ObjectId& pendingException() { return currentDelivery != nullptr ? currentDelivery->pending : pendingOutside; }
// NO_OBJECT outside any delivery or native call, which the storage and current-thread calls answer
// as unattached.
ObjectId currentThreadId() { return currentDelivery != nullptr ? currentDelivery->thread : NO_OBJECT; }

bool isJniFunction(const char* function) {
    // The JNI functions the fake answers: they never answer WRONG_PHASE, and lock-free or
    // own-thread deliveries may call them without the agent lock.
    static const char* const names[] = {"FindClass", "NewGlobalRef", "DeleteGlobalRef", "DeleteLocalRef",
                                        "NewWeakGlobalRef", "DeleteWeakGlobalRef",
                                        "IsSameObject", "IsAssignableFrom", "IsInstanceOf", "GetObjectClass",
                                        "ExceptionCheck", "ExceptionClear", "ExceptionOccurred", "Throw",
                                        "GetFieldID", "GetBooleanField", "RegisterNatives", "DefineClass",
                                        "GetStaticMethodID", "CallStaticBooleanMethod"};
    for (const char* name : names) {
        if (std::strcmp(function, name) == 0) return true;
    }
    return false;
}

// Tool functions a VM answers in its dead phase too; every other one answers WRONG_PHASE
// then (JNI functions and the VM's own functions are no tool functions).
bool answersWhenDead(const char* function) {
    // A call outside these names, not a JNI function and not starting with "JVM_", answers
    // WRONG_PHASE once VMDeath has come.
    static const char* const names[] = {"RawMonitorEnter", "RawMonitorExit", "Allocate", "Deallocate", "GetEnv"};
    for (const char* name : names) {
        if (std::strcmp(function, name) == 0) return true;
    }
    return isJniFunction(function) || std::strncmp(function, "JVM_", 4) == 0;
}

// The VM functions a test provided, for the wrapped dlsym.
std::mutex vmFunctionsMutex;
// Filled by provideVmFunction, looked up by the wrapped dlsym, emptied by FakeJvm's destructor.
std::map<std::string, void*> providedVmFunctions;

// Counts down the heap allocations to the one that fails; 0 or less leaves every allocation alone.
std::atomic<int> heapCountdown{0};

// What a thread may ask about itself without the agent's lock: its own storage, its
// identity, JNI.
bool isOwnThreadCall(const char* function, const std::string& args) {
    // A storage call with a null thread logs "null" as its argument, since nameOf(NO_OBJECT) is
    // "null"; only that form, the thread's own storage, is exempt.
    if (isJniFunction(function)) return true;
    if (std::strcmp(function, "GetThreadLocalStorage") == 0 || std::strcmp(function, "SetThreadLocalStorage") == 0) {
        return args == "null";
    }
    return std::strcmp(function, "GetObjectHashCode") == 0 || std::strcmp(function, "GetCurrentThread") == 0;
}

// Both notifies offered as VM functions: the agent's roads then reach every notify through
// the natives, and only a thread itself writes its entry.
bool notifiesThroughOfferedNatives() {
    // Both names must be provided; either one alone leaves thread start and end deliveries under
    // the ordinary lock check.
    std::lock_guard<std::mutex> lock(vmFunctionsMutex);
    return providedVmFunctions.count("JVM_MonitorNotify") != 0 && providedVmFunctions.count("JVM_MonitorNotifyAll") != 0;
}

}  // namespace

// All fake state, reached from the agent's interface pointers through the holders below; the
// static members are the table entries and the other members their helpers.
struct FakeJvm::Impl {
    // One record for every kind of object; which fields count depends on what the object is, as
    // their comments mark.
    struct Object {
        std::string name;
        ObjectId cls;
        jint hash;
        ObjectId superclass;   // for classes; NO_OBJECT at the root
        bool isClass;
        std::vector<ObjectId> owned;          // threads: monitors in the order taken
        ObjectId owner;                       // monitors
        std::vector<ObjectId> entryWaiters;   // monitors
        std::vector<ObjectId> notifyWaiters;  // monitors
        // Set by each delivery that names a method and read by GetLocalInt, SetLocalInt and
        // GetLocalObject at depth 0.
        Frame frame;                          // threads: the current frame
        jint threadState = 0;                 // threads: JVMTI thread state bits; 0 is not yet started
        jint classStatus = PREPARED;          // classes: GetClassStatus
        bool listed = true;                   // classes: in GetLoadedClasses
        ObjectId loader = NO_OBJECT;          // classes: GetClassLoader; NO_OBJECT is the boot loader
        jint poolCount = 1;                   // classes: constant_pool_count and the entries' bytes
        std::vector<unsigned char> pool;
        std::optional<std::string> generic;   // classes
        std::vector<std::size_t> methods;     // classes: method indexes in declaration order
        void* storage = nullptr;              // threads: Get/SetThreadLocalStorage
        std::map<std::string, void*> natives; // classes: RegisterNatives, by method name
        std::vector<unsigned char> classBytes;                    // classes: what a retransformation hands the hook
        std::optional<std::vector<unsigned char>> retransformed;  // classes: what the hook gave back at the last one
        std::optional<int> waitEnd;           // threads: a forced end of the wait in progress
        bool interrupted = false;             // threads: Thread.interrupted
        ObjectId unmountedOn = NO_OBJECT;     // virtual threads: the monitor of a wait the VM unmounted
    };
    // A method known by its handle, which encodes its index in methods; its declaring class lists
    // the same index.
    struct Method {
        std::string name;
        std::string signature;
        std::optional<std::string> generic;
        ObjectId declaringClass;
        Frame defaultFrame;
        jint modifiers = ACC_PUBLIC;
        std::optional<std::vector<unsigned char>> bytecodes;

        // Bytecodes a test set win; otherwise native and abstract methods have none and others a
        // single return, which makes GetMethodLocation answer 0..0 and GetBytecodes one byte.
        std::vector<unsigned char> code() const {
            if (bytecodes) return *bytecodes;
            if (modifiers & (ACC_NATIVE | ACC_ABSTRACT)) return {};
            return {0xb1};   // return
        }
    };
    // A handle stands for its index in refs; dead entries stay in place so later use of the handle
    // is reported instead of misread.
    struct Ref {
        ObjectId object;
        bool global;
        // False after a delete or, for a local, after its frame ended.
        bool alive;
        bool stale;   // local whose delivery ended (as opposed to deleted)
        bool weak;    // a weak global one (the fake collects nothing: it names its object throughout)
    };
    // The mutex does the real blocking for the raw monitor; owner and depth record who holds it.
    struct RawMonitor {
        std::string name;
        std::mutex mutex;
        std::thread::id owner;
        // Above 1 only through re-entry by the owner, which is also reported as a problem.
        int depth = 0;
    };
    // Fires on the remaining-th call of its function, as enter counts it down.
    struct Rule {
        int remaining;
        jint error;
    };
    // One logged call; calls() shows it as name(args).
    struct Call {
        std::string name;
        std::string args;
    };

    // The embedded interfaces come first so that the callbacks find the Impl from them.
    struct VmHolder { JavaVM vm; Impl* impl; } vmHolder{};
    // Like vmHolder: the env's address is the holder's, so of() casts it back and follows impl.
    struct JvmtiHolder { jvmtiEnv env; Impl* impl; } jvmtiHolder{};
    struct JniHolder { JNIEnv env; Impl* impl; } jniHolder{};
    // Every slot starts as a trap and the constructor then sets the answered ones.
    JNIInvokeInterface_ invokeTable{};
    jvmtiInterface_1_ jvmtiTable{};
    JNINativeInterface_ jniTable{};

    // Recursive because the table entries take it and then call helpers such as enter and newRef
    // that take it again; it is not held while an agent callback runs.
    mutable std::recursive_mutex mutex;
    std::vector<Object> objects;
    // A deque keeps each element in place as others are added, so the Method and RawMonitor
    // pointers from method() and rawMonitor() stay valid; rawMonitorEnter uses one after releasing
    // the mutex.
    std::deque<Method> methods;
    std::deque<RawMonitor> monitors;
    std::vector<Ref> refs;
    // Dead ref indexes to hand out again, filled only while reuseRefs is on.
    std::vector<std::size_t> freeRefs;
    // Every block of tool memory still out, with a label for describe; Deallocate erases it and
    // the destructor frees what is left.
    std::map<const void*, std::string> blocks;
    // At most one rule a function: a second failCall of the same name replaces the first.
    std::map<std::string, Rule> rules;
    std::vector<Call> log;
    std::vector<std::string> problems;
    long failureAt = -1;       // the first injected failure that fired
    long lastFailureAt = -1;   // the latest: in a death test, the one that ended the process
    // When off, enter still checks the lock and answers rules but appends nothing to the log.
    bool recording = true;
    bool reuseRefs = false;
    // GetEnv then hands out null while answering 0.
    bool nullEnv = false;
    bool dead = false;             // VMDeath came: the dead phase
    bool writesClassArchive = false;   // jdk.internal.misc.CDS.isDumpingArchive()
    bool unmountVirtual = false;   // a virtual thread's wait returns at its unmount
    std::atomic<std::uint64_t> nextDelivery{0};   // deliveries come from several OS threads
    // A hash of 0 asks addObject for the next one: the first is 0x1011, then 0x1022, each 0x11
    // past the last.
    jint nextHash = 0x1000;
    ObjectId objectClassId = NO_OBJECT;
    ObjectId threadClassId = NO_OBJECT;
    // Indexed by event number; only global enabling is modelled.
    bool enabled[MAX_EVENT + 1] = {};
    void* callbackSlots[CALLBACK_SLOTS] = {};   // the agent's table as passed, slot = event - 50
    jvmtiEventCallbacks eventCallbacks{};       // the same, as far as this header's table goes
    // The size the agent passed, kept as given even when it exceeds the slots copied.
    jint eventCallbacksSize = 0;
    // Grows through AddCapabilities and never shrinks; the tool calls check it.
    jvmtiCapabilities possessed{};
    // What AddCapabilities may grant; any bit asked outside it fails the whole call.
    jvmtiCapabilities potential{};
    // Pairs of method index and location in the order set, so breakpoints() lists them that way.
    std::vector<std::pair<std::size_t, jlocation>> breakpointsSet;   // in the order set
    // Run by JVM_StartThread instead of the normal start when set.
    std::function<void(ObjectId)> startScript;
    // Run inside JVM_MonitorWait with the waiter and the monitor, after the monitor is released.
    std::function<void(ObjectId, ObjectId)> waitScript;
    // The exception class the next JVM_StartThread throws; cleared once used.
    std::string nextStartFailure;

    using Lock = std::lock_guard<std::recursive_mutex>;

    // The cast works because each holder begins with the interface the agent was given.
    static Impl& of(JavaVM* vm) { return *reinterpret_cast<VmHolder*>(vm)->impl; }
    static Impl& of(jvmtiEnv* env) { return *reinterpret_cast<JvmtiHolder*>(env)->impl; }
    static Impl& of(JNIEnv* env) { return *reinterpret_cast<JniHolder*>(env)->impl; }

    void violation(const std::string& text) {
        // Collects reports from table entries and helpers alike; tests read them through
        // violations().
        Lock lock(mutex);
        problems.push_back(text);
    }

    std::string nameOf(ObjectId id) const {
        if (id == NO_OBJECT) return "null";
        // The id must be NO_OBJECT or one this fake made, since ids index objects directly.
        return objects[static_cast<std::size_t>(id)].name;
    }

    ObjectId addObject(const std::string& name, ObjectId cls, jint hash, bool isClass, ObjectId superclass) {
        Lock lock(mutex);
        // nextHash grows by 0x11 before use, so automatic hashes never repeat among themselves.
        if (hash == 0) hash = nextHash += 0x11;
        Object object{};
        object.name = name;
        object.cls = cls;
        object.hash = hash;
        object.superclass = superclass;
        object.isClass = isClass;
        object.owner = NO_OBJECT;
        objects.push_back(std::move(object));
        // Ids are positions in objects and objects are never removed, so an id stays valid for the
        // fake's life.
        return static_cast<ObjectId>(objects.size() - 1);
    }

    // Records a call, checks the agent lock inside deliveries, and answers an injected error,
    // else WRONG_PHASE for a tool function in the dead phase.
    jint enter(const char* function, const std::string& args, bool needsLock = true) {
        // Taken here too, so callers that do not hold the mutex still log and count rules as one
        // step.
        Lock lock(mutex);
        // Exempt: any call inside a native frame, JNI calls in a lock-free delivery, and a
        // thread's calls on itself in an own-thread delivery.
        bool exempt = currentDelivery != nullptr &&
                      (currentDelivery->native || (currentDelivery->lockFree && isJniFunction(function)) ||
                       (currentDelivery->ownThread && isOwnThreadCall(function, args)));
        // The lock is demanded only inside a delivery, once the agent has made at least one raw
        // monitor, and only from callers that did not pass needsLock false.
        if (needsLock && !exempt && currentDelivery != nullptr && rawMonitorsHeld == 0 && !monitors.empty()) {
            problems.push_back(std::string(function) + "(" + args + ") called without the agent lock");
        }
        // Logged before any rule is consulted, so the failing call itself is in the log.
        if (recording) log.push_back(Call{function, args});
        auto rule = rules.find(function);
        // With nth 3 the count goes 2, 1, 0: the first two calls pass and the third fires, after
        // which the rule is gone; a fired rule answers its error even in the dead phase.
        if (rule == rules.end() || --rule->second.remaining > 0) {
            return dead && !answersWhenDead(function) ? JVMTI_ERROR_WRONG_PHASE : 0;
        }
        jint error = rule->second.error;
        rules.erase(rule);
        // The index of this call in the log; callsAfterFailure and callsAfterLastFailure list the
        // calls after it.
        if (failureAt < 0) failureAt = static_cast<long>(log.size()) - 1;
        lastFailureAt = static_cast<long>(log.size()) - 1;
        return error;
    }

    jobject newRef(ObjectId object, bool global, bool weak = false) {
        // NO_OBJECT comes back as null, so null arguments round-trip as null.
        if (object == NO_OBJECT) return nullptr;
        Lock lock(mutex);
        std::size_t index;
        // Reuse hands a dead handle out again, so a stale handle the agent still keeps then names
        // the new object.
        if (!freeRefs.empty()) {
            index = freeRefs.back();
            freeRefs.pop_back();
            refs[index] = Ref{object, global, true, false, weak};
        } else {
            index = refs.size();
            refs.push_back(Ref{object, global, true, false, weak});
        }
        // A local made outside any frame is tied to none and never goes stale.
        if (!global && currentDelivery != nullptr) currentDelivery->locals.push_back(index);
        return handleFor<jobject>(REF_BASE, index);
    }

    long refIndex(jobject ref) const { return indexOf(ref, REF_BASE, refs.size()); }

    // The object a reference names; reports handles that are no live reference.
    ObjectId resolve(jobject ref, const char* function) {
        // Null is no error and resolves to NO_OBJECT; a dead reference is reported but still
        // resolves to its object, so the call goes on.
        if (ref == nullptr) return NO_OBJECT;
        Lock lock(mutex);
        long index = refIndex(ref);
        if (index < 0) {
            problems.push_back(std::string(function) + ": not a reference the fake handed out");
            return NO_OBJECT;
        }
        const Ref& r = refs[static_cast<std::size_t>(index)];
        if (!r.alive) {
            problems.push_back(std::string(function) + ": " +
                               (r.stale ? "stale local reference to " : "deleted reference to ") +
                               nameOf(r.object));
        }
        return r.object;
    }

    // stale marks a local that expired with its frame, so later use reports a stale local instead
    // of a deleted one; the index returns to the free list only under reuse.
    void kill(std::size_t index, bool stale) {
        refs[index].alive = false;
        refs[index].stale = stale;
        if (reuseRefs) freeRefs.push_back(index);
    }

    void deleteRef(jobject ref, bool global, const char* function, bool weak = false) {
        // Null is ignored without a report.
        if (ref == nullptr) return;
        Lock lock(mutex);
        long index = refIndex(ref);
        if (index < 0) {
            problems.push_back(std::string(function) + ": not a reference the fake handed out");
            return;
        }
        Ref& r = refs[static_cast<std::size_t>(index)];
        if (!r.alive) {
            problems.push_back(std::string(function) + ": " + (r.stale ? "stale local" : "already deleted") +
                               " reference to " + nameOf(r.object));
            return;
        }
        // The delete must match the kind: DeleteLocalRef of a global, or DeleteGlobalRef of a weak
        // one, is reported and leaves the reference alive.
        if (r.global != global || r.weak != weak) {
            problems.push_back(std::string(function) + " of a " + (r.weak ? "weak global" : r.global ? "global" : "local") +
                               " reference to " + nameOf(r.object));
            return;
        }
        kill(static_cast<std::size_t>(index), false);
    }

    unsigned char* allocate(std::size_t size, const std::string& what) {
        // A zero size still gets one byte, so every block has its own address as its key in
        // blocks; the allocation happens before the mutex is taken.
        unsigned char* block = new unsigned char[size == 0 ? 1 : size];
        Lock lock(mutex);
        blocks[block] = what;
        return block;
    }

    char* allocateString(const std::string& text, const std::string& what) {
        char* block = reinterpret_cast<char*>(allocate(text.size() + 1, what));
        std::memcpy(block, text.c_str(), text.size() + 1);
        return block;
    }

    jobject* allocateRefs(const std::vector<ObjectId>& objectIds, const std::string& what) {
        // Unlike allocateOrNull this never gives null: no ids still yield a one-byte block the
        // agent must Deallocate. Each element is a new local reference.
        jobject* array = reinterpret_cast<jobject*>(allocate(objectIds.size() * sizeof(jobject), what));
        for (std::size_t i = 0; i < objectIds.size(); ++i) array[i] = newRef(objectIds[i], false);
        return array;
    }

    Method* method(jmethodID id, const char* function) {
        // A handle that is no method of this fake is reported and answered null, which the callers
        // turn into INVALID_METHODID.
        long index = indexOf(id, METHOD_BASE, methods.size());
        if (index < 0) {
            violation(std::string(function) + ": not a method the fake handed out");
            return nullptr;
        }
        return &methods[static_cast<std::size_t>(index)];
    }

    RawMonitor* rawMonitor(jrawMonitorID id) {
        long index = indexOf(id, MONITOR_BASE, monitors.size());
        // Null for any handle that is no raw monitor of this fake; no violation here, the callers
        // answer INVALID_MONITOR.
        return index < 0 ? nullptr : &monitors[static_cast<std::size_t>(index)];
    }

    bool isAssignable(ObjectId sub, ObjectId super) const {
        // Walks the superclass chain from sub itself, so a class is assignable to itself;
        // interfaces are not modelled.
        for (ObjectId c = sub; c != NO_OBJECT; c = objects[static_cast<std::size_t>(c)].superclass) {
            if (c == super) return true;
        }
        return false;
    }

    // For MonitorWaited, cls is the monitor and byException whether the wait timed out.
    bool deliver(jvmtiEvent event, ObjectId thread, jmethodID methodId, std::optional<Frame> frame,
                 bool byException, ObjectId cls = NO_OBJECT, jlocation location = 0, void* bindAddress = nullptr,
                 void** boundAddress = nullptr) {
        // false means nothing was called: no callback in the table, the event disabled, or a
        // breakpoint not set at that place.
        void* callback = nullptr;
        {
            Lock lock(mutex);
            // Slots start at the first event number, so the slot is the event number minus it.
            callback = callbackSlots[event - JVMTI_MIN_EVENT_TYPE_VAL];
            if (callback == nullptr || !enabled[event]) return false;
            if (event == JVMTI_EVENT_BREAKPOINT) {
                long index = indexOf(methodId, METHOD_BASE, methods.size());
                auto set = std::make_pair(static_cast<std::size_t>(index), location);
                if (index < 0 || std::find(breakpointsSet.begin(), breakpointsSet.end(), set) == breakpointsSet.end()) {
                    return false;
                }
            }
            // thread must be an object of this fake even for events without a thread argument,
            // since its record is looked up here.
            Object& t = objects[static_cast<std::size_t>(thread)];
            // The thread's current frame changes for every event with a method except
            // NativeMethodBind, so a later GetLocal* call sees the frame of the latest such
            // delivery.
            if (methodId != nullptr && event != JVMTI_EVENT_NATIVE_METHOD_BIND) {
                Method* m = method(methodId, "delivery");
                t.frame = frame ? *frame : (m != nullptr ? m->defaultFrame : Frame());
            }
        }
        // Lives on this call's stack and becomes the innermost frame of this OS thread; it is
        // popped at the end.
        Delivery delivery{++nextDelivery, {}, currentDelivery};
        delivery.thread = thread;
        // NativeMethodBind's handler runs without the agent lock, so its JNI calls are exempt.
        delivery.lockFree = event == JVMTI_EVENT_NATIVE_METHOD_BIND;
        // MonitorWaited ends a wait of the wrapped natives' road, which guards its own list.
        delivery.native = event == JVMTI_EVENT_MONITOR_WAITED;
        // Thread start and end deliveries are own-thread only while both notify functions are
        // provided.
        delivery.ownThread = (event == JVMTI_EVENT_THREAD_START || event == JVMTI_EVENT_THREAD_END ||
                              event == EVENT_VIRTUAL_THREAD_START || event == EVENT_VIRTUAL_THREAD_END) &&
                             notifiesThroughOfferedNatives();
        currentDelivery = &delivery;
        // Made after the frame is pushed, so the thread reference is one of the delivery's locals
        // and goes stale when it ends.
        jthread threadRef = newRef(thread, false);
        jvmtiEnv* env = &jvmtiHolder.env;
        JNIEnv* jni = &jniHolder.env;
        // The callback runs without the fake's mutex, so calls the agent makes from other threads
        // are not held up.
        switch (static_cast<int>(event)) {
            case JVMTI_EVENT_NATIVE_METHOD_BIND:
                reinterpret_cast<jvmtiEventNativeMethodBind>(callback)(env, jni, threadRef, methodId, bindAddress,
                                                                       boundAddress);
                break;
            case JVMTI_EVENT_MONITOR_WAITED:
                // For MonitorWaited cls carries the monitor, and byException carries whether the
                // wait timed out.
                reinterpret_cast<jvmtiEventMonitorWaited>(callback)(env, jni, threadRef, newRef(cls, false),
                                                                    byException ? JNI_TRUE : JNI_FALSE);
                break;
            case JVMTI_EVENT_THREAD_START:
            case JVMTI_EVENT_THREAD_END:
            // VMInit shares the ThreadStart signature of env, JNI env and thread.
            case JVMTI_EVENT_VM_INIT:
            case EVENT_VIRTUAL_THREAD_START:
            case EVENT_VIRTUAL_THREAD_END:
                reinterpret_cast<jvmtiEventThreadStart>(callback)(env, jni, threadRef);
                break;
            case JVMTI_EVENT_METHOD_ENTRY:
                reinterpret_cast<jvmtiEventMethodEntry>(callback)(env, jni, threadRef, methodId);
                break;
            case JVMTI_EVENT_VM_DEATH:
                reinterpret_cast<jvmtiEventVMDeath>(callback)(env, jni);
                break;
            case JVMTI_EVENT_CLASS_PREPARE:
                reinterpret_cast<jvmtiEventClassPrepare>(callback)(env, jni, threadRef,
                                                                   static_cast<jclass>(newRef(cls, false)));
                break;
            case JVMTI_EVENT_BREAKPOINT:
                reinterpret_cast<jvmtiEventBreakpoint>(callback)(env, jni, threadRef, methodId, location);
                break;
            case JVMTI_EVENT_CLASS_FILE_LOAD_HOOK: {
                // bindAddress carries the LoadedBytes here; the hook sees the class being
                // redefined (null at a first load), a null loader and protection domain, and
                // writes its answer into newLength and newData.
                auto* bytes = static_cast<LoadedBytes*>(bindAddress);
                jclass redefined = cls == NO_OBJECT ? nullptr : static_cast<jclass>(newRef(cls, false));
                reinterpret_cast<jvmtiEventClassFileLoadHook>(callback)(
                    env, jni, redefined, nullptr, bytes->name, nullptr, static_cast<jint>(bytes->given.size()),
                    bytes->given.data(), &bytes->newLength, &bytes->newData);
                break;
            }
            // MethodExit, the only event left, gets a zero return value.
            default: {
                jvalue none;
                none.j = 0;
                reinterpret_cast<jvmtiEventMethodExit>(callback)(env, jni, threadRef, methodId,
                                                                 byException ? JNI_TRUE : JNI_FALSE, none);
            }
        }
        {
            Lock lock(mutex);
            // Locals of this frame expire even if the agent still holds them; using or deleting
            // one afterwards is reported as stale.
            for (std::size_t index : delivery.locals) {
                // A handle deleted here may name a global one by now (reused dead handles).
                if (refs[index].alive && !refs[index].global) kill(index, true);
            }
            // Raw monitors left entered, or an exception left pending, when the callback returns
            // are reported against the event.
            if (rawMonitorsHeld != 0) problems.push_back(eventName(event) + " delivery ended with the agent lock held");
            if (delivery.pending != NO_OBJECT) {
                problems.push_back(eventName(event) + " delivery ended with a JNI exception pending");
            }
        }
        // Pops the frame, so an outer delivery on this thread becomes current again.
        currentDelivery = delivery.outer;
        return true;
    }

    // A native method called on thread: a frame of its own; gives the exception it ended with.
    ObjectId callNative(ObjectId thread, const std::function<void(JNIEnv*)>& body) {
        // A frame marked native: calls inside it skip the lock check.
        Delivery frame{++nextDelivery, {}, currentDelivery};
        frame.thread = thread;
        frame.native = true;
        currentDelivery = &frame;
        // Compared with the count before the call, not with 0, so a native called while a raw
        // monitor is already held is judged only on its own entries and exits.
        int heldBefore = rawMonitorsHeld;
        body(&jniHolder.env);
        {
            Lock lock(mutex);
            for (std::size_t index : frame.locals) {
                // A handle deleted here may name a global one by now (reused dead handles).
                if (refs[index].alive && !refs[index].global) kill(index, true);
            }
            if (rawMonitorsHeld != heldBefore) problems.push_back("native call ended with the agent lock held");
        }
        currentDelivery = frame.outer;
        // The exception left in this frame; the outer frame's pending exception is untouched.
        return frame.pending;
    }

    ObjectId newThrowable(const std::string& className) {
        Lock lock(mutex);
        ObjectId cls = NO_OBJECT;
        // Scans all objects without stopping, so with two classes of one name the later one wins.
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i].isClass && objects[i].name == className) cls = static_cast<ObjectId>(i);
        }
        if (cls == NO_OBJECT) {
            // Made on demand, out of GetLoadedClasses: a scan of the loaded classes stays as set up.
            cls = addObject(className, NO_OBJECT, 0, true, objectClassId);
            objects[static_cast<std::size_t>(cls)].listed = false;
        }
        // The instance takes the simple name: "java/lang/InterruptedException" gives
        // "InterruptedException"; a name without '/' is kept whole, since npos plus 1 is 0.
        std::string shortName = className.substr(className.rfind('/') + 1);
        return addObject(shortName, cls, 0, false, NO_OBJECT);
    }

    // Lands on the innermost frame of this OS thread, or on the thread's own slot outside any
    // frame.
    void throwNew(const std::string& className) { pendingException() = newThrowable(className); }

    // A thread is any non-class object whose class descends from java/lang/Thread.
    bool isThreadObject(ObjectId id) const {
        return id != NO_OBJECT && !objects[static_cast<std::size_t>(id)].isClass &&
               isAssignable(objects[static_cast<std::size_t>(id)].cls, threadClassId);
    }

    // The thread a storage call names (null: the current one), or the error a VM answers.
    // A thread reads its own storage without the agent's lock: nothing else writes it.
    jvmtiError storageThread(jthread thread, const char* function, ObjectId* id) {
        *id = thread == nullptr ? currentThreadId() : resolve(thread, function);
        // Only reading the current thread's own storage skips the lock check; writing it, or
        // reading another thread's, needs the lock.
        bool ownRead = std::strcmp(function, "GetThreadLocalStorage") == 0 && *id == currentThreadId();
        // The argument logged is "null" for a null thread, which isOwnThreadCall relies on.
        if (jint error = enter(function, nameOf(resolve(thread, function)), !ownRead)) {
            return static_cast<jvmtiError>(error);
        }
        // A null thread outside any frame has no current thread to stand for.
        if (*id == NO_OBJECT) {
            problems.push_back(std::string(function) + " of the current thread outside any delivery or native call");
            return JVMTI_ERROR_UNATTACHED_THREAD;
        }
        if (!isThreadObject(*id)) return JVMTI_ERROR_INVALID_THREAD;
        // A thread that runs a delivery or a native call runs, whatever a test set its state to,
        // unless it has ended.
        jint state = objects[static_cast<std::size_t>(*id)].threadState;
        // Example: a thread whose state a test left at 0 may still reach its storage inside its
        // own delivery, but not once its state is TERMINATED.
        bool running = *id == currentThreadId() && (state & JVMTI_THREAD_STATE_TERMINATED) == 0;
        if ((state & JVMTI_THREAD_STATE_ALIVE) == 0 && !running) return JVMTI_ERROR_THREAD_NOT_ALIVE;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getThreadLocalStorage(jvmtiEnv* env, jthread thread, void** data) {
        // Injected errors and thread errors come before the null check of data.
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = NO_OBJECT;
        if (jvmtiError error = f.storageThread(thread, "GetThreadLocalStorage", &id)) return error;
        if (data == nullptr) return JVMTI_ERROR_NULL_POINTER;
        *data = f.objects[static_cast<std::size_t>(id)].storage;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL setThreadLocalStorage(jvmtiEnv* env, jthread thread, const void* data) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = NO_OBJECT;
        if (jvmtiError error = f.storageThread(thread, "SetThreadLocalStorage", &id)) return error;
        // The stored pointer is the agent's; takeThreadLocalStorage hands all of them back for
        // freeing.
        f.objects[static_cast<std::size_t>(id)].storage = const_cast<void*>(data);
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getCurrentThread(jvmtiEnv* env, jthread* thread) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        if (jint error = f.enter("GetCurrentThread", "")) return static_cast<jvmtiError>(error);
        if (thread == nullptr) return JVMTI_ERROR_NULL_POINTER;
        // Answered as a new local reference, stale once the frame ends.
        ObjectId id = currentThreadId();
        if (id == NO_OBJECT) {
            f.problems.push_back("GetCurrentThread outside any delivery or native call");
            return JVMTI_ERROR_UNATTACHED_THREAD;
        }
        *thread = f.newRef(id, false);
        return JVMTI_ERROR_NONE;
    }

    // The VM's functions behind the natives, acting on the current thread.
    static void JNICALL vmStartThread(JNIEnv* env, jobject thread) {
        // The checks run under the mutex in this order: a null thread throws NullPointerException,
        // an alive or ended one IllegalThreadStateException, then a failure armed by failNextStart
        // throws once.
        Impl& f = of(env);
        ObjectId id = NO_OBJECT;
        std::function<void(ObjectId)> script;
        {
            Lock lock(f.mutex);
            id = f.resolve(thread, "JVM_StartThread");
            f.enter("JVM_StartThread", f.nameOf(id), false);
            if (id == NO_OBJECT) {
                f.throwNew("java/lang/NullPointerException");
                return;
            }
            jint state = f.objects[static_cast<std::size_t>(id)].threadState;
            if ((state & (JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_TERMINATED)) != 0) {
                f.throwNew("java/lang/IllegalThreadStateException");
                return;
            }
            if (!f.nextStartFailure.empty()) {
                f.throwNew(f.nextStartFailure);
                f.nextStartFailure.clear();
                return;
            }
            // The script is copied out and run without the mutex, so it may deliver events of its
            // own; it replaces the state change and the ThreadStart below.
            script = f.startScript;
        }
        if (script) {
            script(id);
            return;
        }
        {
            Lock lock(f.mutex);
            // The state is set even in the dead phase; only the event is left out then.
            f.objects[static_cast<std::size_t>(id)].threadState = JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE;
            if (f.dead) return;   // a dead VM posts no event
        }
        // Delivered on the calling OS thread, nested inside a native frame when a native called
        // this.
        f.deliver(JVMTI_EVENT_THREAD_START, id, nullptr, std::nullopt, false);
    }

    // The monitor's owner check, with the exception a VM throws.
    ObjectId ownedMonitor(jobject monitor, const char* function, const std::string& extra) {
        // Logged without the lock check. The monitor must be owned by the current thread, which
        // must exist; otherwise an exception is left pending and NO_OBJECT comes back.
        Lock lock(mutex);
        ObjectId id = resolve(monitor, function);
        enter(function, nameOf(id) + extra, false);
        if (id == NO_OBJECT) {
            throwNew("java/lang/NullPointerException");
            return NO_OBJECT;
        }
        if (objects[static_cast<std::size_t>(id)].owner != currentThreadId() || currentThreadId() == NO_OBJECT) {
            throwNew("java/lang/IllegalMonitorStateException");
            return NO_OBJECT;
        }
        return id;
    }

    void setOwnerLocked(ObjectId monitor, ObjectId thread) {
        // Keeps owner and the old and new owners' owned lists in step; the caller holds the mutex.
        // FakeJvm::setOwner does the same for tests.
        auto& m = objects[static_cast<std::size_t>(monitor)];
        if (m.owner != NO_OBJECT) {
            auto& owned = objects[static_cast<std::size_t>(m.owner)].owned;
            owned.erase(std::remove(owned.begin(), owned.end(), monitor), owned.end());
        }
        m.owner = thread;
        if (thread != NO_OBJECT) objects[static_cast<std::size_t>(thread)].owned.push_back(monitor);
    }

    bool isVirtualThreadObject(ObjectId id) const {
        // Compares class names along the chain, so any class under java/lang/BaseVirtualThread
        // counts; newVirtualThread builds such a chain.
        for (ObjectId c = objects[static_cast<std::size_t>(id)].cls; c != NO_OBJECT;
             c = objects[static_cast<std::size_t>(c)].superclass) {
            if (objects[static_cast<std::size_t>(c)].name == "java/lang/BaseVirtualThread") return true;
        }
        return false;
    }

    // Off the monitor's notify waiters, if still there: whether it was.
    bool leaveWaiters(ObjectId monitor, ObjectId waiter) {
        // Only the first entry of the waiter is removed.
        std::vector<ObjectId>& waiters = objects[static_cast<std::size_t>(monitor)].notifyWaiters;
        auto it = std::find(waiters.begin(), waiters.end(), waiter);
        if (it == waiters.end()) return false;
        waiters.erase(it);
        return true;
    }

    static void JNICALL vmMonitorWait(JNIEnv* env, jobject monitor, jlong millis) {
        // The steps: owner check, join the notify waiters, release the monitor, then either return
        // at an unmount or run the wait script without the mutex, decide how the wait ended, take
        // the monitor back, deliver MonitorWaited, and throw for an interrupt.
        Impl& f = of(env);
        ObjectId id = f.ownedMonitor(monitor, "JVM_MonitorWait", "," + std::to_string(static_cast<long long>(millis)));
        if (id == NO_OBJECT) return;
        ObjectId waiter = currentThreadId();
        std::function<void(ObjectId, ObjectId)> script;
        {
            Lock lock(f.mutex);
            f.objects[static_cast<std::size_t>(id)].notifyWaiters.push_back(waiter);
            // Clears a forced end left from an earlier wait, so only endWaitAs during this wait
            // counts.
            f.objects[static_cast<std::size_t>(waiter)].waitEnd.reset();
            // The monitor is free while its owner waits, so the script may have another thread
            // take it.
            f.setOwnerLocked(id, NO_OBJECT);
            if (f.unmountVirtual && f.isVirtualThreadObject(waiter)) {
                // JDK 24 and later: the VM unmounts the virtual thread and the call returns;
                // the wait goes on until monitorWaited reports it runs again.
                f.objects[static_cast<std::size_t>(waiter)].unmountedOn = id;
                return;
            }
            // Copied under the mutex and run after it is released, like the start script.
            script = f.waitScript;
        }
        if (script) script(waiter, id);
        // The default: with no script and nobody notifying, the waiter is still listed and the
        // wait counts as timed out.
        WaitEnd end = WaitEnd::TimedOut;
        bool dead = false;
        {
            Lock lock(f.mutex);
            // Gone from the list means a notify took it; endWaitAs also removes it but sets
            // waitEnd, which wins below.
            if (!f.leaveWaiters(id, waiter)) end = WaitEnd::Notified;
            Object& w = f.objects[static_cast<std::size_t>(waiter)];
            if (w.waitEnd) end = static_cast<WaitEnd>(*w.waitEnd);
            w.waitEnd.reset();
            // The waiter owns the monitor again before MonitorWaited, as a woken waiter does.
            f.setOwnerLocked(id, waiter);
            dead = f.dead;
        }
        // The interrupt status stays set until the exception is thrown, after MonitorWaited.
        if (!dead) f.deliver(JVMTI_EVENT_MONITOR_WAITED, waiter, nullptr, std::nullopt, end == WaitEnd::TimedOut, id);
        // Example: endWaitAs(Interrupted) set the status and removed the waiter; here the status
        // is cleared and InterruptedException is left pending for the caller.
        if (end == WaitEnd::Interrupted) {
            Lock lock(f.mutex);
            f.objects[static_cast<std::size_t>(waiter)].interrupted = false;
            f.throwNew("java/lang/InterruptedException");
        }
    }

    void notifyWaiters(jobject monitor, const char* function, bool all) {
        // Owner check first: a caller not owning the monitor gets IllegalMonitorStateException and
        // nobody is woken.
        ObjectId id = ownedMonitor(monitor, function, "");
        if (id == NO_OBJECT) return;
        Lock lock(mutex);
        std::vector<ObjectId>& waiters = objects[static_cast<std::size_t>(id)].notifyWaiters;
        // notifyAll empties the list; notify removes the first waiter added. No event is posted
        // either way.
        if (all) waiters.clear();
        else if (!waiters.empty()) waiters.erase(waiters.begin());
    }
    static void JNICALL vmMonitorNotify(JNIEnv* env, jobject monitor) { of(env).notifyWaiters(monitor, "JVM_MonitorNotify", false); }
    static void JNICALL vmMonitorNotifyAll(JNIEnv* env, jobject monitor) {
        of(env).notifyWaiters(monitor, "JVM_MonitorNotifyAll", true);
    }
    static jboolean JNICALL vmHoldsLock(JNIEnv* env, jclass, jobject monitor) {
        // Logged without the lock check; false for a null monitor or outside any frame.
        Impl& f = of(env);
        Lock lock(f.mutex);
        ObjectId id = f.resolve(monitor, "JVM_HoldsLock");
        f.enter("JVM_HoldsLock", f.nameOf(id), false);
        return id != NO_OBJECT && currentThreadId() != NO_OBJECT &&
                       f.objects[static_cast<std::size_t>(id)].owner == currentThreadId()
                   ? JNI_TRUE
                   : JNI_FALSE;
    }

    // Tool functions.
    static jint JNICALL getEnv(JavaVM* vm, void** penv, jint version) {
        // The version is logged as eight hex digits, 0x12 showing as 0x00000012. An injected error
        // or getEnvGivesNull leaves the env null; the latter still answers 0.
        Impl& f = of(vm);
        char args[16];
        std::snprintf(args, sizeof args, "0x%08X", static_cast<unsigned>(version));
        jint error = f.enter("GetEnv", args, false);
        *penv = (error != 0 || f.nullEnv) ? nullptr : static_cast<void*>(&f.jvmtiHolder.env);
        return error;
    }

    static jvmtiError JNICALL addCapabilities(jvmtiEnv* env, const jvmtiCapabilities* caps) {
        // A capability set is read as four 32-bit words, which the log shows and which are checked
        // word by word against potential.
        Impl& f = of(env);
        std::uint32_t words[4];
        std::memcpy(words, caps, sizeof words);
        char args[64];
        std::snprintf(args, sizeof args, "0x%08X,%X,%X,%X", words[0], words[1], words[2], words[3]);
        if (jint error = f.enter("AddCapabilities", args, false)) return static_cast<jvmtiError>(error);
        Impl::Lock lock(f.mutex);
        std::uint32_t offered[4];
        std::memcpy(offered, &f.potential, sizeof offered);
        for (int i = 0; i < 4; ++i) {
            // One bit outside potential fails the whole call and grants nothing.
            if (words[i] & ~offered[i]) return JVMTI_ERROR_NOT_AVAILABLE;
        }
        std::uint32_t have[4];
        std::memcpy(have, &f.possessed, sizeof have);
        // Granted bits are ORed in, so possessed never loses a bit.
        for (int i = 0; i < 4; ++i) have[i] |= words[i];
        std::memcpy(&f.possessed, have, sizeof have);
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL setEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks, jint size) {
        // The old table is zeroed first, so a smaller or null table leaves the later slots empty;
        // size bytes are copied, at most the slots kept.
        Impl& f = of(env);
        if (jint error = f.enter("SetEventCallbacks", std::to_string(size), false)) {
            return static_cast<jvmtiError>(error);
        }
        Impl::Lock lock(f.mutex);
        std::memset(f.callbackSlots, 0, sizeof f.callbackSlots);
        if (callbacks != nullptr) {
            std::size_t bytes = size < 0 ? 0 : static_cast<std::size_t>(size);
            std::memcpy(f.callbackSlots, callbacks, std::min(bytes, sizeof f.callbackSlots));
        }
        static_assert(sizeof(jvmtiEventCallbacks) <= sizeof(callbackSlots), "callback table kept too small");
        // eventCallbacks mirrors the start of the slots for tests that read the table by field.
        std::memcpy(&f.eventCallbacks, f.callbackSlots, sizeof f.eventCallbacks);
        f.eventCallbacksSize = size;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL createRawMonitor(jvmtiEnv* env, const char* name, jrawMonitorID* monitor) {
        // Logged without the lock check, since no lock exists yet; once any raw monitor exists,
        // enter starts demanding one inside deliveries.
        Impl& f = of(env);
        if (jint error = f.enter("CreateRawMonitor", name, false)) return static_cast<jvmtiError>(error);
        Impl::Lock lock(f.mutex);
        f.monitors.emplace_back();
        f.monitors.back().name = name;
        *monitor = handleFor<jrawMonitorID>(MONITOR_BASE, f.monitors.size() - 1);
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL setEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                                       jthread thread, ...) {
        Impl& f = of(env);
        // Logged as mode and event name, such as ENABLE,MethodEntry, with the thread's name added
        // when a thread is given.
        std::string args = std::string(mode == JVMTI_ENABLE ? "ENABLE" : "DISABLE") + "," + eventName(event);
        if (thread != nullptr) args += "," + f.nameOf(f.resolve(thread, "SetEventNotificationMode"));
        if (jint error = f.enter("SetEventNotificationMode", args)) return static_cast<jvmtiError>(error);
        Impl::Lock lock(f.mutex);
        // A VM that offers virtual threads knows their events; JDK 17 does not.
        int last = capabilityBit(f.potential, VIRTUAL_THREADS_CAPABILITY_BIT) ? MAX_EVENT : JVMTI_MAX_EVENT_TYPE_VAL;
        // The check order: injected error, event range, thread-level use, then the capability the
        // event needs.
        if (event < JVMTI_MIN_EVENT_TYPE_VAL || event > last) return JVMTI_ERROR_INVALID_EVENT_TYPE;
        // Thread-level enabling is reported as a problem and answered without error, but nothing
        // is enabled.
        if (thread != nullptr) {
            f.problems.push_back("SetEventNotificationMode at the thread level");
            return JVMTI_ERROR_NONE;
        }
        if ((event == JVMTI_EVENT_METHOD_ENTRY && !f.possessed.can_generate_method_entry_events) ||
            (event == JVMTI_EVENT_METHOD_EXIT && !f.possessed.can_generate_method_exit_events) ||
            (event == JVMTI_EVENT_BREAKPOINT && !f.possessed.can_generate_breakpoint_events) ||
            (event == JVMTI_EVENT_NATIVE_METHOD_BIND && !f.possessed.can_generate_native_method_bind_events) ||
            ((event == JVMTI_EVENT_MONITOR_WAIT || event == JVMTI_EVENT_MONITOR_WAITED) &&
             !f.possessed.can_generate_monitor_events) ||
            ((event == EVENT_VIRTUAL_THREAD_START || event == EVENT_VIRTUAL_THREAD_END) &&
             !capabilityBit(f.possessed, VIRTUAL_THREADS_CAPABILITY_BIT))) {
            return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
        }
        // Enabling and disabling only set the flag; repeats are not counted.
        f.enabled[event] = mode == JVMTI_ENABLE;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL rawMonitorEnter(jvmtiEnv* env, jrawMonitorID id) {
        // The check and log happen under the fake's mutex; the wait for the raw monitor does not.
        Impl& f = of(env);
        RawMonitor* monitor;
        {
            Impl::Lock lock(f.mutex);
            monitor = f.rawMonitor(id);
            if (jint error = f.enter("RawMonitorEnter", monitor ? monitor->name : "?", false)) {
                return static_cast<jvmtiError>(error);
            }
            if (monitor == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
            // Re-entry by the owner is reported yet granted, raising both depth and the held
            // count, so a matching number of exits still balances.
            if (monitor->depth > 0 && monitor->owner == std::this_thread::get_id()) {
                f.problems.push_back("RawMonitorEnter of " + monitor->name + " by its owner");
                ++monitor->depth;
                ++rawMonitorsHeld;
                return JVMTI_ERROR_NONE;
            }
        }
        // Blocks outside the fake's mutex so other threads can keep calling the fake while this
        // one waits.
        monitor->mutex.lock();
        Impl::Lock lock(f.mutex);
        // Owner and depth are set under the fake's mutex so rawMonitorHeld reads them
        // consistently.
        monitor->owner = std::this_thread::get_id();
        monitor->depth = 1;
        ++rawMonitorsHeld;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL rawMonitorExit(jvmtiEnv* env, jrawMonitorID id) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        RawMonitor* monitor = f.rawMonitor(id);
        if (jint error = f.enter("RawMonitorExit", monitor ? monitor->name : "?", false)) {
            return static_cast<jvmtiError>(error);
        }
        if (monitor == nullptr) return JVMTI_ERROR_INVALID_MONITOR;
        // An exit by a thread that does not hold the monitor is reported and changes nothing.
        if (monitor->depth == 0 || monitor->owner != std::this_thread::get_id()) {
            f.problems.push_back("RawMonitorExit of " + monitor->name + " by a thread that does not own it");
            return JVMTI_ERROR_NOT_MONITOR_OWNER;
        }
        --rawMonitorsHeld;
        // The real mutex is released only when the last nested entry exits.
        if (--monitor->depth == 0) {
            monitor->owner = std::thread::id();
            monitor->mutex.unlock();
        }
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getMethodName(jvmtiEnv* env, jmethodID id, char** name, char** signature,
                                            char** generic) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        Method* m = f.method(id, "GetMethodName");
        if (jint error = f.enter("GetMethodName", m ? m->name : "?")) return static_cast<jvmtiError>(error);
        if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
        // Each string is its own labelled block of tool memory the agent must Deallocate; a method
        // without a generic signature gives null there.
        if (name != nullptr) *name = f.allocateString(m->name, "name:" + m->name);
        if (signature != nullptr) *signature = f.allocateString(m->signature, "signature:" + m->name);
        if (generic != nullptr) *generic = m->generic ? f.allocateString(*m->generic, "generic:" + m->name) : nullptr;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getMethodDeclaringClass(jvmtiEnv* env, jmethodID id, jclass* cls) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        Method* m = f.method(id, "GetMethodDeclaringClass");
        if (jint error = f.enter("GetMethodDeclaringClass", m ? m->name : "?")) return static_cast<jvmtiError>(error);
        if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
        *cls = static_cast<jclass>(f.newRef(m->declaringClass, false));
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getThreadState(jvmtiEnv* env, jthread thread, jint* state) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        // The interrupt status is folded into the state bits on each read; threadState itself
        // never holds it.
        ObjectId id = f.resolve(thread, "GetThreadState");
        if (jint error = f.enter("GetThreadState", f.nameOf(id))) return static_cast<jvmtiError>(error);
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_THREAD;
        const Object& t = f.objects[static_cast<std::size_t>(id)];
        *state = t.threadState | (t.interrupted ? JVMTI_THREAD_STATE_INTERRUPTED : 0);
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getObjectHashCode(jvmtiEnv* env, jobject object, jint* hash) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.resolve(object, "GetObjectHashCode");
        if (jint error = f.enter("GetObjectHashCode", f.nameOf(id))) return static_cast<jvmtiError>(error);
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_OBJECT;
        *hash = f.objects[static_cast<std::size_t>(id)].hash;
        return JVMTI_ERROR_NONE;
    }

    // The local of a thread's current frame, or the error a VM would answer.
    jvmtiError local(jthread thread, jint depth, jint slot, Local::Kind kind, const char* function,
                     const std::string& extra, Local** found) {
        // Check order: injected error, capability, thread, depth (only 0 exists), opaque frame,
        // slot, then kind.
        ObjectId id = resolve(thread, function);
        char args[64];
        std::snprintf(args, sizeof args, ",%d,%d", static_cast<int>(depth), static_cast<int>(slot));
        if (jint error = enter(function, nameOf(id) + args + extra)) return static_cast<jvmtiError>(error);
        if (!possessed.can_access_local_variables) return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_THREAD;
        if (depth != 0) return JVMTI_ERROR_NO_MORE_FRAMES;
        Frame& frame = objects[static_cast<std::size_t>(id)].frame;
        if (frame.isOpaque) return JVMTI_ERROR_OPAQUE_FRAME;
        auto it = frame.slots.find(slot);
        if (it == frame.slots.end()) return JVMTI_ERROR_INVALID_SLOT;
        // A slot of the other kind answers TYPE_MISMATCH, as an object slot read through
        // GetLocalInt does.
        if (it->second.kind != kind) return JVMTI_ERROR_TYPE_MISMATCH;
        *found = &it->second;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getLocalInt(jvmtiEnv* env, jthread thread, jint depth, jint slot, jint* value) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        Local* found = nullptr;
        jvmtiError error = f.local(thread, depth, slot, Local::Kind::Int, "GetLocalInt", "", &found);
        // The output is written only on success.
        if (error == JVMTI_ERROR_NONE) *value = found->value;
        return error;
    }

    static jvmtiError JNICALL setLocalInt(jvmtiEnv* env, jthread thread, jint depth, jint slot, jint value) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        Local* found = nullptr;
        jvmtiError error =
            f.local(thread, depth, slot, Local::Kind::Int, "SetLocalInt", "," + std::to_string(value), &found);
        if (error == JVMTI_ERROR_NONE) found->value = value;
        return error;
    }

    static jvmtiError JNICALL getLocalObject(jvmtiEnv* env, jthread thread, jint depth, jint slot, jobject* value) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        Local* found = nullptr;
        jvmtiError error = f.local(thread, depth, slot, Local::Kind::Object, "GetLocalObject", "", &found);
        // The object comes back as a new local reference.
        if (error == JVMTI_ERROR_NONE) *value = f.newRef(found->object, false);
        return error;
    }

    static jvmtiError JNICALL getOwnedMonitorInfo(jvmtiEnv* env, jthread thread, jint* count, jobject** array) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.resolve(thread, "GetOwnedMonitorInfo");
        if (jint error = f.enter("GetOwnedMonitorInfo", f.nameOf(id))) return static_cast<jvmtiError>(error);
        if (!f.possessed.can_get_owned_monitor_info) return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_THREAD;
        // Copied before allocating, in the order the monitors were taken; each element becomes a
        // local reference.
        std::vector<ObjectId> owned = f.objects[static_cast<std::size_t>(id)].owned;
        *count = static_cast<jint>(owned.size());
        *array = f.allocateRefs(owned, "monitors:" + f.nameOf(id));
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getObjectMonitorUsage(jvmtiEnv* env, jobject object, jvmtiMonitorUsage* usage) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.resolve(object, "GetObjectMonitorUsage");
        if (jint error = f.enter("GetObjectMonitorUsage", f.nameOf(id))) return static_cast<jvmtiError>(error);
        if (!f.possessed.can_get_monitor_info) return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_OBJECT;
        // A copy, so the monitor's lists stay as read while references are made.
        Object monitor = f.objects[static_cast<std::size_t>(id)];
        // Like HotSpot, waiters lists the threads waiting to enter and those waiting to be notified.
        std::vector<ObjectId> waiters = monitor.entryWaiters;
        waiters.insert(waiters.end(), monitor.notifyWaiters.begin(), monitor.notifyWaiters.end());
        usage->owner = f.newRef(monitor.owner, false);
        // Entry count 1 for any owner: recursive entries are not modelled.
        usage->entry_count = monitor.owner == NO_OBJECT ? 0 : 1;
        usage->waiter_count = static_cast<jint>(waiters.size());
        usage->waiters = f.allocateRefs(waiters, "waiters:" + monitor.name);
        usage->notify_waiter_count = static_cast<jint>(monitor.notifyWaiters.size());
        usage->notify_waiters = f.allocateRefs(monitor.notifyWaiters, "notify_waiters:" + monitor.name);
        return JVMTI_ERROR_NONE;
    }

    // Class and method inspection, as HotSpot answers. Empty answers are null, as HotSpot's
    // Allocate(0) gives; everything else is tool memory to Deallocate.
    unsigned char* allocateOrNull(std::size_t size, const std::string& what) {
        // Zero gives null, which the agent may still pass to Deallocate, where null is accepted.
        return size == 0 ? nullptr : allocate(size, what);
    }

    // The class a reference names, or NO_OBJECT after a violation for an object that is none.
    ObjectId classOf(jclass ref, const char* function) {
        ObjectId id = resolve(ref, function);
        // A non-class object is reported and then treated as no class, so the callers answer
        // INVALID_CLASS.
        if (id != NO_OBJECT && !objects[static_cast<std::size_t>(id)].isClass) {
            problems.push_back(std::string(function) + ": " + nameOf(id) + " is no class");
            return NO_OBJECT;
        }
        return id;
    }

    std::string whereOf(std::size_t methodIndex, jlocation location) const {
        // Example: method run of class Main at location 12 shows as Main.run@12.
        const Method& m = methods[methodIndex];
        return nameOf(m.declaringClass) + "." + m.name + "@" + std::to_string(static_cast<long long>(location));
    }

    static jvmtiError JNICALL getLoadedClasses(jvmtiEnv* env, jint* count, jclass** classes) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        if (jint error = f.enter("GetLoadedClasses", "")) return static_cast<jvmtiError>(error);
        if (count == nullptr || classes == nullptr) return JVMTI_ERROR_NULL_POINTER;
        std::vector<ObjectId> listed;
        // Creation order, Object and Thread first, skipping classes marked unlisted such as the
        // throwable classes made on demand.
        for (std::size_t i = 0; i < f.objects.size(); ++i) {
            if (f.objects[i].isClass && f.objects[i].listed) listed.push_back(static_cast<ObjectId>(i));
        }
        *count = static_cast<jint>(listed.size());
        *classes = reinterpret_cast<jclass*>(f.allocateOrNull(listed.size() * sizeof(jclass), "classes"));
        for (std::size_t i = 0; i < listed.size(); ++i) (*classes)[i] = static_cast<jclass>(f.newRef(listed[i], false));
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getClassStatus(jvmtiEnv* env, jclass cls, jint* status) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "GetClassStatus");
        if (jint error = f.enter("GetClassStatus", f.nameOf(id))) return static_cast<jvmtiError>(error);
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_CLASS;
        if (status == nullptr) return JVMTI_ERROR_NULL_POINTER;
        *status = f.objects[static_cast<std::size_t>(id)].classStatus;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getClassLoader(jvmtiEnv* env, jclass cls, jobject* loader) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "GetClassLoader");
        if (jint error = f.enter("GetClassLoader", f.nameOf(id))) return static_cast<jvmtiError>(error);
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_CLASS;
        if (loader == nullptr) return JVMTI_ERROR_NULL_POINTER;
        // The boot loader, NO_OBJECT, comes back as null.
        ObjectId of = f.objects[static_cast<std::size_t>(id)].loader;
        *loader = of == NO_OBJECT ? nullptr : f.newRef(of, false);
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getClassSignature(jvmtiEnv* env, jclass cls, char** signature, char** generic) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "GetClassSignature");
        if (jint error = f.enter("GetClassSignature", f.nameOf(id))) return static_cast<jvmtiError>(error);
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_CLASS;
        const Object& c = f.objects[static_cast<std::size_t>(id)];
        if (signature != nullptr) {
            // Array names are already descriptors; others are wrapped, java/lang/String giving
            // Ljava/lang/String;.
            std::string text = c.name.compare(0, 1, "[") == 0 ? c.name : "L" + c.name + ";";
            *signature = f.allocateString(text, "class_signature:" + c.name);
        }
        if (generic != nullptr) *generic = c.generic ? f.allocateString(*c.generic, "class_generic:" + c.name) : nullptr;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getClassMethods(jvmtiEnv* env, jclass cls, jint* count, jmethodID** array) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "GetClassMethods");
        if (jint error = f.enter("GetClassMethods", f.nameOf(id))) return static_cast<jvmtiError>(error);
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_CLASS;
        if (count == nullptr || array == nullptr) return JVMTI_ERROR_NULL_POINTER;
        const Object& c = f.objects[static_cast<std::size_t>(id)];
        // Prepared or array status is needed; a test sets another status to get
        // CLASS_NOT_PREPARED.
        if (!(c.classStatus & (JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ARRAY))) {
            return JVMTI_ERROR_CLASS_NOT_PREPARED;
        }
        *count = static_cast<jint>(c.methods.size());
        *array = reinterpret_cast<jmethodID*>(f.allocateOrNull(c.methods.size() * sizeof(jmethodID), "methods:" + c.name));
        // Handles are rebuilt from the stored indexes, so they equal those newMethod returned.
        for (std::size_t i = 0; i < c.methods.size(); ++i) (*array)[i] = handleFor<jmethodID>(METHOD_BASE, c.methods[i]);
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getMethodModifiers(jvmtiEnv* env, jmethodID id, jint* modifiers) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        Method* m = f.method(id, "GetMethodModifiers");
        if (jint error = f.enter("GetMethodModifiers", m ? m->name : "?")) return static_cast<jvmtiError>(error);
        if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
        if (modifiers == nullptr) return JVMTI_ERROR_NULL_POINTER;
        *modifiers = m->modifiers;
        return JVMTI_ERROR_NONE;
    }

    // HotSpot: a native method is an error; an abstract one, without code, answers -1..-1.
    static jvmtiError JNICALL getMethodLocation(jvmtiEnv* env, jmethodID id, jlocation* start, jlocation* end) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        Method* m = f.method(id, "GetMethodLocation");
        if (jint error = f.enter("GetMethodLocation", m ? m->name : "?")) return static_cast<jvmtiError>(error);
        if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
        // A native method is refused before the output pointers are checked.
        if (m->modifiers & ACC_NATIVE) return JVMTI_ERROR_NATIVE_METHOD;
        if (start == nullptr || end == nullptr) return JVMTI_ERROR_NULL_POINTER;
        // Example: the default code of one return byte gives 0..0; empty code gives start -1 and
        // end -1.
        jlocation size = static_cast<jlocation>(m->code().size());
        *start = size == 0 ? -1 : 0;
        *end = size - 1;
        return JVMTI_ERROR_NONE;
    }

    // HotSpot: a native method is an error; an abstract one has 0 bytecodes (and a null array).
    static jvmtiError JNICALL getBytecodes(jvmtiEnv* env, jmethodID id, jint* count, unsigned char** bytecodes) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        Method* m = f.method(id, "GetBytecodes");
        if (jint error = f.enter("GetBytecodes", m ? m->name : "?")) return static_cast<jvmtiError>(error);
        // The capability is checked before the method, so without it even a bad method answers
        // MUST_POSSESS_CAPABILITY.
        if (!f.possessed.can_get_bytecodes) return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
        if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
        if (m->modifiers & ACC_NATIVE) return JVMTI_ERROR_NATIVE_METHOD;
        if (count == nullptr || bytecodes == nullptr) return JVMTI_ERROR_NULL_POINTER;
        std::vector<unsigned char> code = m->code();
        *count = static_cast<jint>(code.size());
        *bytecodes = f.allocateOrNull(code.size(), "bytecodes:" + m->name);
        // Nothing to copy for empty code, whose array is null.
        if (!code.empty()) std::memcpy(*bytecodes, code.data(), code.size());
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL getConstantPool(jvmtiEnv* env, jclass cls, jint* count, jint* byteCount,
                                              unsigned char** bytes) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "GetConstantPool");
        if (jint error = f.enter("GetConstantPool", f.nameOf(id))) return static_cast<jvmtiError>(error);
        // Capability first, then class, outputs, error status, and array or primitive classes,
        // which have no pool.
        if (!f.possessed.can_get_constant_pool) return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
        if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_CLASS;
        if (count == nullptr || byteCount == nullptr || bytes == nullptr) return JVMTI_ERROR_NULL_POINTER;
        const Object& c = f.objects[static_cast<std::size_t>(id)];
        if (c.classStatus & JVMTI_CLASS_STATUS_ERROR) return JVMTI_ERROR_INVALID_CLASS;
        if (c.classStatus & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) {
            return JVMTI_ERROR_ABSENT_INFORMATION;
        }
        *count = c.poolCount;
        *byteCount = static_cast<jint>(c.pool.size());
        *bytes = f.allocateOrNull(c.pool.size(), "constant_pool:" + c.name);
        // The pool bytes as set by setConstantPool, following the entry count.
        if (!c.pool.empty()) std::memcpy(*bytes, c.pool.data(), c.pool.size());
        return JVMTI_ERROR_NONE;
    }

    // The checks in HotSpot's order: capability, method, native, location range, then the set.
    jvmtiError breakpointCall(const char* function, jmethodID id, jlocation location, bool set) {
        Lock lock(mutex);
        // The lookup reports a bad id as a violation even when an injected error answers first.
        Method* m = method(id, function);
        long index = indexOf(id, METHOD_BASE, methods.size());
        std::string args = m ? whereOf(static_cast<std::size_t>(index), location) : "?";
        if (jint error = enter(function, args)) return static_cast<jvmtiError>(error);
        if (!possessed.can_generate_breakpoint_events) return JVMTI_ERROR_MUST_POSSESS_CAPABILITY;
        if (m == nullptr) return JVMTI_ERROR_INVALID_METHODID;
        if (m->modifiers & ACC_NATIVE) return JVMTI_ERROR_NATIVE_METHOD;
        // Example: code of 3 bytes accepts locations 0 to 2.
        if (location < 0 || location >= static_cast<jlocation>(m->code().size())) return JVMTI_ERROR_INVALID_LOCATION;
        auto key = std::make_pair(static_cast<std::size_t>(index), location);
        auto it = std::find(breakpointsSet.begin(), breakpointsSet.end(), key);
        if (set) {
            // Setting the same place twice answers DUPLICATE; clearing an unset place answers
            // NOT_FOUND.
            if (it != breakpointsSet.end()) return JVMTI_ERROR_DUPLICATE;
            breakpointsSet.push_back(key);
        } else {
            if (it == breakpointsSet.end()) return JVMTI_ERROR_NOT_FOUND;
            breakpointsSet.erase(it);
        }
        return JVMTI_ERROR_NONE;
    }
    static jvmtiError JNICALL setBreakpoint(jvmtiEnv* env, jmethodID id, jlocation location) {
        return of(env).breakpointCall("SetBreakpoint", id, location, true);
    }
    static jvmtiError JNICALL clearBreakpoint(jvmtiEnv* env, jmethodID id, jlocation location) {
        return of(env).breakpointCall("ClearBreakpoint", id, location, false);
    }

    static jvmtiError JNICALL getPotentialCapabilities(jvmtiEnv* env, jvmtiCapabilities* caps) {
        Impl& f = of(env);
        // Injected error first, then the null check, then the copy under the mutex.
        if (jint error = f.enter("GetPotentialCapabilities", "")) return static_cast<jvmtiError>(error);
        if (caps == nullptr) return JVMTI_ERROR_NULL_POINTER;
        Impl::Lock lock(f.mutex);
        *caps = f.potential;
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL allocateMemory(jvmtiEnv* env, jlong size, unsigned char** memory) {
        Impl& f = of(env);
        // Logged with the requested size; 0 gives null without a block.
        if (jint error = f.enter("Allocate", std::to_string(size))) return static_cast<jvmtiError>(error);
        if (size < 0) return JVMTI_ERROR_ILLEGAL_ARGUMENT;
        *memory = size == 0 ? nullptr : f.allocate(static_cast<std::size_t>(size), "Allocate");
        return JVMTI_ERROR_NONE;
    }

    static jvmtiError JNICALL deallocateMemory(jvmtiEnv* env, unsigned char* memory) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        auto block = f.blocks.find(memory);
        // Logged with the block's label, "null" for null and "?" for a block the fake does not
        // know.
        std::string what = memory == nullptr ? "null" : block == f.blocks.end() ? "?" : block->second;
        if (jint error = f.enter("Deallocate", what)) return static_cast<jvmtiError>(error);
        if (memory == nullptr) return JVMTI_ERROR_NONE;
        if (block == f.blocks.end()) {
            // Reported yet answered without error, and nothing is freed.
            f.problems.push_back("Deallocate of memory the fake did not hand out (or gave back twice)");
            return JVMTI_ERROR_NONE;
        }
        f.blocks.erase(block);
        // Blocks come from new[] in allocate, so delete[] matches.
        delete[] memory;
        return JVMTI_ERROR_NONE;
    }

    // Each class's bytes (setClassBytes) pass the load hook on the calling thread, as
    // being redefined; what the hook gives back is kept (retransformedBytes). Called without
    // the agent lock, whose holder the hook would be.
    static jvmtiError JNICALL retransformClasses(jvmtiEnv* env, jint count, const jclass* classes) {
        Impl& f = of(env);
        std::vector<ObjectId> ids;
        std::string names;
        {
            // Classes are resolved and named under the mutex, before any hook runs.
            Lock lock(f.mutex);
            for (jint i = 0; i < count; ++i) {
                ids.push_back(f.classOf(classes[i], "RetransformClasses"));
                names += (i == 0 ? "" : ",") + f.nameOf(ids.back());
            }
        }
        // The hook comes on this thread and takes the agent lock: a caller holding it would enter it twice.
        if (rawMonitorsHeld != 0) f.violation("RetransformClasses(" + names + ") called with the agent lock held");
        // Logged without the lock check, since the call must come without the lock.
        if (jint error = f.enter("RetransformClasses", names, false)) return static_cast<jvmtiError>(error);
        // The hook runs on this thread with its current thread, or with NO_OBJECT outside any
        // frame.
        ObjectId thread = currentThreadId();
        for (ObjectId id : ids) {
            // The first bad class ends the call with INVALID_CLASS, after the classes before it
            // have already passed the hook.
            if (id == NO_OBJECT) return JVMTI_ERROR_INVALID_CLASS;
            std::vector<unsigned char> bytes;
            std::string name;
            {
                Lock lock(f.mutex);
                bytes = f.objects[static_cast<std::size_t>(id)].classBytes;
                name = f.nameOf(id);
            }
            // bytes outlives the delivery, as LoadedBytes requires.
            LoadedBytes loaded{bytes, 0, nullptr, name.c_str()};
            f.deliver(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, thread, nullptr, std::nullopt, false, id, 0, &loaded);
            Lock lock(f.mutex);
            auto& kept = f.objects[static_cast<std::size_t>(id)].retransformed;
            // Reset before each pass, so a hook that gives nothing back leaves retransformedBytes
            // empty for this class.
            kept.reset();
            if (loaded.newData != nullptr) {
                kept.emplace(loaded.newData, loaded.newData + loaded.newLength);
                // The VM's to keep: given back as the VM would, not as the agent's call.
                auto block = f.blocks.find(loaded.newData);
                // A block the hook returns must come from Allocate; freeing it here instead of
                // through Deallocate keeps it out of the call log.
                if (block == f.blocks.end()) {
                    f.problems.push_back("ClassFileLoadHook gave back memory the fake did not hand out");
                } else {
                    f.blocks.erase(block);
                    delete[] loaded.newData;
                }
            }
        }
        return JVMTI_ERROR_NONE;
    }

    // JNI functions.
    static jclass JNICALL findClass(JNIEnv* env, const char* name) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        // An injected error gives null without an exception; a missing class gives null with
        // NoClassDefFoundError pending.
        if (f.enter("FindClass", name)) return nullptr;
        for (std::size_t i = 0; i < f.objects.size(); ++i) {
            if (f.objects[i].isClass && f.objects[i].name == name) {
                return static_cast<jclass>(f.newRef(static_cast<ObjectId>(i), false));
            }
        }
        f.throwNew("java/lang/NoClassDefFoundError");   // as on a VM
        return nullptr;
    }

    // A class of that name under java.lang.Object, its bytes kept for a retransformation; a
    // name already taken is a LinkageError, as on a VM.
    static jclass JNICALL defineClass(JNIEnv* env, const char* name, jobject, const jbyte* buf, jsize length) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        std::string className = name != nullptr ? name : "";
        bool taken = false;
        // Any class of that name, listed or not, counts as taken.
        for (const Object& object : f.objects) taken = taken || (object.isClass && object.name == className);
        if (f.enter("DefineClass", className) != 0 || taken) {
            f.throwNew("java/lang/LinkageError");
            return nullptr;
        }
        // The loader argument is ignored: the new class has the boot loader and java/lang/Object
        // as superclass.
        ObjectId id = f.addObject(className, NO_OBJECT, 0, true, f.objectClassId);
        const auto* bytes = reinterpret_cast<const unsigned char*>(buf);
        // length bytes are copied, so the caller's buffer may go as soon as the call returns.
        f.objects[static_cast<std::size_t>(id)].classBytes.assign(bytes, bytes + length);
        return static_cast<jclass>(f.newRef(id, false));
    }

    static jobject JNICALL newGlobalRef(JNIEnv* env, jobject ref) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.resolve(ref, "NewGlobalRef");
        // An injected error gives null; a null argument gives null too, since newRef answers null
        // for NO_OBJECT.
        if (f.enter("NewGlobalRef", f.nameOf(id))) return nullptr;
        return f.newRef(id, true);
    }

    static void JNICALL deleteGlobalRef(JNIEnv* env, jobject ref) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        long index = f.refIndex(ref);
        // The name is logged before the checks; an unknown handle logs as "null".
        f.enter("DeleteGlobalRef", index < 0 ? "null" : f.nameOf(f.refs[static_cast<std::size_t>(index)].object));
        f.deleteRef(ref, true, "DeleteGlobalRef");
    }

    static jweak JNICALL newWeakGlobalRef(JNIEnv* env, jobject ref) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId id = f.resolve(ref, "NewWeakGlobalRef");
        if (f.enter("NewWeakGlobalRef", f.nameOf(id))) return nullptr;
        return f.newRef(id, true, true);
    }

    static void JNICALL deleteWeakGlobalRef(JNIEnv* env, jweak ref) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        long index = f.refIndex(ref);
        f.enter("DeleteWeakGlobalRef", index < 0 ? "null" : f.nameOf(f.refs[static_cast<std::size_t>(index)].object));
        // Weak references are made global, so the delete looks for a global weak one.
        f.deleteRef(ref, true, "DeleteWeakGlobalRef", true);
    }

    static void JNICALL deleteLocalRef(JNIEnv* env, jobject ref) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        long index = f.refIndex(ref);
        f.enter("DeleteLocalRef", index < 0 ? "null" : f.nameOf(f.refs[static_cast<std::size_t>(index)].object));
        f.deleteRef(ref, false, "DeleteLocalRef");
    }

    static jboolean JNICALL isSameObject(JNIEnv* env, jobject a, jobject b) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId x = f.resolve(a, "IsSameObject");
        ObjectId y = f.resolve(b, "IsSameObject");
        // Two nulls are the same object.
        f.enter("IsSameObject", f.nameOf(x) + "," + f.nameOf(y));
        return x == y ? JNI_TRUE : JNI_FALSE;
    }

    static jboolean JNICALL isAssignableFrom(JNIEnv* env, jclass sub, jclass super) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId x = f.resolve(sub, "IsAssignableFrom");
        ObjectId y = f.resolve(super, "IsAssignableFrom");
        f.enter("IsAssignableFrom", f.nameOf(x) + "," + f.nameOf(y));
        // A null class is reported and answered false.
        if (x == NO_OBJECT || y == NO_OBJECT) {
            f.problems.push_back("IsAssignableFrom with a null class");
            return JNI_FALSE;
        }
        return f.isAssignable(x, y) ? JNI_TRUE : JNI_FALSE;
    }

    static jboolean JNICALL isInstanceOf(JNIEnv* env, jobject object, jclass cls) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId x = f.resolve(object, "IsInstanceOf");
        ObjectId y = f.resolve(cls, "IsInstanceOf");
        f.enter("IsInstanceOf", f.nameOf(x) + "," + f.nameOf(y));
        if (x == NO_OBJECT) return JNI_TRUE;   // null can be cast to any class
        // With cls null, y is NO_OBJECT, which the superclass walk never meets, so the answer is
        // false.
        return f.isAssignable(f.objects[static_cast<std::size_t>(x)].cls, y) ? JNI_TRUE : JNI_FALSE;
    }

    static jclass JNICALL getObjectClass(JNIEnv* env, jobject object) {
        Impl& f = of(env);
        Impl::Lock lock(f.mutex);
        ObjectId x = f.resolve(object, "GetObjectClass");
        f.enter("GetObjectClass", f.nameOf(x));
        if (x == NO_OBJECT) return nullptr;
        // The class of an object as a new local reference.
        return static_cast<jclass>(f.newRef(f.objects[static_cast<std::size_t>(x)].cls, false));
    }

    static jboolean JNICALL exceptionCheck(JNIEnv* env) {
        // No mutex needed for the answer: the pending exception lives in thread-local frame state.
        of(env).enter("ExceptionCheck", "");
        return pendingException() != NO_OBJECT ? JNI_TRUE : JNI_FALSE;
    }

    static void JNICALL exceptionClear(JNIEnv* env) {
        of(env).enter("ExceptionClear", "");
        // Clears only the innermost frame's exception.
        pendingException() = NO_OBJECT;
    }

    static jthrowable JNICALL exceptionOccurred(JNIEnv* env) {
        Impl& f = of(env);
        Lock lock(f.mutex);
        f.enter("ExceptionOccurred", f.nameOf(pendingException()));
        // Null when nothing is pending.
        return static_cast<jthrowable>(f.newRef(pendingException(), false));
    }

    static jint JNICALL throwObject(JNIEnv* env, jthrowable thrown) {
        Impl& f = of(env);
        Lock lock(f.mutex);
        ObjectId id = f.resolve(thrown, "Throw");
        f.enter("Throw", f.nameOf(id));
        // Throwing null answers JNI_ERR and leaves any pending exception as it was.
        if (id == NO_OBJECT) return JNI_ERR;
        pendingException() = id;
        return JNI_OK;
    }

    static jint JNICALL registerNatives(JNIEnv* env, jclass cls, const JNINativeMethod* natives, jint count) {
        Impl& f = of(env);
        Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "RegisterNatives");
        std::string args = f.nameOf(id) + ":";
        // Logged as the class name, a colon and the method names, such as Holder:a,b.
        for (jint i = 0; i < count; ++i) args += std::string(i == 0 ? "" : ",") + natives[i].name;
        if (jint error = f.enter("RegisterNatives", args)) {
            // An injected error also leaves NoSuchMethodError pending and answers the injected
            // value.
            f.throwNew("java/lang/NoSuchMethodError");
            return error;
        }
        if (id == NO_OBJECT) return JNI_ERR;
        // Keyed by name alone; a later registration of the same name replaces the address.
        for (jint i = 0; i < count; ++i) f.objects[static_cast<std::size_t>(id)].natives[natives[i].name] = natives[i].fnPtr;
        return JNI_OK;
    }

    // Only Thread's interrupted field is known, from Thread or a subclass; anything else is
    // a NoSuchFieldError, as is any injected error.
    static jfieldID JNICALL getFieldID(JNIEnv* env, jclass cls, const char* name, const char* signature) {
        Impl& f = of(env);
        Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "GetFieldID");
        // Any class at or below java/lang/Thread may ask; the name and signature must match
        // exactly.
        bool known = id != NO_OBJECT && f.isAssignable(id, f.threadClassId) && std::strcmp(name, "interrupted") == 0 &&
                     std::strcmp(signature, "Z") == 0;
        if (f.enter("GetFieldID", f.nameOf(id) + "," + name + "," + signature) || !known) {
            f.throwNew("java/lang/NoSuchFieldError");
            return nullptr;
        }
        return INTERRUPTED_FIELD;
    }

    static jboolean JNICALL getBooleanField(JNIEnv* env, jobject object, jfieldID field) {
        Impl& f = of(env);
        Lock lock(f.mutex);
        ObjectId id = f.resolve(object, "GetBooleanField");
        f.enter("GetBooleanField", f.nameOf(id) + ",interrupted");
        // The field must be the one handed out and the object a thread; otherwise a problem is
        // reported and false answered.
        if (field != INTERRUPTED_FIELD || !f.isThreadObject(id)) {
            f.problems.push_back("GetBooleanField of a field " + f.nameOf(id) + " does not have");
            return JNI_FALSE;
        }
        return f.objects[static_cast<std::size_t>(id)].interrupted ? JNI_TRUE : JNI_FALSE;
    }

    // Only jdk.internal.misc.CDS.isDumpingArchive()Z is known; anything else is a
    // NoSuchMethodError, as is any injected error.
    static jmethodID JNICALL getStaticMethodID(JNIEnv* env, jclass cls, const char* name, const char* signature) {
        Impl& f = of(env);
        Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "GetStaticMethodID");
        // Compared by class name, so any class object named jdk/internal/misc/CDS qualifies.
        bool known = f.nameOf(id) == "jdk/internal/misc/CDS" && std::strcmp(name, "isDumpingArchive") == 0 &&
                     std::strcmp(signature, "()Z") == 0;
        if (f.enter("GetStaticMethodID", f.nameOf(id) + "," + name + "," + signature) || !known) {
            f.throwNew("java/lang/NoSuchMethodError");
            return nullptr;
        }
        return DUMPING_ARCHIVE_METHOD;
    }

    // What JNIEnv's CallStaticBooleanMethod comes to in C++.
    static jboolean JNICALL callStaticBooleanMethodV(JNIEnv* env, jclass cls, jmethodID method, va_list) {
        Impl& f = of(env);
        Lock lock(f.mutex);
        ObjectId id = f.classOf(cls, "CallStaticBooleanMethod");
        f.enter("CallStaticBooleanMethod", f.nameOf(id));
        // Any other method id is reported and answered false.
        if (method != DUMPING_ARCHIVE_METHOD) {
            f.problems.push_back("CallStaticBooleanMethod of a method the fake did not hand out");
            return JNI_FALSE;
        }
        // writeClassArchive sets the answer.
        return f.writesClassArchive ? JNI_TRUE : JNI_FALSE;
    }

    [[noreturn]] static void unanswered(const char* table, std::size_t slot) {
        // Aborts at once, naming the table and the slot index, so an unanswered call shows which
        // function the agent reached.
        std::fprintf(stderr, "fake jvm: the agent called %s function table slot %zu, which the fake does not answer\n",
                     table, slot);
        std::abort();
    }
    // One instantiation a slot, so each trap knows its own index.
    template <std::size_t Slot> static void jvmtiTrap() { unanswered("jvmtiInterface_1_", Slot); }
    template <std::size_t Slot> static void jniTrap() { unanswered("JNINativeInterface_", Slot); }
    template <std::size_t Slot> static void invokeTrap() { unanswered("JNIInvokeInterface_", Slot); }

    // Every slot starts as a trap that names itself; the answered ones are set after.
    template <typename Table, void (*Trap)(), std::size_t Slot>
    static void setTrap(Table& table) {
        // The table is treated as consecutive pointer-sized slots, slot n starting n pointer sizes
        // in.
        void (*trap)() = Trap;
        std::memcpy(reinterpret_cast<char*>(&table) + Slot * sizeof trap, &trap, sizeof trap);
    }
    // A fold over the index sequence sets one trap a slot.
    template <std::size_t... Slots>
    void fillTraps(std::index_sequence<Slots...>) {
        (setTrap<jvmtiInterface_1_, &jvmtiTrap<Slots>, Slots>(jvmtiTable), ...);
    }
    template <std::size_t... Slots>
    void fillJniTraps(std::index_sequence<Slots...>) {
        (setTrap<JNINativeInterface_, &jniTrap<Slots>, Slots>(jniTable), ...);
    }
    template <std::size_t... Slots>
    void fillInvokeTraps(std::index_sequence<Slots...>) {
        (setTrap<JNIInvokeInterface_, &invokeTrap<Slots>, Slots>(invokeTable), ...);
    }

    Impl() {
        // Slot counts come from each table's size over a pointer's size; the answered entries
        // below then overwrite their traps.
        fillTraps(std::make_index_sequence<sizeof(jvmtiInterface_1_) / sizeof(void*)>());
        fillJniTraps(std::make_index_sequence<sizeof(JNINativeInterface_) / sizeof(void*)>());
        fillInvokeTraps(std::make_index_sequence<sizeof(JNIInvokeInterface_) / sizeof(void*)>());
        invokeTable.GetEnv = getEnv;
        jvmtiTable.AddCapabilities = addCapabilities;
        jvmtiTable.SetEventCallbacks = setEventCallbacks;
        jvmtiTable.CreateRawMonitor = createRawMonitor;
        jvmtiTable.SetEventNotificationMode = setEventNotificationMode;
        jvmtiTable.RawMonitorEnter = rawMonitorEnter;
        jvmtiTable.RawMonitorExit = rawMonitorExit;
        jvmtiTable.GetMethodName = getMethodName;
        jvmtiTable.GetMethodDeclaringClass = getMethodDeclaringClass;
        jvmtiTable.GetObjectHashCode = getObjectHashCode;
        jvmtiTable.GetThreadState = getThreadState;
        jvmtiTable.GetLocalInt = getLocalInt;
        jvmtiTable.SetLocalInt = setLocalInt;
        jvmtiTable.GetLocalObject = getLocalObject;
        jvmtiTable.GetOwnedMonitorInfo = getOwnedMonitorInfo;
        jvmtiTable.GetObjectMonitorUsage = getObjectMonitorUsage;
        jvmtiTable.Allocate = allocateMemory;
        jvmtiTable.Deallocate = deallocateMemory;
        jvmtiTable.GetLoadedClasses = getLoadedClasses;
        jvmtiTable.GetClassStatus = getClassStatus;
        jvmtiTable.GetClassLoader = getClassLoader;
        jvmtiTable.GetClassSignature = getClassSignature;
        jvmtiTable.GetClassMethods = getClassMethods;
        jvmtiTable.RetransformClasses = retransformClasses;
        jvmtiTable.GetMethodModifiers = getMethodModifiers;
        jvmtiTable.GetMethodLocation = getMethodLocation;
        jvmtiTable.GetBytecodes = getBytecodes;
        jvmtiTable.GetConstantPool = getConstantPool;
        jvmtiTable.SetBreakpoint = setBreakpoint;
        jvmtiTable.ClearBreakpoint = clearBreakpoint;
        jvmtiTable.GetPotentialCapabilities = getPotentialCapabilities;
        jniTable.FindClass = findClass;
        jniTable.DefineClass = defineClass;
        jniTable.GetStaticMethodID = getStaticMethodID;
        jniTable.CallStaticBooleanMethodV = callStaticBooleanMethodV;
        jniTable.NewGlobalRef = newGlobalRef;
        jniTable.DeleteGlobalRef = deleteGlobalRef;
        jniTable.NewWeakGlobalRef = newWeakGlobalRef;
        jniTable.DeleteWeakGlobalRef = deleteWeakGlobalRef;
        jniTable.DeleteLocalRef = deleteLocalRef;
        jniTable.IsSameObject = isSameObject;
        jniTable.IsAssignableFrom = isAssignableFrom;
        jniTable.IsInstanceOf = isInstanceOf;
        jniTable.GetObjectClass = getObjectClass;
        jniTable.ExceptionCheck = exceptionCheck;
        jniTable.ExceptionClear = exceptionClear;
        jniTable.ExceptionOccurred = exceptionOccurred;
        jniTable.Throw = throwObject;
        jniTable.GetFieldID = getFieldID;
        jniTable.GetBooleanField = getBooleanField;
        jniTable.RegisterNatives = registerNatives;
        jvmtiTable.GetThreadLocalStorage = getThreadLocalStorage;
        jvmtiTable.SetThreadLocalStorage = setThreadLocalStorage;
        jvmtiTable.GetCurrentThread = getCurrentThread;
        // Each interface is tied to its table and each holder to this Impl, which of() relies on.
        vmHolder.vm.functions = &invokeTable;
        vmHolder.impl = this;
        jvmtiHolder.env.functions = &jvmtiTable;
        jvmtiHolder.impl = this;
        jniHolder.env.functions = &jniTable;
        jniHolder.impl = this;

        // objects is empty here, so Object gets id 0 and Thread id 1.
        objectClassId = addObject("java/lang/Object", NO_OBJECT, 0, true, NO_OBJECT);
        threadClassId = addObject("java/lang/Thread", NO_OBJECT, 0, true, objectClassId);
        for (int bit = 0; bit < JDK17_CAPABILITY_COUNT; ++bit) setCapabilityBit(potential, bit, true);
    }
};

bool capabilityBit(const jvmtiCapabilities& caps, int bit) {
    // Bits count across four 32-bit words: bit 33 is bit 1 of word 1.
    std::uint32_t words[4];
    static_assert(sizeof words == sizeof caps, "a capability set is 128 bits");
    std::memcpy(words, &caps, sizeof words);
    return (words[bit / 32] >> (bit % 32)) & 1u;
}

void setCapabilityBit(jvmtiCapabilities& caps, int bit, bool on) {
    std::uint32_t words[4];
    std::memcpy(words, &caps, sizeof words);
    // Example: turning bit 5 on ORs 0x20 into word 0; turning it off clears that bit.
    std::uint32_t mask = 1u << (bit % 32);
    words[bit / 32] = on ? words[bit / 32] | mask : words[bit / 32] & ~mask;
    std::memcpy(&caps, words, sizeof words);
}

jint ConstantPool::add(unsigned char tag, const std::vector<unsigned char>& body, jint slots) {
    // Answers the index the entry gets, then moves next_ by its slots; most entries take one.
    jint index = next_;
    bytes_.push_back(tag);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    next_ += slots;
    return index;
}

namespace {
std::vector<unsigned char> u2(jint value) {
    // Big-endian: 0x0102 gives 01 02.
    return {static_cast<unsigned char>((value >> 8) & 0xff), static_cast<unsigned char>(value & 0xff)};
}
std::vector<unsigned char> u2u2(jint a, jint b) {
    std::vector<unsigned char> body = u2(a);
    std::vector<unsigned char> second = u2(b);
    body.insert(body.end(), second.begin(), second.end());
    return body;
}
}  // namespace

jint ConstantPool::utf8(const std::string& text) {
    // The length and the bytes go into one vector sized once: growing a two-byte vector by
    // an insert made GCC 12 at -O2 report a false -Warray-bounds inside the library.
    std::vector<unsigned char> body(2 + text.size());
    // Byte length first, high byte first, then the bytes as given, under tag 1.
    body[0] = static_cast<unsigned char>((text.size() >> 8) & 0xff);
    body[1] = static_cast<unsigned char>(text.size() & 0xff);
    std::copy(text.begin(), text.end(), body.begin() + 2);
    return add(1, body);
}
jint ConstantPool::integer(jint value) {
    // Tag 3 with the value's four bytes, most significant first: -1 gives ff ff ff ff.
    std::uint32_t v = static_cast<std::uint32_t>(value);
    return add(3, {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                   static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
}
jint ConstantPool::longValue(jlong value) {
    // Eight bytes, most significant first, under tag 5; the entry takes two indexes, so the next
    // one added lands two past it.
    std::vector<unsigned char> body;
    for (int shift = 56; shift >= 0; shift -= 8) {
        body.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> shift));
    }
    return add(5, body, 2);
}
// No entry is shared: each call adds its own Utf8 and Class entry, so two classRef("A") calls add
// four entries.
jint ConstantPool::classRef(const std::string& internalName) { return add(7, u2(utf8(internalName))); }
jint ConstantPool::nameAndType(const std::string& name, const std::string& descriptor) {
    // The name and descriptor Utf8 entries come first, then the NameAndType pointing at them.
    jint n = utf8(name);
    jint d = utf8(descriptor);
    return add(12, u2u2(n, d));
}
jint ConstantPool::methodRef(const std::string& cls, const std::string& name, const std::string& descriptor) {
    // The Class and NameAndType go first; the Methodref, tag 10, takes the last index, which is
    // returned.
    jint c = classRef(cls);
    jint nt = nameAndType(name, descriptor);
    return add(10, u2u2(c, nt));
}
jint ConstantPool::interfaceMethodRef(const std::string& cls, const std::string& name, const std::string& descriptor) {
    // Same layout as methodRef under tag 11.
    jint c = classRef(cls);
    jint nt = nameAndType(name, descriptor);
    return add(11, u2u2(c, nt));
}
ConstantPool& ConstantPool::raw(const std::vector<unsigned char>& bytes, jint entries) {
    // The caller states how many indexes the bytes take; next_ moves by exactly that.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    next_ += entries;
    return *this;
}

namespace {
// Set by each FakeJvm's constructor and cleared by its destructor only while it still points at
// that fake.
FakeJvm::Impl* heapImpl = nullptr;   // the fake that notes a failed allocation
}

// The latest fake made receives the log entries of failed heap allocations.
FakeJvm::FakeJvm() : impl_(std::make_unique<Impl>()) { heapImpl = impl_.get(); }

FakeJvm::~FakeJvm() {
    if (heapImpl == impl_.get()) heapImpl = nullptr;
    {
        std::lock_guard<std::mutex> lock(vmFunctionsMutex);
        // Emptied so a later test's dlsym finds nothing provided.
        providedVmFunctions.clear();
    }
    // Disarms any pending heap failure.
    heapCountdown = 0;
    // Blocks the agent never gave back are freed here.
    for (auto& block : impl_->blocks) delete[] static_cast<const unsigned char*>(block.first);
}

JavaVM* FakeJvm::vm() { return &impl_->vmHolder.vm; }
jvmtiEnv* FakeJvm::jvmti() { return &impl_->jvmtiHolder.env; }
JNIEnv* FakeJvm::jni() { return &impl_->jniHolder.env; }

ObjectId FakeJvm::objectClass() const { return impl_->objectClassId; }
ObjectId FakeJvm::threadClass() const { return impl_->threadClassId; }

ObjectId FakeJvm::newClass(const std::string& name, ObjectId superclass) {
    // NO_OBJECT as superclass means java/lang/Object.
    return impl_->addObject(name, NO_OBJECT, 0, true, superclass == NO_OBJECT ? impl_->objectClassId : superclass);
}

ObjectId FakeJvm::newThread(const std::string& name, ObjectId cls, jint hash) {
    // NO_OBJECT as class means java/lang/Thread; hash 0 takes the next automatic hash.
    return impl_->addObject(name, cls == NO_OBJECT ? impl_->threadClassId : cls, hash, false, NO_OBJECT);
}

ObjectId FakeJvm::newObject(const std::string& name, ObjectId cls, jint hash) {
    // NO_OBJECT as class means java/lang/Object.
    return impl_->addObject(name, cls == NO_OBJECT ? impl_->objectClassId : cls, hash, false, NO_OBJECT);
}

jint FakeJvm::hashOf(ObjectId object) const {
    Impl::Lock lock(impl_->mutex);
    return impl_->objects[static_cast<std::size_t>(object)].hash;
}

std::string FakeJvm::nameOf(ObjectId object) const {
    Impl::Lock lock(impl_->mutex);
    return impl_->nameOf(object);
}

jmethodID FakeJvm::newMethod(const std::string& name, ObjectId declaringClass,
                             std::optional<std::string> genericSignature, const std::string& signature,
                             const Frame& defaultFrame) {
    // Appended to methods and, when there is one, to the declaring class's list, so
    // GetClassMethods lists methods in creation order.
    Impl::Lock lock(impl_->mutex);
    Impl::Method method{};
    method.name = name;
    method.signature = signature;
    method.generic = std::move(genericSignature);
    method.declaringClass = declaringClass;
    method.defaultFrame = defaultFrame;
    impl_->methods.push_back(std::move(method));
    if (declaringClass != NO_OBJECT) {
        impl_->objects[static_cast<std::size_t>(declaringClass)].methods.push_back(impl_->methods.size() - 1);
    }
    // The handle encodes the method's index.
    return handleFor<jmethodID>(METHOD_BASE, impl_->methods.size() - 1);
}

void FakeJvm::setOwner(ObjectId monitor, ObjectId thread) {
    Impl::Lock lock(impl_->mutex);
    // Same bookkeeping as setOwnerLocked, for tests setting up monitors.
    auto& m = impl_->objects[static_cast<std::size_t>(monitor)];
    if (m.owner != NO_OBJECT) {
        auto& owned = impl_->objects[static_cast<std::size_t>(m.owner)].owned;
        owned.erase(std::remove(owned.begin(), owned.end(), monitor), owned.end());
    }
    m.owner = thread;
    if (thread != NO_OBJECT) impl_->objects[static_cast<std::size_t>(thread)].owned.push_back(monitor);
}

void FakeJvm::setNotifyWaiters(ObjectId monitor, const std::vector<ObjectId>& threads) {
    Impl::Lock lock(impl_->mutex);
    // Replaces the list; a later notify removes from its front.
    impl_->objects[static_cast<std::size_t>(monitor)].notifyWaiters = threads;
}

void FakeJvm::setThreadState(ObjectId thread, jint state) {
    Impl::Lock lock(impl_->mutex);
    impl_->objects[static_cast<std::size_t>(thread)].threadState = state;
}

void FakeJvm::setEntryWaiters(ObjectId monitor, const std::vector<ObjectId>& threads) {
    Impl::Lock lock(impl_->mutex);
    // Only GetObjectMonitorUsage reads these, listing them ahead of the notify waiters.
    impl_->objects[static_cast<std::size_t>(monitor)].entryWaiters = threads;
}

std::optional<jint> FakeJvm::localInt(ObjectId thread, jint slot) const {
    Impl::Lock lock(impl_->mutex);
    const Frame& frame = impl_->objects[static_cast<std::size_t>(thread)].frame;
    // Reads the frame the latest method delivery left; nullopt when the slot is missing or holds
    // no int.
    auto it = frame.slots.find(slot);
    if (it == frame.slots.end() || it->second.kind != Local::Kind::Int) return std::nullopt;
    return it->second.value;
}

ObjectId FakeJvm::findClass(const std::string& name) const {
    Impl::Lock lock(impl_->mutex);
    for (std::size_t i = 0; i < impl_->objects.size(); ++i) {
        // First match; NO_OBJECT when none.
        if (impl_->objects[i].isClass && impl_->objects[i].name == name) return static_cast<ObjectId>(i);
    }
    return NO_OBJECT;
}

ObjectId FakeJvm::newVirtualThread(const std::string& name, jint hash) {
    Impl::Lock lock(impl_->mutex);
    // Made on first use and shared by every later virtual thread: BaseVirtualThread under Thread,
    // VirtualThread under it.
    ObjectId base = findClass("java/lang/BaseVirtualThread");
    if (base == NO_OBJECT) base = newClass("java/lang/BaseVirtualThread", threadClass());
    ObjectId virtualThread = findClass("java/lang/VirtualThread");
    if (virtualThread == NO_OBJECT) virtualThread = newClass("java/lang/VirtualThread", base);
    return newThread(name, virtualThread, hash);
}

void FakeJvm::writeClassArchive(bool on) {
    Impl::Lock lock(impl_->mutex);
    impl_->writesClassArchive = on;
}

void FakeJvm::setClassBytes(ObjectId cls, const std::vector<unsigned char>& bytes) {
    Impl::Lock lock(impl_->mutex);
    // What retransformClasses hands the hook; defineClass sets it too.
    impl_->objects[static_cast<std::size_t>(cls)].classBytes = bytes;
}

std::vector<unsigned char> FakeJvm::classBytes(ObjectId cls) const {
    Impl::Lock lock(impl_->mutex);
    return impl_->objects[static_cast<std::size_t>(cls)].classBytes;
}

std::optional<std::vector<unsigned char>> FakeJvm::retransformedBytes(ObjectId cls) const {
    Impl::Lock lock(impl_->mutex);
    // nullopt when no retransformation ran or the last one gave nothing back.
    return impl_->objects[static_cast<std::size_t>(cls)].retransformed;
}

void FakeJvm::setClassStatus(ObjectId cls, jint status) {
    Impl::Lock lock(impl_->mutex);
    impl_->objects[static_cast<std::size_t>(cls)].classStatus = status;
}
void FakeJvm::setClassLoader(ObjectId cls, ObjectId loader) {
    Impl::Lock lock(impl_->mutex);
    impl_->objects[static_cast<std::size_t>(cls)].loader = loader;
}
void FakeJvm::setListed(ObjectId cls, bool listed) {
    Impl::Lock lock(impl_->mutex);
    impl_->objects[static_cast<std::size_t>(cls)].listed = listed;
}
// Takes the pool's count and bytes as they are now; entries added to the pool later are not seen.
void FakeJvm::setConstantPool(ObjectId cls, const ConstantPool& pool) { setConstantPool(cls, pool.count(), pool.bytes()); }
void FakeJvm::setConstantPool(ObjectId cls, jint count, const std::vector<unsigned char>& bytes) {
    Impl::Lock lock(impl_->mutex);
    impl_->objects[static_cast<std::size_t>(cls)].poolCount = count;
    impl_->objects[static_cast<std::size_t>(cls)].pool = bytes;
}
void FakeJvm::setClassGeneric(ObjectId cls, std::optional<std::string> generic) {
    Impl::Lock lock(impl_->mutex);
    impl_->objects[static_cast<std::size_t>(cls)].generic = std::move(generic);
}
void FakeJvm::setModifiers(jmethodID method, jint modifiers) {
    Impl::Lock lock(impl_->mutex);
    if (Impl::Method* m = impl_->method(method, "setModifiers")) m->modifiers = modifiers;
}
void FakeJvm::setBytecodes(jmethodID method, const std::vector<unsigned char>& bytecodes) {
    Impl::Lock lock(impl_->mutex);
    if (Impl::Method* m = impl_->method(method, "setBytecodes")) m->bytecodes = bytecodes;
}
void FakeJvm::setPotentialCapabilities(const jvmtiCapabilities& caps) {
    Impl::Lock lock(impl_->mutex);
    impl_->potential = caps;
}
jvmtiCapabilities FakeJvm::potentialCapabilities() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->potential;
}
void FakeJvm::offerVirtualThreads(bool on) {
    Impl::Lock lock(impl_->mutex);
    // Turns only the virtual threads bit of potential on or off; setEventNotificationMode reads it
    // to accept the virtual thread events.
    setCapabilityBit(impl_->potential, VIRTUAL_THREADS_CAPABILITY_BIT, on);
}

// A thread runs from its start on and has ended after its end, delivered or not.
bool FakeJvm::threadStart(ObjectId thread) {
    // The state is set before delivery so handlers see the thread alive, and stays set when
    // nothing is delivered.
    setThreadState(thread, JVMTI_THREAD_STATE_ALIVE | JVMTI_THREAD_STATE_RUNNABLE);
    return impl_->deliver(JVMTI_EVENT_THREAD_START, thread, nullptr, std::nullopt, false);
}
bool FakeJvm::threadEnd(ObjectId thread) {
    // Delivered first, so the handler still sees the thread alive; ended afterwards either way.
    bool delivered = impl_->deliver(JVMTI_EVENT_THREAD_END, thread, nullptr, std::nullopt, false);
    setThreadState(thread, JVMTI_THREAD_STATE_TERMINATED);
    return delivered;
}
bool FakeJvm::methodEntry(ObjectId thread, jmethodID method, std::optional<Frame> frame) {
    // frame replaces the thread's current frame for the handler; nullopt uses the method's default
    // frame.
    return impl_->deliver(JVMTI_EVENT_METHOD_ENTRY, thread, method, std::move(frame), false);
}
bool FakeJvm::methodExit(ObjectId thread, jmethodID method, std::optional<Frame> frame, bool byException) {
    return impl_->deliver(JVMTI_EVENT_METHOD_EXIT, thread, method, std::move(frame), byException);
}

bool FakeJvm::vmInit(ObjectId thread) {
    return impl_->deliver(JVMTI_EVENT_VM_INIT, thread, nullptr, std::nullopt, false);
}
// The VM is dead once VMDeath's handler returns, delivered or not.
bool FakeJvm::vmDeath(ObjectId thread) {
    bool delivered = impl_->deliver(JVMTI_EVENT_VM_DEATH, thread, nullptr, std::nullopt, false);
    Impl::Lock lock(impl_->mutex);
    // Set after the handler returns, so the handler's own calls still answer normally.
    impl_->dead = true;
    return delivered;
}
// ClassPrepare comes once the class is prepared, delivered or not.
bool FakeJvm::classPrepare(ObjectId thread, ObjectId cls) {
    {
        Impl::Lock lock(impl_->mutex);
        // The prepared bits are ORed in, keeping any others a test set.
        impl_->objects[static_cast<std::size_t>(cls)].classStatus |= PREPARED;
    }
    return impl_->deliver(JVMTI_EVENT_CLASS_PREPARE, thread, nullptr, std::nullopt, false, cls);
}
std::optional<std::vector<unsigned char>> FakeJvm::classFileLoadHook(ObjectId thread,
                                                                    const std::vector<unsigned char>& bytes,
                                                                    ObjectId redefined, const char* name) {
    LoadedBytes loaded{bytes, 0, nullptr, name};
    // redefined is NO_OBJECT at a first load, which the hook sees as a null class.
    impl_->deliver(JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, thread, nullptr, std::nullopt, false, redefined, 0, &loaded);
    if (loaded.newData == nullptr) return std::nullopt;
    std::vector<unsigned char> given(loaded.newData, loaded.newData + loaded.newLength);
    // Given back through the table, so this free shows as a logged Deallocate call, unlike the one
    // in retransformClasses.
    impl_->jvmtiHolder.env.Deallocate(loaded.newData);   // the VM's to keep
    return given;
}
bool FakeJvm::breakpoint(ObjectId thread, jmethodID method, jlocation location, std::optional<Frame> frame) {
    // Delivered only at a place the agent has set with SetBreakpoint.
    return impl_->deliver(JVMTI_EVENT_BREAKPOINT, thread, method, std::move(frame), false, NO_OBJECT, location);
}
bool FakeJvm::virtualThreadEnd(ObjectId thread) {
    bool delivered = impl_->deliver(EVENT_VIRTUAL_THREAD_END, thread, nullptr, std::nullopt, false);
    // Same order as threadEnd: delivered, then ended.
    setThreadState(thread, JVMTI_THREAD_STATE_TERMINATED);
    return delivered;
}

ObjectId FakeJvm::callNative(ObjectId thread, const std::function<void(JNIEnv*)>& body) {
    return impl_->callNative(thread, body);
}
// A local reference, tied to this OS thread's current frame when there is one.
jobject FakeJvm::ref(ObjectId object) { return impl_->newRef(object, false); }
void* FakeJvm::threadLocalStorage(ObjectId thread) const {
    Impl::Lock lock(impl_->mutex);
    return impl_->objects[static_cast<std::size_t>(thread)].storage;
}
std::vector<void*> FakeJvm::takeThreadLocalStorage() {
    Impl::Lock lock(impl_->mutex);
    std::vector<void*> taken;
    for (auto& object : impl_->objects) {
        // Hands each stored pointer out once and clears it, so releaseAgentStore frees each entry
        // once.
        if (object.storage != nullptr) taken.push_back(object.storage);
        object.storage = nullptr;
    }
    return taken;
}
std::vector<void*> FakeJvm::threadLocalStorages() const {
    Impl::Lock lock(impl_->mutex);
    std::vector<void*> stored;
    for (const auto& object : impl_->objects) {
        if (object.storage != nullptr) stored.push_back(object.storage);
    }
    return stored;
}
ObjectId FakeJvm::throwable(const std::string& className) { return impl_->newThrowable(className); }
void* FakeJvm::boundNative(ObjectId cls, const std::string& name) const {
    Impl::Lock lock(impl_->mutex);
    const auto& natives = impl_->objects[static_cast<std::size_t>(cls)].natives;
    auto it = natives.find(name);
    // Null when nothing was registered under that name.
    return it == natives.end() ? nullptr : it->second;
}
// The VM starts from the native's own address; a handler may write another.
void* FakeJvm::nativeMethodBind(ObjectId thread, jmethodID method, void* address) {
    void* bound = address;
    // The handler may write another address through the pointer; the last one written comes back.
    impl_->deliver(JVMTI_EVENT_NATIVE_METHOD_BIND, thread, method, std::nullopt, false, NO_OBJECT, 0, address, &bound);
    return bound;
}
// A virtual thread whose wait the VM unmounted runs again: it has left the wait set.
bool FakeJvm::monitorWaited(ObjectId thread, ObjectId monitor, bool timedOut) {
    {
        Impl::Lock lock(impl_->mutex);
        Impl::Object& t = impl_->objects[static_cast<std::size_t>(thread)];
        // Only a wait unmounted on this very monitor is ended here; otherwise the wait lists are
        // left as they are.
        if (t.unmountedOn == monitor) {
            impl_->leaveWaiters(monitor, thread);
            t.unmountedOn = NO_OBJECT;
        }
    }
    return impl_->deliver(JVMTI_EVENT_MONITOR_WAITED, thread, nullptr, std::nullopt, timedOut, monitor);
}
void FakeJvm::unmountVirtualWaits(bool on) {
    Impl::Lock lock(impl_->mutex);
    // When on, JVM_MonitorWait returns at once for a virtual thread, whose wait then lasts until
    // monitorWaited.
    impl_->unmountVirtual = on;
}
bool FakeJvm::isUnmountedInWait(ObjectId thread) const {
    Impl::Lock lock(impl_->mutex);
    return impl_->objects[static_cast<std::size_t>(thread)].unmountedOn != NO_OBJECT;
}
void FakeJvm::setInterrupted(ObjectId thread, bool on) {
    Impl::Lock lock(impl_->mutex);
    // Read back through GetThreadState and GetBooleanField.
    impl_->objects[static_cast<std::size_t>(thread)].interrupted = on;
}
bool FakeJvm::isInterrupted(ObjectId thread) const {
    Impl::Lock lock(impl_->mutex);
    return impl_->objects[static_cast<std::size_t>(thread)].interrupted;
}

void FakeJvm::provideVmFunction(const std::string& name, void* function) {
    std::lock_guard<std::mutex> lock(vmFunctionsMutex);
    // A later call with the same name replaces the function.
    providedVmFunctions[name] = function;
}
void FakeJvm::provideVmFunctions(const std::vector<std::string>& names) {
    static const std::vector<std::string> all{"JVM_StartThread", "JVM_MonitorWait", "JVM_MonitorNotify",
                                              "JVM_MonitorNotifyAll", "JVM_HoldsLock"};
    // No names means all five VM functions.
    for (const std::string& name : names.empty() ? all : names) provideVmFunction(name, vmFunction(name));
}
void* FakeJvm::vmFunction(const std::string& name) {
    if (name == "JVM_StartThread") return reinterpret_cast<void*>(&Impl::vmStartThread);
    if (name == "JVM_MonitorWait") return reinterpret_cast<void*>(&Impl::vmMonitorWait);
    if (name == "JVM_MonitorNotify") return reinterpret_cast<void*>(&Impl::vmMonitorNotify);
    if (name == "JVM_MonitorNotifyAll") return reinterpret_cast<void*>(&Impl::vmMonitorNotifyAll);
    if (name == "JVM_HoldsLock") return reinterpret_cast<void*>(&Impl::vmHoldsLock);
    // Null for any other name.
    return nullptr;
}
void FakeJvm::whileStarting(std::function<void(ObjectId)> script) {
    Impl::Lock lock(impl_->mutex);
    // An empty function turns the script off again.
    impl_->startScript = std::move(script);
}
void FakeJvm::failNextStart(const std::string& exceptionClass) {
    Impl::Lock lock(impl_->mutex);
    impl_->nextStartFailure = exceptionClass;
}
void FakeJvm::whileWaiting(std::function<void(ObjectId, ObjectId)> script) {
    Impl::Lock lock(impl_->mutex);
    impl_->waitScript = std::move(script);
}
// The waiter leaves the wait set at once, unseen by notifies from then on. Interrupted:
// Thread.interrupt sets the status before the waiter wakes.
void FakeJvm::endWaitAs(ObjectId waiter, WaitEnd end) {
    Impl::Lock lock(impl_->mutex);
    Impl::Object& w = impl_->objects[static_cast<std::size_t>(waiter)];
    // Read by the waiting JVM_MonitorWait after its script returns, overriding the end the wait
    // list alone would give.
    w.waitEnd = static_cast<int>(end);
    if (end == WaitEnd::Interrupted) w.interrupted = true;
    // The waiter may be listed on any monitor, so every object is tried; objects that are no
    // monitor have empty lists.
    for (ObjectId monitor = 0; monitor < static_cast<ObjectId>(impl_->objects.size()); ++monitor) {
        impl_->leaveWaiters(monitor, waiter);
    }
}

bool FakeJvm::isEnabled(jvmtiEvent event) const {
    Impl::Lock lock(impl_->mutex);
    // Out-of-range events answer false instead of indexing past the table.
    return event >= 0 && event <= MAX_EVENT && impl_->enabled[event];
}
jvmtiEventCallbacks FakeJvm::callbacks() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->eventCallbacks;
}
jint FakeJvm::callbacksSize() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->eventCallbacksSize;
}
void* FakeJvm::callbackSlot(jvmtiEvent event) const {
    Impl::Lock lock(impl_->mutex);
    int slot = event - JVMTI_MIN_EVENT_TYPE_VAL;
    // Null for events outside the kept slots.
    return slot < 0 || static_cast<std::size_t>(slot) >= CALLBACK_SLOTS ? nullptr : impl_->callbackSlots[slot];
}
std::vector<std::string> FakeJvm::breakpoints() const {
    Impl::Lock lock(impl_->mutex);
    std::vector<std::string> texts;
    // Listed as Class.method@location in the order set.
    for (const auto& set : impl_->breakpointsSet) texts.push_back(impl_->whereOf(set.first, set.second));
    return texts;
}
bool FakeJvm::isBreakpointSet(jmethodID method, jlocation location) const {
    Impl::Lock lock(impl_->mutex);
    long index = indexOf(method, METHOD_BASE, impl_->methods.size());
    auto key = std::make_pair(static_cast<std::size_t>(index), location);
    // An unknown method answers false.
    return index >= 0 && std::find(impl_->breakpointsSet.begin(), impl_->breakpointsSet.end(), key) !=
                             impl_->breakpointsSet.end();
}
jvmtiCapabilities FakeJvm::capabilities() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->possessed;
}
std::vector<std::string> FakeJvm::rawMonitorNames() const {
    Impl::Lock lock(impl_->mutex);
    std::vector<std::string> names;
    for (const auto& monitor : impl_->monitors) names.push_back(monitor.name);
    return names;
}
bool FakeJvm::rawMonitorHeld() const {
    Impl::Lock lock(impl_->mutex);
    for (const auto& monitor : impl_->monitors) {
        // A raw monitor entered by any thread counts.
        if (monitor.depth > 0) return true;
    }
    return false;
}

void FakeJvm::failCall(const std::string& function, jint error, int nth) {
    Impl::Lock lock(impl_->mutex);
    // nth 1 fails the next call of function; nth 3 lets two pass first. The rule is dropped once
    // it fires.
    impl_->rules[function] = Impl::Rule{nth, error};
}
void FakeJvm::getEnvGivesNull() { impl_->nullEnv = true; }
// Every call that reaches the wrapped malloc or calloc counts, whoever makes it.
void FakeJvm::failHeapAllocation(int nth) { heapCountdown = nth; }

std::vector<std::string> FakeJvm::calls() const {
    Impl::Lock lock(impl_->mutex);
    std::vector<std::string> texts;
    // Every logged call as name(args), in call order.
    for (const auto& call : impl_->log) texts.push_back(call.name + "(" + call.args + ")");
    return texts;
}
std::vector<std::string> FakeJvm::callsOf(const std::string& function) const {
    Impl::Lock lock(impl_->mutex);
    std::vector<std::string> texts;
    for (const auto& call : impl_->log) {
        if (call.name == function) texts.push_back(call.name + "(" + call.args + ")");
    }
    return texts;
}
std::vector<std::string> FakeJvm::callsAfterFailure() const {
    Impl::Lock lock(impl_->mutex);
    std::vector<std::string> texts;
    // Empty until an injected failure fires.
    if (impl_->failureAt < 0) return texts;
    for (std::size_t i = static_cast<std::size_t>(impl_->failureAt) + 1; i < impl_->log.size(); ++i) {
        texts.push_back(impl_->log[i].name + "(" + impl_->log[i].args + ")");
    }
    return texts;
}
std::vector<std::string> FakeJvm::callsAfterLastFailure() const {
    Impl::Lock lock(impl_->mutex);
    std::vector<std::string> texts;
    if (impl_->lastFailureAt < 0) return texts;
    for (std::size_t i = static_cast<std::size_t>(impl_->lastFailureAt) + 1; i < impl_->log.size(); ++i) {
        texts.push_back(impl_->log[i].name + "(" + impl_->log[i].args + ")");
    }
    return texts;
}
std::string FakeJvm::lastFailedCall() const {
    Impl::Lock lock(impl_->mutex);
    // Empty when nothing fired or the log was cleared since.
    if (impl_->lastFailureAt < 0 || static_cast<std::size_t>(impl_->lastFailureAt) >= impl_->log.size()) return "";
    const Impl::Call& call = impl_->log[static_cast<std::size_t>(impl_->lastFailureAt)];
    return call.name + "(" + call.args + ")";
}
void FakeJvm::clearCalls() {
    Impl::Lock lock(impl_->mutex);
    impl_->log.clear();
    // The failure markers index the log, so they are reset with it.
    impl_->failureAt = -1;
    impl_->lastFailureAt = -1;
}
void FakeJvm::recordCalls(bool on) {
    Impl::Lock lock(impl_->mutex);
    impl_->recording = on;
}
void FakeJvm::reuseDeadRefs(bool on) {
    // Freed indexes go to the free list and newRef hands them out again.
    Impl::Lock lock(impl_->mutex);
    impl_->reuseRefs = on;
}

std::vector<std::string> FakeJvm::violations() const {
    Impl::Lock lock(impl_->mutex);
    return impl_->problems;
}
void FakeJvm::clearViolations() {
    Impl::Lock lock(impl_->mutex);
    impl_->problems.clear();
}
std::set<const void*> FakeJvm::liveBlocks() const {
    Impl::Lock lock(impl_->mutex);
    std::set<const void*> live;
    for (const auto& block : impl_->blocks) live.insert(block.first);
    return live;
}
std::set<jobject> FakeJvm::liveGlobalRefs() const {
    Impl::Lock lock(impl_->mutex);
    std::set<jobject> live;
    // Weak references count as global here.
    for (std::size_t i = 0; i < impl_->refs.size(); ++i) {
        if (impl_->refs[i].global && impl_->refs[i].alive) live.insert(handleFor<jobject>(REF_BASE, i));
    }
    return live;
}
std::string FakeJvm::describe(const void* block) const {
    Impl::Lock lock(impl_->mutex);
    auto it = impl_->blocks.find(block);
    return it == impl_->blocks.end() ? "?" : it->second;
}
std::string FakeJvm::describe(jobject ref) const {
    Impl::Lock lock(impl_->mutex);
    long index = impl_->refIndex(ref);
    if (index < 0) return ref == nullptr ? "null" : "?";
    const Impl::Ref& r = impl_->refs[static_cast<std::size_t>(index)];
    // Example: "local main" or "weak global main".
    return std::string(r.weak ? "weak global " : r.global ? "global " : "local ") + impl_->nameOf(r.object);
}
ObjectId FakeJvm::objectOf(jobject ref) const {
    Impl::Lock lock(impl_->mutex);
    long index = impl_->refIndex(ref);
    return index < 0 ? NO_OBJECT : impl_->refs[static_cast<std::size_t>(index)].object;
}

namespace {

// The armed allocation fails once; the fake's log notes it as the failure point.
bool heapAllocationFails(const char* function) {
    // Example with nth 3: fetch_sub gives 3 and then 2, so the first two calls pass, and the third
    // sees 1 and fails; the count then sits at 0 and every later call passes.
    if (heapCountdown.load() <= 0 || heapCountdown.fetch_sub(1) != 1) return false;
    if (heapImpl != nullptr) {
        // Logged as malloc(fails) or calloc(fails) and marked as the failure point, as enter marks
        // injected tool errors.
        FakeJvm::Impl::Lock lock(heapImpl->mutex);
        heapImpl->log.push_back(FakeJvm::Impl::Call{function, "fails"});
        if (heapImpl->failureAt < 0) heapImpl->failureAt = static_cast<long>(heapImpl->log.size()) - 1;
        heapImpl->lastFailureAt = static_cast<long>(heapImpl->log.size()) - 1;
    }
    return true;
}

// Set only in a death test's child, just before its body runs.
int exitReportFd = -1;
int failedCallFd = -1;
FakeJvm* exitReportFake = nullptr;

void writeLine(int fd, const std::string& text) {
    std::string line = text + "\n";
    // Nothing useful can be done about a failed write while exiting.
    if (write(fd, line.data(), line.size()) < 0) return;
}

// Runs at exit in a death test's child: the call the last injected failure fired on (the
// one that ended the process; an earlier one was answered quietly), and the calls after it.
void reportCallsAfterFailure() {
    // Nothing to report unless runFatal set this up in this process.
    if (exitReportFake == nullptr || exitReportFd < 0) return;
    if (failedCallFd >= 0) writeLine(failedCallFd, exitReportFake->lastFailedCall());
    for (const std::string& call : exitReportFake->callsAfterLastFailure()) writeLine(exitReportFd, call);
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    // Parent and child share the file's offset, which the child's writes left at the end; on a
    // pipe the seek fails and reading goes on where it is.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

int temporaryFile() {
    char path[] = "/tmp/veskline-fake-XXXXXX";
    // Unlinked at once: the file lives only as long as open descriptors do, and nothing is left
    // behind.
    int fd = mkstemp(path);
    if (fd >= 0) unlink(path);
    return fd;
}

}  // namespace

namespace {

// stderrText, when given, is what standard error must hold; callsAfter, the calls that
// may follow the failure (none otherwise), one a line.
void runFatal(FakeJvm& fk, const std::string* failedCall, const std::function<void()>& body,
              const std::string& stdoutText, FatalSink sink, const std::string* stderrText = nullptr,
              const std::string& callsAfter = "") {
    // The child must share the open file or pipe, so it is forked, not run afresh. That is safe
    // here: no test runs threads of its own around a death test. Under the sanitizers a report
    // in the child changes its exit status (ThreadSanitizer 66, AddressSanitizer 1), which the
    // check for 255 then catches.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A pipe, or one temporary file serving as both ends.
    int out[2] = {-1, -1};
    if (sink == FatalSink::Pipe) {
        ASSERT_EQ(pipe(out), 0);
    } else {
        out[0] = out[1] = temporaryFile();
        ASSERT_GE(out[0], 0);
    }
    // Three more files: the calls after the failure, the call it fired on, and standard error.
    int after = temporaryFile();
    ASSERT_GE(after, 0);
    int failed = temporaryFile();
    ASSERT_GE(failed, 0);
    int err = temporaryFile();
    ASSERT_GE(err, 0);
    // In the child, stdout is flushed before the redirect so output buffered earlier stays out of
    // the capture; the report runs through atexit, so only an exit through exit or main's return
    // writes it, and the status must be 255.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(out[1], STDOUT_FILENO);
            if (stderrText != nullptr) dup2(err, STDERR_FILENO);
            exitReportFd = after;
            failedCallFd = failed;
            exitReportFake = &fk;
            std::atexit(reportCallsAfterFailure);
            body();
        },
        ::testing::ExitedWithCode(255), "");
    // The parent's write end is closed so reading the pipe ends once the child's end is gone.
    if (sink == FatalSink::Pipe) close(out[1]);
    EXPECT_EQ(readAll(out[0]), stdoutText);
    // With no calls given the expected text is empty: no call may follow the failure.
    std::string later = readAll(after);
    EXPECT_EQ(later, callsAfter) << "tool calls after the injected failure";
    if (failedCall != nullptr) {
        EXPECT_EQ(readAll(failed), *failedCall + "\n") << "the call the failure fired on";
    }
    if (stderrText != nullptr) {
        EXPECT_EQ(readAll(err), *stderrText) << "standard error";
    }
    // Closing the last descriptors also frees the unlinked files.
    close(out[0]);
    close(after);
    close(failed);
    close(err);
}

}  // namespace

void expectFatal(FakeJvm& fk, const std::function<void()>& body, const std::string& stdoutText, FatalSink sink) {
    // No check of the failed call or of standard error.
    runFatal(fk, nullptr, body, stdoutText, sink);
}

void expectFatalAt(FakeJvm& fk, const std::string& failedCall, const std::function<void()>& body,
                   const std::string& stdoutText, FatalSink sink) {
    runFatal(fk, &failedCall, body, stdoutText, sink);
}

void expectFatalAfterNote(FakeJvm& fk, const std::string& failedCall, const std::function<void()>& body,
                          const std::string& stderrText, const std::vector<std::string>& callsAfter,
                          const std::string& stdoutText) {
    std::string calls;
    // Example: {"A()", "B()"} becomes "A()\nB()\n", one call a line, as the child writes them.
    for (const std::string& call : callsAfter) calls += call + "\n";
    // An empty failedCall skips that check.
    runFatal(fk, failedCall.empty() ? nullptr : &failedCall, body, stdoutText, FatalSink::File, &stderrText, calls);
}

void resetAgentState() {
    // What the agent keeps for good would only pile up from test to test.
    for (ThrInfo* node = agentState.snapshotQueue.head; node != nullptr;) {
        // Each queued node and its snapshot are freed before the wipe below would lose the
        // pointers.
        ThrInfo* next = node->next;
        std::free(node->snapshot);
        std::free(node);
        node = next;
    }
    // Freed before the memset wipes the pointer.
    std::free(agentState.breakpointSites.slots);
    // All zero, as at process start; the method kinds' atomics are zero-initialised storage too.
    std::memset(static_cast<void*>(&agentState), 0, sizeof agentState);
}

std::vector<const StartedThread*> startedThreadsWaiting() {
    std::vector<const StartedThread*> nodes;
    // Walks every stripe's list from head to tail.
    for (const StartedThreadStripe& stripe : agentState.startedThreads.stripes) {
        for (const StartedThread* node = stripe.head; node != nullptr; node = node->next) nodes.push_back(node);
    }
    return nodes;
}

void releaseStartedThreads(const std::function<void(jobject)>& dropRef) {
    for (StartedThreadStripe& stripe : agentState.startedThreads.stripes) {
        while (stripe.head != nullptr) {
            StartedThread* node = stripe.head;
            // Unlinked before freeing, so the stripe stays walkable; dropRef, when given, receives
            // each node's thread reference.
            stripe.head = node->next;
            if (dropRef) dropRef(node->thread);
            forgetThreadEntry(agentState.threadContexts, node->entry);
            std::free(node);
        }
        // An emptied stripe has no tail either.
        stripe.tail = nullptr;
    }
}

void releaseAgentStore(FakeJvm& fk) {
    // Taking the storage clears it in the fake, so each entry is freed once.
    for (void* stored : fk.takeThreadLocalStorage()) {
        auto* entry = static_cast<ThreadEntry*>(stored);
        std::free(entry->waits);
        forgetThreadEntry(agentState.threadContexts, entry);
    }
    // Called without dropRef, so the thread references are left as they are.
    releaseStartedThreads({});
}

// Every test starts from an agent state zeroed as at process start.
void FakeJvmTest::SetUp() { resetAgentState(); }

void FakeJvmTest::TearDown() {
    // Any violation the fake saw fails the test before the agent's per-thread store is freed.
    EXPECT_THAT(fk.violations(), ::testing::IsEmpty());
    releaseAgentStore(fk);
}

jint FakeJvmTest::loadAgent(const char* options) {
    // Calls the agent's entry point with the fake's JavaVM.
    return Agent_OnLoad(fk.vm(), const_cast<char*>(options), nullptr);
}

void AgentTest::SetUp() {
    FakeJvmTest::SetUp();
    // Loads the agent, starts a main thread whose ThreadStart must reach it, then clears the log
    // so a test sees only its own calls.
    ASSERT_EQ(loadAgent(), JNI_OK);
    mainThread = fk.newThread("main");
    ASSERT_TRUE(fk.threadStart(mainThread));
    fk.clearCalls();
}

jint AgentTest::uidOf(ObjectId thread) const {
    // Outside breakpoint mode uids are looked up by the thread's hash; in it, through the thread's
    // stored entry.
    if (!agentState.breakpointMode) return lookupUid(agentState.uidTable, fk.hashOf(thread));
    const ThreadEntry* entry = static_cast<const ThreadEntry*>(fk.threadLocalStorage(thread));
    // A thread started but not begun has no storage yet: its entry waits among the started.
    for (const StartedThread* node : startedThreadsWaiting()) {
        // A thread started but not yet begun is matched through its reference among the started
        // ones.
        if (entry == nullptr && fk.objectOf(node->thread) == thread) entry = node->entry;
    }
    return ::uidOf(entry);
}

void AgentTest::expectClean() {
    // Collects what the agent may keep for good; every live tool block and global reference must
    // be among it.
    std::set<const void*> keptBlocks;
    std::set<jobject> keptRefs;
    for (const ThrInfo* node = agentState.snapshotQueue.head; node != nullptr; node = node->next) {
        keptBlocks.insert(node->snapshot->waiters);
        keptBlocks.insert(node->snapshot->notify_waiters);
        keptRefs.insert(node->monitor);
        for (jint i = 0; i < node->snapshot->notify_waiter_count; ++i) keptRefs.insert(node->snapshot->notify_waiters[i]);
    }
    // Threads started but not begun: the agent holds each until it begins (or its start fails).
    for (const StartedThread* node : startedThreadsWaiting()) keptRefs.insert(node->thread);
    // A thread's wait record, kept in its entry until the thread ends.
    for (void* stored : fk.threadLocalStorages()) {
        // Read as the agent's ThreadEntry, whose waits record holds a thread and a monitor
        // reference.
        const MonitorWaiter* record = static_cast<const ThreadEntry*>(stored)->waits;
        if (record == nullptr) continue;
        keptRefs.insert(record->thread);
        keptRefs.insert(record->monitor);
    }
    // Class references the agent holds for its whole life.
    if (agentState.threadClass != nullptr) keptRefs.insert(agentState.threadClass);
    if (agentState.virtualThreadClass != nullptr) keptRefs.insert(agentState.virtualThreadClass);
    for (const void* block : fk.liveBlocks()) {
        EXPECT_TRUE(keptBlocks.count(block)) << "tool memory not given back: " << fk.describe(block);
    }
    for (jobject ref : fk.liveGlobalRefs()) {
        EXPECT_TRUE(keptRefs.count(ref)) << "global reference not deleted: " << fk.describe(ref);
    }
    // No raw monitor may be left entered.
    EXPECT_FALSE(fk.rawMonitorHeld());
}

}  // namespace fake

// With the linker's --wrap option, calls to malloc reach __wrap_malloc while __real_malloc names
// the library's malloc.
extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __real_calloc(std::size_t count, std::size_t size);

extern "C" void* __wrap_malloc(std::size_t size) {
    // An armed failure answers null without calling the real allocator.
    return fake::heapAllocationFails("malloc") ? nullptr : __real_malloc(size);
}

extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
    return fake::heapAllocationFails("calloc") ? nullptr : __real_calloc(count, size);
}

extern "C" void* __real_dlsym(void* handle, const char* name);

// What a test provided, else null for the VM's own names (no libjvm here), else the real one.
extern "C" void* __wrap_dlsym(void* handle, const char* name) {
    {
        // Provided functions win even over real symbols of the same name.
        std::lock_guard<std::mutex> lock(fake::vmFunctionsMutex);
        auto it = fake::providedVmFunctions.find(name);
        if (it != fake::providedVmFunctions.end()) return it->second;
    }
    if (std::strncmp(name, "JVM_", 4) == 0) return nullptr;
    return __real_dlsym(handle, name);
}

#include "handlers/advice_class_edit.h"

#include <cstdio>
#include <cstring>

#include "agent/agent_lock.h"
#include "agent/agent_state.h"
#include "agent/fatal_report.h"
#include "agent/tool_calls.h"
#include "classfile/advice_edit.h"
#include "handlers/api_natives.h"
#include "handlers/method_names.h"

namespace {

std::uint8_t* allocateClassBytes(void* context, std::size_t size) {
    unsigned char* memory = nullptr;
    if (size > 0x7fffffff) return nullptr;
    jvmtiError error = static_cast<jvmtiEnv*>(context)->Allocate(static_cast<jlong>(size), &memory);
    return error == JVMTI_ERROR_NONE ? memory : nullptr;
}

bool isPrepared(jclass klass) {
    jint status = 0;
    checkToolCall(agentState.jvmti->GetClassStatus(klass, &status), "GetClassStatus");
    return (status & JVMTI_CLASS_STATUS_PREPARED) != 0;
}

// The natives the loaded version of a class being redefined has: the new version gets the
// same, as a redefinition may not change the set of methods.
unsigned addedNativesOf(jclass klass) {
    jint count = 0;
    jmethodID* methods = nullptr;
    checkToolCall(agentState.jvmti->GetClassMethods(klass, &count, &methods), "GetClassMethods");
    unsigned natives = 0;
    for (jint i = 0; i < count; ++i) {
        char* name = nullptr;
        checkToolCall(agentState.jvmti->GetMethodName(methods[i], &name, nullptr, nullptr), "GetMethodName");
        natives |= addedNativeNamed(name);
        deallocate(name);
    }
    deallocate(methods);
    return natives;
}

constexpr StaticCallee VIRTUAL_START_CALLEE{VIRTUAL_START_HOLDER, VIRTUAL_START_NATIVE,
                                            VIRTUAL_START_NATIVE_DESCRIPTOR};

// At the retransformation VMInit asks for, and again at any later redefinition or
// retransformation: bytes that start with the call already keep it. Under the lock as every
// tool call.
void editVirtualStart(jvmtiEnv* jvmti, const unsigned char* classData, std::size_t size, jint* newClassDataLength,
                      unsigned char** newClassData) {
    AgentLock lock;
    AdviceEditResult edit = insertReceiverCall(classData, size, VIRTUAL_START_METHOD, VIRTUAL_START_DESCRIPTOR,
                                               VIRTUAL_START_CALLEE, allocateClassBytes, jvmti);
    if (edit.outcome == ADVICE_EDIT_DONE) {
        *newClassData = edit.bytes;
        *newClassDataLength = static_cast<jint>(edit.size);
        agentState.virtualStartEdited = true;
    } else if (edit.bytes != nullptr) {
        deallocate(edit.bytes);
    }
}

void leaveVirtualStartsOut(const char* why) {
    std::fprintf(stderr, "[Vesk] WARNING: virtual threads inherit no context at their start: %s\n", why);
    std::fflush(stderr);
}

// A JNI call that failed leaves its exception; the VM's start-up must not meet it.
void clearException(JNIEnv* jni) {
    if (jni->ExceptionCheck()) jni->ExceptionClear();
}

// A run that writes a class archive or an ahead-of-time cache (-XX:AOTMode=record,
// -XX:ArchiveClassesAtExit...) must archive java.lang.VirtualThread as the VM has it: one
// redefined breaks the archive (JDK 25: the cache's creation crashes). The VM's own answer,
// not a reading of the command line; a JDK without the method is taken as not writing one.
bool vmWritesClassArchive(JNIEnv* jni) {
    jclass cds = jni->FindClass("jdk/internal/misc/CDS");
    jmethodID dumping = cds != nullptr ? jni->GetStaticMethodID(cds, "isDumpingArchive", "()Z") : nullptr;
    bool writes = dumping != nullptr && jni->CallStaticBooleanMethod(cds, dumping) == JNI_TRUE;
    if (jni->ExceptionCheck()) {
        jni->ExceptionClear();
        writes = false;
    }
    if (cds != nullptr) jni->DeleteLocalRef(cds);
    return writes;
}

bool signatureNames(const char* signature, const char* className) {
    std::size_t length = std::strlen(className);
    return signature[0] == 'L' && std::strncmp(signature + 1, className, length) == 0 &&
           signature[length + 1] == ';' && signature[length + 2] == '\0';
}

// A class of the boot loader the VM has loaded, by name, left uninitialised (JNI's FindClass
// would run its static initializer: for java.lang.VirtualThread the default scheduler's
// set-up, some 20 ms of CPU). Null when not loaded yet.
jclass loadedClassNamed(JNIEnv* jni, const char* name) {
    jint count = 0;
    jclass* classes = nullptr;
    checkToolCall(agentState.jvmti->GetLoadedClasses(&count, &classes), "GetLoadedClasses");
    jclass found = nullptr;
    for (jint i = 0; i < count; ++i) {
        char* signature = nullptr;
        checkToolCall(agentState.jvmti->GetClassSignature(classes[i], &signature, nullptr), "GetClassSignature");
        if (found == nullptr && signatureNames(signature, name)) {
            found = classes[i];
        } else {
            jni->DeleteLocalRef(classes[i]);
        }
        deallocate(signature);
    }
    deallocate(classes);
    return found;
}

// The holder defined and java.lang.VirtualThread found, under the lock: the class to
// retransform; null when it is not loaded yet (the hook then edits it at its load), when a
// step failed (and a line said so), or when the run writes an archive (virtual threads then
// inherit nothing at their start in that run alone, silently: the run that uses the archive
// edits).
jclass defineVirtualStartHolder(JNIEnv* jni) {
    if (vmWritesClassArchive(jni)) return nullptr;
    std::uint8_t holder[256];
    std::size_t size = writeNativeHolderClass(VIRTUAL_START_CALLEE, holder, sizeof holder);
    jclass defined = jni->DefineClass(VIRTUAL_START_HOLDER, nullptr, reinterpret_cast<const jbyte*>(holder),
                                      static_cast<jsize>(size));
    if (defined == nullptr) {
        clearException(jni);
        leaveVirtualStartsOut("the VM refused the class java.lang.VesklineVirtualStarts");
        return nullptr;
    }
    jni->DeleteLocalRef(defined);
    agentState.virtualStartHolderDefined.store(true, std::memory_order_release);
    agentState.virtualStartEdited = false;
    return loadedClassNamed(jni, VIRTUAL_THREAD_CLASS);
}

// How far the virtual start's edit is, in agentState.virtualStartsTakeOver.
enum VirtualStartsTakeOver : int {
    VIRTUAL_STARTS_AS_THEY_ARE = 0,   // not yet, or never (no virtual threads)
    VIRTUAL_STARTS_AWAIT_BUILDERS,    // at the preparation of java.lang.ThreadBuilders
    VIRTUAL_STARTS_BUILDERS_LOADED,   // the hook saw it load: its preparation is near
    VIRTUAL_STARTS_TAKEN_OVER,        // done, or being done, once
};

void takeOverVirtualStarts(JNIEnv* jni) {
    if (agentState.virtualStartsTakeOver.exchange(VIRTUAL_STARTS_TAKEN_OVER) == VIRTUAL_STARTS_TAKEN_OVER) return;
    jclass virtualThread = nullptr;
    {
        AgentLock lock;
        if (vmHasDied()) return;
        virtualThread = defineVirtualStartHolder(jni);
        if (virtualThread == nullptr) return;
    }
    // Without the lock: the retransformation brings the load hook about on this thread, and
    // the hook takes the lock itself.
    jvmtiError retransformed = agentState.jvmti->RetransformClasses(1, &virtualThread);
    AgentLock lock;
    jni->DeleteLocalRef(virtualThread);
    if (retransformed != JVMTI_ERROR_NONE) {
        char why[96];
        std::snprintf(why, sizeof why, "the VM refused to retransform java.lang.VirtualThread (error %d)",
                      static_cast<int>(retransformed));
        leaveVirtualStartsOut(why);
    } else if (!agentState.virtualStartEdited) {
        leaveVirtualStartsOut("java.lang.VirtualThread.start is not of a shape the agent edits");
    }
}

bool isAwaitedThreadBuilders(const char* name, jobject loader) {
    return loader == nullptr && name != nullptr && isNamed(name, THREAD_BUILDERS_CLASS) &&
           agentState.virtualStartsTakeOver.load(std::memory_order_relaxed) == VIRTUAL_STARTS_AWAIT_BUILDERS;
}

}  // namespace

void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv*, jclass classBeingRedefined, jobject loader,
                                 const char* name, jobject, jint classDataLength, const unsigned char* classData,
                                 jint* newClassDataLength, unsigned char** newClassData) {
    if (classBeingRedefined == nullptr && isAwaitedThreadBuilders(name, loader)) {
        // Its preparation, soon, takes the virtual starts over; until then each preparation
        // asks its class's name.
        int awaited = VIRTUAL_STARTS_AWAIT_BUILDERS;
        agentState.virtualStartsTakeOver.compare_exchange_strong(awaited, VIRTUAL_STARTS_BUILDERS_LOADED);
        return;
    }
    if (classData == nullptr || classDataLength <= 0) return;
    std::size_t size = static_cast<std::size_t>(classDataLength);
    if (agentState.virtualStartHolderDefined.load(std::memory_order_acquire) && name != nullptr &&
        isNamed(name, VIRTUAL_THREAD_CLASS)) {
        editVirtualStart(jvmti, classData, size, newClassDataLength, newClassData);
        return;
    }
    // Most classes are passed over on the quick look alone, with no lock and no tool call.
    if (classBeingRedefined == nullptr && !mayDeclareAdvice(classData, size)) return;
    AgentLock lock;
    unsigned kept = 0;
    if (classBeingRedefined != nullptr) {
        if (isPrepared(classBeingRedefined)) {
            // A class loaded without the natives keeps its bytes: nothing would bind new ones.
            kept = addedNativesOf(classBeingRedefined);
            if (kept == 0) return;
        } else if (!mayDeclareAdvice(classData, size)) {
            // A class redefined before it was prepared lists no methods: it is edited as at
            // its load, and its preparation, still to come, binds what it then has.
            return;
        }
    }
    AdviceEditResult edit = editAdviceMethods(classData, size, kept, allocateClassBytes, jvmti);
    if (edit.outcome == ADVICE_EDIT_DONE) {
        *newClassData = edit.bytes;
        *newClassDataLength = static_cast<jint>(edit.size);
    } else if (edit.bytes != nullptr) {
        deallocate(edit.bytes);
    }
}

void beginVirtualStartsTakeOver(JNIEnv* jni) {
    if (!agentState.virtualThreadsTakePart) return;
    // Where notifies have breakpoints, VirtualThread may hold some: its retransformation
    // comes before they are placed, as it would clear them.
    if (!notifiesThroughNatives(agentState.vmFunctions)) {
        takeOverVirtualStarts(jni);
        return;
    }
    agentState.virtualStartsTakeOver.store(VIRTUAL_STARTS_AWAIT_BUILDERS);
}

void takeOverVirtualStartsIfBuildersLoaded(JNIEnv* jni) {
    int state = agentState.virtualStartsTakeOver.load();
    if (state != VIRTUAL_STARTS_AWAIT_BUILDERS && state != VIRTUAL_STARTS_BUILDERS_LOADED) return;
    {
        AgentLock lock;
        if (vmHasDied()) return;
        jclass builders = loadedClassNamed(jni, THREAD_BUILDERS_CLASS);
        if (builders == nullptr) return;
        jni->DeleteLocalRef(builders);
    }
    takeOverVirtualStarts(jni);
}

void takeOverVirtualStartsAtPrepare(JNIEnv* jni, jclass klass) {
    if (agentState.virtualStartsTakeOver.load(std::memory_order_acquire) != VIRTUAL_STARTS_BUILDERS_LOADED) return;
    {
        AgentLock lock;
        if (vmHasDied()) return;
        char* signature = nullptr;
        checkToolCall(agentState.jvmti->GetClassSignature(klass, &signature, nullptr), "GetClassSignature");
        bool builders = signatureNames(signature, THREAD_BUILDERS_CLASS);
        deallocate(signature);
        if (!builders) return;
    }
    takeOverVirtualStarts(jni);
}

unsigned addedNativeNamed(const char* name) {
    if (isNamed(name, BEFORE_ADVICE_NATIVE)) return ADVICE_NATIVE_BEFORE;
    if (isNamed(name, AFTER_ADVICE_NATIVE)) return ADVICE_NATIVE_AFTER;
    return 0;
}

void bindAddedNatives(JNIEnv* jni, jclass klass, unsigned natives) {
    JNINativeMethod bindings[2];
    jint count = 0;
    if ((natives & ADVICE_NATIVE_BEFORE) != 0) {
        bindings[count++] = {const_cast<char*>(BEFORE_ADVICE_NATIVE), const_cast<char*>(BEFORE_ADVICE_NATIVE_DESCRIPTOR),
                             reinterpret_cast<void*>(apiEnter)};
    }
    if ((natives & ADVICE_NATIVE_AFTER) != 0) {
        bindings[count++] = {const_cast<char*>(AFTER_ADVICE_NATIVE), const_cast<char*>(AFTER_ADVICE_NATIVE_DESCRIPTOR),
                             reinterpret_cast<void*>(apiCurrent)};
    }
    // The natives were found by name in this very class, with the descriptors the edit
    // gives: a refusal leaves advice calls that would throw, so it ends the process.
    jint status = count > 0 ? jni->RegisterNatives(klass, bindings, count) : JNI_OK;
    if (status != JNI_OK) abortOnToolError("RegisterNatives", status);
}

bool callsAddedNative(AddedNativeCalls* calls, const unsigned char* code, jint length) {
    constexpr unsigned char ILOAD_1 = 0x1b;
    constexpr unsigned char INVOKESTATIC = 0xb8;
    constexpr unsigned char ISTORE_1 = 0x3c;
    if (length < 4) return false;
    int at = code[0] == ILOAD_1 ? 1 : 0;
    bool shape = at == 1 ? code[1] == INVOKESTATIC : code[0] == INVOKESTATIC && code[3] == ISTORE_1;
    if (!shape) return false;
    if (!calls->read) {
        static const char* const NAMES[] = {BEFORE_ADVICE_NATIVE, AFTER_ADVICE_NATIVE};
        jint count = 0;
        jint byteCount = 0;
        unsigned char* bytes = nullptr;
        checkToolCall(agentState.jvmti->GetConstantPool(calls->klass, &count, &byteCount, &bytes), "GetConstantPool");
        findCalledRefs(count, byteCount, bytes, NAMES, 2, &calls->refs);
        deallocate(bytes);
        calls->read = true;
    }
    return calls->refs.marks != nullptr && isCalledRef(calls->refs, code[at + 1] << 8 | code[at + 2]);
}

#include "handlers/advice_class_edit.h"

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

// At a redefinition the new bytes get the native again, which the VM keeps bound. Once a
// run, under the lock as every tool call.
void editVirtualStart(jvmtiEnv* jvmti, const unsigned char* classData, std::size_t size, jint* newClassDataLength,
                      unsigned char** newClassData) {
    AgentLock lock;
    AdviceEditResult edit = insertReceiverCall(classData, size, VIRTUAL_START_METHOD, VIRTUAL_START_DESCRIPTOR,
                                               VIRTUAL_START_NATIVE, VIRTUAL_START_NATIVE_DESCRIPTOR,
                                               allocateClassBytes, jvmti);
    if (edit.outcome == ADVICE_EDIT_DONE) {
        *newClassData = edit.bytes;
        *newClassDataLength = static_cast<jint>(edit.size);
    } else if (edit.bytes != nullptr) {
        deallocate(edit.bytes);
    }
}

}  // namespace

void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv*, jclass classBeingRedefined, jobject, const char* name,
                                 jobject, jint classDataLength, const unsigned char* classData,
                                 jint* newClassDataLength, unsigned char** newClassData) {
    if (classData == nullptr || classDataLength <= 0) return;
    std::size_t size = static_cast<std::size_t>(classDataLength);
    if (agentState.virtualThreadsTakePart && name != nullptr && isNamed(name, VIRTUAL_THREAD_CLASS)) {
        editVirtualStart(jvmti, classData, size, newClassDataLength, newClassData);
        return;
    }
    // Before VMInit the hook is on only for the class above, which the VM loads early: every
    // other class passes on its name alone.
    if (!agentState.vmInitialized.load(std::memory_order_acquire)) return;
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

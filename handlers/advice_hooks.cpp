#include "handlers/advice_hooks.h"

#include <cstdio>
#include <cstring>

#include "agent/agent_state.h"
#include "agent/context_store.h"
#include "agent/fatal_report.h"
#include "handlers/access_flags.h"
#include "handlers/thread_classes.h"

namespace {
constexpr jint ADVICE_SLOT = 1;

// Where the type of the parameter in slot 1 begins in a method descriptor "(...)R", or
// nullptr when no parameter is there. Slot 0 is `this` in an instance method; a long or a
// double takes two slots, and *secondHalf says slot 1 is the second of them.
const char* slotOneParameter(const char* descriptor, bool isStatic, bool* secondHalf) {
    jint slot = isStatic ? 0 : 1;
    for (const char* at = descriptor + 1; *at != '\0' && *at != ')';) {
        const char* type = at;
        while (*at == '[') ++at;
        if (*at == 'L') at = std::strchr(at, ';');
        if (at == nullptr) return nullptr;
        ++at;
        jint width = (*type == 'J' || *type == 'D') ? 2 : 1;
        if (slot <= ADVICE_SLOT && ADVICE_SLOT < slot + width) {
            *secondHalf = slot != ADVICE_SLOT;
            return type;
        }
        slot += width;
    }
    return nullptr;
}

// "a reference (java.lang.String)", "a long", ...: what the parameter at type holds.
void printParameterKind(const char* type, bool secondHalf) {
    switch (*type) {
        case 'J': std::fputs(secondHalf ? "the second half of a long" : "a long", stderr); return;
        case 'D': std::fputs(secondHalf ? "the second half of a double" : "a double", stderr); return;
        case 'F': std::fputs("a float", stderr); return;
        case '[': {
            const char* end = type;
            while (*end == '[') ++end;
            end = *end == 'L' ? std::strchr(end, ';') + 1 : end + 1;
            std::fprintf(stderr, "an array (%.*s)", static_cast<int>(end - type), type);
            return;
        }
        case 'L': {
            std::fputs("a reference (", stderr);
            for (const char* at = type + 1; *at != ';'; ++at) std::fputc(*at == '/' ? '.' : *at, stderr);
            std::fputc(')', stderr);
            return;
        }
        // An int-sized type, which the VM takes as an int: no refusal names it.
        default: std::fprintf(stderr, "a %c", *type); return;
    }
}

// One line on standard error that names the misdeclared advice method and what its slot 1
// holds, before the slot's fatal line: that line alone names neither. Only the answers that
// mean the declaration is wrong get it. Each call's answer is checked; what the VM refuses
// shows as "?". Nothing is given back: the process ends on the next line.
void reportMisdeclaredAdvice(jmethodID method, jvmtiError error) {
    if (error != JVMTI_ERROR_INVALID_SLOT && error != JVMTI_ERROR_TYPE_MISMATCH && error != JVMTI_ERROR_OPAQUE_FRAME) {
        return;
    }
    jvmtiEnv* jvmti = agentState.jvmti;
    jclass declaring = nullptr;
    char* classSignature = nullptr;
    if (jvmti->GetMethodDeclaringClass(method, &declaring) != JVMTI_ERROR_NONE ||
        jvmti->GetClassSignature(declaring, &classSignature, nullptr) != JVMTI_ERROR_NONE) {
        classSignature = nullptr;
    }
    char* name = nullptr;
    char* descriptor = nullptr;
    if (jvmti->GetMethodName(method, &name, &descriptor, nullptr) != JVMTI_ERROR_NONE) {
        name = nullptr;
        descriptor = nullptr;
    }
    jint modifiers = 0;
    bool modifiersKnown = jvmti->GetMethodModifiers(method, &modifiers) == JVMTI_ERROR_NONE;

    std::fputs("[Vesk] misdeclared advice method ", stderr);
    if (classSignature != nullptr && classSignature[0] == 'L') {
        for (const char* at = classSignature + 1; *at != '\0' && *at != ';'; ++at) {
            std::fputc(*at == '/' ? '.' : *at, stderr);
        }
    } else {
        std::fputs("?", stderr);
    }
    std::fprintf(stderr, ".%s%s: slot 1 holds ", name != nullptr ? name : "?", descriptor != nullptr ? descriptor : "");
    bool secondHalf = false;
    const char* parameter = descriptor != nullptr && modifiersKnown
                                ? slotOneParameter(descriptor, (modifiers & ACC_STATIC) != 0, &secondHalf)
                                : nullptr;
    if (error == JVMTI_ERROR_INVALID_SLOT) {
        std::fputs("nothing (the method has no slot 1)", stderr);
    } else if (error == JVMTI_ERROR_OPAQUE_FRAME) {
        std::fputs(modifiersKnown && (modifiers & ACC_NATIVE) != 0 ? "nothing (a native method has no local slots)"
                                                                   : "nothing the agent can reach (an opaque frame)",
                   stderr);
    } else if (parameter != nullptr) {
        printParameterKind(parameter, secondHalf);
    } else {
        std::fputs("no parameter", stderr);
    }
    std::fputs(", not an int (or short, char, byte, boolean)\n", stderr);
}
}  // namespace

// The two words name the slot's content, not the call: they are the report lines
// applications already know.
void onBeforeAdvice(JNIEnv* jni, jthread thread, jmethodID method, ThreadHash hash) {
    if (isLeftOut(jni, thread)) return;
    jint uid = 0;
    jvmtiError error = agentState.jvmti->GetLocalInt(thread, 0, ADVICE_SLOT, &uid);
    if (error != JVMTI_ERROR_NONE) reportMisdeclaredAdvice(method, error);
    checkToolCall(error, "GetLocalObjectUid");
    enterContext(jni, thread, hash, uid);
}

void onAfterAdvice(JNIEnv* jni, jthread thread, jmethodID method, ThreadHash hash) {
    jint uid = isLeftOut(jni, thread) ? 0 : contextOf(thread, hash);
    jvmtiError error = agentState.jvmti->SetLocalInt(thread, 0, ADVICE_SLOT, uid);
    if (error != JVMTI_ERROR_NONE) reportMisdeclaredAdvice(method, error);
    checkToolCall(error, "SetLocalObjectUid");
}

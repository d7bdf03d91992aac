#include "store/class_bytes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/fatal_report.h"

namespace {

// Class file limits: indices are two bytes wide.
constexpr jint MAX_POOL_COUNT = 65535;

// Per index, what the marking passes have found.
constexpr unsigned char MARK_NAME = 1;     // a Utf8 entry equal to one of the names
constexpr unsigned char MARK_NAT = 2;      // a NameAndType whose name is such an entry
constexpr unsigned char MARK_CALLED = 4;   // a method reference through such a NameAndType

enum : unsigned char {
    TAG_UTF8 = 1,
    TAG_INTEGER = 3,
    TAG_FLOAT = 4,
    TAG_LONG = 5,
    TAG_DOUBLE = 6,
    TAG_CLASS = 7,
    TAG_STRING = 8,
    TAG_FIELDREF = 9,
    TAG_METHODREF = 10,
    TAG_INTERFACE_METHODREF = 11,
    TAG_NAME_AND_TYPE = 12,
    TAG_METHOD_HANDLE = 15,
    TAG_METHOD_TYPE = 16,
    TAG_DYNAMIC = 17,
    TAG_INVOKE_DYNAMIC = 18,
    TAG_MODULE = 19,
    TAG_PACKAGE = 20,
};

unsigned readU2(const unsigned char* at) { return static_cast<unsigned>(at[0]) << 8 | at[1]; }

jint readS4(const unsigned char* at) {
    std::uint32_t value = static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
                          static_cast<std::uint32_t>(at[2]) << 8 | at[3];
    return static_cast<jint>(value);
}

// The bytes after the tag of a fixed-size entry; -1 for Utf8 (sized by its own length)
// and for a tag the class file format does not have.
int fixedPayload(unsigned tag) {
    switch (tag) {
        case TAG_CLASS:
        case TAG_STRING:
        case TAG_METHOD_TYPE:
        case TAG_MODULE:
        case TAG_PACKAGE:
            return 2;
        case TAG_METHOD_HANDLE:
            return 3;
        case TAG_INTEGER:
        case TAG_FLOAT:
        case TAG_FIELDREF:
        case TAG_METHODREF:
        case TAG_INTERFACE_METHODREF:
        case TAG_NAME_AND_TYPE:
        case TAG_DYNAMIC:
        case TAG_INVOKE_DYNAMIC:
            return 4;
        case TAG_LONG:
        case TAG_DOUBLE:
            return 8;
        default:
            return -1;
    }
}

// Calls visit(index, tag, payload, payloadLength) for each entry, in index order. False
// when the bytes do not hold exactly poolCount - 1 indices' worth of well-formed entries;
// visit may have been called for the entries before the fault.
template <typename Visit>
bool walkPool(jint poolCount, jint byteCount, const unsigned char* bytes, Visit visit) {
    if (poolCount < 1 || poolCount > MAX_POOL_COUNT || byteCount < 0) return false;
    if (bytes == nullptr && byteCount > 0) return false;
    jint offset = 0;
    jint index = 1;
    while (index < poolCount) {
        if (byteCount - offset < 1) return false;
        unsigned tag = bytes[offset];
        jint payloadStart = offset + 1;
        jint payloadLength = fixedPayload(tag);
        if (tag == TAG_UTF8) {
            if (byteCount - payloadStart < 2) return false;
            payloadLength = 2 + static_cast<jint>(readU2(bytes + payloadStart));
        }
        if (payloadLength < 0 || byteCount - payloadStart < payloadLength) return false;
        // Long and Double take two indices; the second is unusable.
        jint width = (tag == TAG_LONG || tag == TAG_DOUBLE) ? 2 : 1;
        if (poolCount - index < width) return false;
        visit(index, tag, bytes + payloadStart, payloadLength);
        offset = payloadStart + payloadLength;
        index += width;
    }
    return offset == byteCount;
}

bool isOneOf(const unsigned char* text, jint length, const char* const* names, int nameCount) {
    for (int i = 0; i < nameCount; ++i) {
        if (names[i] == nullptr) continue;
        std::size_t nameLength = std::strlen(names[i]);
        if (nameLength == static_cast<std::size_t>(length) && std::memcmp(text, names[i], nameLength) == 0) return true;
    }
    return false;
}

bool inPool(unsigned index, jint poolCount) { return index >= 1 && index < static_cast<unsigned>(poolCount); }

}  // namespace

PoolFindings findCalledRefs(jint poolCount, jint byteCount, const unsigned char* bytes,
                            const char* const* names, int nameCount, CalledRefs* refs) {
    *refs = CalledRefs{nullptr, 0};
    // First pass: the whole pool parses, and says whether any name is there at all. Most
    // classes name none, and cost no allocation.
    bool namePresent = false;
    bool indicesInRange = true;
    bool wellFormed = walkPool(poolCount, byteCount, bytes,
                               [&](jint, unsigned tag, const unsigned char* payload, jint length) {
        if (tag == TAG_UTF8) {
            if (isOneOf(payload + 2, length - 2, names, nameCount)) namePresent = true;
        } else if (tag == TAG_NAME_AND_TYPE || tag == TAG_METHODREF || tag == TAG_INTERFACE_METHODREF) {
            if (!inPool(readU2(payload), poolCount) || !inPool(readU2(payload + 2), poolCount)) indicesInRange = false;
        }
    });
    if (!wellFormed || !indicesInRange) return POOL_MALFORMED;
    if (!namePresent) return POOL_NAMES_ABSENT;

    unsigned char* marks = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(poolCount), 1));
    if (marks == nullptr) abortOnNoMemory();
    // The pool parsed above, so these passes see the same entries; a reference may point
    // forwards, hence one pass per level.
    walkPool(poolCount, byteCount, bytes, [&](jint index, unsigned tag, const unsigned char* payload, jint length) {
        if (tag == TAG_UTF8 && isOneOf(payload + 2, length - 2, names, nameCount)) marks[index] |= MARK_NAME;
    });
    walkPool(poolCount, byteCount, bytes, [&](jint index, unsigned tag, const unsigned char* payload, jint) {
        if (tag == TAG_NAME_AND_TYPE && (marks[readU2(payload)] & MARK_NAME) != 0) marks[index] |= MARK_NAT;
    });
    bool called = false;
    walkPool(poolCount, byteCount, bytes, [&](jint index, unsigned tag, const unsigned char* payload, jint) {
        if ((tag == TAG_METHODREF || tag == TAG_INTERFACE_METHODREF) && (marks[readU2(payload + 2)] & MARK_NAT) != 0) {
            marks[index] |= MARK_CALLED;
            called = true;
        }
    });
    if (!called) {
        std::free(marks);
        return POOL_NO_CALLS;
    }
    *refs = CalledRefs{marks, poolCount};
    return POOL_HAS_CALLS;
}

void releaseCalledRefs(CalledRefs* refs) {
    std::free(refs->marks);
    *refs = CalledRefs{nullptr, 0};
}

bool isCalledRef(const CalledRefs& refs, int index) {
    if (refs.marks == nullptr || index < 1 || index >= refs.poolCount) return false;
    return (refs.marks[index] & MARK_CALLED) != 0;
}

jint instructionLength(const unsigned char* code, jint codeLength, jint offset) {
    if (code == nullptr || offset < 0 || offset >= codeLength) return 0;
    unsigned op = code[offset];
    jlong length = 0;   // wide enough that no switch count can overflow it
    jlong room = static_cast<jlong>(codeLength) - offset;
    if (op <= 0x0f) length = 1;                         // nop .. dconst_1
    else if (op == 0x10) length = 2;                    // bipush
    else if (op == 0x11) length = 3;                    // sipush
    else if (op == 0x12) length = 2;                    // ldc
    else if (op == 0x13 || op == 0x14) length = 3;      // ldc_w, ldc2_w
    else if (op <= 0x19) length = 2;                    // iload .. aload
    else if (op <= 0x35) length = 1;                    // iload_0 .. saload
    else if (op <= 0x3a) length = 2;                    // istore .. astore
    else if (op <= 0x83) length = 1;                    // istore_0 .. lxor
    else if (op == 0x84) length = 3;                    // iinc
    else if (op <= 0x98) length = 1;                    // i2l .. dcmpg
    else if (op <= 0xa8) length = 3;                    // ifeq .. jsr
    else if (op == 0xa9) length = 2;                    // ret
    else if (op == 0xaa || op == 0xab) {                // tableswitch, lookupswitch
        jlong pad = (4 - (static_cast<jlong>(offset) + 1) % 4) % 4;
        jlong fixed = 1 + pad + (op == 0xaa ? 12 : 8);
        if (room < fixed) return 0;
        const unsigned char* operands = code + offset + 1 + pad;
        if (op == 0xaa) {
            jlong low = readS4(operands + 4);
            jlong high = readS4(operands + 8);
            if (high < low) return 0;
            length = fixed + 4 * (high - low + 1);
        } else {
            jlong pairs = readS4(operands + 4);
            if (pairs < 0) return 0;
            length = fixed + 8 * pairs;
        }
    }
    else if (op <= 0xb1) length = 1;                    // ireturn .. return
    else if (op <= 0xb8) length = 3;                    // getstatic .. invokestatic
    else if (op == 0xb9 || op == 0xba) length = 5;      // invokeinterface, invokedynamic
    else if (op == 0xbb) length = 3;                    // new
    else if (op == 0xbc) length = 2;                    // newarray
    else if (op == 0xbd) length = 3;                    // anewarray
    else if (op <= 0xbf) length = 1;                    // arraylength, athrow
    else if (op <= 0xc1) length = 3;                    // checkcast, instanceof
    else if (op <= 0xc3) length = 1;                    // monitorenter, monitorexit
    else if (op == 0xc4) {                              // wide
        if (room < 2) return 0;
        unsigned widened = code[offset + 1];
        if (widened == 0x84) length = 6;                // iinc: index and constant both widened
        else if ((widened >= 0x15 && widened <= 0x19) || (widened >= 0x36 && widened <= 0x3a) || widened == 0xa9) length = 4;
        else return 0;
    }
    else if (op == 0xc5) length = 4;                    // multianewarray
    else if (op <= 0xc7) length = 3;                    // ifnull, ifnonnull
    else if (op <= 0xc9) length = 5;                    // goto_w, jsr_w
    else return 0;                                      // breakpoint, reserved, or no opcode at all
    if (length > room) return 0;
    return static_cast<jint>(length);
}

bool scanInvokes(const CalledRefs& refs, const unsigned char* code, jint codeLength,
                 InvokeVisitor visit, void* context) {
    jint offset = 0;
    while (offset < codeLength) {
        jint length = instructionLength(code, codeLength, offset);
        if (length == 0) return false;
        unsigned op = code[offset];
        bool invoke = op == 0xb6 || op == 0xb7 || op == 0xb8 || op == 0xb9;
        jint next = offset + length;
        if (invoke && next < codeLength && isCalledRef(refs, static_cast<int>(readU2(code + offset + 1)))) {
            visit(context, offset, next);
        }
        offset = next;
    }
    return true;
}

/*
 * Edits Java class file bytes in three ways: it puts a four-byte call to an added static native at
 * the front of each editable method named beforeAdvice or afterAdvice, it puts an aload_0 and
 * invokestatic of a given callee at the front of one named instance method, and it builds a small
 * class declaring one native. Each edit walks the class twice through a Sink: first with null
 * data, which checks every part and counts bytes, then into a buffer of exactly that size from the
 * caller's allocator. Code offsets after the inserted bytes are moved in exception tables,
 * StackMapTable and the line and local variable tables. Any other attribute inside Code makes the
 * method declined.
 */
#include "classfile/advice_edit.h"

#include <cstring>

#include "classfile/class_file.h"

namespace {

// Each inserted sequence is one one-byte opcode plus invokestatic with its two-byte pool index, so
// every code offset behind it moves by exactly this much.
constexpr unsigned INSERTED_LENGTH = 4;
constexpr unsigned MAX_U2 = 0xFFFF;
// code_length must still fit after the insertion, so original code may be at most 65531 bytes.
constexpr std::uint32_t MAX_CODE_LENGTH = 65535;

constexpr unsigned OP_ILOAD_1 = 0x1b;
constexpr unsigned OP_ALOAD_0 = 0x2a;
constexpr unsigned OP_ISTORE_1 = 0x3c;
constexpr unsigned OP_INVOKESTATIC = 0xb8;

// Stack map frame types and verification types (JVMS 4.7.4).
constexpr unsigned SAME_LAST = 63;
constexpr unsigned SAME_LOCALS_1_FIRST = 64;
constexpr unsigned SAME_LOCALS_1_LAST = 127;
constexpr unsigned SAME_LOCALS_1_EXTENDED = 247;
constexpr unsigned CHOP_FIRST = 248;
constexpr unsigned SAME_EXTENDED = 251;
constexpr unsigned APPEND_LAST = 254;
constexpr unsigned FULL_FRAME = 255;
constexpr unsigned ITEM_LAST_PLAIN = 6;    // Top, Integer, Float, Double, Long, Null, UninitializedThis
constexpr unsigned ITEM_OBJECT = 7;
constexpr unsigned ITEM_UNINITIALIZED = 8;

// Where output goes: with null data only counted, so that one walk sizes the result and the
// next writes it.
struct Sink {
    std::uint8_t* data;
    std::size_t capacity;
    std::size_t at;
    // Cleared once a real write would pass capacity; the caller compares it, and the final at,
    // with the counting pass.
    bool ok;
};

// With null data only at advances, which is how the counting pass sizes output. A real write at or
// past capacity clears ok and leaves at where it was.
void put1(Sink& sink, unsigned value) {
    if (sink.data != nullptr) {
        if (sink.at >= sink.capacity) {
            sink.ok = false;
            return;
        }
        sink.data[sink.at] = static_cast<std::uint8_t>(value);
    }
    ++sink.at;
}

// Big-endian, the byte order of every class file field.
void put2(Sink& sink, unsigned value) {
    put1(sink, value >> 8 & 0xFF);
    put1(sink, value & 0xFF);
}

void put4(Sink& sink, std::uint32_t value) {
    put2(sink, value >> 16 & 0xFFFF);
    put2(sink, value & 0xFFFF);
}

// Also tests at > capacity, since capacity - at would wrap to a huge value then and let any count
// pass the first test.
void putBytes(Sink& sink, const std::uint8_t* bytes, std::size_t count) {
    if (sink.data != nullptr) {
        if (count > sink.capacity - sink.at || sink.at > sink.capacity) {
            sink.ok = false;
            return;
        }
        std::memcpy(sink.data + sink.at, bytes, count);
    }
    sink.at += count;
}

// A u2 offset moved by the inserted code; false when it no longer fits.
bool shifted(unsigned offset, unsigned* moved) {
    *moved = offset + INSERTED_LENGTH;
    // For example, 65531 moves to 65535 and fits, while 65532 gives 65536 and fails.
    return *moved <= MAX_U2;
}

enum AdviceKind { NOT_ADVICE, BEFORE_ADVICE, AFTER_ADVICE };

// Only the method's name decides the kind; whether its parameters suit the call is checked later
// by slotOneIsIntLike.
AdviceKind adviceKindOf(const ClassFile& file, const MemberInfo& method) {
    if (poolUtf8Is(file, method.nameIndex, "beforeAdvice")) return BEFORE_ADVICE;
    if (poolUtf8Is(file, method.nameIndex, "afterAdvice")) return AFTER_ADVICE;
    return NOT_ADVICE;
}

// A method with one of the added natives' names shows the class was edited before; surveyMethods
// then leaves the class alone.
bool isAddedNative(const ClassFile& file, const MemberInfo& method) {
    return poolUtf8Is(file, method.nameIndex, BEFORE_ADVICE_NATIVE) ||
           poolUtf8Is(file, method.nameIndex, AFTER_ADVICE_NATIVE);
}

// Maps a kind to its bit in the natives masks.
unsigned nativeOf(AdviceKind kind) { return kind == BEFORE_ADVICE ? ADVICE_NATIVE_BEFORE : ADVICE_NATIVE_AFTER; }

// Moves over one field type in a descriptor; its first character in *first.
bool skipFieldType(const std::uint8_t* text, unsigned length, unsigned* at, unsigned char* first) {
    // *first gets the type's first character before any '[' is skipped, so an array parameter
    // reports '[' and never counts as int-like. For "[I" at points past the 'I'; for an object
    // type it moves past the ';'.
    if (*at >= length) return false;
    *first = text[*at];
    unsigned char c = text[*at];
    while (c == '[') {
        if (++*at >= length) return false;
        c = text[*at];
    }
    if (c == 'L') {
        while (*at < length && text[*at] != ';') ++*at;
        if (*at >= length) return false;
        ++*at;
        return true;
    }
    // strchr also matches the string's terminating zero, hence the separate test for '\0'.
    if (std::strchr("BCDFIJSZ", c) == nullptr || c == '\0') return false;
    ++*at;
    return true;
}

// Slot 1 at entry holds an int-like parameter: the first one of an instance method, the
// second one-slot one of a static method whose first parameter takes one slot.
bool slotOneIsIntLike(const ClassFile& file, const MemberInfo& method) {
    const std::uint8_t* text = nullptr;
    unsigned length = 0;
    // The descriptor must be readable, non-empty and begin with '('.
    if (!poolUtf8(file, method.descriptorIndex, &text, &length) || length == 0 || text[0] != '(') return false;
    unsigned at = 1;
    // An instance method has the receiver in slot 0, so its first parameter is already in slot 1.
    unsigned slot = (method.accessFlags & ACCESS_STATIC) != 0 ? 0 : 1;
    while (at < length && text[at] != ')') {
        unsigned char first = 0;
        if (!skipFieldType(text, length, &at, &first)) return false;
        // The parameter in slot 1 must start with I, S, C, B or Z; arrays and object types start
        // with '[' or 'L' and fail.
        if (slot == 1) return std::strchr("ISCBZ", first) != nullptr && first != '\0';
        // For a static method: (II)V puts the first int in slot 0, moves slot to 1, and the second
        // int passes. (JI)V puts the long in slots 0 and 1, slot becomes 2, and it fails.
        slot += (first == 'J' || first == 'D') ? 2 : 1;
        if (slot > 1) return false;
    }
    // Reached when the parameter list ends before any parameter lands in slot 1.
    return false;
}

// Copies a verification type, moving the offset of an uninitialized object's `new`.
bool copyVerificationType(ByteCursor& in, Sink& out) {
    // Tags 0 to 6 carry nothing more, tag 7 carries a pool index copied as is, and tag 8 carries
    // the code offset of its new instruction, which moves with the code. Any other tag fails.
    unsigned tag = readU1(in);
    put1(out, tag);
    if (tag <= ITEM_LAST_PLAIN) return in.ok;
    if (tag == ITEM_OBJECT) {
        put2(out, readU2(in));
        return in.ok;
    }
    if (tag != ITEM_UNINITIALIZED) return false;
    unsigned moved = 0;
    bool fits = shifted(readU2(in), &moved);
    put2(out, moved);
    return in.ok && fits;
}

bool copyVerificationTypes(ByteCursor& in, Sink& out, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        if (!copyVerificationType(in, out)) return false;
    }
    return true;
}

// The StackMapTable's body with the first frame's offset moved (a compact frame that no
// longer holds its delta takes its extended form) and every uninitialized type's offset.
bool rewriteStackMap(ByteCursor in, Sink& out) {
    // Only the first frame's offset_delta counts from offset 0; every later delta is relative to
    // the previous frame, and both frames move by the same amount, so only the first is shifted.
    unsigned count = readU2(in);
    put2(out, count);
    for (unsigned i = 0; i < count && in.ok; ++i) {
        bool first = i == 0;
        unsigned type = readU1(in);
        unsigned delta = 0;
        if (type <= SAME_LAST || (type >= SAME_LOCALS_1_FIRST && type <= SAME_LOCALS_1_LAST)) {
            bool withStackItem = type >= SAME_LOCALS_1_FIRST;
            // Example: a first same frame of type 10 becomes delta 14 and stays compact. Type 62
            // becomes 66, past 63, so it is written as same_frame_extended with a u2 delta of 66.
            // A same_locals_1 frame of type 125 (delta 61) becomes
            // same_locals_1_stack_item_extended with delta 65.
            delta = withStackItem ? type - SAME_LOCALS_1_FIRST : type;
            if (first && !shifted(delta, &delta)) return false;
            if (delta <= SAME_LAST) {
                put1(out, withStackItem ? SAME_LOCALS_1_FIRST + delta : delta);
            } else {
                put1(out, withStackItem ? SAME_LOCALS_1_EXTENDED : SAME_EXTENDED);
                put2(out, delta);
            }
            if (withStackItem && !copyVerificationType(in, out)) return false;
            continue;
        }
        // Types 128 to 246 are reserved in the class file format.
        if (type < SAME_LOCALS_1_EXTENDED) return false;   // reserved
        delta = readU2(in);
        if (first && !shifted(delta, &delta)) return false;
        // Types 247 and up carry an explicit u2 delta; the type byte itself is kept, since the
        // delta stays u2.
        put1(out, type);
        put2(out, delta);
        if (type == SAME_LOCALS_1_EXTENDED) {
            if (!copyVerificationType(in, out)) return false;
        } else if (type > SAME_EXTENDED && type <= APPEND_LAST) {
            if (!copyVerificationTypes(in, out, type - SAME_EXTENDED)) return false;
        } else if (type == FULL_FRAME) {
            unsigned locals = readU2(in);
            put2(out, locals);
            if (!copyVerificationTypes(in, out, locals)) return false;
            unsigned stack = readU2(in);
            put2(out, stack);
            if (!copyVerificationTypes(in, out, stack)) return false;
        } else if (type < CHOP_FIRST) {
            return false;
        }
    }
    // The table must use up its attribute body exactly, with no bytes left over.
    return in.ok && in.at == in.end;
}

// LineNumberTable (4-byte entries) and the two local variable tables (10-byte entries):
// an entry from offset 0 keeps its start, and a local variable's range grows over the
// inserted code, so parameters are seen there too; every other start moves.
bool rewriteOffsetTable(ByteCursor in, Sink& out, unsigned entrySize, bool hasLength) {
    // Each entry starts with start_pc and a second u2: the line number in LineNumberTable, the
    // range length in the local tables. The remaining bytes of an entry are copied unchanged.
    unsigned count = readU2(in);
    // The count must match the body size exactly, so every later read stays inside it.
    if (!in.ok || in.end - in.at != static_cast<std::size_t>(count) * entrySize) return false;
    put2(out, count);
    for (unsigned i = 0; i < count; ++i) {
        unsigned start = readU2(in);
        unsigned second = readU2(in);
        // A start at 0 stays at 0, so the inserted code belongs to the first line and the first
        // locals' ranges.
        if (start != 0 && !shifted(start, &start)) return false;
        // Only ranges from 0 are lengthened: a local declared at 0 then covers its old code at its
        // new place as well as the inserted bytes.
        if (start == 0 && hasLength && !shifted(second, &second)) return false;
        put2(out, start);
        put2(out, second);
        for (unsigned k = 4; k < entrySize; ++k) put1(out, readU1(in));
    }
    return in.ok;
}

enum Verdict {
    VERDICT_EDITABLE,
    VERDICT_DECLINED,
};

enum CodePart { PART_LINES, PART_LOCALS, PART_LOCAL_TYPES, PART_STACK_MAP, PART_UNKNOWN };

CodePart codePartOf(const ClassFile& file, unsigned nameIndex) {
    if (poolUtf8Is(file, nameIndex, "LineNumberTable")) return PART_LINES;
    if (poolUtf8Is(file, nameIndex, "LocalVariableTable")) return PART_LOCALS;
    if (poolUtf8Is(file, nameIndex, "LocalVariableTypeTable")) return PART_LOCAL_TYPES;
    if (poolUtf8Is(file, nameIndex, "StackMapTable")) return PART_STACK_MAP;
    return PART_UNKNOWN;
}

// Any attribute inside Code other than the four it knows fails the whole method, as does a
// malformed one.
bool rewriteCodePart(const ClassFile& file, const AttributeInfo& part, Sink& out) {
    ByteCursor body{file.bytes, part.end, part.bodyStart, true};
    switch (codePartOf(file, part.nameIndex)) {
        case PART_LINES: return rewriteOffsetTable(body, out, 4, false);
        case PART_LOCALS:
        case PART_LOCAL_TYPES: return rewriteOffsetTable(body, out, 10, true);
        case PART_STACK_MAP: return rewriteStackMap(body, out);
        case PART_UNKNOWN: break;
    }
    return false;
}

// The Code attribute at code with the call inserted; false when it cannot be edited. With a
// counting sink it checks and sizes, with a real one it writes.
// The 4 bytes inserted at offset 0, and the locals they read.
struct Inserted {
    std::uint8_t bytes[INSERTED_LENGTH];
    // max_locals must be at least this for the inserted code's local access to be valid.
    unsigned localsRead;
};

// Before advice loads the int in slot 1 and passes it to the native; after advice calls the native
// and stores its int result into slot 1. Dry runs pass reference 0, which gives the same length as
// the real call.
Inserted adviceCall(AdviceKind kind, unsigned nativeRef) {
    std::uint8_t high = static_cast<std::uint8_t>(nativeRef >> 8 & 0xFF);
    std::uint8_t low = static_cast<std::uint8_t>(nativeRef & 0xFF);
    if (kind == BEFORE_ADVICE) return Inserted{{OP_ILOAD_1, OP_INVOKESTATIC, high, low}, 2};
    return Inserted{{OP_INVOKESTATIC, high, low, OP_ISTORE_1}, 2};
}

// Passes the receiver in slot 0 to the callee, so only one local is needed.
Inserted receiverCall(unsigned nativeRef) {
    return Inserted{{OP_ALOAD_0, OP_INVOKESTATIC, static_cast<std::uint8_t>(nativeRef >> 8 & 0xFF),
                     static_cast<std::uint8_t>(nativeRef & 0xFF)},
                    1};
}

// Writes the whole Code attribute, header included, into out; it returns false rather than write
// anything that would not fit the format.
bool rewriteCode(const ClassFile& file, const AttributeInfo& code, const Inserted& inserted, Sink& out) {
    ByteCursor in{file.bytes, code.end, code.bodyStart, true};
    unsigned maxStack = readU2(in);
    unsigned maxLocals = readU2(in);
    std::uint32_t codeLength = readU4(in);
    std::size_t codeStart = in.at;
    // Empty code, code too long to grow by four bytes, or too few locals for the inserted loads
    // and stores all decline the method.
    if (!in.ok || codeLength == 0 || codeLength > MAX_CODE_LENGTH - INSERTED_LENGTH || maxLocals < inserted.localsRead) {
        return false;
    }
    if (!skipBytes(in, codeLength)) return false;
    unsigned handlers = readU2(in);
    std::size_t handlersStart = in.at;
    if (!skipBytes(in, static_cast<std::size_t>(handlers) * 8)) return false;
    unsigned partCount = readU2(in);
    if (!in.ok) return false;

    // The attribute length is written as 0 and patched at the end, once the body size is known;
    // the counting pass needs only the size, so it skips the patch.
    std::size_t lengthAt = out.at;
    put2(out, code.nameIndex);
    put4(out, 0);   // the length, filled in below
    std::size_t bodyAt = out.at;
    // At offset 0 the operand stack is empty and the inserted code holds at most one value on it,
    // so a max_stack of 0 is raised to 1 and any other value is kept.
    put2(out, maxStack == 0 ? 1 : maxStack);
    put2(out, maxLocals);
    put4(out, codeLength + INSERTED_LENGTH);
    // Branch offsets in the original code are relative, and a shift of four keeps the 4-byte
    // alignment of switch padding, so the old code is copied byte for byte after the inserted
    // bytes.
    putBytes(out, inserted.bytes, INSERTED_LENGTH);
    putBytes(out, file.bytes + codeStart, codeLength);
    put2(out, handlers);
    ByteCursor table{file.bytes, code.end, handlersStart, true};
    // Each handler's start_pc, end_pc and handler_pc move; catch_type is a pool index and is
    // copied unchanged.
    for (unsigned i = 0; i < handlers; ++i) {
        for (int pc = 0; pc < 3; ++pc) {
            unsigned moved = 0;
            if (!shifted(readU2(table), &moved)) return false;
            put2(out, moved);
        }
        put2(out, readU2(table));   // catch type
    }
    put2(out, partCount);
    std::size_t at = in.at;
    for (unsigned i = 0; i < partCount; ++i) {
        AttributeInfo part;
        // readAttribute bounds each part by the Code attribute's end; at then moves to the part's
        // end.
        if (!readAttribute(file, at, code.end, &part)) return false;
        put2(out, part.nameIndex);
        std::size_t partLengthAt = out.at;
        put4(out, 0);
        std::size_t partBodyAt = out.at;
        if (!rewriteCodePart(file, part, out)) return false;
        // Patches the part's own length the same way as the Code length, only when writing.
        if (out.data != nullptr && out.ok) {
            std::size_t end = out.at;
            out.at = partLengthAt;
            put4(out, static_cast<std::uint32_t>(end - partBodyAt));
            out.at = end;
        }
        at = part.end;
    }
    // The parts must end exactly where the Code attribute ends.
    if (at != code.end) return false;
    if (out.data != nullptr && out.ok) {
        std::size_t end = out.at;
        // Two bytes past lengthAt skips the name index and lands on the u4 length.
        out.at = lengthAt + 2;
        put4(out, static_cast<std::uint32_t>(end - bodyAt));
        out.at = end;
    }
    return out.ok;
}

// The method's one Code attribute; false when it has none or more than one.
bool findCode(const ClassFile& file, const MemberInfo& method, AttributeInfo* code) {
    bool found = false;
    std::size_t at = method.attributesStart;
    for (unsigned i = 0; i < method.attributeCount; ++i) {
        AttributeInfo attribute;
        if (!readAttribute(file, at, method.end, &attribute)) return false;
        if (poolUtf8Is(file, attribute.nameIndex, "Code")) {
            if (found) return false;
            *code = attribute;
            found = true;
        }
        at = attribute.end;
    }
    return found;
}

// The native for this kind must be available, the method must have a body, slot 1 must hold an
// int-like parameter, and a dry run of the rewrite with a counting sink must succeed.
bool isEditable(const ClassFile& file, const MemberInfo& method, AdviceKind kind, unsigned nativesAvailable) {
    if ((nativeOf(kind) & nativesAvailable) == 0) return false;
    if ((method.accessFlags & (ACCESS_NATIVE | ACCESS_ABSTRACT)) != 0) return false;
    if (!slotOneIsIntLike(file, method)) return false;
    AttributeInfo code;
    if (!findCode(file, method, &code)) return false;
    Sink counting{nullptr, 0, 0, true};
    return rewriteCode(file, code, adviceCall(kind, 0), counting);
}

// natives and nativesAvailable are bit masks of ADVICE_NATIVE_BEFORE and ADVICE_NATIVE_AFTER; a
// reference of 0 means that native is not added.
struct Plan {
    unsigned natives;           // to add
    unsigned beforeRef;         // pool indices of the natives' method references
    unsigned afterRef;
    unsigned nativesAvailable;  // what an advice method may call
};

// The method with the call in front of its code; its attributes were read once already.
void writeEditedMethod(const ClassFile& file, const MemberInfo& method, const Inserted& inserted, Sink& out) {
    putBytes(out, file.bytes + method.start, method.attributesStart - method.start);
    std::size_t at = method.attributesStart;
    for (unsigned i = 0; i < method.attributeCount; ++i) {
        AttributeInfo attribute;
        readAttribute(file, at, method.end, &attribute);
        if (poolUtf8Is(file, attribute.nameIndex, "Code")) {
            if (!rewriteCode(file, attribute, inserted, out)) out.ok = false;
        } else {
            putBytes(out, file.bytes + attribute.start, attribute.end - attribute.start);
        }
        at = attribute.end;
    }
}

// Advice methods that cannot be edited are counted as declined and copied whole, as are all other
// methods.
void writeMethod(const ClassFile& file, const MemberInfo& method, const Plan& plan, Sink& out, AdviceEditResult* result) {
    AdviceKind kind = adviceKindOf(file, method);
    if (kind == NOT_ADVICE || !isEditable(file, method, kind, plan.nativesAvailable)) {
        if (kind != NOT_ADVICE) ++result->declined;
        putBytes(out, file.bytes + method.start, method.end - method.start);
        return;
    }
    ++result->edited;
    // The reference picked matches the kind, so a before method calls the before native and an
    // after method the after native.
    writeEditedMethod(file, method, adviceCall(kind, kind == BEFORE_ADVICE ? plan.beforeRef : plan.afterRef), out);
}

// The entry body is the C string's bytes, with its strlen as the u2 length.
void putUtf8(Sink& out, const char* text) {
    put1(out, POOL_UTF8);
    std::size_t length = std::strlen(text);
    put2(out, static_cast<unsigned>(length));
    putBytes(out, reinterpret_cast<const std::uint8_t*>(text), length);
}

// Name, descriptor, NameAndType, and the reference to that method of the class at
// classIndex: four entries from first.
void putMethodEntries(Sink& out, unsigned first, unsigned classIndex, const char* name, const char* descriptor) {
    putUtf8(out, name);
    putUtf8(out, descriptor);
    put1(out, POOL_NAME_AND_TYPE);
    put2(out, first);
    put2(out, first + 1);
    put1(out, POOL_METHODREF);
    put2(out, classIndex);
    put2(out, first + 2);
}

// nameIndex + 1 is the descriptor entry putMethodEntries wrote right after the name.
void putNativeMethod(Sink& out, unsigned nameIndex) {
    put2(out, ADVICE_NATIVE_ACCESS);
    put2(out, nameIndex);
    put2(out, nameIndex + 1);
    put2(out, 0);   // no attributes
}

unsigned countNatives(unsigned natives) {
    return ((natives & ADVICE_NATIVE_BEFORE) != 0 ? 1u : 0u) + ((natives & ADVICE_NATIVE_AFTER) != 0 ? 1u : 0u);
}

// Bytes 0 to 7 hold the magic number and versions; the pool count at 8 is raised and new entries
// follow the old ones, since constant_pool_count is one past the highest index. Methods are
// rewritten, the natives appended to them, and everything after the methods is copied.
void writeClass(const ClassFile& file, const Plan& plan, Sink& out, AdviceEditResult* result) {
    constexpr unsigned ENTRIES_PER_NATIVE = 4;
    unsigned natives = countNatives(plan.natives);
    putBytes(out, file.bytes, 8);
    // Example: a pool count of 20 with both natives added becomes 28.
    put2(out, file.poolCount + natives * ENTRIES_PER_NATIVE);
    putBytes(out, file.bytes + 10, file.poolEnd - 10);
    if (plan.beforeRef != 0) {
        putMethodEntries(out, plan.beforeRef - 3, file.thisClass, BEFORE_ADVICE_NATIVE, BEFORE_ADVICE_NATIVE_DESCRIPTOR);
    }
    if (plan.afterRef != 0) {
        putMethodEntries(out, plan.afterRef - 3, file.thisClass, AFTER_ADVICE_NATIVE, AFTER_ADVICE_NATIVE_DESCRIPTOR);
    }
    putBytes(out, file.bytes + file.poolEnd, file.methodsCountAt - file.poolEnd);
    put2(out, file.methodCount + natives);
    std::size_t at = file.methodsCountAt + 2;
    for (unsigned i = 0; i < file.methodCount; ++i) {
        MemberInfo method;
        readMember(file, at, &method);   // the parse walked every member
        writeMethod(file, method, plan, out, result);
        at = method.end;
    }
    // Natives are declared in the same order as their pool entries, before then after.
    if (plan.beforeRef != 0) putNativeMethod(out, plan.beforeRef - 3);
    if (plan.afterRef != 0) putNativeMethod(out, plan.afterRef - 3);
    putBytes(out, file.bytes + file.methodsEnd, file.size - file.methodsEnd);
}

// What the class's methods ask for: the natives its editable advice methods call, whether
// it has advice methods at all, whether it was edited already.
struct Survey {
    // Bits of the natives that editable advice methods would call.
    unsigned needed;
    // Every advice method by name, editable or not.
    unsigned adviceMethods;
    bool hasNatives;
};

// Each method header is read again from the already parsed class; editability is tested against
// nativesAvailable.
Survey surveyMethods(const ClassFile& file, unsigned nativesAvailable) {
    Survey survey{0, 0, false};
    std::size_t at = file.methodsCountAt + 2;
    for (unsigned i = 0; i < file.methodCount; ++i) {
        MemberInfo method;
        readMember(file, at, &method);
        at = method.end;
        if (isAddedNative(file, method)) survey.hasNatives = true;
        AdviceKind kind = adviceKindOf(file, method);
        if (kind == NOT_ADVICE) continue;
        ++survey.adviceMethods;
        if (isEditable(file, method, kind, nativesAvailable)) survey.needed |= nativeOf(kind);
    }
    return survey;
}

void editAdviceIn(const ClassFile& file, unsigned nativesKept, EditAllocator allocate, void* context,
                  AdviceEditResult* result) {
    constexpr unsigned MAX_POOL_COUNT = 65535;
    constexpr unsigned ENTRIES_PER_NATIVE = 4;
    // With no natives kept, both are assumed available while surveying, so the survey finds every
    // native that could be used.
    Plan plan{0, 0, 0, nativesKept != 0 ? nativesKept : ADVICE_NATIVE_BEFORE | ADVICE_NATIVE_AFTER};
    Survey survey = surveyMethods(file, plan.nativesAvailable);
    // Bytes that already call the natives were edited before; a redefinition keeps the
    // natives even when no advice method is left to call them.
    if (survey.hasNatives || (survey.adviceMethods == 0 && nativesKept == 0)) return;
    // Kept natives are always added again, whatever the survey found; otherwise only the natives
    // some editable method needs.
    plan.natives = nativesKept != 0 ? nativesKept : survey.needed;
    // An interface may not declare native methods: its default advice methods stay as they are.
    bool isInterface = (file.accessFlags & ACCESS_INTERFACE) != 0;
    unsigned added = countNatives(plan.natives);
    // Declined when nothing needs a native, the class is an interface, or the pool or method count
    // would pass its u2 limit.
    if (plan.natives == 0 || isInterface || file.poolCount + added * ENTRIES_PER_NATIVE > MAX_POOL_COUNT ||
        file.methodCount + added > MAX_U2) {
        result->outcome = ADVICE_EDIT_DECLINED;
        result->declined = survey.adviceMethods;
        return;
    }
    // New entries start at the old pool count. Example: count 20 with both natives gives beforeRef
    // 23 and afterRef 27; with only the after native afterRef is 23. This matches the order
    // writeClass emits them.
    unsigned next = file.poolCount;
    if ((plan.natives & ADVICE_NATIVE_BEFORE) != 0) {
        plan.beforeRef = next + 3;
        next += ENTRIES_PER_NATIVE;
    }
    if ((plan.natives & ADVICE_NATIVE_AFTER) != 0) plan.afterRef = next + 3;
    // From here advice methods may call only the natives actually added, so later editability
    // checks agree with the plan.
    plan.nativesAvailable = plan.natives;

    // The counting pass tallies into a copy, so edited and declined are counted once, by the
    // writing pass.
    AdviceEditResult counted = *result;
    Sink counting{nullptr, 0, 0, true};
    writeClass(file, plan, counting, &counted);
    if (!counting.ok) {
        result->outcome = ADVICE_EDIT_DECLINED;
        result->declined = survey.adviceMethods;
        return;
    }
    // The allocator is asked for exactly the counted size; a null result reports no memory and
    // leaves bytes unset.
    std::uint8_t* data = allocate(context, counting.at);
    if (data == nullptr) {
        result->outcome = ADVICE_EDIT_NO_MEMORY;
        return;
    }
    Sink out{data, counting.at, 0, true};
    writeClass(file, plan, out, result);
    result->bytes = data;
    result->size = out.at;
    result->natives = plan.natives;
    // The second walk makes the same choices as the first, so it fills what was counted.
    result->outcome = out.ok && out.at == counting.at ? ADVICE_EDIT_DONE : ADVICE_EDIT_DECLINED;
}

// The receiver call's edit: where the method is and what it calls.
struct ReceiverCallPlan {
    // Held by reference: the plan must not outlive the callee the caller passed in.
    const StaticCallee& callee;
    MemberInfo method;    // the method to edit, found by name and descriptor
    unsigned calleeRef;   // the pool index of the callee's method reference
};

// Whether the pool entry at index is a method reference to the callee.
bool refersTo(const ClassFile& file, unsigned index, const StaticCallee& callee) {
    // A Methodref's class index sits at byte 1 of the entry and its NameAndType index at byte 3; a
    // NameAndType likewise holds name at 1 and descriptor at 3. All five pieces must match.
    if (poolTag(file, index) != POOL_METHODREF) return false;
    unsigned owner = poolU2(file, index, 1);
    unsigned nameAndType = poolU2(file, index, 3);
    return poolTag(file, owner) == POOL_CLASS && poolUtf8Is(file, poolU2(file, owner, 1), callee.className) &&
           poolTag(file, nameAndType) == POOL_NAME_AND_TYPE &&
           poolUtf8Is(file, poolU2(file, nameAndType, 1), callee.name) &&
           poolUtf8Is(file, poolU2(file, nameAndType, 3), callee.descriptor);
}

// Code that begins with the call already: bytes edited before and handed back.
bool startsWithCall(const ClassFile& file, const AttributeInfo& code, const StaticCallee& callee) {
    // The first four code bytes are compared with the inserted call; code shorter than four bytes
    // never matches.
    ByteCursor in{file.bytes, code.end, code.bodyStart, true};
    skipBytes(in, 4);   // max_stack, max_locals
    std::uint32_t length = readU4(in);
    unsigned load = readU1(in);
    unsigned invoke = readU1(in);
    unsigned ref = readU2(in);
    return in.ok && length >= INSERTED_LENGTH && load == OP_ALOAD_0 && invoke == OP_INVOKESTATIC &&
           refersTo(file, ref, callee);
}

// Finds the instance method with code to edit; DONE means found and editable, NONE that the
// class has no such method or that it calls the callee first already.
AdviceEdit findReceiverCallTarget(const ClassFile& file, const char* methodName, const char* methodDescriptor,
                                  ReceiverCallPlan* plan) {
    // The first method matching both name and descriptor decides the outcome; no later method is
    // looked at.
    std::size_t at = file.methodsCountAt + 2;
    for (unsigned i = 0; i < file.methodCount; ++i) {
        MemberInfo method;
        readMember(file, at, &method);   // the parse walked every member
        at = method.end;
        if (!poolUtf8Is(file, method.nameIndex, methodName) ||
            !poolUtf8Is(file, method.descriptorIndex, methodDescriptor)) {
            continue;
        }
        plan->method = method;
        AttributeInfo code;
        Sink counting{nullptr, 0, 0, true};
        // A constructor's receiver is not yet an object it may pass on.
        bool editable = (method.accessFlags & (ACCESS_STATIC | ACCESS_NATIVE | ACCESS_ABSTRACT)) == 0 &&
                        !poolUtf8Is(file, method.nameIndex, "<init>") && findCode(file, method, &code);
        if (editable && startsWithCall(file, code, plan->callee)) return ADVICE_EDIT_NONE;
        // A dry run with a counting sink, as for advice methods, checks that the code and its
        // parts can be rewritten.
        bool rewritable = editable && rewriteCode(file, code, receiverCall(0), counting);
        return rewritable ? ADVICE_EDIT_DONE : ADVICE_EDIT_DECLINED;
    }
    return ADVICE_EDIT_NONE;
}

// The callee's class, then its name, descriptor, NameAndType and method reference: six entries.
constexpr unsigned CALLEE_ENTRIES = 6;

// Adds six entries from the old pool count: the class name, its Class entry, then the four method
// entries. Bytes before and after the target method are copied unchanged, and the method count
// stays the same.
void writeReceiverCallClass(const ClassFile& file, const ReceiverCallPlan& plan, Sink& out) {
    unsigned first = file.poolCount;
    putBytes(out, file.bytes, 8);
    put2(out, file.poolCount + CALLEE_ENTRIES);
    putBytes(out, file.bytes + 10, file.poolEnd - 10);
    putUtf8(out, plan.callee.className);
    put1(out, POOL_CLASS);
    put2(out, first);
    putMethodEntries(out, first + 2, first + 1, plan.callee.name, plan.callee.descriptor);
    putBytes(out, file.bytes + file.poolEnd, plan.method.start - file.poolEnd);
    writeEditedMethod(file, plan.method, receiverCall(plan.calleeRef), out);
    putBytes(out, file.bytes + plan.method.end, file.size - plan.method.end);
}

void insertReceiverCallIn(const ClassFile& file, const char* methodName, const char* methodDescriptor,
                          ReceiverCallPlan& plan, EditAllocator allocate, void* context, AdviceEditResult* result) {
    constexpr unsigned MAX_POOL_COUNT = 65535;
    AdviceEdit found = findReceiverCallTarget(file, methodName, methodDescriptor, &plan);
    if (found == ADVICE_EDIT_NONE) return;
    if (found == ADVICE_EDIT_DECLINED || file.poolCount + CALLEE_ENTRIES > MAX_POOL_COUNT) {
        result->outcome = ADVICE_EDIT_DECLINED;
        result->declined = 1;
        return;
    }
    // The Methodref is the last new entry: a pool count of 30 gives entries 30 to 35 and a
    // reference of 35.
    plan.calleeRef = file.poolCount + CALLEE_ENTRIES - 1;
    Sink counting{nullptr, 0, 0, true};
    writeReceiverCallClass(file, plan, counting);
    // A failed counting pass declines without calling the allocator.
    std::uint8_t* data = counting.ok ? allocate(context, counting.at) : nullptr;
    if (data == nullptr) {
        result->outcome = counting.ok ? ADVICE_EDIT_NO_MEMORY : ADVICE_EDIT_DECLINED;
        return;
    }
    Sink out{data, counting.at, 0, true};
    writeReceiverCallClass(file, plan, out);
    result->bytes = data;
    result->size = out.at;
    result->edited = 1;
    result->outcome = out.ok && out.at == counting.at ? ADVICE_EDIT_DONE : ADVICE_EDIT_DECLINED;
}

}  // namespace

// Scans raw bytes for "Advice" preceded by "before" or "after", without parsing. A method name
// appears in the pool as these plain bytes, so false means no advice method can be present; true
// only means the text occurs somewhere.
bool mayDeclareAdvice(const std::uint8_t* bytes, std::size_t size) {
    static const char ADVICE[] = "Advice";
    constexpr std::size_t ADVICE_LENGTH = sizeof ADVICE - 1;
    const std::uint8_t* end = bytes + size;
    const std::uint8_t* at = bytes;
    while (bytes != nullptr && static_cast<std::size_t>(end - at) >= ADVICE_LENGTH) {
        const void* found = memmem(at, static_cast<std::size_t>(end - at), ADVICE, ADVICE_LENGTH);
        if (found == nullptr) return false;
        const std::uint8_t* hit = static_cast<const std::uint8_t*>(found);
        std::size_t before = static_cast<std::size_t>(hit - bytes);
        if ((before >= 6 && std::memcmp(hit - 6, "before", 6) == 0) ||
            (before >= 5 && std::memcmp(hit - 5, "after", 5) == 0)) {
            return true;
        }
        // The next search starts one byte past the hit, so a match overlapping it is still found.
        at = hit + 1;
    }
    return false;
}

// Only the two native bits of nativesKept are kept. The outcome stays NONE when the class has
// nothing to edit. The parsed class is released before returning, even when the edit fails.
AdviceEditResult editAdviceMethods(const std::uint8_t* bytes, std::size_t size, unsigned nativesKept,
                                   EditAllocator allocate, void* context) {
    AdviceEditResult result{ADVICE_EDIT_NONE, 0, 0, 0, nullptr, 0};
    ClassFile file;
    switch (parseClassFile(bytes, size, &file)) {
        case CLASS_PARSED: break;
        case CLASS_MALFORMED: result.outcome = ADVICE_EDIT_MALFORMED; return result;
        case CLASS_NO_MEMORY: result.outcome = ADVICE_EDIT_NO_MEMORY; return result;
    }
    editAdviceIn(file, nativesKept & (ADVICE_NATIVE_BEFORE | ADVICE_NATIVE_AFTER), allocate, context, &result);
    releaseClassFile(&file);
    return result;
}

// Parses, edits at most one method and releases the parsed class; the outcome stays NONE when no
// matching method exists or it already starts with the call.
AdviceEditResult insertReceiverCall(const std::uint8_t* bytes, std::size_t size, const char* methodName,
                                    const char* methodDescriptor, const StaticCallee& callee, EditAllocator allocate,
                                    void* context) {
    AdviceEditResult result{ADVICE_EDIT_NONE, 0, 0, 0, nullptr, 0};
    ClassFile file;
    switch (parseClassFile(bytes, size, &file)) {
        case CLASS_PARSED: break;
        case CLASS_MALFORMED: result.outcome = ADVICE_EDIT_MALFORMED; return result;
        case CLASS_NO_MEMORY: result.outcome = ADVICE_EDIT_NO_MEMORY; return result;
    }
    ReceiverCallPlan plan{callee, MemberInfo{}, 0};
    insertReceiverCallIn(file, methodName, methodDescriptor, plan, allocate, context, &result);
    releaseClassFile(&file);
    return result;
}

// Builds a minimal final synthetic class, extending java/lang/Object, that declares one static
// native method. With null out the sink only counts, so the call returns the size needed; too
// small a buffer gives 0.
std::size_t writeNativeHolderClass(const StaticCallee& native, std::uint8_t* out, std::size_t capacity) {
    constexpr unsigned JAVA_21_MAJOR = 65;
    constexpr unsigned HOLDER_ACCESS = 0x0010 | 0x0020 | 0x1000;   // final super synthetic
    constexpr unsigned METHOD_ACCESS = 0x0008 | 0x0100 | 0x1000;   // static native synthetic
    Sink sink{out, capacity, 0, true};
    put4(sink, 0xCAFEBABE);
    put2(sink, 0);
    put2(sink, JAVA_21_MAJOR);
    // constant_pool_count is one past the highest index, so six entries need 7.
    put2(sink, 7);                                   // six entries
    putUtf8(sink, native.className);                 // 1
    put1(sink, POOL_CLASS);                          // 2
    put2(sink, 1);
    putUtf8(sink, "java/lang/Object");               // 3
    put1(sink, POOL_CLASS);                          // 4
    put2(sink, 3);
    putUtf8(sink, native.name);                      // 5
    putUtf8(sink, native.descriptor);                // 6
    put2(sink, HOLDER_ACCESS);
    put2(sink, 2);                                   // this class
    put2(sink, 4);                                   // its super class
    put2(sink, 0);                                   // interfaces
    put2(sink, 0);                                   // fields
    put2(sink, 1);                                   // methods
    put2(sink, METHOD_ACCESS);
    // The method's name and descriptor are the pool entries at indices 5 and 6.
    put2(sink, 5);
    put2(sink, 6);
    put2(sink, 0);                                   // its attributes
    put2(sink, 0);                                   // the class's attributes
    return sink.ok ? sink.at : 0;
}

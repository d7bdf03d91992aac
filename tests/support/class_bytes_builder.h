// Builders for what the VM hands out for a class: a constant pool in class-file form (as
// GetConstantPool gives it) and a method's bytecodes (as GetBytecodes gives them).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <jni.h>

namespace classbytes {

// Opcodes the tests use by name.
enum Op : std::uint8_t {
    // Values are the standard JVM opcode bytes; an opcode's operands are appended separately by
    // CodeBuilder.
    NOP = 0x00,
    ICONST_0 = 0x03,
    BIPUSH = 0x10,
    SIPUSH = 0x11,
    LDC = 0x12,
    LDC_W = 0x13,
    LDC2_W = 0x14,
    ILOAD = 0x15,
    ALOAD = 0x19,
    ALOAD_0 = 0x2a,
    ALOAD_1 = 0x2b,
    ISTORE = 0x36,
    ASTORE_1 = 0x4c,
    POP = 0x57,
    DUP = 0x59,
    IINC = 0x84,
    IFEQ = 0x99,
    GOTO = 0xa7,
    RET = 0xa9,
    TABLESWITCH = 0xaa,
    LOOKUPSWITCH = 0xab,
    IRETURN = 0xac,
    RETURN = 0xb1,
    GETFIELD = 0xb4,
    INVOKEVIRTUAL = 0xb6,
    INVOKESPECIAL = 0xb7,
    INVOKESTATIC = 0xb8,
    INVOKEINTERFACE = 0xb9,
    INVOKEDYNAMIC = 0xba,
    NEW = 0xbb,
    NEWARRAY = 0xbc,
    ATHROW = 0xbf,
    CHECKCAST = 0xc0,
    MONITORENTER = 0xc2,
    MONITOREXIT = 0xc3,
    WIDE = 0xc4,
    MULTIANEWARRAY = 0xc5,
    IFNULL = 0xc6,
    GOTO_W = 0xc8,
    JSR_W = 0xc9,
};

// Appends entries and hands out their indices; Long and Double take two.
class PoolBuilder {
public:
    // Tag 1, then the byte count as two big-endian bytes, then the string's bytes as they are,
    // with no conversion to the class file's modified UTF-8.
    int utf8(const std::string& text) {
        tag(1);
        u2(static_cast<int>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return take(1);
    }
    // Tag 3 followed by the value's four bytes, high byte first; a negative value goes in as its
    // two's-complement bits.
    int integer(std::int32_t value) { return fixed(3, static_cast<std::uint32_t>(value), 4); }
    // memcpy gives the float's exact bit pattern without aliasing the float as an integer.
    int floating(float value) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return fixed(4, bits, 4);
    }
    // A Long occupies two pool indices, so if count_ is 4 this returns 4 and the next entry gets
    // 6.
    int longValue(std::int64_t value) { return fixed(5, static_cast<std::uint64_t>(value), 8, 2); }
    int doubleValue(double value) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return fixed(6, bits, 8, 2);
    }
    int classRef(int name) { return refs(7, {name}); }
    int string(int text) { return refs(8, {text}); }
    int fieldref(int owner, int nat) { return refs(9, {owner, nat}); }
    int methodref(int owner, int nat) { return refs(10, {owner, nat}); }
    int interfaceMethodref(int owner, int nat) { return refs(11, {owner, nat}); }
    int nameAndType(int name, int descriptor) { return refs(12, {name, descriptor}); }
    // The reference kind is a single byte, unlike the two-byte indices that follow the tag in
    // refs.
    int methodHandle(int kind, int reference) {
        tag(15);
        bytes_.push_back(static_cast<std::uint8_t>(kind));
        u2(reference);
        return take(1);
    }
    int methodType(int descriptor) { return refs(16, {descriptor}); }
    int dynamic(int bootstrap, int nat) { return refs(17, {bootstrap, nat}); }
    int invokeDynamic(int bootstrap, int nat) { return refs(18, {bootstrap, nat}); }
    int module(int name) { return refs(19, {name}); }
    int package(int name) { return refs(20, {name}); }

    // The whole chain for a call of owner.name descriptor: Utf8s, Class, NameAndType, ref.
    int method(const std::string& owner, const std::string& name, const std::string& descriptor,
               bool onInterface = false) {
        // On a fresh builder the owner's Utf8 is index 1, its Class is 2, the two Utf8s for name
        // and descriptor take 3 and 4, the NameAndType is 5, and the returned ref is 6.
        int ownerClass = classRef(utf8(owner));
        int nat = nameAndType(utf8(name), utf8(descriptor));
        return onInterface ? interfaceMethodref(ownerClass, nat) : methodref(ownerClass, nat);
    }

    // Raw bytes, for garbling.
    void raw(std::initializer_list<std::uint8_t> more) { bytes_.insert(bytes_.end(), more); }
    // Raises count() without writing any bytes, so the count and the bytes can be made to
    // disagree.
    void countExtra(int more) { count_ += more; }

    // As GetConstantPool gives them: entries plus one, and the entries' bytes.
    jint count() const { return count_; }
    const std::vector<unsigned char>& bytes() const { return bytes_; }
    // The mutable overload lets a test overwrite bytes after the entries are built.
    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    void tag(int t) { bytes_.push_back(static_cast<std::uint8_t>(t)); }
    // Writes only the low 16 bits, high byte first; larger values are cut to two bytes.
    void u2(int v) {
        bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(v));
    }
    // Returns the index before advancing, so entries are numbered in the order they were appended.
    int take(int width) {
        int index = count_;
        count_ += width;
        return index;
    }
    // size 4 gives shifts 24, 16, 8 and 0, which writes the value big-endian.
    int fixed(int t, std::uint64_t value, int size, int width = 1) {
        tag(t);
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
        return take(width);
    }
    int refs(int t, std::initializer_list<int> indices) {
        tag(t);
        for (int i : indices) u2(i);
        return take(1);
    }

    std::vector<unsigned char> bytes_;
    // Index 0 is never used in a pool, so numbering starts at 1 and count() ends up as entries
    // plus one.
    jint count_ = 1;
};

// Appends instructions; each returns the offset of the instruction it wrote.
class CodeBuilder {
public:
    jint here() const { return static_cast<jint>(code_.size()); }
    jint op(std::uint8_t opcode, std::initializer_list<std::uint8_t> operands = {}) {
        jint at = here();
        code_.push_back(opcode);
        code_.insert(code_.end(), operands);
        return at;
    }
    // The index is big-endian; invokeinterface also gets its count byte 1 and a zero byte, and
    // invokedynamic gets two zero bytes.
    jint invoke(std::uint8_t opcode, int index) {
        jint at = op(opcode, {static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)});
        if (opcode == INVOKEINTERFACE) code_.insert(code_.end(), {1, 0});   // count, zero
        if (opcode == INVOKEDYNAMIC) code_.insert(code_.end(), {0, 0});
        return at;
    }
    // A tableswitch over low..high; the padding is whatever aligns to offset 0.
    jint tableswitch(std::int32_t low, std::int32_t high, std::int32_t target = 0) {
        // With the opcode at offset 1, pad adds two zeros so the default sits at offset 4; every
        // one of the high minus low plus 1 entries jumps to target.
        jint at = op(TABLESWITCH);
        pad();
        s4(target);
        s4(low);
        s4(high);
        // The counter is 64-bit so that high equal to INT32_MAX still ends the loop.
        for (std::int64_t k = low; k <= high; ++k) s4(target);
        return at;
    }
    jint lookupswitch(std::int32_t pairs, std::int32_t target = 0) {
        jint at = op(LOOKUPSWITCH);
        pad();
        s4(target);
        s4(pairs);
        for (std::int32_t k = 0; k < pairs; ++k) {
            // Keys 0, 10, 20 and so on are ascending; every pair jumps to target, and a negative
            // count writes no pairs.
            s4(k * 10);
            s4(target);
        }
        return at;
    }
    void s4(std::int32_t v) {
        std::uint32_t u = static_cast<std::uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) code_.push_back(static_cast<std::uint8_t>(u >> shift));
    }

    jint length() const { return here(); }
    const std::vector<unsigned char>& code() const { return code_; }
    std::vector<unsigned char>& code() { return code_; }

private:
    // Aligns to multiples of 4 counted from the start of this buffer, so the buffer must begin at
    // method offset 0.
    void pad() {
        while (code_.size() % 4 != 0) code_.push_back(0);
    }
    std::vector<unsigned char> code_;
};

}  // namespace classbytes

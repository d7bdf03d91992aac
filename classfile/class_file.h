// Reading a class file as the VM receives it (JVMS chapter 4, versions up to 69): the
// constant pool of every tag, the fields, the methods and the attributes, each located by
// its offset into the bytes, nothing copied.
//
// The bytes are untrusted: every read is bounded by them, and a file that does not parse
// to its exact end (unknown tag, truncated entry, a length that disagrees with the bytes)
// is refused as a whole.
#pragma once

#include <cstddef>
#include <cstdint>

// A cursor that never reads past its end: a read that would leaves ok false and gives 0.
struct ByteCursor {
    const std::uint8_t* bytes;
    std::size_t end;
    std::size_t at;
    bool ok;
};

unsigned readU1(ByteCursor& cursor);
unsigned readU2(ByteCursor& cursor);
std::uint32_t readU4(ByteCursor& cursor);
// Moves over count bytes; false (and ok false) when fewer are left.
bool skipBytes(ByteCursor& cursor, std::size_t count);

enum : unsigned {
    POOL_UTF8 = 1,
    POOL_INTEGER = 3,
    POOL_FLOAT = 4,
    POOL_LONG = 5,
    POOL_DOUBLE = 6,
    POOL_CLASS = 7,
    POOL_STRING = 8,
    POOL_FIELDREF = 9,
    POOL_METHODREF = 10,
    POOL_INTERFACE_METHODREF = 11,
    POOL_NAME_AND_TYPE = 12,
    POOL_METHOD_HANDLE = 15,
    POOL_METHOD_TYPE = 16,
    POOL_DYNAMIC = 17,
    POOL_INVOKE_DYNAMIC = 18,
    POOL_MODULE = 19,
    POOL_PACKAGE = 20,
};

// Access flags as the class file has them.
enum : unsigned {
    ACCESS_STATIC = 0x0008,
    ACCESS_NATIVE = 0x0100,
    ACCESS_INTERFACE = 0x0200,
    ACCESS_ABSTRACT = 0x0400,
};

// Where each part of one class file lies. poolOffsets is malloc'ed: one offset per pool
// index, that of the entry's tag, or 0 for index 0 and the unusable slot after a Long or a
// Double.
struct ClassFile {
    const std::uint8_t* bytes;
    std::size_t size;
    unsigned majorVersion;
    unsigned poolCount;            // as in the file: entries plus one
    std::uint32_t* poolOffsets;
    std::size_t poolEnd;           // just after the last entry
    unsigned accessFlags;
    unsigned thisClass;
    std::size_t methodsCountAt;    // the u2 count of the methods
    unsigned methodCount;
    std::size_t methodsEnd;        // just after the last method
};

enum ClassParse { CLASS_PARSED, CLASS_MALFORMED, CLASS_NO_MEMORY };

// On CLASS_PARSED the caller releases the result; anything else leaves nothing to release.
ClassParse parseClassFile(const std::uint8_t* bytes, std::size_t size, ClassFile* file);
void releaseClassFile(ClassFile* file);

// The tag at index, 0 for an index that names no entry.
unsigned poolTag(const ClassFile& file, unsigned index);
// The bytes of the Utf8 entry at index; false when index is not a Utf8 entry.
bool poolUtf8(const ClassFile& file, unsigned index, const std::uint8_t** text, unsigned* length);
bool poolUtf8Is(const ClassFile& file, unsigned index, const char* literal);
// The u2 at offset from the entry's tag (1: the first index of a Class, a NameAndType...).
unsigned poolU2(const ClassFile& file, unsigned index, unsigned offset);

// A field or a method: flags, name, descriptor, then its attributes up to end.
struct MemberInfo {
    std::size_t start;
    std::size_t end;
    unsigned accessFlags;
    unsigned nameIndex;
    unsigned descriptorIndex;
    unsigned attributeCount;
    std::size_t attributesStart;
};

// An attribute: the u2 name index and u4 length at start, the body from bodyStart to end.
struct AttributeInfo {
    std::size_t start;
    std::size_t bodyStart;
    std::size_t end;
    unsigned nameIndex;
};

// The member or attribute at offset, within the parsed file (bounds checked again).
bool readMember(const ClassFile& file, std::size_t offset, MemberInfo* member);
bool readAttribute(const ClassFile& file, std::size_t offset, std::size_t limit, AttributeInfo* attribute);

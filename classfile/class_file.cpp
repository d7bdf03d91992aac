/*
 * Parses a class file in one pass through a bounds-checked cursor, recording the offset of each
 * constant pool entry and where the methods lie, then answers pool, member and attribute queries
 * from those offsets without copying. Once any read would overrun, the cursor's ok turns false and
 * every later read gives 0, so parseClassFile only needs to test the chained parsed flag and ok at
 * the end. The calloc'ed poolOffsets array belongs to the ClassFile and is freed by
 * releaseClassFile.
 */
#include "classfile/class_file.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint32_t CLASS_MAGIC = 0xCAFEBABE;

// Testing at <= end first keeps end - at from wrapping. A cursor already failed stays failed.
bool has(const ByteCursor& cursor, std::size_t count) {
    return cursor.ok && cursor.at <= cursor.end && cursor.end - cursor.at >= count;
}

// The bytes after the tag of a fixed-size entry; 0 for Utf8 (sized by its own length)
// and for a tag the class file format does not have.
std::size_t fixedPayload(unsigned tag) {
    // Each count is the entry's bytes after the tag. For example, MethodHandle is a u1 kind plus a
    // u2 index, so 3.
    switch (tag) {
        case POOL_CLASS:
        case POOL_STRING:
        case POOL_METHOD_TYPE:
        case POOL_MODULE:
        case POOL_PACKAGE:
            return 2;
        case POOL_METHOD_HANDLE:
            return 3;
        case POOL_INTEGER:
        case POOL_FLOAT:
        case POOL_FIELDREF:
        case POOL_METHODREF:
        case POOL_INTERFACE_METHODREF:
        case POOL_NAME_AND_TYPE:
        case POOL_DYNAMIC:
        case POOL_INVOKE_DYNAMIC:
            return 4;
        case POOL_LONG:
        case POOL_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

bool skipAttributes(ByteCursor& cursor, unsigned count) {
    // Each attribute is a u2 name index and a u4 length, then length bytes. The name is read only
    // to move past it.
    for (unsigned i = 0; i < count && cursor.ok; ++i) {
        readU2(cursor);
        std::uint32_t length = readU4(cursor);
        skipBytes(cursor, length);
    }
    return cursor.ok;
}

bool skipMembers(ByteCursor& cursor, unsigned* count) {
    *count = readU2(cursor);
    for (unsigned i = 0; i < *count && cursor.ok; ++i) {
        // The six bytes are the u2 access flags, name index and descriptor index.
        skipBytes(cursor, 6);
        skipAttributes(cursor, readU2(cursor));
    }
    return cursor.ok;
}

bool readPool(ByteCursor& cursor, ClassFile* file) {
    for (unsigned index = 1; index < file->poolCount; ++index) {
        std::size_t at = cursor.at;
        unsigned tag = readU1(cursor);
        if (!cursor.ok) return false;
        // Slots never written keep calloc's 0, which poolTag reads as no entry. This covers index
        // 0 and the slot after a Long or a Double. No real entry can sit at offset 0, because the
        // magic is there.
        file->poolOffsets[index] = static_cast<std::uint32_t>(at);
        if (tag == POOL_UTF8) {
            if (!skipBytes(cursor, readU2(cursor))) return false;
            continue;
        }
        std::size_t payload = fixedPayload(tag);
        // A payload of 0 means an unknown tag. Utf8 was handled above.
        if (payload == 0 || !skipBytes(cursor, payload)) return false;
        // A Long or a Double takes two indices, so the loop skips the one after it.
        if (tag == POOL_LONG || tag == POOL_DOUBLE) {
            // The next index is unusable; a Long as the last entry has none to take.
            if (++index >= file->poolCount) return false;
        }
    }
    return true;
}

}  // namespace

unsigned readU1(ByteCursor& cursor) {
    if (!has(cursor, 1)) {
        cursor.ok = false;
        return 0;
    }
    return cursor.bytes[cursor.at++];
}

unsigned readU2(ByteCursor& cursor) {
    if (!has(cursor, 2)) {
        cursor.ok = false;
        return 0;
    }
    // Class file numbers are big-endian.
    unsigned value = static_cast<unsigned>(cursor.bytes[cursor.at]) << 8 | cursor.bytes[cursor.at + 1];
    cursor.at += 2;
    return value;
}

std::uint32_t readU4(ByteCursor& cursor) {
    if (!has(cursor, 4)) {
        cursor.ok = false;
        return 0;
    }
    const std::uint8_t* at = cursor.bytes + cursor.at;
    cursor.at += 4;
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

bool skipBytes(ByteCursor& cursor, std::size_t count) {
    if (!has(cursor, count)) {
        cursor.ok = false;
        return false;
    }
    cursor.at += count;
    return true;
}

ClassParse parseClassFile(const std::uint8_t* bytes, std::size_t size, ClassFile* file) {
    std::memset(file, 0, sizeof *file);
    // Offsets are kept in 32 bits; no class file the VM accepts comes near.
    if (bytes == nullptr || size > 0x7fffffffu) return CLASS_MALFORMED;
    ByteCursor cursor{bytes, size, 0, true};
    if (readU4(cursor) != CLASS_MAGIC) return CLASS_MALFORMED;
    readU2(cursor);   // minor version
    file->bytes = bytes;
    file->size = size;
    file->majorVersion = readU2(cursor);
    file->poolCount = readU2(cursor);
    // Index counting starts at 1, so a count of 0 cannot describe any pool.
    if (!cursor.ok || file->poolCount == 0) return CLASS_MALFORMED;
    file->poolOffsets = static_cast<std::uint32_t*>(std::calloc(file->poolCount, sizeof(std::uint32_t)));
    if (file->poolOffsets == nullptr) return CLASS_NO_MEMORY;
    bool parsed = readPool(cursor, file);
    file->poolEnd = cursor.at;
    file->accessFlags = readU2(cursor);
    file->thisClass = readU2(cursor);
    readU2(cursor);   // super class
    // The interfaces are a u2 count of u2 class indices.
    parsed = parsed && skipBytes(cursor, 2 * static_cast<std::size_t>(readU2(cursor)));
    unsigned fields = 0;
    parsed = parsed && skipMembers(cursor, &fields);
    file->methodsCountAt = cursor.at;
    parsed = parsed && skipMembers(cursor, &file->methodCount);
    file->methodsEnd = cursor.at;
    parsed = parsed && skipAttributes(cursor, readU2(cursor));
    // The file must end exactly where the attributes end, and this_class must name a Class entry.
    parsed = parsed && cursor.ok && cursor.at == size && poolTag(*file, file->thisClass) == POOL_CLASS;
    if (!parsed) {
        releaseClassFile(file);
        return CLASS_MALFORMED;
    }
    return CLASS_PARSED;
}

void releaseClassFile(ClassFile* file) {
    std::free(file->poolOffsets);
    file->poolOffsets = nullptr;
}

unsigned poolTag(const ClassFile& file, unsigned index) {
    // A zero offset marks index 0 or an unusable slot.
    if (index == 0 || index >= file.poolCount || file.poolOffsets[index] == 0) return 0;
    return file.bytes[file.poolOffsets[index]];
}

bool poolUtf8(const ClassFile& file, unsigned index, const std::uint8_t** text, unsigned* length) {
    if (poolTag(file, index) != POOL_UTF8) return false;
    // The pool was walked to its end, so the entry's bytes lie within the file.
    const std::uint8_t* at = file.bytes + file.poolOffsets[index];
    *length = static_cast<unsigned>(at[1]) << 8 | at[2];
    *text = at + 3;
    return true;
}

bool poolUtf8Is(const ClassFile& file, unsigned index, const char* literal) {
    const std::uint8_t* text = nullptr;
    unsigned length = 0;
    if (!poolUtf8(file, index, &text, &length)) return false;
    // Class file strings have no terminator, so the lengths are compared before the bytes.
    return std::strlen(literal) == length && std::memcmp(text, literal, length) == 0;
}

unsigned poolU2(const ClassFile& file, unsigned index, unsigned offset) {
    unsigned tag = poolTag(file, index);
    // The u2 must lie within the tag byte plus the payload. For NameAndType (payload 4), offset 3
    // ends at byte 5 and is read. Offset 4 would end at 6, so it gives 0.
    if (tag == 0 || tag == POOL_UTF8 || offset + 2 > fixedPayload(tag) + 1) return 0;
    const std::uint8_t* at = file.bytes + file.poolOffsets[index] + offset;
    return static_cast<unsigned>(at[0]) << 8 | at[1];
}

bool readMember(const ClassFile& file, std::size_t offset, MemberInfo* member) {
    ByteCursor cursor{file.bytes, file.size, offset, true};
    member->start = offset;
    member->accessFlags = readU2(cursor);
    member->nameIndex = readU2(cursor);
    member->descriptorIndex = readU2(cursor);
    member->attributeCount = readU2(cursor);
    member->attributesStart = cursor.at;
    // Member attributes are walked only to find end. A truncated one makes the result false.
    skipAttributes(cursor, member->attributeCount);
    member->end = cursor.at;
    return cursor.ok;
}

bool readAttribute(const ClassFile& file, std::size_t offset, std::size_t limit, AttributeInfo* attribute) {
    // The cursor stops at limit, so an attribute cannot run past the one that holds it. A limit
    // beyond the file is refused outright.
    if (limit > file.size) return false;
    ByteCursor cursor{file.bytes, limit, offset, true};
    attribute->start = offset;
    attribute->nameIndex = readU2(cursor);
    std::uint32_t length = readU4(cursor);
    attribute->bodyStart = cursor.at;
    skipBytes(cursor, length);
    attribute->end = cursor.at;
    return cursor.ok;
}

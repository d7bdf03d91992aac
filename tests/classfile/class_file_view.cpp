/*
 * Decodes a class file through the editor's own parser into the plain structures tests compare.
 * viewClass parses the bytes and resolves every Methodref and InterfaceMethodref of the pool once
 * into a name and an owning class. It then walks the method_info entries, copying each one raw and
 * handing its Code attribute to readCode. readCode splits out the code, the exception table and
 * each nested attribute, decoding the line, local variable and stack map tables and keeping every
 * nested body raw, with stack map deltas turned into absolute offsets. A class that does not parse
 * gives a view with parsed false and nothing else.
 */
#include "tests/classfile/class_file_view.h"

#include <fstream>
#include <iterator>

#include "classfile/class_file.h"

namespace classview {
namespace {

// Empty when the index names no Utf8 entry, so a bad index shows as an empty name rather than
// stopping the view.
std::string utf8At(const ClassFile& file, unsigned index) {
    const std::uint8_t* text = nullptr;
    unsigned length = 0;
    if (!poolUtf8(file, index, &text, &length)) return "";
    return std::string(reinterpret_cast<const char*>(text), length);
}

// The name of the method a Methodref or InterfaceMethodref at index names.
std::string refName(const ClassFile& file, unsigned index) {
    unsigned tag = poolTag(file, index);
    if (tag != POOL_METHODREF && tag != POOL_INTERFACE_METHODREF) return "";
    // Offset 3 in the entry skips the tag and the class index to reach the name_and_type index.
    unsigned nat = poolU2(file, index, 3);
    if (poolTag(file, nat) != POOL_NAME_AND_TYPE) return "";
    return utf8At(file, poolU2(file, nat, 1));
}

// The class a Methodref or InterfaceMethodref at index names.
std::string refOwner(const ClassFile& file, unsigned index) {
    unsigned tag = poolTag(file, index);
    if (tag != POOL_METHODREF && tag != POOL_INTERFACE_METHODREF) return "";
    unsigned owner = poolU2(file, index, 1);
    return poolTag(file, owner) == POOL_CLASS ? utf8At(file, poolU2(file, owner, 1)) : "";
}

// Takes the cursor by reference so successive reads advance it; table and frames take theirs by
// value and leave the caller's cursor where it was.
unsigned u2(ByteCursor& in) { return readU2(in); }

// Each entry is entrySize bytes: two u2 fields kept as start and second, the rest as raw bytes, so
// LineNumberTable (4) has no rest and the local variable tables (10) keep 6.
std::vector<TableEntry> table(ByteCursor in, unsigned entrySize) {
    std::vector<TableEntry> entries;
    unsigned count = u2(in);
    for (unsigned i = 0; i < count && in.ok; ++i) {
        // A braced initializer evaluates its elements left to right, so the two u2 reads happen in
        // file order.
        TableEntry entry{u2(in), u2(in), {}};
        for (unsigned k = 4; k < entrySize; ++k) entry.rest.push_back(static_cast<std::uint8_t>(readU1(in)));
        entries.push_back(entry);
    }
    return entries;
}

// Each verification type appends its tag; tags 7 and 8 carry a u2 appended after the tag, so one
// type may take two entries of out.
void types(ByteCursor& in, unsigned count, std::vector<unsigned>* out) {
    for (unsigned i = 0; i < count && in.ok; ++i) {
        unsigned tag = readU1(in);
        out->push_back(tag);
        if (tag == 7 || tag == 8) out->push_back(u2(in));
    }
}

std::vector<Frame> frames(ByteCursor in) {
    std::vector<Frame> list;
    unsigned count = u2(in);
    long offset = -1;
    for (unsigned i = 0; i < count && in.ok; ++i) {
        unsigned type = readU1(in);
        Frame frame;
        unsigned delta = 0;
        // Frame types 0 to 63 hold their delta in the type itself, 64 to 127 the delta plus 64.
        if (type <= 63) {
            delta = type;
            frame.kind = "same";
        } else if (type <= 127) {
            delta = type - 64;
            frame.kind = "same_locals_1";
            types(in, 1, &frame.types);
        } else if (type == 247) {
            delta = u2(in);
            frame.kind = "same_locals_1";
            types(in, 1, &frame.types);
        } else if (type >= 248 && type <= 250) {
            delta = u2(in);
            // Types 248 to 250 drop 3, 2 or 1 locals: 248 gives "chop3".
            frame.kind = "chop" + std::to_string(251 - type);
        } else if (type == 251) {
            delta = u2(in);
            frame.kind = "same";
        } else if (type <= 254) {
            delta = u2(in);
            frame.kind = "append";
            types(in, type - 251, &frame.types);
        } else {
            delta = u2(in);
            frame.kind = "full";
            unsigned locals = u2(in);
            types(in, locals, &frame.types);
            frame.types.push_back(999);   // between locals and stack
            types(in, u2(in), &frame.types);
        }
        // The first frame sits at its delta, each later one at the previous offset plus delta plus
        // 1: deltas 0 and 5 give offsets 0 and 6.
        offset = offset < 0 ? delta : offset + delta + 1;
        frame.offset = static_cast<unsigned>(offset);
        list.push_back(frame);
    }
    return list;
}

void readCode(const ClassFile& file, const AttributeInfo& code, Method* method) {
    ByteCursor in{file.bytes, code.end, code.bodyStart, true};
    method->hasCode = true;
    method->maxStack = u2(in);
    method->maxLocals = u2(in);
    std::uint32_t length = readU4(in);
    // A code length running past the attribute leaves the method with hasCode set and empty code.
    if (!in.ok || length > code.end - in.at) return;
    method->code.assign(file.bytes + in.at, file.bytes + in.at + length);
    skipBytes(in, length);
    unsigned handlers = u2(in);
    // Braced initialization again keeps the four u2 reads in start, end, handler, catch type
    // order.
    for (unsigned i = 0; i < handlers && in.ok; ++i) method->handlers.push_back({u2(in), u2(in), u2(in), u2(in)});
    unsigned parts = u2(in);
    std::size_t at = in.at;
    for (unsigned i = 0; i < parts; ++i) {
        AttributeInfo part;
        // Stops at the first nested attribute that cannot be read, keeping those before it.
        if (!readAttribute(file, at, code.end, &part)) return;
        std::string name = utf8At(file, part.nameIndex);
        method->codeAttributes.push_back(name);
        // Every body is kept raw, so attributes the view does not decode can still be compared
        // byte for byte.
        method->codeAttributeBodies.emplace_back(file.bytes + part.bodyStart, file.bytes + part.end);
        ByteCursor body{file.bytes, part.end, part.bodyStart, true};
        if (name == "LineNumberTable") method->lines = table(body, 4);
        if (name == "LocalVariableTable") method->locals = table(body, 10);
        if (name == "LocalVariableTypeTable") method->localTypes = table(body, 10);
        if (name == "StackMapTable") method->frames = frames(body);
        at = part.end;
    }
}

}  // namespace

// 0xb8 is invokestatic; its two operand bytes form a big-endian pool index: b8 00 07 names entry
// 7.
std::string Method::invokedAt(unsigned offset) const {
    if (offset + 3 > code.size() || code[offset] != 0xb8) return "";
    unsigned index = static_cast<unsigned>(code[offset + 1]) << 8 | code[offset + 2];
    return index < poolNames.size() ? poolNames[index] : "";
}

std::string Method::invokedOwnerAt(unsigned offset) const {
    if (invokedAt(offset).empty()) return "";
    unsigned index = static_cast<unsigned>(code[offset + 1]) << 8 | code[offset + 2];
    // Built by viewClass, poolOwners has as many entries as poolNames, so the index invokedAt
    // accepted fits here too.
    return poolOwners[index];
}

ClassView viewClass(const std::vector<std::uint8_t>& bytes) {
    ClassView view;
    ClassFile file;
    if (parseClassFile(bytes.data(), bytes.size(), &file) != CLASS_PARSED) return view;
    view.parsed = true;
    view.poolCount = file.poolCount;
    // Entry 0 of the pool is unused and stays empty; both lists are copied into every method.
    std::vector<std::string> names(file.poolCount);
    std::vector<std::string> owners(file.poolCount);
    for (unsigned i = 1; i < file.poolCount; ++i) {
        names[i] = refName(file, i);
        owners[i] = refOwner(file, i);
    }
    // Skips the u2 methods_count to reach the first method_info.
    std::size_t at = file.methodsCountAt + 2;
    for (unsigned i = 0; i < file.methodCount; ++i) {
        MemberInfo member;
        readMember(file, at, &member);
        Method method;
        method.name = utf8At(file, member.nameIndex);
        method.descriptor = utf8At(file, member.descriptorIndex);
        method.access = member.accessFlags;
        // The raw copy lets tests check that untouched methods stay identical byte for byte.
        method.raw.assign(bytes.begin() + static_cast<long>(member.start), bytes.begin() + static_cast<long>(member.end));
        method.poolNames = names;
        method.poolOwners = owners;
        std::size_t attributeAt = member.attributesStart;
        for (unsigned k = 0; k < member.attributeCount; ++k) {
            AttributeInfo attribute;
            readAttribute(file, attributeAt, member.end, &attribute);
            if (utf8At(file, attribute.nameIndex) == "Code") readCode(file, attribute, &method);
            attributeAt = attribute.end;
        }
        view.methods.push_back(method);
        at = member.end;
    }
    // Everything after the methods, that is the class attributes.
    view.afterMethods.assign(bytes.begin() + static_cast<long>(file.methodsEnd), bytes.end());
    // Every string and vector has been copied out before the parsed file is released.
    releaseClassFile(&file);
    return view;
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    // A missing file gives an empty vector, which the tests read as not built here.
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace classview

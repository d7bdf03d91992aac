// A test's view of a class file, decoded through the editor's own parser: each method with
// its code and every table that holds code offsets, the stack map frames at their absolute
// offsets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace classview {

struct Handler {
    unsigned start, end, handler, catchType;
    bool operator==(const Handler& other) const {
        return start == other.start && end == other.end && handler == other.handler && catchType == other.catchType;
    }
};

// Start and the second field (a line, or a local's range length) of a table entry, with
// the rest of the entry.
struct TableEntry {
    unsigned start, second;
    std::vector<std::uint8_t> rest;
    bool operator==(const TableEntry& other) const {
        return start == other.start && second == other.second && rest == other.rest;
    }
};

// A frame at its absolute offset: its kind (same, same_locals_1, chop, append, full) and its
// verification types, an uninitialized type's offset included.
struct Frame {
    unsigned offset;
    std::string kind;
    std::vector<unsigned> types;
    bool operator==(const Frame& other) const {
        return offset == other.offset && kind == other.kind && types == other.types;
    }
};

struct Method {
    std::string name, descriptor;
    unsigned access = 0;
    std::vector<std::uint8_t> raw;   // the whole method_info
    bool hasCode = false;
    unsigned maxStack = 0, maxLocals = 0;
    std::vector<std::uint8_t> code;
    std::vector<Handler> handlers;
    std::vector<TableEntry> lines, locals, localTypes;
    std::vector<Frame> frames;
    std::vector<std::string> codeAttributes;
    std::vector<std::vector<std::uint8_t>> codeAttributeBodies;
    // The method reference's name an invokestatic at offset calls ("" when none).
    std::string invokedAt(unsigned offset) const;
    std::vector<std::string> poolNames;   // for invokedAt: Methodref index -> name
    // The class of the method reference an invokestatic at offset calls ("" when none).
    std::string invokedOwnerAt(unsigned offset) const;
    std::vector<std::string> poolOwners;  // for invokedOwnerAt: Methodref index -> class name
};

struct ClassView {
    bool parsed = false;
    unsigned poolCount = 0;
    std::vector<Method> methods;
    std::vector<std::uint8_t> afterMethods;   // class attributes, byte for byte
};

ClassView viewClass(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readFile(const std::string& path);

}  // namespace classview

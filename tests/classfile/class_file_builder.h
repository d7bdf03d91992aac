// Builds a whole class file byte by byte, for the shapes javac does not give on demand:
// exact frame forms, code at the length limit, unknown attributes in code, garbled tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/class_bytes_builder.h"

namespace classview {

// An attribute nested in a Code attribute: its name becomes a pool Utf8 when the class is built,
// and its body is written as given after a u4 length.
struct CodeAttribute {
    std::string name;
    std::vector<std::uint8_t> body;
};

struct MethodSpec {
    unsigned access = 0;
    std::string name = "afterAdvice";
    std::string descriptor = "(I)I";
    bool hasCode = true;
    unsigned maxStack = 1;
    unsigned maxLocals = 2;
    std::vector<std::uint8_t> code = {0x1b, 0xac};   // iload_1; ireturn
    std::vector<unsigned> handlers;                   // start, end, handler, type; four a handler
    std::vector<CodeAttribute> attributes;
};

// Big-endian, high byte first, with only the low 16 bits kept: 0x1234 gives 0x12, 0x34.
inline void putU2(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Example: 0x00010203 gives 00 01 02 03.
inline void putU4(std::vector<std::uint8_t>& out, std::uint32_t value) {
    putU2(out, value >> 16);
    putU2(out, value & 0xFFFF);
}

// The class is named Built and extends java/lang/Object, with no interfaces, fields or class
// attributes.
inline std::vector<std::uint8_t> buildClass(const std::vector<MethodSpec>& methods, unsigned major = 61,
                                            unsigned access = 0x0021) {
    classbytes::PoolBuilder pool;
    int thisClass = pool.classRef(pool.utf8("Built"));
    int superClass = pool.classRef(pool.utf8("java/lang/Object"));
    int codeName = pool.utf8("Code");
    // Methods go into their own buffer first because writing them adds names, descriptors and
    // attribute names to the pool, and the pool's count and bytes must come before the methods in
    // the file.
    std::vector<std::uint8_t> body;
    putU2(body, static_cast<unsigned>(methods.size()));
    for (const MethodSpec& method : methods) {
        putU2(body, method.access);
        putU2(body, static_cast<unsigned>(pool.utf8(method.name)));
        putU2(body, static_cast<unsigned>(pool.utf8(method.descriptor)));
        // One attribute, Code, for a method with code; none otherwise.
        putU2(body, method.hasCode ? 1 : 0);
        if (!method.hasCode) continue;
        // The Code body is built apart so its u4 length is known before it goes into the method.
        std::vector<std::uint8_t> code;
        putU2(code, method.maxStack);
        putU2(code, method.maxLocals);
        putU4(code, static_cast<std::uint32_t>(method.code.size()));
        code.insert(code.end(), method.code.begin(), method.code.end());
        // Four values a handler: a handlers vector of 8 values writes two exception table entries.
        putU2(code, static_cast<unsigned>(method.handlers.size() / 4));
        for (unsigned value : method.handlers) putU2(code, value);
        putU2(code, static_cast<unsigned>(method.attributes.size()));
        for (const CodeAttribute& attribute : method.attributes) {
            putU2(code, static_cast<unsigned>(pool.utf8(attribute.name)));
            putU4(code, static_cast<std::uint32_t>(attribute.body.size()));
            code.insert(code.end(), attribute.body.begin(), attribute.body.end());
        }
        putU2(body, static_cast<unsigned>(codeName));
        putU4(body, static_cast<std::uint32_t>(code.size()));
        body.insert(body.end(), code.begin(), code.end());
    }
    // Magic, then minor version 0.
    std::vector<std::uint8_t> out = {0xCA, 0xFE, 0xBA, 0xBE, 0, 0};
    putU2(out, major);
    // Written only now, after every entry the methods needed is in the pool.
    putU2(out, static_cast<unsigned>(pool.count()));
    out.insert(out.end(), pool.bytes().begin(), pool.bytes().end());
    putU2(out, access);
    putU2(out, static_cast<unsigned>(thisClass));
    putU2(out, static_cast<unsigned>(superClass));
    putU2(out, 0);   // interfaces
    putU2(out, 0);   // fields
    out.insert(out.end(), body.begin(), body.end());
    putU2(out, 0);   // class attributes
    return out;
}

// A stack map table of the given frames' bytes.
inline CodeAttribute stackMap(unsigned count, std::vector<std::uint8_t> frames) {
    // The count is written as given, not derived from the frames, so a test can make it disagree
    // with the bytes that follow.
    std::vector<std::uint8_t> body;
    putU2(body, count);
    body.insert(body.end(), frames.begin(), frames.end());
    return {"StackMapTable", body};
}

// Code of length bytes: nops, then ireturn after iload_1.
inline std::vector<std::uint8_t> codeOfLength(std::size_t length) {
    // length must be at least 2; codeOfLength(5) gives 00 00 00 1b ac.
    std::vector<std::uint8_t> code(length - 2, 0x00);
    code.push_back(0x1b);
    code.push_back(0xac);
    return code;
}

}  // namespace classview

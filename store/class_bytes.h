// Reading what the VM hands out for a class: its constant pool (GetConstantPool) and a
// method's bytecodes (GetBytecodes), to find the calls of methods with given names.
//
// Both inputs come from the VM and are handled as untrusted bytes: whatever they say,
// nothing is read outside them. A pool that cannot be parsed to its end (unknown tag,
// truncated entry, an index out of range, a count that disagrees with the bytes) finds
// nothing; a method whose code cannot be walked to its end reports the calls met before
// the point where the walk stopped.
#pragma once

#include <jvmti.h>

// What a pool says about the names asked for.
enum PoolFindings {
    POOL_MALFORMED,       // the bytes do not parse: nothing found
    POOL_NAMES_ABSENT,    // no Utf8 entry is one of the names: no code of the class calls them
    POOL_NO_CALLS,        // a name is there, but no method reference uses it
    POOL_HAS_CALLS,       // some method references do: walk the code of the class's methods
};

// The method references of one pool whose name is one of the names asked for. Only
// POOL_HAS_CALLS leaves marks to release; every other result leaves them null.
struct CalledRefs {
    unsigned char* marks;   // one byte per pool index, malloc'ed
    jint poolCount;         // as in the class file: entries plus one
};

// Marks every Methodref and InterfaceMethodref entry of the pool whose NameAndType's name is
// exactly one of names[0..nameCount) (bytes compared; the owner and descriptor do not matter).
// poolCount and bytes are what GetConstantPool gives: the class file's count, then the entries
// from index 1. Allocates only when a name is present.
PoolFindings findCalledRefs(jint poolCount, jint byteCount, const unsigned char* bytes,
                            const char* const* names, int nameCount, CalledRefs* refs);
void releaseCalledRefs(CalledRefs* refs);

// True when the pool entry at index is a marked method reference.
bool isCalledRef(const CalledRefs& refs, int index);

// One call: the invoke instruction and the one after it, as byte offsets into the code.
typedef void (*InvokeVisitor)(void* context, jlocation call, jlocation next);

// Walks the code of one method (GetBytecodes: original opcodes, constant pool indices in
// class-file form) and visits each invokevirtual, invokespecial, invokestatic and
// invokeinterface whose reference is marked, in code order. An invoke that is the last
// instruction of the code has no next instruction and is not visited. Returns false when
// the walk stopped early: an opcode it does not know, or an instruction that runs past
// the end of the code.
bool scanInvokes(const CalledRefs& refs, const unsigned char* code, jint codeLength,
                 InvokeVisitor visit, void* context);

// The length in bytes of the instruction at offset, or 0 when it is unknown or runs past
// the end of the code. Switch padding is aligned to offset 0 of the code.
jint instructionLength(const unsigned char* code, jint codeLength, jint offset);

// The edits the agent makes to classes, each a call inserted at offset 0 of a method. Each
// method named beforeAdvice or afterAdvice gets a call of a native added to the class
// itself, so that the advice reaches the agent as a plain call instead of a breakpoint.
//
//   beforeAdvice: iload_1; invokestatic <this class>.vesk$beforeAdvice(I)V
//   afterAdvice:  invokestatic <this class>.vesk$afterAdvice()I; istore_1
//
// Either is 4 bytes, so the padding of every tableswitch and lookupswitch stays as it was;
// every code offset the class file holds moves by 4 (exception tables, line and local
// variable tables, the first stack map frame and every uninitialized-object type in the
// frames). The natives are private static native synthetic: reflection lists them, but the
// default serialVersionUID, which leaves private methods out, stays the same.
//
// A method is left as it is (and the caller keeps its breakpoint) when its slot 1 is not an
// int-like parameter (int, short, char, byte, boolean), when it is native or abstract, when
// its code would pass 65535 bytes, or when its Code attribute holds an attribute the editor
// does not know (type annotations on code, among others), since those may hold offsets.
// An interface is left as it is (its methods may not be native), and so is a class that
// does not parse.
#pragma once

#include <cstddef>
#include <cstdint>

// The natives the edit adds, one per kind of advice it edits.
enum : unsigned {
    ADVICE_NATIVE_BEFORE = 1,
    ADVICE_NATIVE_AFTER = 2,
};
constexpr const char* BEFORE_ADVICE_NATIVE = "vesk$beforeAdvice";
constexpr const char* BEFORE_ADVICE_NATIVE_DESCRIPTOR = "(I)V";
constexpr const char* AFTER_ADVICE_NATIVE = "vesk$afterAdvice";
constexpr const char* AFTER_ADVICE_NATIVE_DESCRIPTOR = "()I";
constexpr unsigned ADVICE_NATIVE_ACCESS = 0x0002 | 0x0008 | 0x0100 | 0x1000;   // private static native synthetic

enum AdviceEdit {
    ADVICE_EDIT_NONE,        // no advice method, or the class has the natives already: keep the bytes
    ADVICE_EDIT_DECLINED,    // advice methods, none of them editable: keep the bytes
    ADVICE_EDIT_DONE,        // the edited class is in bytes/size
    ADVICE_EDIT_MALFORMED,   // the class does not parse: keep the bytes
    ADVICE_EDIT_NO_MEMORY,   // keep the bytes
};

struct AdviceEditResult {
    AdviceEdit outcome;
    unsigned edited;        // advice methods edited
    unsigned declined;      // advice methods left as they are
    unsigned natives;       // ADVICE_NATIVE_* added
    std::uint8_t* bytes;    // from the allocator, whenever it gave memory: the caller frees it
    std::size_t size;
};

// Gives size bytes for the edited class, or null.
typedef std::uint8_t* (*EditAllocator)(void* context, std::size_t size);

// A quick look for the two names anywhere in the bytes: a class without them has nothing
// to edit, and most classes are passed over on this alone.
bool mayDeclareAdvice(const std::uint8_t* bytes, std::size_t size);

// Edits every editable advice method of the class. nativesKept is 0 at a first load; for a
// class being redefined or retransformed it names the natives the loaded class has, and the
// new bytes get exactly those (a redefinition may not change the set of methods): an advice
// method that would need another is left as it is.
AdviceEditResult editAdviceMethods(const std::uint8_t* bytes, std::size_t size, unsigned nativesKept,
                                   EditAllocator allocate, void* context);

// A static method of another class, by the names a call of it holds.
struct StaticCallee {
    const char* className;    // internal form: java/lang/Example
    const char* name;
    const char* descriptor;
};

// The other edit: at offset 0 of the instance method named methodName with methodDescriptor,
//   aload_0; invokestatic callee
// with six constant pool entries added for the callee, no method added (so that it suits a
// retransformation), every offset of the method moved by 4 as for advice. NONE when the
// class has no such method, or its code starts with that call already (edited before);
// DECLINED when the method is static, native, abstract or a constructor, or its code cannot
// be edited as an advice method's could not.
AdviceEditResult insertReceiverCall(const std::uint8_t* bytes, std::size_t size, const char* methodName,
                                    const char* methodDescriptor, const StaticCallee& callee, EditAllocator allocate,
                                    void* context);

// The class a receiver call's callee lives in, when it is the agent's own: the class named
// native.className, final and synthetic, package-private, a subclass of java.lang.Object,
// with nothing but the one method, static native synthetic and package-private (class file
// version 65, Java 21). Writes into out and gives its size; 0 when capacity is too small.
// With a null out it only counts: the size it would write.
std::size_t writeNativeHolderClass(const StaticCallee& native, std::uint8_t* out, std::size_t capacity);

// Finding the calls of named methods in what the VM hands out for a class: the constant
// pool first, then each method's bytecodes. Inputs are copied to exactly sized heap blocks,
// so that a read past their end shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/class_bytes.h"
#include "tests/support/class_bytes_builder.h"

namespace {

using namespace classbytes;

// Name sets handed to findCalledRefs with their counts, 2 and 1; passing NOTIFY_NAMES with a count
// of 0 searches for no name at all.
const char* const NOTIFY_NAMES[] = {"notify", "notifyAll"};
const char* const START0_NAMES[] = {"start0"};

// A heap block of exactly the given bytes (none: a null pointer, as an empty answer may be).
struct ExactBytes {
    // An empty vector leaves data null while size is 0, as an empty answer may arrive. Otherwise
    // the block holds exactly size bytes, so any read past it is an AddressSanitizer error.
    explicit ExactBytes(const std::vector<unsigned char>& from) : size(static_cast<jint>(from.size())) {
        if (!from.empty()) {
            data.reset(static_cast<unsigned char*>(std::malloc(from.size())));
            std::copy(from.begin(), from.end(), data.get());
        }
    }
    struct Free {
        void operator()(unsigned char* p) const { std::free(p); }
    };
    std::unique_ptr<unsigned char, Free> data;
    jint size;
};

// The findings of one pool, released at the end of the test.
struct Found {
    PoolFindings findings;
    CalledRefs refs;
    // The ExactBytes block is freed when this constructor returns, so refs, read later by
    // isCalledRef and released in the destructor, must not point into the pool bytes;
    // AddressSanitizer would show such a use. The initial findings and refs stand only until
    // findCalledRefs overwrites them.
    Found(jint count, const std::vector<unsigned char>& bytes, const char* const* names, int nameCount)
        : findings(POOL_MALFORMED), refs{nullptr, 0} {
        ExactBytes exact(bytes);
        findings = findCalledRefs(count, exact.size, exact.data.get(), names, nameCount, &refs);
    }
    Found(const PoolBuilder& pool, const char* const* names = NOTIFY_NAMES, int nameCount = 2)
        : Found(pool.count(), pool.bytes(), names, nameCount) {}
    ~Found() { releaseCalledRefs(&refs); }
    // Copies are deleted because each Found releases its refs in its destructor, and a copy would
    // release the same marks twice.
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
};

using Site = std::pair<jlocation, jlocation>;

// sites holds each reported pair of call and next locations, in order. complete is what
// scanInvokes returned; below it is false where the walk stopped at something it could not step
// over.
struct Scan {
    std::vector<Site> sites;
    bool complete;
};

// The callback gets the vector back through the context pointer and appends one pair per reported
// call: the call's location and the location of the instruction after it.
Scan scan(const CalledRefs& refs, const std::vector<unsigned char>& code) {
    ExactBytes exact(code);
    Scan result{{}, false};
    result.complete = scanInvokes(refs, exact.data.get(), exact.size,
                                  [](void* context, jlocation call, jlocation next) {
                                      static_cast<std::vector<Site>*>(context)->push_back({call, next});
                                  },
                                  &result.sites);
    return result;
}

// ---------------------------------------------------------------- the constant pool

struct PoolCase {
    // what labels the case in the trace. build adds entries and pushes the indices of the method
    // references that must come back marked. expected is the findings for the whole pool.
    const char* what;
    void (*build)(PoolBuilder& pool, std::vector<int>& expectedRefs);
    PoolFindings expected;
};

const PoolCase POOL_CASES[] = {
    {"Object.notify()", [](PoolBuilder& p, std::vector<int>& refs) {
         p.method("java/lang/Object", "<init>", "()V");
         // p.method returns the index of the reference entry itself, which is what isCalledRef is
         // asked about; the <init> reference before it stays unmarked.
         refs.push_back(p.method("java/lang/Object", "notify", "()V"));
     }, POOL_HAS_CALLS},
    {"notifyAll through an InterfaceMethodref", [](PoolBuilder& p, std::vector<int>& refs) {
         refs.push_back(p.method("app/Waker", "notifyAll", "()V", true));
     }, POOL_HAS_CALLS},
    {"the application's own notify(String): names only count", [](PoolBuilder& p, std::vector<int>& refs) {
         // Owner class and descriptor are not checked: a notify taking a String in an application
         // class is marked like Object.notify().
         refs.push_back(p.method("app/Bus", "notify", "(Ljava/lang/String;)V"));
     }, POOL_HAS_CALLS},
    {"both names, each through its own reference", [](PoolBuilder& p, std::vector<int>& refs) {
         refs.push_back(p.method("java/lang/Object", "notifyAll", "()V"));
         p.method("java/lang/Object", "wait", "()V");
         refs.push_back(p.method("java/lang/Object", "notify", "()V"));
     }, POOL_HAS_CALLS},
    {"two references sharing one NameAndType", [](PoolBuilder& p, std::vector<int>& refs) {
         // One NameAndType named notify serves a Methodref and an InterfaceMethodref; the mark
         // goes on each reference, not on the shared entry.
         int nat = p.nameAndType(p.utf8("notify"), p.utf8("()V"));
         refs.push_back(p.methodref(p.classRef(p.utf8("a/A")), nat));
         refs.push_back(p.interfaceMethodref(p.classRef(p.utf8("b/B")), nat));
     }, POOL_HAS_CALLS},
    {"Long and Double take two indices before the reference", [](PoolBuilder& p, std::vector<int>& refs) {
         p.longValue(0x0a0b0c0d0e0f1011);   // its bytes hold tags, read as entries if misparsed
         p.doubleValue(2.5);
         p.integer(10);
         p.longValue(-1);
         refs.push_back(p.method("java/lang/Object", "notify", "()V"));
         p.doubleValue(-0.0);
     }, POOL_HAS_CALLS},
    {"every kind of entry around the reference", [](PoolBuilder& p, std::vector<int>& refs) {
         int text = p.utf8("text");
         p.integer(-5);
         p.floating(1.5f);
         p.longValue(7);
         p.doubleValue(3.25);
         int owner = p.classRef(p.utf8("app/Owner"));
         p.string(text);
         int fieldNat = p.nameAndType(p.utf8("field"), p.utf8("I"));
         p.fieldref(owner, fieldNat);
         int ref = p.method("java/lang/Object", "notifyAll", "()V");
         refs.push_back(ref);
         // The MethodHandle, MethodType, Dynamic and InvokeDynamic entries around the reference
         // are parsed past and never marked, not even the handle that points at the notifyAll
         // reference.
         p.methodHandle(5, ref);
         p.methodType(p.utf8("()V"));
         int bootNat = p.nameAndType(p.utf8("boot"), p.utf8("()I"));
         p.dynamic(0, bootNat);
         p.invokeDynamic(0, bootNat);
         p.module(p.utf8("app.module"));
         p.package(p.utf8("app/pkg"));
     }, POOL_HAS_CALLS},
    {"Utf8 of length 0 and non-ASCII bytes", [](PoolBuilder& p, std::vector<int>& refs) {
         p.utf8("");
         p.utf8("n\xc3\xb6tify");
         refs.push_back(p.method("java/lang/Object", "notify", "()V"));
     }, POOL_HAS_CALLS},
    {"no such name", [](PoolBuilder& p, std::vector<int>&) {
         // POOL_NAMES_ABSENT: no Utf8 entry equals a searched name, as also in the empty pool
         // below.
         p.method("java/lang/Object", "wait", "()V");
         p.method("java/lang/Thread", "start", "()V");
     }, POOL_NAMES_ABSENT},
    {"names that only start or end like them", [](PoolBuilder& p, std::vector<int>&) {
         p.method("app/Bus", "notifyListeners", "()V");
         p.method("app/Bus", "notifyAllOf", "()V");
         p.method("app/Bus", "renotify", "()V");
         p.method("app/Bus", "notif", "()V");
         p.method("app/Bus", "Notify", "()V");
         // Seven bytes, notify followed by a zero byte, do not match: a name must equal the whole
         // entry, and neither a prefix, a suffix nor another case counts.
         p.utf8(std::string("notify\0", 7));
     }, POOL_NAMES_ABSENT},
    {"an empty pool", [](PoolBuilder&, std::vector<int>&) {}, POOL_NAMES_ABSENT},
    {"the name on a field only", [](PoolBuilder& p, std::vector<int>&) {
         // POOL_NO_CALLS: a Utf8 equals a name, but no method reference takes it as its name
         // through a NameAndType.
         p.fieldref(p.classRef(p.utf8("app/A")), p.nameAndType(p.utf8("notify"), p.utf8("Z")));
     }, POOL_NO_CALLS},
    {"the name as a string constant and a descriptor", [](PoolBuilder& p, std::vector<int>&) {
         p.string(p.utf8("notify"));
         p.method("app/A", "run", "notifyAll");
     }, POOL_NO_CALLS},
    {"the name as a class name", [](PoolBuilder& p, std::vector<int>&) {
         p.method("notify", "run", "()V");
     }, POOL_NO_CALLS},
};

TEST(CalledRefs, FindsTheReferencesByNameOnly) {
    for (const PoolCase& c : POOL_CASES) {
        SCOPED_TRACE(c.what);
        PoolBuilder pool;
        std::vector<int> expectedRefs;
        c.build(pool, expectedRefs);
        Found found(pool);
        EXPECT_EQ(found.findings, c.expected);
        EXPECT_EQ(found.refs.marks != nullptr, c.expected == POOL_HAS_CALLS) << "marks only for calls";
        std::vector<int> marked;
        // Asks from -1 to count + 1, so indices outside 1 to count - 1 must answer false, and so
        // must every index when marks is null.
        for (int index = -1; index <= pool.count() + 1; ++index) {
            if (isCalledRef(found.refs, index)) marked.push_back(index);
        }
        EXPECT_EQ(marked, expectedRefs);
    }
}

// Each entry points at higher indices than its own, so references can only be resolved once all
// entries are read. Neither the NameAndType #3 nor the Utf8 #5 is a reference, so neither is
// marked.
TEST(CalledRefs, ReferencesMayPointForwards) {
    // #1 Methodref #2.#3, #2 Class #4, #3 NameAndType #5:#6, then the Utf8s.
    PoolBuilder pool;
    pool.methodref(2, 3);
    pool.classRef(4);
    pool.nameAndType(5, 6);
    pool.utf8("java/lang/Object");
    pool.utf8("notifyAll");
    pool.utf8("()V");
    Found found(pool);
    EXPECT_EQ(found.findings, POOL_HAS_CALLS);
    EXPECT_TRUE(isCalledRef(found.refs, 1));
    EXPECT_FALSE(isCalledRef(found.refs, 3)) << "the NameAndType is no method reference";
    EXPECT_FALSE(isCalledRef(found.refs, 5));
}

// Both references lead to the wrong kind of entry, which gives POOL_NO_CALLS rather than
// POOL_MALFORMED. The notify Utf8 being present keeps the result from POOL_NAMES_ABSENT.
TEST(CalledRefs, AReferenceThroughAnotherKindOfEntryIsNoCall) {
    // A Methodref whose "NameAndType" is a Utf8 named notify, and one whose NameAndType
    // names a Class entry instead of a Utf8.
    PoolBuilder pool;
    int name = pool.utf8("notify");
    int owner = pool.classRef(pool.utf8("app/A"));
    pool.methodref(owner, name);
    pool.methodref(owner, pool.nameAndType(owner, pool.utf8("()V")));
    Found found(pool);
    EXPECT_EQ(found.findings, POOL_NO_CALLS);
}

TEST(CalledRefs, EachNameSetFindsItsOwn) {
    PoolBuilder pool;
    int notify = pool.method("java/lang/Object", "notify", "()V");
    int start0 = pool.method("java/lang/Thread", "start0", "()V");
    // Each Found parses the same bytes with its own name set, so the marks follow only the names
    // asked for.
    Found byNotify(pool, NOTIFY_NAMES, 2);
    Found byStart0(pool, START0_NAMES, 1);
    Found byNone(pool, NOTIFY_NAMES, 0);
    EXPECT_TRUE(isCalledRef(byNotify.refs, notify));
    EXPECT_FALSE(isCalledRef(byNotify.refs, start0));
    EXPECT_TRUE(isCalledRef(byStart0.refs, start0));
    EXPECT_FALSE(isCalledRef(byStart0.refs, notify));
    EXPECT_EQ(byNone.findings, POOL_NAMES_ABSENT);
}

// A valid pool with a notify reference, to garble.
PoolBuilder notifyPool() {
    // Puts a two-index Long and Double, a MethodHandle and an interface reference around the two
    // calls, so garbling reaches each kind of parse.
    PoolBuilder pool;
    pool.longValue(0x0102030405060708);
    pool.method("java/lang/Object", "notify", "()V");
    pool.methodHandle(5, 1);
    pool.doubleValue(1.0);
    pool.method("java/lang/Object", "notifyAll", "()V", true);
    return pool;
}

TEST(CalledRefs, AnyTruncationIsMalformed) {
    PoolBuilder pool = notifyPool();
    const std::vector<unsigned char>& whole = pool.bytes();
    // Every prefix shorter than the whole pool, down to zero bytes, must read as POOL_MALFORMED
    // with no marks, since the count promises entries that the bytes end before.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        Found found(pool.count(), std::vector<unsigned char>(whole.begin(), whole.begin() + length), NOTIFY_NAMES, 2);
        EXPECT_EQ(found.findings, POOL_MALFORMED);
        EXPECT_EQ(found.refs.marks, nullptr);
    }
    Found complete(pool);
    EXPECT_EQ(complete.findings, POOL_HAS_CALLS) << "the untruncated pool, for contrast";
}

struct MalformedCase {
    const char* what;
    void (*garble)(PoolBuilder& pool);
};

// Tags 0, 2, 13, 14 and 21 upward are not constant pool tags in the class file format. countExtra
// counts each raw entry, so only its tag is wrong. Valid indices run from 1 to count - 1, so 0,
// anything past the pool, and count itself are refused. p.count() + 1 is read before methodref
// adds its entry, so it equals the new count.
const MalformedCase MALFORMED_CASES[] = {
    {"tag 0", [](PoolBuilder& p) { p.raw({0}); p.countExtra(1); }},
    {"tag 2", [](PoolBuilder& p) { p.raw({2, 0, 1}); p.countExtra(1); }},
    {"tag 13", [](PoolBuilder& p) { p.raw({13, 0, 1}); p.countExtra(1); }},
    {"tag 14", [](PoolBuilder& p) { p.raw({14, 0, 1}); p.countExtra(1); }},
    {"tag 21", [](PoolBuilder& p) { p.raw({21, 0, 1}); p.countExtra(1); }},
    {"tag 255", [](PoolBuilder& p) { p.raw({255}); p.countExtra(1); }},
    {"a count beyond the entries", [](PoolBuilder& p) { p.countExtra(1); }},
    {"bytes beyond the count", [](PoolBuilder& p) { p.raw({1, 0, 0}); }},
    {"a Long in the last index", [](PoolBuilder& p) {
         // A Long takes two indices but countExtra grants one, so the entry runs past the last
         // index.
         p.raw({5, 0, 0, 0, 0, 0, 0, 0, 1});
         p.countExtra(1);
     }},
    {"a Utf8 longer than the bytes", [](PoolBuilder& p) { p.raw({1, 0xff, 0xff, 'n'}); p.countExtra(1); }},
    {"a Methodref to NameAndType 0", [](PoolBuilder& p) { p.methodref(1, 0); }},
    {"a Methodref past the pool", [](PoolBuilder& p) { p.methodref(1, p.count() + 5); }},
    {"an InterfaceMethodref to index 65535", [](PoolBuilder& p) { p.interfaceMethodref(1, 65535); }},
    {"a Methodref to its own count", [](PoolBuilder& p) { p.methodref(1, p.count() + 1); }},
    {"a NameAndType naming index 0", [](PoolBuilder& p) { p.nameAndType(0, 1); }},
    {"a NameAndType naming past the pool", [](PoolBuilder& p) { p.nameAndType(40000, 1); }},
};

TEST(CalledRefs, MalformedPoolsFindNothing) {
    for (const MalformedCase& c : MALFORMED_CASES) {
        SCOPED_TRACE(c.what);
        PoolBuilder pool = notifyPool();
        c.garble(pool);
        Found found(pool);
        EXPECT_EQ(found.findings, POOL_MALFORMED);
        // Index 3 is only a probe: a malformed pool leaves no marks, so any index must answer
        // false.
        EXPECT_FALSE(isCalledRef(found.refs, 3));
    }
}

TEST(CalledRefs, CountsOutsideTheClassFileRangeAreMalformed) {
    PoolBuilder pool = notifyPool();
    // The class file stores the count in two bytes and entries start at index 1, so a valid count
    // is 1 to 65535; 0, negatives, 65536 and 1 << 30 are refused.
    for (jint count : {0, -1, -65536, 65536, 1 << 30}) {
        SCOPED_TRACE(count);
        Found found(count, pool.bytes(), NOTIFY_NAMES, 2);
        EXPECT_EQ(found.findings, POOL_MALFORMED);
    }
    CalledRefs refs{nullptr, 0};
    // A count promising entries with a null pointer is malformed, as is a negative byte size
    // below.
    EXPECT_EQ(findCalledRefs(pool.count(), 4, nullptr, NOTIFY_NAMES, 2, &refs), POOL_MALFORMED) << "bytes missing";
    // A count of 1 means no entries, so zero bytes and a null pointer make a valid empty pool in
    // which no name occurs.
    EXPECT_EQ(findCalledRefs(1, 0, nullptr, NOTIFY_NAMES, 2, &refs), POOL_NAMES_ABSENT) << "the empty pool";
    EXPECT_EQ(findCalledRefs(pool.count(), -3, pool.bytes().data(), NOTIFY_NAMES, 2, &refs), POOL_MALFORMED);
}

TEST(CalledRefs, EveryByteGarbledStaysInBounds) {
    // Each byte of a valid pool set to each of a few values: whatever comes out, the reads
    // stay inside the block (AddressSanitizer), and marks exist exactly for calls.
    PoolBuilder pool = notifyPool();
    for (std::size_t at = 0; at < pool.bytes().size(); ++at) {
        // Seven values for every byte of the pool. Some garbled pools still parse, so the check is
        // only that marks exist exactly when calls were found, while AddressSanitizer watches the
        // reads.
        for (unsigned char value : std::initializer_list<unsigned char>{0x00, 0x01, 0x05, 0x0a, 0x0c, 0x7f, 0xff}) {
            std::vector<unsigned char> bytes = pool.bytes();
            bytes[at] = value;
            Found found(pool.count(), bytes, NOTIFY_NAMES, 2);
            ASSERT_EQ(found.refs.marks != nullptr, found.findings == POOL_HAS_CALLS) << at << " " << int(value);
        }
    }
}

// ---------------------------------------------------------------- the bytecodes

// A pool with notify at NOTIFY_REF, notifyAll at NOTIFY_ALL_REF (interface), wait at WAIT_REF.
struct NotifyClass {
    PoolBuilder pool;
    int waitRef, notifyRef, notifyAllRef;
    // pool is declared before the indices, so it exists before these initializers call
    // pool.method; the references are added in the order wait, notify, notifyAll.
    NotifyClass()
        : waitRef(pool.method("java/lang/Object", "wait", "()V")),
          notifyRef(pool.method("java/lang/Object", "notify", "()V")),
          notifyAllRef(pool.method("app/Signal", "notifyAll", "()V", true)) {}
};

class InvokeScan : public ::testing::Test {
protected:
    NotifyClass cls;
    // cls is declared first, so found parses a finished pool; SetUp stops the test if that pool
    // yields no calls.
    Found found{cls.pool};
    void SetUp() override { ASSERT_EQ(found.findings, POOL_HAS_CALLS); }
    Scan scanOf(const CodeBuilder& code) { return scan(found.refs, code.code()); }
};

TEST_F(InvokeScan, EachInvokeOfAMarkedReference) {
    struct Case {
        std::uint8_t opcode;
        int ref;
        bool reported;
    };
    // Reporting follows the marked reference, not the kind of invoke, so invokestatic of notify
    // counts. invokedynamic and getfield do not count, and wait is unmarked. Index 0, 0xffff and
    // the count lie outside the pool, so they are never marked.
    const Case cases[] = {
        {INVOKEVIRTUAL, cls.notifyRef, true},     {INVOKESPECIAL, cls.notifyRef, true},
        {INVOKESTATIC, cls.notifyRef, true},      {INVOKEINTERFACE, cls.notifyAllRef, true},
        {INVOKEVIRTUAL, cls.waitRef, false},      {INVOKEINTERFACE, cls.waitRef, false},
        {INVOKEDYNAMIC, cls.notifyRef, false},    {GETFIELD, cls.notifyRef, false},
        {INVOKEVIRTUAL, 0, false},                {INVOKEVIRTUAL, 0xffff, false},
        {INVOKEVIRTUAL, cls.pool.count(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.opcode) << std::dec << " #" << c.ref);
        CodeBuilder code;
        code.op(ALOAD_0);
        // invoke and op return the offset where they placed the instruction: call is 1, after the
        // one-byte aload_0, and next is 4, after the three-byte invokevirtual.
        jint call = code.invoke(c.opcode, c.ref);
        jint next = code.op(RETURN);
        Scan result = scanOf(code);
        EXPECT_TRUE(result.complete);
        std::vector<Site> expected;
        if (c.reported) expected.push_back({call, next});
        EXPECT_EQ(result.sites, expected);
    }
}

TEST_F(InvokeScan, ConsecutiveCallsEachReportTheNext) {
    // The instruction after one call is the next call: both are reported.
    CodeBuilder code;
    code.op(ALOAD_0);
    jint first = code.invoke(INVOKEVIRTUAL, cls.notifyRef);
    jint second = code.invoke(INVOKEINTERFACE, cls.notifyAllRef);
    jint third = code.invoke(INVOKEVIRTUAL, cls.notifyRef);
    jint end = code.op(RETURN);
    // Calls sit at 1, 4 and 9, because invokeinterface is five bytes. Each call's next is the
    // following call, and the last one's is the return at 12.
    EXPECT_EQ(scanOf(code).sites, (std::vector<Site>{{first, second}, {second, third}, {third, end}}));
}

// The last operand byte of every instruction below is the opcode of an invoke, followed by
// the real call of notify: a length one short of the truth decodes a call that is not there
// and walks out of step; one long skips the real call.
TEST_F(InvokeScan, EveryInstructionLengthLandsOnTheCall) {
    // hi and lo are the notify reference's index bytes; trap is the invokevirtual opcode planted
    // as each instruction's last operand byte.
    const std::uint8_t hi = static_cast<std::uint8_t>(cls.notifyRef >> 8);
    const std::uint8_t lo = static_cast<std::uint8_t>(cls.notifyRef);
    const std::uint8_t trap = INVOKEVIRTUAL;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> instruction;
    };
    // Each instruction's bytes match its length in the opcode table. For example, sipush is 3
    // bytes, multianewarray 4, invokeinterface, invokedynamic and goto_w 5, wide iinc 6 and the
    // other wide forms 4. athrow, monitorenter and return are one byte, so the call follows at
    // once.
    const std::vector<Case> cases{
        {"nop", {NOP}},
        {"bipush", {BIPUSH, trap}},
        {"sipush", {SIPUSH, hi, trap}},
        {"ldc", {LDC, trap}},
        {"ldc_w", {LDC_W, hi, trap}},
        {"ldc2_w", {LDC2_W, hi, trap}},
        {"iload", {ILOAD, trap}},
        {"aload", {ALOAD, trap}},
        {"istore", {ISTORE, trap}},
        {"iinc", {IINC, hi, trap}},
        {"ifeq", {IFEQ, hi, trap}},
        {"goto", {GOTO, hi, trap}},
        {"ret", {RET, trap}},
        {"getfield", {GETFIELD, hi, trap}},
        {"invokevirtual of wait", {INVOKEVIRTUAL, 0, static_cast<std::uint8_t>(cls.waitRef)}},
        {"invokeinterface of wait", {INVOKEINTERFACE, 0, static_cast<std::uint8_t>(cls.waitRef), 1, trap}},
        {"invokedynamic", {INVOKEDYNAMIC, hi, lo, 0, trap}},
        {"new", {NEW, hi, trap}},
        {"newarray", {NEWARRAY, trap}},
        {"checkcast", {CHECKCAST, hi, trap}},
        {"multianewarray", {MULTIANEWARRAY, hi, lo, trap}},
        {"ifnull", {IFNULL, hi, trap}},
        {"goto_w", {GOTO_W, 0, 0, 0, trap}},
        {"jsr_w", {JSR_W, 0, 0, 0, trap}},
        {"wide iload", {WIDE, ILOAD, hi, trap}},
        {"wide astore", {WIDE, 0x3a, hi, trap}},
        {"wide ret", {WIDE, RET, hi, trap}},
        {"wide iinc", {WIDE, IINC, 0, 1, hi, trap}},
        {"athrow", {ATHROW}},
        {"monitorenter", {MONITORENTER}},
        {"return", {RETURN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int before = 0; before < 2; ++before) {   // the instruction at an even and an odd offset
            CodeBuilder code;
            for (int i = 0; i < before; ++i) code.op(NOP);
            for (std::uint8_t byte : c.instruction) code.code().push_back(byte);
            // Offsets count from the code start: call lands after the padding and the instruction,
            // and it is the only site expected.
            jint call = code.invoke(INVOKEVIRTUAL, cls.notifyRef);
            jint next = code.op(RETURN);
            Scan result = scanOf(code);
            EXPECT_TRUE(result.complete);
            EXPECT_EQ(result.sites, (std::vector<Site>{{call, next}}));
        }
    }
}

TEST_F(InvokeScan, SwitchPaddingFollowsTheOffsetInTheCode) {
    // Switch operands start at the next multiple of four after the opcode, counted from the code
    // start. With before from 0 to 7, the opcode sits at 1 to 8: at 1 it needs two padding bytes,
    // at 3 none, at 4 three.
    for (int before = 0; before < 8; ++before) {   // every padding from 3 down to 0, twice
        for (bool table : {true, false}) {
            SCOPED_TRACE(testing::Message() << (table ? "tableswitch" : "lookupswitch") << " after " << before);
            CodeBuilder code;
            for (int i = 0; i < before; ++i) code.op(NOP);
            code.op(ICONST_0);
            // Whatever the switch's offset words hold, only the call after the switch may be
            // reported, so those words must be skipped as data.
            if (table) code.tableswitch(-1, 2, 0x00b60000 | cls.notifyRef);
            else code.lookupswitch(2, 0x00b60000 | cls.notifyRef);
            jint call = code.invoke(INVOKEVIRTUAL, cls.notifyRef);
            jint next = code.op(RETURN);
            Scan result = scanOf(code);
            EXPECT_TRUE(result.complete);
            EXPECT_EQ(result.sites, (std::vector<Site>{{call, next}}));
        }
    }
}

// tableswitch(5, 5) has a single offset and lookupswitch(0) no pairs; the walk must still step
// over both to reach the invokestatic.
TEST_F(InvokeScan, EmptySwitches) {
    // A tableswitch of one value and a lookupswitch without pairs.
    CodeBuilder code;
    code.op(ICONST_0);
    code.tableswitch(5, 5);
    code.op(ICONST_0);
    code.lookupswitch(0);
    jint call = code.invoke(INVOKESTATIC, cls.notifyRef);
    jint next = code.op(RETURN);
    EXPECT_EQ(scanOf(code).sites, (std::vector<Site>{{call, next}}));
}

TEST_F(InvokeScan, ImpossibleSwitchesStopTheWalk) {
    struct Case {
        const char* what;
        std::int32_t low, high;   // tableswitch bounds, or (0, pairs) for lookupswitch
        bool table;
    };
    // Each case is refused rather than skipped. The widest range would need 2^32 offsets, and 1000
    // entries or INT32_MAX pairs run far past the few bytes that follow.
    const Case cases[] = {
        {"high below low", 3, 2, true},
        {"the widest range", INT32_MIN, INT32_MAX, true},
        {"a range past the end of the code", 0, 1000, true},
        {"negative pairs", 0, -1, false},
        {"the most pairs", 0, INT32_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CodeBuilder code;
        jint first = code.invoke(INVOKEVIRTUAL, cls.notifyRef);
        jint sw = code.op(c.table ? TABLESWITCH : LOOKUPSWITCH);
        while (code.code().size() % 4 != 0) code.code().push_back(0);
        code.s4(0);
        if (c.table) code.s4(c.low);
        code.s4(c.high);
        code.invoke(INVOKEVIRTUAL, cls.notifyRef);   // would be read as jump offsets
        code.op(RETURN);
        Scan result = scanOf(code);
        // The walk stops at the switch, so complete is false, but the call before it stays
        // reported, with the switch's offset as its next.
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.sites, (std::vector<Site>{{first, sw}})) << "the call before the switch stands";
    }
}

TEST_F(InvokeScan, UnknownOpcodesStopTheWalk) {
    // These opcodes are not defined for class files: the walk cannot size them and stops, keeping
    // the call before, whose next is the unknown opcode's offset.
    for (std::uint8_t opcode : std::initializer_list<std::uint8_t>{0xca, 0xcb, 0xd0, 0xfe, 0xff}) {
        SCOPED_TRACE(int(opcode));
        CodeBuilder code;
        jint call = code.invoke(INVOKEVIRTUAL, cls.notifyRef);
        jint next = code.op(opcode);
        code.invoke(INVOKEVIRTUAL, cls.notifyRef);
        code.op(RETURN);
        Scan result = scanOf(code);
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.sites, (std::vector<Site>{{call, next}}));
    }
    // wide followed by an opcode it cannot widen is treated the same way: the walk stops and
    // complete is false.
    for (std::uint8_t widened : std::initializer_list<std::uint8_t>{NOP, IINC + 1, INVOKEVIRTUAL, WIDE}) {
        SCOPED_TRACE(int(widened));
        CodeBuilder code;
        code.op(WIDE, {widened, 0, 1, 0, 1});
        code.invoke(INVOKEVIRTUAL, cls.notifyRef);
        code.op(RETURN);
        EXPECT_FALSE(scanOf(code).complete) << "wide only widens loads, stores, ret and iinc";
    }
}

// A call with no instruction after it has no next location to report, yet the walk still counts as
// complete.
TEST_F(InvokeScan, ACallWithoutANextInstructionIsNotReported) {
    CodeBuilder code;
    code.op(ALOAD_0);
    code.invoke(INVOKEVIRTUAL, cls.notifyRef);
    Scan result = scanOf(code);
    EXPECT_TRUE(result.complete);
    EXPECT_TRUE(result.sites.empty());
}

TEST_F(InvokeScan, EveryTruncationStaysInBoundsAndKeepsTheCallsBefore) {
    CodeBuilder code;
    code.op(ALOAD_0);
    code.invoke(INVOKEVIRTUAL, cls.notifyRef);
    code.op(ICONST_0);
    code.tableswitch(0, 3);
    code.op(WIDE, {IINC, 0, 1, 0, 1});
    code.invoke(INVOKEINTERFACE, cls.notifyAllRef);
    code.op(ICONST_0);
    code.lookupswitch(3);
    code.op(GOTO_W, {0, 0, 0, 0});
    code.invoke(INVOKESPECIAL, cls.notifyRef);
    code.op(RETURN);
    const std::vector<unsigned char>& whole = code.code();
    const std::vector<Site> all = scanOf(code).sites;
    ASSERT_EQ(all.size(), 3u);
    // Tries every prefix, the whole code included. A site is expected only when its next
    // instruction starts inside the prefix, so a cut just after a call drops that call, and a cut
    // inside a switch or wide still keeps the calls before it.
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE(length);
        Scan result = scan(found.refs, std::vector<unsigned char>(whole.begin(), whole.begin() + length));
        std::vector<Site> expected;
        for (const Site& site : all) {
            if (site.second < static_cast<jlocation>(length)) expected.push_back(site);
        }
        EXPECT_EQ(result.sites, expected);
    }
}

TEST(InvokeScanWithoutCalls, NoMarksReportNothing) {
    CodeBuilder code;
    code.invoke(INVOKEVIRTUAL, 1);
    code.op(RETURN);
    // With null marks no invoke is reported, not even of index 1, and empty or null code needs no
    // callback.
    CalledRefs none{nullptr, 0};
    Scan result = scan(none, code.code());
    EXPECT_TRUE(result.complete);
    EXPECT_TRUE(result.sites.empty());
    EXPECT_TRUE(scan(none, {}).complete) << "empty code";
    EXPECT_TRUE(scanInvokes(none, nullptr, 0, nullptr, nullptr));
}

// ---------------------------------------------------------------- real shapes

// javac 17 for: synchronized (lock) { lock.notifyAll(); }, the pool in javac's order.
TEST(RealShapes, SynchronizedNotifyAll) {
    PoolBuilder pool;
    // Index comments give each entry's number; the Methodref at #13 reuses Class #2 and the
    // descriptor #6 of Object.<init>.
    pool.methodref(2, 3);                     // #1 Object.<init>
    pool.classRef(4);                         // #2
    pool.nameAndType(5, 6);                   // #3
    pool.utf8("java/lang/Object");            // #4
    pool.utf8("<init>");                      // #5
    pool.utf8("()V");                         // #6
    pool.fieldref(8, 9);                      // #7 Waker.lock
    pool.classRef(10);                        // #8
    pool.nameAndType(11, 12);                 // #9
    pool.utf8("Waker");                       // #10
    pool.utf8("lock");                        // #11
    pool.utf8("Ljava/lang/Object;");          // #12
    int notifyAll = pool.methodref(2, 14);    // #13
    pool.nameAndType(15, 6);                  // #14
    pool.utf8("notifyAll");                   // #15
    ASSERT_EQ(notifyAll, 13);
    Found found(pool);
    ASSERT_EQ(found.findings, POOL_HAS_CALLS);
    // getfield at 8 loads the lock and invokevirtual at 11 takes three bytes, so the one site is
    // {11, 14}, with aload_1 as next. The handler from 19 onward holds no call.
    const std::vector<unsigned char> wake{
        ALOAD_0, GETFIELD, 0, 7, DUP, ASTORE_1, MONITORENTER, ALOAD_0, GETFIELD, 0, 7,
        INVOKEVIRTUAL, 0, 13, ALOAD_1, MONITOREXIT, GOTO, 0, 8, 0x4d /*astore_2*/, ALOAD_1, MONITOREXIT,
        0x2c /*aload_2*/, ATHROW, RETURN};
    Scan result = scan(found.refs, wake);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(result.sites, (std::vector<Site>{{11, 14}}));
}

// Thread.start: on JDK 17 it calls start0 (at 26 of its code); a start that only calls
// another start, as start(ThreadContainer), calls none.
TEST(RealShapes, ThreadStartCallsStart0OrNot) {
    PoolBuilder pool;
    int thread = pool.classRef(pool.utf8("java/lang/Thread"));
    // start0 is built from its parts, and startIn shares the pool. Only START0_NAMES is searched,
    // so only start0 is marked.
    int start0 = pool.methodref(thread, pool.nameAndType(pool.utf8("start0"), pool.utf8("()V")));
    int startIn = pool.method("java/lang/Thread", "start", "(Ljdk/internal/vm/ThreadContainer;)V");
    int add = pool.method("java/lang/ThreadGroup", "add", "(Ljava/lang/Thread;)V");
    Found found(pool, START0_NAMES, 1);
    ASSERT_EQ(found.findings, POOL_HAS_CALLS);

    CodeBuilder jdk17;   // the JDK 17 shape up to the call
    jdk17.op(ALOAD_0);
    jdk17.op(GETFIELD, {0, 9});
    jdk17.op(IFEQ, {0, 11});
    jdk17.op(NEW, {0, 9});
    jdk17.op(DUP);
    jdk17.invoke(INVOKESPECIAL, add);
    jdk17.op(ATHROW);
    jdk17.op(ALOAD_0);
    jdk17.op(GETFIELD, {0, 9});
    jdk17.op(ALOAD_0);
    jdk17.invoke(INVOKEVIRTUAL, add);
    jdk17.op(ICONST_0);
    jdk17.op(0x3c /*istore_1*/);
    jdk17.op(ALOAD_0);
    jint call = jdk17.invoke(INVOKEVIRTUAL, start0);
    jint next = jdk17.op(0x04 /*iconst_1*/);
    jdk17.op(RETURN);
    // The offsets add up to 26: aload_0 0, getfield 1, ifeq 4, new 7, dup 10, invokespecial 11,
    // athrow 14, aload_0 15, getfield 16, aload_0 19, invokevirtual 20, iconst_0 23, istore_1 24,
    // aload_0 25.
    ASSERT_EQ(call, 26);
    EXPECT_EQ(scan(found.refs, jdk17.code()).sites, (std::vector<Site>{{26, next}}));

    CodeBuilder delegating;
    delegating.op(ALOAD_0);
    delegating.op(0x01 /*aconst_null*/);
    delegating.invoke(INVOKEVIRTUAL, startIn);
    delegating.op(RETURN);
    // A start whose only call is the other start has no start0 site, and the walk completes with
    // nothing reported.
    Scan result = scan(found.refs, delegating.code());
    EXPECT_TRUE(result.complete);
    EXPECT_TRUE(result.sites.empty());
}

}  // namespace

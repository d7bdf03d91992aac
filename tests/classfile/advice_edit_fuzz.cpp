// libFuzzer entry over the editor (configure with clang++ and -DVESK_FUZZ=ON): any bytes as a
// class file; an edit that goes through must give a class that parses again and that a
// second edit leaves alone; so must the receiver call. Seed it with the shapes' class files.
#include <cstdlib>

#include "classfile/advice_edit.h"
#include "tests/classfile/class_file_view.h"

namespace {

std::uint8_t* mallocEditBytes(void*, std::size_t size) { return static_cast<std::uint8_t*>(std::malloc(size)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mayDeclareAdvice(data, size);
    AdviceEditResult edit = editAdviceMethods(data, size, 0, mallocEditBytes, nullptr);
    if (edit.outcome == ADVICE_EDIT_DONE) {
        std::vector<std::uint8_t> edited(edit.bytes, edit.bytes + edit.size);
        if (!classview::viewClass(edited).parsed) std::abort();
        AdviceEditResult again = editAdviceMethods(edited.data(), edited.size(), 0, mallocEditBytes, nullptr);
        if (again.outcome != ADVICE_EDIT_NONE) std::abort();
        std::free(again.bytes);
    }
    std::free(edit.bytes);
    static const StaticCallee CALLEE{"app/Callee", "call", "(Ljava/lang/Object;)V"};
    AdviceEditResult call = insertReceiverCall(data, size, "afterAdvice", "(I)I", CALLEE, mallocEditBytes, nullptr);
    if (call.outcome == ADVICE_EDIT_DONE) {
        std::vector<std::uint8_t> edited(call.bytes, call.bytes + call.size);
        if (!classview::viewClass(edited).parsed) std::abort();
    }
    std::free(call.bytes);
    return 0;
}

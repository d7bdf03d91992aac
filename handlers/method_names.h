// The names the agent reacts to, matched byte for byte over the whole name.
#pragma once

inline bool isNamed(const char* name, const char* literal) {
    for (; *literal != '\0'; ++name, ++literal) {
        if (*name != *literal) return false;
    }
    return *name == '\0';
}

// A virtual thread's start, as JDK 21 to 25 have it: every way of starting one (the builder,
// Thread.startVirtualThread, a thread-per-task executor) runs this method on the starting
// thread, before the thread can run. When the first virtual thread is about to be made, the
// agent defines the holder class below in the boot loader, so in java.base, in
// VirtualThread's own package, and retransforms VirtualThread: the load hook inserts a call
// of the holder's native at offset 0 of start.
constexpr const char* VIRTUAL_THREAD_CLASS = "java/lang/VirtualThread";
// Every virtual thread is made by a static method of this class (JDK 21 to 25), so the class
// is prepared before the first one is made.
constexpr const char* THREAD_BUILDERS_CLASS = "java/lang/ThreadBuilders";
constexpr const char* VIRTUAL_START_METHOD = "start";
constexpr const char* VIRTUAL_START_DESCRIPTOR = "(Ljdk/internal/vm/ThreadContainer;)V";
constexpr const char* VIRTUAL_START_HOLDER = "java/lang/VesklineVirtualStarts";
constexpr const char* VIRTUAL_START_NATIVE = "beforeStart";
constexpr const char* VIRTUAL_START_NATIVE_DESCRIPTOR = "(Ljava/lang/Thread;)V";

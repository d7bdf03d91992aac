// Where the breakpoint mode puts its breakpoints, class by class: the first location of
// every beforeAdvice and afterAdvice that the advice edit did not take over (whose class's
// added natives it binds here); and, only for a road whose native the VM does not let
// the agent wrap, the first location of each java.lang.Thread start that starts the thread
// itself, and every call of a method named notify or notifyAll with the instruction after it.
#pragma once

#include <jvmti.h>

// Every class GetLoadedClasses lists that is prepared; with both roads through the natives,
// those of the boot loader are passed over ("GetClassLoader").
void placeBreakpointsInLoadedClasses(JNIEnv* jni);
// One class; a class met twice places nothing twice.
void placeBreakpointsIn(JNIEnv* jni, jclass klass);

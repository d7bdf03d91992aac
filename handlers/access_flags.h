// A method's access flags as the class file has them (GetMethodModifiers answers these).
#pragma once

#include <jni.h>

constexpr jint ACC_STATIC = 0x0008;
constexpr jint ACC_NATIVE = 0x0100;
constexpr jint ACC_ABSTRACT = 0x0400;

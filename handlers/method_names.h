// The names the agent reacts to, matched byte for byte over the whole name.
#pragma once

inline bool isNamed(const char* name, const char* literal) {
    for (; *literal != '\0'; ++name, ++literal) {
        if (*name != *literal) return false;
    }
    return *name == '\0';
}

// A logging core that drops every line, so that the range errors of
// malformed input neither slow the fuzzer down nor flood its output.
#pragma once

#include "core/log.h"

class SilentCore : public CoreImpl {
public:
    void printChannel(int, const wchar_t*, va_list) override {}
    void print(const wchar_t*, va_list) override {}
    void printErrorChannel(int, const wchar_t*, va_list) override {}
    void printError(const wchar_t*, va_list) override {}
};

inline void silenceLog() {
    static SilentCore core;
    setActiveCore(&core);
}

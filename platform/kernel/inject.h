// Failure injection for tests: NTLAYER_FAIL="CreatePipe=8,CreateEventA=8" makes
// the named calls fail with the given code. Read at start-up (and inherited by
// children through the environment); off otherwise, at the cost of one
// predictable branch per call.
#pragma once

#include "kernel/handles.h"

#include <atomic>

namespace ntl {

extern std::atomic<bool> g_inject_on;

// The code a named call is to fail with, or 0.
DWORD inject_code(const char *call);
// Replaces the setting ("Name=code,Name=code"; empty turns it off); false for
// a malformed setting, which changes nothing.
bool inject_set(const char *setting);

}  // namespace ntl

// At the top of a call: fail with the injected code, returning `ret`.
#define NT_INJECT_RET(call, ret)                                         \
  do {                                                                   \
    if (__builtin_expect(::ntl::g_inject_on.load(std::memory_order_relaxed), 0)) { \
      DWORD nt_inject_code_ = ::ntl::inject_code(call);                  \
      if (nt_inject_code_ != 0) {                                        \
        ::ntl::set_last_error(nt_inject_code_);                          \
        return ret;                                                      \
      }                                                                  \
    }                                                                    \
  } while (0)
#define NT_INJECT(call) NT_INJECT_RET(call, FALSE)

// The processor's floating-point state around an export: the host's on the
// way in and out, the one our number code is written for in between.
//
// Hosts leave all sorts of state behind on their threads (round toward zero,
// flush-to-zero and denormals-are-zero, unmasked exceptions, a 24-bit x87
// precision). An export that computes with floating point enters the default
// state first and puts the host's back before it returns, so that the tile
// files never depend on it and no trap fires inside the plug-in.
#pragma once

#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace varnock {

// The caller's state, as enterDefaultFloatState found it.
struct FloatState {
#if defined(__i386__) || defined(__x86_64__)
    unsigned int mxcsr;        // controls and flags of the SSE unit
    std::uint16_t x87Control;  // precision, rounding and exception masks
    std::uint16_t x87Status;   // the exception flags that were set
#else
    std::fenv_t environment;
#endif
};

#if defined(__i386__) || defined(__x86_64__)
// Round to nearest, every exception masked, denormals kept (no FTZ, no DAZ).
constexpr unsigned int defaultMxcsr = 0x1F80;
// The x87 unit the same way; its precision is the platform's own (53 bits on
// Windows, 64 on Linux): the number code rounds correctly with either, and with 24.
#if defined(_WIN32)
constexpr std::uint16_t defaultX87Control = 0x027F;
#else
constexpr std::uint16_t defaultX87Control = 0x037F;
#endif
// Exception flags (invalid, denormal, zero-divide, overflow, underflow,
// precision), stack fault, error summary and busy in the x87 status word.
constexpr std::uint16_t x87FlagBits = 0x80FF;
#endif

// Saves the caller's floating-point state and enters the default one, with
// no exception flag set. Never fails.
inline FloatState enterDefaultFloatState() {
    FloatState caller{};
#if defined(__i386__) || defined(__x86_64__)
    caller.mxcsr = _mm_getcsr();
    // the no-wait forms: a pending x87 exception of the caller's must not fire here
    asm volatile("fnstcw %0" : "=m"(caller.x87Control));
    asm volatile("fnstsw %0" : "=m"(caller.x87Status));
    asm volatile("fnclex");
    const std::uint16_t control = defaultX87Control;
    asm volatile("fldcw %0" : : "m"(control));
    _mm_setcsr(defaultMxcsr);
#else
    std::fegetenv(&caller.environment);
    std::fesetenv(FE_DFL_ENV);
#endif
    return caller;
}

// Puts back the caller's state exactly: its controls and the flags it had
// set; the flags that our own work raised are cleared, since an x87 flag left
// pending would be raised by the caller's next floating-point instruction.
inline void leaveDefaultFloatState(const FloatState& caller) {
#if defined(__i386__) || defined(__x86_64__)
    // The x87 environment as it stands, with the caller's control word and
    // flags: loaded whole, it keeps the register tags (a result may be on
    // the stack) and sets the flags without raising them here.
    std::uint16_t environment[14] = {};
    asm volatile("fnstenv %0" : "=m"(environment));
    environment[0] = caller.x87Control;
    environment[2] = static_cast<std::uint16_t>((environment[2] & ~x87FlagBits) | (caller.x87Status & x87FlagBits));
    asm volatile("fldenv %0" : : "m"(environment));
    _mm_setcsr(caller.mxcsr);
#else
    std::fesetenv(&caller.environment);
#endif
}

}  // namespace varnock

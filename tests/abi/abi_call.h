/*
 * Calls across the plug-in boundary that check the calling convention on
 * 32-bit x86, where stdcall and cdecl differ only in who removes the
 * arguments: a mismatch shows up as a stack pointer that is off after the call.
 *
 * abi_call() pushes the arguments itself, loads sentinel values into the
 * callee-saved registers, calls, and records how far the stack pointer moved
 * and what the callee-saved registers hold afterwards. A stdcall callee with n
 * arguments must move it by exactly 4*n bytes and leave the sentinels in place.
 */
#ifndef NATTER_TESTS_ABI_ABI_CALL_H_
#define NATTER_TESTS_ABI_ABI_CALL_H_

#include <stdint.h>

#if defined(__i386__) && defined(__ELF__) && defined(__GNUC__)
#  define ABI_CALL_CHECKED 1
#else
#  define ABI_CALL_CHECKED 0
#endif

#define ABI_SENTINEL_EBX 0x5eb15eb1u
#define ABI_SENTINEL_ESI 0x51e551e5u
#define ABI_SENTINEL_EDI 0xd1edd1edu

typedef struct AbiCallTrace {
  int32_t popped; /* bytes the callee removed from the stack */
  uint32_t ebx;   /* callee-saved registers after the call */
  uint32_t esi;
  uint32_t edi;
} AbiCallTrace;

#if ABI_CALL_CHECKED
/* Calls fn with the n 32-bit arguments args[0..n-1] (args[0] at the lowest
 * address, as stdcall and cdecl both place them) on a 16-byte aligned stack.
 * Returns the callee's eax. */
uint32_t abi_call(const void *fn, uint32_t n, const uint32_t *args, AbiCallTrace *trace);

/* The stack pointer of the calling function, for checking that repeated calls
 * from one place in the plug-in arrive at one stack depth. */
#  define ABI_FRAME() ((uintptr_t)__builtin_frame_address(0))
#endif

#endif /* NATTER_TESTS_ABI_ABI_CALL_H_ */

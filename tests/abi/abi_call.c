/* The checked call of abi_call.h, in 32-bit x86 assembly (System V, ELF). */
#include "abi_call.h"

#if ABI_CALL_CHECKED

/*
 * Frame of abi_call after its prologue:
 *   20(%ebp) trace   16(%ebp) args   12(%ebp) n   8(%ebp) fn
 *   -4 ebx  -8 esi  -12 edi (saved)   -16 stack pointer at the call
 */
__asm__(
    ".text\n"
    ".globl abi_call\n"
    ".type abi_call, @function\n"
    "abi_call:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %ebx\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  subl $4, %esp\n"
    /* Align so that the stack is 16-byte aligned once the arguments are pushed. */
    "  movl 12(%ebp), %ecx\n"
    "  leal 0(,%ecx,4), %edx\n"
    "  movl %esp, %eax\n"
    "  subl %edx, %eax\n"
    "  andl $-16, %eax\n"
    "  addl %edx, %eax\n"
    "  movl %eax, %esp\n"
    /* Push args[n-1] .. args[0]. */
    "  movl 16(%ebp), %edx\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%edx,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %esp, -16(%ebp)\n"
    "  movl $0x5eb15eb1, %ebx\n"
    "  movl $0x51e551e5, %esi\n"
    "  movl $0xd1edd1ed, %edi\n"
    "  movl 8(%ebp), %eax\n"
    "  call *%eax\n"
    /* eax holds the result; record the stack movement and the registers. */
    "  movl 20(%ebp), %ecx\n"
    "  movl %esp, %edx\n"
    "  subl -16(%ebp), %edx\n"
    "  movl %edx, 0(%ecx)\n"
    "  movl %ebx, 4(%ecx)\n"
    "  movl %esi, 8(%ecx)\n"
    "  movl %edi, 12(%ecx)\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebx\n"
    "  popl %ebp\n"
    "  ret\n"
    ".size abi_call, .-abi_call\n");

#endif

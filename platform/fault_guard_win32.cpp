// runGuarded on 64-bit Windows: a structured exception frame written by hand,
// since GCC has no __try. The frame's unwind information names the system's
// __C_specific_handler with a one-entry scope table: the call of the body is
// the guarded range, its filter is the constant EXCEPTION_EXECUTE_HANDLER (1),
// whose filter (hwvideo_seh_filter) keeps the exception code in the frame and
// takes every exception that no frame below handles (a C++ exception is caught
// by the body itself): the system unwinds to the fault label, which returns
// that code. The body's normal return answers 0.
//
// Chosen over a vectored handler with longjmp: a vectored handler sees every
// first-chance exception of the process, also those that the system or the
// host would handle themselves (guard pages, debugger breakpoints, probes of
// other libraries), and a longjmp out of it skips the system's own unwinding.
// The frame handler sees only what reaches this frame, and the system unwinds
// to it, so a stack overflow is taken too.
//
// Frame of hwvideo_seh_run: %rbp, then 32 bytes whose first dword below %rbp
// (-8(%rbp)) holds the code of a taken exception.
#include "platform/platform.h"

#include <windows.h>
#include <malloc.h>

extern "C" DWORD hwvideo_seh_run(void (*body)(void*), void* context);

// Scope filter: called on the faulting thread's stack with the frame of
// hwvideo_seh_run (its %rbp), below which the code is kept.
extern "C" LONG hwvideo_seh_filter(EXCEPTION_POINTERS* pointers, void* frame) {
    DWORD code = pointers && pointers->ExceptionRecord ? pointers->ExceptionRecord->ExceptionCode : 0;
    if (code == 0) code = 1;
    static_cast<DWORD*>(frame)[-2] = code;
    return EXCEPTION_EXECUTE_HANDLER;
}

asm(R"(
    .text
    .p2align 4
    .globl hwvideo_seh_run
    .def hwvideo_seh_run; .scl 2; .type 32; .endef
    .seh_proc hwvideo_seh_run
hwvideo_seh_run:
    pushq %rbp
    .seh_pushreg %rbp
    movq %rsp, %rbp
    .seh_setframe %rbp, 0
    subq $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    movl $0, -8(%rbp)
    movq %rcx, %rax
    movq %rdx, %rcx
.Lhwvideo_seh_begin:
    call *%rax
    nop
.Lhwvideo_seh_end:
    xorl %eax, %eax
    movq %rbp, %rsp
    popq %rbp
    ret
.Lhwvideo_seh_fault:
    movl -8(%rbp), %eax
    movq %rbp, %rsp
    popq %rbp
    ret
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long 1
    .rva .Lhwvideo_seh_begin, .Lhwvideo_seh_end
    .rva hwvideo_seh_filter
    .rva .Lhwvideo_seh_fault
    .text
    .seh_endproc
)");

namespace platform {

bool runGuarded(void (*body)(void*), void* context, uint32_t* faultCode) {
    const DWORD code = hwvideo_seh_run(body, context);
    if (code == 0) return true;
    if (faultCode) *faultCode = code;
    // The overflow used up the stack's guard page: put it back, so that a
    // later overflow is again an exception and not the end of the process.
    if (code == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
    return false;
}

}  // namespace platform

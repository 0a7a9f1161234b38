// Entry code of QVTIME.COM, the DOS benchmark's stopwatch, and its EXEC
// call, which may lose every register but CS:IP.

        .code16

        .section .bss
        .globl  ExecError
ExecError:   .word 0        // DOS's code when EXEC failed, 0 when it ran
SavedSp:     .word 0
SavedSs:     .word 0
        .balign 2
Stack:       .space 2048
StackTop:

        .section .text.start, "ax"
        .globl  _start
_start:
        cld
        movw    $__bss_start, %di
        movw    $_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        // The stack moves into .bss and the memory block shrinks to the
        // program, so that EXEC finds room for the program it times.
        movw    $StackTop, %sp
        movzwl  %sp, %esp
        movw    $_end, %bx
        addw    $15, %bx
        shrw    $4, %bx
        movb    $0x4A, %ah
        int     $0x21
        jnc     1f
        movw    $0x4C01, %ax
        int     $0x21
1:      calll   main
        movb    $0x4C, %ah
        int     $0x21

        .text

// void DoExec(const char* path, void* block): EXEC (INT 21h 4B00h).
        .globl  DoExec
DoExec:
        pushal
        pushw   %ds
        pushw   %es
        movw    %sp, %cs:SavedSp
        movw    %ss, %cs:SavedSs
        movl    36+4(%esp), %edx        // path (behind pushal, 2 segments, return address)
        movl    36+8(%esp), %ebx        // parameter block
        movw    $0x4B00, %ax
        int     $0x21
        cli
        movw    %cs:SavedSs, %ss
        movw    %cs:SavedSp, %sp
        sti
        cld
        jc      1f
        xorw    %ax, %ax
1:      movw    %ax, %cs:ExecError
        popw    %es
        popw    %ds
        movzwl  %sp, %esp
        popal
        retl

// Entry code and interrupt handlers of the DOS program. Real mode, DOS 3.0
// or later, a 386 or later; CS = DS = ES = SS = the program segment.
//
// The handlers are plain 16-bit code that runs with whatever DS the
// interrupted code had, so they reach their flags through CS. The compiled
// code reads the same flags as ordinary globals, since CS = DS there.

        .code16

        .section .bss
        .globl  BreakFlag, TerminateFlag, CriticalPending, CriticalNumber
BreakFlag:        .byte 0   // set by INT 1Bh: Ctrl-Break pressed
TerminateFlag:    .byte 0   // set by INT 23h: DOS saw Ctrl-C
CriticalPending:  .byte 0   // set by INT 24h: a critical error made the call fail
CriticalNumber:   .byte 0   // the critical-error number DOS gave in DI

        .section .text.start, "ax"
        .globl  _start
_start:
        // The compiled code needs a 386: on an older CPU its first 32-bit
        // instruction hangs a 286 and sends an 8086 into memory it never
        // loaded. So before anything else, in 8086 instructions only, FLAGS
        // tells the CPU apart: an 8086 or 80186 reads bits 12 to 15 back set
        // after they were cleared; a 286 in real mode cannot set bits 12 to
        // 14. An older CPU gets one line through DOS's character output and
        // exit code 254, before any file is opened or any vector is taken:
        // a value of its own, which no I/O result and no answer of the
        // check (0, 1 or 2) is, so that a batch file that asks QVUPG /N
        // never takes the refusal for a run that would change files.
        .arch   i8086
        cld
        pushf
        pushf
        popw    %ax
        andw    $0x0FFF, %ax
        pushw   %ax
        popf
        pushf
        popw    %ax
        andw    $0xF000, %ax
        cmpw    $0xF000, %ax
        je      6f
        movw    $0x7000, %ax
        pushw   %ax
        popf
        pushf
        popw    %ax
        testw   $0x7000, %ax
        jz      6f
        popf
        jmp     5f
6:      popf
        movw    $CpuMessage, %si
7:      lodsb
        testb   %al, %al
        jz      8f
        movb    %al, %dl
        movb    $0x02, %ah
        int     $0x21
        jmp     7b
8:      movw    $0x4CFE, %ax
        int     $0x21
CpuMessage:
        .asciz  "QVUPG needs a 386 or later.\r\n"
        // Back to every instruction (the preprocessor would turn "i386"
        // into a number).
        .arch   generic32

5:
        // DOS puts the stack at the top of the memory it gave us, below
        // FFFEh when less than 64 KiB was free: refuse to run where .bss and
        // the stack would overlap. Exit code 8: not enough memory.
        movw    $_end, %ax
        addw    $__stack_reserve, %ax
        jc      1f
        cmpw    %ax, %sp
        jae     2f
1:      movw    $0x4C08, %ax
        int     $0x21

        // .bss is not in the file: zero it, whatever the memory held.
2:      movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb

        // The compiled code addresses the stack through ESP.
        movzwl  %sp, %esp

        movw    $__init_array_start, %si
3:      cmpw    $__init_array_end, %si
        jae     4f
        pushw   %si
        calll   *(%si)
        popw    %si
        addw    $4, %si
        jmp     3b

        // main, with the command tail split into its arguments.
4:      calll   StartMain
        // main does not return; should it, the run ends through the exit
        // sequence all the same.
        pushl   $0
        calll   _Z6EndRunh

        .text

// INT 1Bh, the keyboard's Ctrl-Break: only note it.
        .globl  BreakHandler
BreakHandler:
        movb    $1, %cs:BreakFlag
        iret

// INT 23h, DOS's Ctrl-C: only note it; the IRET lets DOS carry on with the
// call it was in. The run ends with 255 where the break flag is examined.
        .globl  TerminateHandler
TerminateHandler:
        movb    $1, %cs:TerminateFlag
        iret

// INT 24h, DOS's critical error: never ask the user. Keep the error number
// (low byte of DI) and make the call in progress fail, so that it returns
// with carry set; the backend turns the number into 150 + n.
//
// Where DOS allows "fail" (AH bit 3), the answer is "fail" (AL = 3). Where
// it does not, DOS would turn "fail" into "abort", ending the program with
// INT 1Bh still pointing into it and no report; "ignore" would let a failed
// write pass for done, and "retry" repeats a transfer that keeps failing.
// So the handler returns to the program's INT 21h call itself, as DOS
// allows a handler to: it drops its own return frame and the registers DOS
// saved at the call (AX, BX, CX, DX, SI, DI, BP, DS, ES), and the call
// returns with carry set and AX = 53h (fail on INT 24h), as a failed call
// does. DOS is sound again at the program's next call above 0Ch, which
// every way on from a failed call makes (a file call, INT 21h 25h putting
// the vectors back, the exit).
        .globl  CriticalHandler
CriticalHandler:
        pushw   %ax
        movw    %di, %ax
        movb    %al, %cs:CriticalNumber
        movb    $1, %cs:CriticalPending
        popw    %ax
        testb   $0x08, %ah
        jz      1f
        movb    $3, %al
        iret
1:      addw    $6, %sp
        popw    %ax
        popw    %bx
        popw    %cx
        popw    %dx
        popw    %si
        popw    %di
        popw    %bp
        popw    %ds
        popw    %es
        movw    $0x53, %ax
        pushw   %bp
        movw    %sp, %bp
        orw     $1, 6(%bp)      // carry in the program's flags
        popw    %bp
        iret

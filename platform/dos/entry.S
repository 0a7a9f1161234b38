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
CriticalPending:  .byte 0   // set by INT 24h: a critical error was answered "fail"
CriticalNumber:   .byte 0   // the critical-error number DOS gave in DI

        .section .text.start, "ax"
        .globl  _start
_start:
        cld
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
// (low byte of DI) and answer "fail" (AL = 3), so that the call in progress
// returns with carry set; the backend turns the number into 150 + n.
        .globl  CriticalHandler
CriticalHandler:
        pushw   %ax
        movw    %di, %ax
        movb    %al, %cs:CriticalNumber
        movb    $1, %cs:CriticalPending
        popw    %ax
        movb    $3, %al
        iret

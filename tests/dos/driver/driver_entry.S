// Entry code of the DOS test driver QVDRIVER.COM, and the parts of it that
// must be assembly: the EXEC call, which may lose every register but CS:IP,
// and the timer-tick hook that stands in for a Ctrl-Break key.

        .code16

        .section .bss
        .globl  ExecError, TicksLeft, BreakFired, Orig1B, OldTick
        .globl  FailFunction, FailNumber, CriticalAnswer, FailCountdown, OldInt21
        .globl  ExitSeen, AtExit1B, AtExit23, AtExit24, ParentCtrlC
ExecError:   .word 0        // DOS's code when EXEC failed, 0 when it ran
TicksLeft:   .word 0        // ticks after the program's INT 1Bh handler is in
BreakFired:  .byte 0        // 1 once INT 1Bh was issued
             .byte 0
Orig1B:      .word 0, 0     // the INT 1Bh vector before the program ran
OldTick:     .word 0, 0     // the INT 1Ch vector the hook chains to
FailFunction:   .byte 0     // the INT 21h function (AH) to fail
FailNumber:     .byte 0     // the critical-error number to give in DI
CriticalAnswer: .byte 0     // what the program's INT 24h handler answered in AL
                .byte 0
FailCountdown:  .word 0     // which call of FailFunction fails: 1 the first
OldInt21:       .word 0, 0  // the INT 21h vector the hook chains to
ExitSeen:       .byte 0     // 1 once the program called INT 21h 4Ch
ParentCtrlC:    .byte 0     // 1 once the driver's own INT 23h handler ran
CtrlCWaiting:   .byte 0     // a Ctrl-C typed that DOS has not yet seen
                .byte 0
AtExit1B:       .word 0, 0  // the vectors at that moment
AtExit23:       .word 0, 0
AtExit24:       .word 0, 0
        .globl  CallCount, CallLog
CallCount:      .word 0     // the program's file calls so far, logged or not
CurrentEntry:   .word 0     // the entry of the call under way; 0: none
CallLog:        .space 8 * 64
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
        // The stack moves into .bss, then the memory block is cut to the
        // program itself, so that EXEC finds room for the program under test.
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
1:      movw    $__init_array_start, %si
2:      cmpw    $__init_array_end, %si
        jae     3f
        pushw   %si
        calll   *(%si)
        popw    %si
        addw    $4, %si
        jmp     2b
3:      calll   main
        movb    $0x4C, %ah
        int     $0x21

        .text

// void DoExec(void): EXEC (INT 21h 4B00h) of ExecPath with ExecBlock.
        .globl  DoExec
DoExec:
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %sp, %cs:SavedSp
        movw    %ss, %cs:SavedSs
        movw    $ExecPath, %dx
        movw    $ExecBlock, %bx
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
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        movzwl  %sp, %esp
        popal
        retl

// INT 1Bh while a case runs, until the program puts its own handler in and
// after it has put the old one back: a vector of the driver's own, so that a
// handler left behind by one run cannot pass for a restored one in the next.
        .globl  DriverBreak
DriverBreak:
        iret

// INT 1Ch: once the program under test has put its own INT 1Bh handler in,
// count TicksLeft down and at 0 issue INT 1Bh, as the keyboard BIOS does for
// Ctrl-Break.
        .globl  TickHandler
TickHandler:
        pushw   %ax
        pushw   %ds
        cmpw    $0, %cs:TicksLeft
        je      9f
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    0x6C, %ax
        cmpw    %cs:Orig1B, %ax
        jne     1f
        movw    0x6E, %ax
        cmpw    %cs:Orig1B+2, %ax
        je      9f
1:      decw    %cs:TicksLeft
        jnz     9f
        movb    $1, %cs:BreakFired
        int     $0x1B
9:      popw    %ds
        popw    %ax
        ljmp    *%cs:OldTick

// INT 23h of the driver, the parent's Ctrl-C handler while a case runs (DOS
// puts it back from the program's PSP at the end): notes that it ran. DOS
// would end the program here.
        .globl  ParentBreak
ParentBreak:
        movb    $1, %cs:ParentCtrlC
        iret

// INT 21h while a case runs. At the program's exit call (4Ch) it notes the
// INT 1Bh, 23h and 24h vectors: the program must have put them back by
// then; DOS restores 23h and 24h itself afterwards, which would hide a
// missing restore. With a simulated critical error, the chosen call of the
// chosen function does what DOS does on a disk error the program's INT 24h
// handler answers with "fail": it calls INT 24h with the error number in DI
// and, on AL = 3, returns with carry set and AX = 53h (fail on INT 24h).
// DOSBox itself never raises INT 24h. With the number FFh the chosen call
// is preceded by INT 1Bh instead, a Ctrl-Break at a chosen step; with FEh
// by INT 23h, DOS's Ctrl-C; with FDh every call of the function is answered
// "invalid function" (carry, AX = 1), as by a DOS that does not know it;
// with FCh the chosen call fails with "access denied" (carry, AX = 5);
// with FBh a Ctrl-C is typed just before the chosen call, which DOS sees at
// the next call that looks for one (functions 01h to 05h and 08h to 0Ch),
// issuing INT 23h there. With 80h + n the critical error n comes with
// "fail" not allowed (AH bit 3 clear, "retry" allowed), on the stack frame
// DOS builds for INT 24h; a handler that answers rather than returning to the
// program itself gets what DOS does then: "fail" becomes "abort", and the
// program is ended through INT 21h 4Ch.
// Every other call goes on to DOS. The program's file calls and their
// answers are logged in CallLog, in the order it makes them.
        .globl  Int21Hook
Int21Hook:
        cmpb    $0x4C, %ah
        jne     1f
        pushw   %ds
        pushw   %ax
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    0x6C, %ax
        movw    %ax, %cs:AtExit1B
        movw    0x6E, %ax
        movw    %ax, %cs:AtExit1B+2
        movw    0x8C, %ax
        movw    %ax, %cs:AtExit23
        movw    0x8E, %ax
        movw    %ax, %cs:AtExit23+2
        movw    0x90, %ax
        movw    %ax, %cs:AtExit24
        movw    0x92, %ax
        movw    %ax, %cs:AtExit24+2
        movb    $1, %cs:ExitSeen
        popw    %ax
        popw    %ds
        jmp     9f
1:      cmpb    $0, %cs:CtrlCWaiting
        je      2f
        cmpb    $0x01, %ah
        jb      2f
        cmpb    $0x0C, %ah
        ja      2f
        cmpb    $0x06, %ah
        je      2f
        cmpb    $0x07, %ah
        je      2f
        movb    $0, %cs:CtrlCWaiting
        int     $0x23
2:      callw   LogBegin
        cmpb    %cs:FailFunction, %ah
        jne     Pass
        // Number FDh: every call of the function is answered "invalid
        // function", as a DOS that does not know it answers.
        cmpb    $0xFD, %cs:FailNumber
        jne     4f
        movw    $1, %ax
        jmp     Refuse
4:      cmpw    $0, %cs:FailCountdown
        je      Pass
        decw    %cs:FailCountdown
        jnz     Pass
        // Number FCh: the chosen call fails with DOS's "access denied".
        cmpb    $0xFC, %cs:FailNumber
        jne     1f
        movw    $5, %ax
        jmp     Refuse
1:      cmpb    $0xFB, %cs:FailNumber
        jne     1f
        movb    $1, %cs:CtrlCWaiting
        jmp     Pass
1:      cmpb    $0xFB, %cs:FailNumber
        jae     1f
        testb   $0x80, %cs:FailNumber
        jnz     FailNotAllowed
1:
        // Number FFh: a Ctrl-Break just as the call begins, then the call;
        // FEh: DOS's Ctrl-C (INT 23h), as DOS raises it at a call when it
        // finds ^C waiting, then the call.
        cmpb    $0xFF, %cs:FailNumber
        jne     2f
        movb    $1, %cs:BreakFired
        int     $0x1B
        jmp     Pass
2:      cmpb    $0xFE, %cs:FailNumber
        jne     3f
        movb    $1, %cs:BreakFired
        int     $0x23
        jmp     Pass
3:      pushw   %ax
        pushw   %di
        pushw   %si
        pushw   %bp
        // AH: an error in the data area, fail, retry and ignore allowed;
        // AL: drive C.
        movw    $0x3E02, %ax
        movzbw  %cs:FailNumber, %di
        int     $0x24
        movb    %al, %cs:CriticalAnswer
        popw    %bp
        popw    %si
        popw    %di
        popw    %ax
        cmpb    $3, %cs:CriticalAnswer
        jne     Pass
        movw    $0x53, %ax
// The call fails with the code in AX, without reaching DOS.
Refuse: stc
        callw   LogEnd
        pushw   %bp
        movw    %sp, %bp
        orw     $1, 6(%bp)      // carry in the caller's flags
        popw    %bp
        iret
// A critical error with "fail" not allowed. The stack as DOS leaves it for
// INT 24h: the program's registers at its INT 21h call, AX on top. A handler
// that comes back here has answered; DOS would end the program. The carry
// in the program's flags, which DOS keeps in the frame as the program had
// them at its call, is cleared first: only a handler that sets it in that
// word makes the call fail, whatever the compiled code left in it.
FailNotAllowed:
        pushw   %bp
        movw    %sp, %bp
        andw    $0xFFFE, 6(%bp)
        popw    %bp
        pushw   %es
        pushw   %ds
        pushw   %bp
        pushw   %di
        pushw   %si
        pushw   %dx
        pushw   %cx
        pushw   %bx
        pushw   %ax
        // AH: a write in the data area, retry allowed, fail and ignore not;
        // AL: drive C.
        movw    $0x1702, %ax
        movzbw  %cs:FailNumber, %di
        andw    $0x7F, %di
        movb    $0xFE, %cs:CriticalAnswer   // stays: the handler went back to the program
        int     $0x24
        movb    %al, %cs:CriticalAnswer
        popw    %ax
        popw    %bx
        popw    %cx
        popw    %dx
        popw    %si
        popw    %di
        popw    %bp
        popw    %ds
        popw    %es
        movw    $0x4C00, %ax
        jmp     Int21Hook

// The call goes to DOS: straight on when it is not logged, else through a
// far call, so that its answer reaches the log; the carry goes back to the
// caller in its flags.
Pass:   cmpw    $0, %cs:CurrentEntry
        jne     5f
9:      ljmp    *%cs:OldInt21
5:      pushf
        lcall   *%cs:OldInt21
        callw   LogEnd
        pushw   %bp
        movw    %sp, %bp
        jc      6f
        andw    $0xFFFE, 6(%bp)
        popw    %bp
        iret
6:      orw     $1, 6(%bp)
        popw    %bp
        iret

// Starts the log entry of a file call (INT 21h 3Dh to 42h, 68h): the
// function, the first letter of the name for an open or an erase (DS:DX),
// the handle in BX. Entries are 8 bytes: function, letter, BX, then AX and
// the carry as DOS answered (LogEnd). Beyond 64 entries only the count
// goes on. Keeps every register and the flags.
LogBegin:
        pushf
        pushw   %ax
        pushw   %di
        pushw   %si
        movw    $0, %cs:CurrentEntry
        cmpb    $0x68, %ah
        je      1f
        cmpb    $0x3D, %ah
        jb      8f
        cmpb    $0x42, %ah
        ja      8f
1:      cmpw    $64, %cs:CallCount
        jae     7f
        movw    %cs:CallCount, %di
        shlw    $3, %di
        addw    $CallLog, %di
        movw    %di, %cs:CurrentEntry
        movb    %ah, %cs:(%di)
        movb    $0, %cs:1(%di)
        movw    %bx, %cs:2(%di)
        cmpb    $0x3D, %ah
        je      2f
        cmpb    $0x41, %ah
        jne     7f
2:      movw    %dx, %si
        movb    (%si), %al
        movb    %al, %cs:1(%di)
7:      incw    %cs:CallCount
8:      popw    %si
        popw    %di
        popw    %ax
        popf
        retw

// Ends the log entry of the call under way: AX and the carry.
LogEnd:
        pushf
        pushw   %ax
        pushw   %di
        pushw   %bp
        movw    %sp, %bp
        movw    %cs:CurrentEntry, %di
        testw   %di, %di
        jz      8f
        movw    %ax, %cs:4(%di)
        movw    6(%bp), %ax
        andb    $1, %al
        movb    %al, %cs:6(%di)
8:      popw    %bp
        popw    %di
        popw    %ax
        popf
        retw

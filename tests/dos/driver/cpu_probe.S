// QVCPU.COM: runs QVUPG.COM once on any CPU, an 8086 included, and notes
// what the run did at the DOS level.
//
//   QVCPU dumpfile [args]
//
// The test driver QVDRIVER.COM is compiled code for a 386; this probe is
// 8086 instructions only (the assembler enforces it), so that it runs where
// the program under test must refuse to. It EXECs \QVUPG.COM with the rest
// of its own command tail (`args`, with the blank in front of them) as the
// program's, its INT 21h hooked, and writes 16 bytes to `dumpfile`:
// "QVC1", the exit code and its kind (INT 21h 4Dh), DOS's code when the
// EXEC failed (0: it ran), the number of INT 21h calls the program made
// from its own code other than character output (02h) and the exit call
// (4Ch), and a byte of
// bits: INT 1Bh, 23h and 24h as before the run at the program's exit call
// (bits 0 to 2), the exit call seen (bit 3), INT 1Bh as before after the
// run (bit 4), then the first five of those other calls' functions (AH).
// Standard output is the program's, redirected by the batch
// file.

        .code16
        .arch   i8086

        .section .bss
Old21:      .word 0, 0
Saved1B:    .word 0, 0
Saved23:    .word 0, 0
Saved24:    .word 0, 0
At1B:       .word 0, 0      // the vectors at the program's exit call
At23:       .word 0, 0
At24:       .word 0, 0
OtherCalls: .word 0
ExitSeen:   .byte 0
            .byte 0
SavedSp:    .word 0
SavedSs:    .word 0
Param:      .word 0, 0, 0, 0, 0, 0, 0
DumpPath:   .space 80
Tail:       .space 128      // the program's command tail: length, text, CR
Dump:       .space 16
            .balign 2
Stack:      .space 1024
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
        movw    $StackTop, %sp
        // Keep only this program's memory, so that EXEC finds room.
        movw    $_end, %bx
        addw    $15, %bx
        movb    $4, %cl
        shrw    %cl, %bx
        movb    $0x4A, %ah
        int     $0x21

        // The dump file's name: the first word of the command tail.
        movw    $0x81, %si
        movw    $DumpPath, %di
1:      lodsb
        cmpb    $' ', %al
        je      1b
2:      cmpb    $0x0D, %al
        je      3f
        cmpb    $' ', %al
        je      3f
        stosb
        lodsb
        jmp     2b
3:      movb    $0, (%di)

        // The rest, from the blank behind the name, is the program's
        // command tail: at most 126 characters and a carriage return.
        movw    $Tail+1, %di
        xorw    %cx, %cx
        cmpb    $0x0D, %al
        je      12f
        decw    %si
11:     lodsb
        cmpb    $0x0D, %al
        je      12f
        stosb
        incw    %cx
        cmpw    $126, %cx
        jb      11b
12:     movb    $0x0D, (%di)
        movb    %cl, Tail

        movw    $0x351B, %ax
        int     $0x21
        movw    %bx, Saved1B
        movw    %es, Saved1B+2
        movw    $0x3523, %ax
        int     $0x21
        movw    %bx, Saved23
        movw    %es, Saved23+2
        movw    $0x3524, %ax
        int     $0x21
        movw    %bx, Saved24
        movw    %es, Saved24+2
        movw    $0x3521, %ax
        int     $0x21
        movw    %bx, Old21
        movw    %es, Old21+2
        pushw   %cs
        popw    %es
        movw    $0x2521, %ax
        movw    $Hook, %dx
        int     $0x21

        // EXEC: our environment, the tail, our two FCBs.
        movw    $Tail, Param+2
        movw    %cs, Param+4
        movw    $0x5C, Param+6
        movw    %cs, Param+8
        movw    $0x6C, Param+10
        movw    %cs, Param+12
        movw    %sp, SavedSp
        movw    %ss, SavedSs
        movw    $Program, %dx
        movw    $Param, %bx
        movw    $0x4B00, %ax
        int     $0x21
        cli
        movw    %cs:SavedSs, %ss
        movw    %cs:SavedSp, %sp
        sti
        pushw   %cs
        popw    %ds
        pushw   %cs
        popw    %es
        cld
        jc      4f
        xorw    %ax, %ax
4:      movw    %ax, Dump+6

        pushw   %ds
        movw    Old21, %dx
        movw    Old21+2, %ax
        movw    %ax, %ds
        movw    $0x2521, %ax
        int     $0x21
        popw    %ds

        movw    $0x4D00, %ax
        int     $0x21
        movw    %ax, Dump+4
        movw    OtherCalls, %ax
        movw    %ax, Dump+8

        xorb    %dl, %dl
        movw    At1B, %ax
        movw    At1B+2, %bx
        movw    $Saved1B, %si
        call    Same
        jne     5f
        orb     $1, %dl
5:      movw    At23, %ax
        movw    At23+2, %bx
        movw    $Saved23, %si
        call    Same
        jne     6f
        orb     $2, %dl
6:      movw    At24, %ax
        movw    At24+2, %bx
        movw    $Saved24, %si
        call    Same
        jne     7f
        orb     $4, %dl
7:      cmpb    $0, ExitSeen
        je      8f
        orb     $8, %dl
8:      pushw   %dx
        movw    $0x351B, %ax
        int     $0x21
        movw    %es, %ax
        xchgw   %ax, %bx
        pushw   %cs
        popw    %es
        movw    $Saved1B, %si
        call    Same
        popw    %dx
        jne     9f
        orb     $16, %dl
9:      movb    %dl, Dump+10

        movb    $'Q', Dump
        movb    $'V', Dump+1
        movb    $'C', Dump+2
        movb    $'1', Dump+3
        movb    $0x3C, %ah
        xorw    %cx, %cx
        movw    $DumpPath, %dx
        int     $0x21
        jc      10f
        movw    %ax, %bx
        movb    $0x40, %ah
        movw    $16, %cx
        movw    $Dump, %dx
        int     $0x21
        movb    $0x3E, %ah
        int     $0x21
        movw    $0x4C00, %ax
        int     $0x21
10:     movw    $0x4C02, %ax
        int     $0x21

// ZF set when the vector AX (offset) : BX (segment) equals the one at SI.
Same:
        cmpw    (%si), %ax
        jne     1f
        cmpw    2(%si), %bx
1:      ret

// INT 21h while the program runs: notes the vectors at its exit call and
// counts every call but character output and the exit.
Hook:
        cmpb    $0x4C, %ah
        jne     1f
        pushw   %ds
        pushw   %ax
        xorw    %ax, %ax
        movw    %ax, %ds
        movw    0x6C, %ax
        movw    %ax, %cs:At1B
        movw    0x6E, %ax
        movw    %ax, %cs:At1B+2
        movw    0x8C, %ax
        movw    %ax, %cs:At23
        movw    0x8E, %ax
        movw    %ax, %cs:At23+2
        movw    0x90, %ax
        movw    %ax, %cs:At24
        movw    0x92, %ax
        movw    %ax, %cs:At24+2
        movb    $1, %cs:ExitSeen
        popw    %ax
        popw    %ds
        jmp     9f
1:      cmpb    $0x02, %ah
        je      9f
        // Only the program's own calls count: those from the segment of the
        // current process (INT 21h 62h, asked of DOS directly), not the
        // probe's EXEC nor the calls the emulator's DOS makes itself.
        pushw   %bp
        movw    %sp, %bp
        pushw   %ax
        pushw   %bx
        movb    $0x62, %ah
        pushf
        lcall   *%cs:Old21
        cmpw    4(%bp), %bx
        jne     3f
        movw    %cs, %bx
        cmpw    4(%bp), %bx
        je      3f
        popw    %bx
        popw    %ax
        popw    %bp
        jmp     4f
3:      popw    %bx
        popw    %ax
        popw    %bp
        jmp     9f
4:
        // The first five functions are kept, for the test's message.
        pushw   %bx
        movw    %cs:OtherCalls, %bx
        cmpw    $5, %bx
        jae     2f
        movb    %ah, %cs:Dump+11(%bx)
2:      popw    %bx
        incw    %cs:OtherCalls
9:      ljmp    *%cs:Old21

Program:    .asciz  "\\QVUPG.COM"

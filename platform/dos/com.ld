/* A DOS .COM program: one 64 KiB segment, loaded at offset 100h behind the
   program segment prefix, CS = DS = ES = SS. The image holds code, constants
   and initialised data; .bss follows it unloaded and is zeroed by the entry
   code up to .noinit, which is left as it is; the stack grows down from
   the top of the segment. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

/* Room kept free for the stack between the end of .bss and the top of the
   segment; the entry code refuses to run with less. */
__stack_reserve = 0x2000;

SECTIONS
{
  . = 0x100;
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .init_array : {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
  }
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : {
    . = ALIGN(2);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(2);
    __bss_end = .;
    /* Buffers that are always written before they are read: not zeroed. */
    *(.noinit .noinit.*)
    . = ALIGN(2);
    _end = .;
  }
  /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) *(.gnu*) }
}

ASSERT(_end + __stack_reserve <= 0xFFFE, "the program and its stack outgrow one 64 KiB segment")

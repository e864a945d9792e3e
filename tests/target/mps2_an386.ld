/* Link script of the logic-suite image for QEMU's mps2-an386: code at 0
   (4 MB, where the core fetches its vector table), data in the 4 MB SRAM at
   0x20000000. The firmware library's .data and .bss are gathered between
   symbols of their own, with a copy of the initial .data kept in flash, so
   that a test can put every firmware global back to its initial value. */

ENTRY(target_reset)

MEMORY
{
  ROM (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

_estack = ORIGIN(RAM) + LENGTH(RAM);
_Min_Stack_Size = 64K;

SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } >ROM

  .text :
  {
    *(.text .text.*)
    *(.glue_7) *(.glue_7t) *(.eh_frame)
    KEEP(*(.init)) KEEP(*(.fini))
  } >ROM

  .rodata : { . = ALIGN(4); *(.rodata .rodata.*) . = ALIGN(4); } >ROM

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >ROM
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } >ROM

  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } >ROM
  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } >ROM
  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } >ROM

  /* The firmware's initialised data: restored from its load image. */
  .korvel_fw_data : ALIGN(8)
  {
    __korvel_fw_data_start = .;
    *libkorvel_fw_rec.a:*(.data .data.*)
    . = ALIGN(8);
    __korvel_fw_data_end = .;
  } >RAM AT> ROM
  __korvel_fw_data_load = LOADADDR(.korvel_fw_data);

  .data : ALIGN(8)
  {
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(8);
    _edata = .;
  } >RAM AT> ROM
  _sidata = LOADADDR(.data);

  /* The firmware's zeroed data, cleared again at each restore; it lies
     inside .bss's range, so start-up zeroes it too. */
  .bss (NOLOAD) : ALIGN(8)
  {
    _sbss = .;
    __bss_start__ = .;
    __korvel_fw_bss_start = .;
    *libkorvel_fw_rec.a:*(.bss .bss.* COMMON)
    . = ALIGN(8);
    __korvel_fw_bss_end = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    _ebss = .;
    __bss_end__ = .;
  } >RAM

  /* Heap from end up to the stack. */
  . = ALIGN(8);
  PROVIDE(end = .);
  PROVIDE(_end = .);
  ASSERT(end + _Min_Stack_Size <= _estack, "no room for the stack")
  /* The firmware always has zeroed data (its framebuffer at least): none
     gathered means its objects did not come from libkorvel_fw_rec.a, and a
     test's reset would leave them as they were. */
  ASSERT(__korvel_fw_bss_end > __korvel_fw_bss_start,
         "mps2_an386.ld: no .bss of libkorvel_fw_rec.a gathered (is the firmware linked as that archive?)")

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

/* Host link of the chip layer's tests: gather the data of the firmware and
   the chip layer (libkorvel_chipfw.a) into sections of their own, so each
   test can put every global and static back to its initial value. Added to
   the linker's default script. */
SECTIONS
{
  .korvel_chipfw_data : ALIGN(64)
  {
    __korvel_chipfw_data_start = .;
    *libkorvel_chipfw.a:*(.data .data.*)
    . = ALIGN(64);
    __korvel_chipfw_data_end = .;
  }
} INSERT AFTER .data;
SECTIONS
{
  .korvel_chipfw_bss (NOLOAD) : ALIGN(64)
  {
    __korvel_chipfw_bss_start = .;
    *libkorvel_chipfw.a:*(.bss .bss.*)
    . = ALIGN(64);
    __korvel_chipfw_bss_end = .;
  }
} INSERT AFTER .bss;

/* Host link: gather the firmware library's initialised and zeroed data into
   sections of their own, so the simulated board can put every global and
   static of the firmware back to its initial value at a reset. Added to the
   linker's default script. */
SECTIONS
{
  .korvel_fw_data : ALIGN(64)
  {
    __korvel_fw_data_start = .;
    *libkorvel_firmware.a:*(.data .data.*)
    . = ALIGN(64);
    __korvel_fw_data_end = .;
  }
} INSERT AFTER .data;
SECTIONS
{
  .korvel_fw_bss (NOLOAD) : ALIGN(64)
  {
    __korvel_fw_bss_start = .;
    *libkorvel_firmware.a:*(.bss .bss.*)
    . = ALIGN(64);
    __korvel_fw_bss_end = .;
  }
} INSERT AFTER .bss;

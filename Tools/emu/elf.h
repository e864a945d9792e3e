// The flashed image as a programmer writes it: the bytes of flash, the
// symbol table, and the address ranges of executable code. It comes from one
// of the files users flash:
//   - an ELF executable (korvel.elf): every loadable segment's bytes at its
//     load (physical) address, its symbols and its code sections;
//   - a raw image (korvel.bin): the bytes of flash from 0x08000000 on;
//   - Intel HEX (korvel.hex): data records at their addresses in flash.
// A .bin or .hex carries no symbols and no sections (the core then looks for
// its special instructions in the whole flash), nor does a stripped ELF.
//
// Every reader distrusts its input: a file is read only when it is a regular
// file of at most MAX_IMAGE_FILE bytes, and whatever does not describe bytes
// inside this chip's flash (and, for an ELF's run addresses, its SRAM) is
// refused with a reason, never clipped or guessed.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace kemu {

struct ElfSymbol {
    uint32_t addr = 0; // Thumb bit cleared for functions
    uint32_t size = 0;
};

struct ElfImage {
    std::vector<uint8_t> flash; // flash_size bytes, erased (0xFF) where nothing is loaded
    std::map<std::string, ElfSymbol> symbols;
    std::vector<std::pair<uint32_t, uint32_t>> code; // [begin, end) of executable sections
};

// The chip's memories an image may describe.
struct MemoryMap {
    uint32_t flash_base, flash_size;
    uint32_t sram_base, sram_size;
};

// The largest file --image reads: a generous bound for an ELF with its debug
// information (korvel.elf is about 240 KB for 43 KB of flash).
inline constexpr uint64_t MAX_IMAGE_FILE = 64ull << 20;

// Parses a 32-bit little-endian ARM executable. Every segment with bytes in
// the file must lie in flash by its physical address (RAM contents come from
// the image's own start-up code), every segment in flash or SRAM by its
// run (virtual) address, and no two segments may load the same byte. False
// with a reason otherwise.
bool load_elf(const std::vector<uint8_t> &bytes, const MemoryMap &m, ElfImage &out, std::string &err);

// A raw image: the flash's contents from its base, at most its size, with a
// vector table this chip can start from (a stack top in SRAM, a Thumb reset
// address in flash).
bool load_bin(const std::vector<uint8_t> &bytes, const MemoryMap &m, ElfImage &out, std::string &err);

// Intel HEX, strictly: every line one record (':', byte count, address,
// type, data, checksum; CR LF or LF), the checksum right, record types 00
// (data), 01 (end of file, the last line), 02 and 04 (segment and linear
// base), 05 (start address, at most one); every data byte inside flash,
// none given twice, no record running past its 64 KB segment; and the
// vector table as for load_bin. Errors start with "line N: ".
bool load_ihex(const std::vector<uint8_t> &bytes, const MemoryMap &m, ElfImage &out, std::string &err);

// The vector table at the flash's base as the chip starts from it: a stack
// top in SRAM (above its base, at most its end) and a reset address with the
// Thumb bit in flash or its alias at 0. What tells a raw image from any
// other bytes.
bool check_vector_table(const ElfImage &img, const MemoryMap &m, std::string &err);

// Reads the file for an image: a regular file (not a folder, device, FIFO
// or socket) of at most MAX_IMAGE_FILE bytes, read in pieces, never past the
// bound. Opening never blocks (a FIFO is refused, not waited on).
bool read_image_file(const std::string &path, std::vector<uint8_t> &bytes, std::string &err);

// Reads and loads an image file by what it is: an ELF file by its header,
// else a name ending in ".bin" as a raw image, else Intel HEX by a name
// ending in ".hex" or a first byte ':'; anything else is refused. The
// reason in err does not name the file.
bool load_image_file(const std::string &path, const MemoryMap &m, ElfImage &out, std::string &err);

} // namespace kemu

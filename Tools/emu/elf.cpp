#include "elf.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace kemu {

namespace {

struct Reader {
    const std::vector<uint8_t> &b;
    bool ok(uint64_t off, uint64_t n) const { return off <= b.size() && n <= b.size() - off; }
    uint32_t u32(uint64_t off) const {
        return static_cast<uint32_t>(b[off] | (b[off + 1] << 8) | (b[off + 2] << 16)) |
               (static_cast<uint32_t>(b[off + 3]) << 24);
    }
    uint16_t u16(uint64_t off) const { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
};

constexpr uint16_t ET_EXEC = 2, EM_ARM = 40;
constexpr uint32_t EHDR_SIZE = 52, PHDR_SIZE = 32, SHDR_SIZE = 40, SYM_SIZE = 16;
constexpr uint32_t PT_LOAD = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_NOBITS = 8;
constexpr uint32_t SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint8_t STT_FUNC = 2;

std::string hex32(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// "flash (0x08000000-0x0800FFFF)"
std::string region(const char *name, uint32_t base, uint32_t size) {
    return std::string(name) + " (" + hex32(base) + "-" + hex32(base + size - 1) + ")";
}

bool inside(uint32_t addr, uint64_t n, uint32_t base, uint32_t size) {
    return addr >= base && addr - base <= size && n <= size - (addr - base);
}

struct Loaded {
    unsigned index;
    uint32_t begin, end; // [begin, end) in flash
};

bool load_segments(const Reader &r, const MemoryMap &m, ElfImage &out, std::string &err) {
    const uint32_t phoff = r.u32(28);
    const uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    if (phnum == 0) {
        err = "an ELF file without program headers: nothing to load";
        return false;
    }
    if (phentsize != PHDR_SIZE) {
        err = "program headers of " + std::to_string(phentsize) + " bytes (an ELF32 file's are 32)";
        return false;
    }
    if (!r.ok(phoff, uint64_t{PHDR_SIZE} * phnum)) {
        err = "the program headers run past the end of the file (" + std::to_string(r.b.size()) +
              " bytes): a truncated ELF file";
        return false;
    }
    std::vector<Loaded> loaded;
    for (unsigned i = 0; i < phnum; ++i) {
        const uint64_t h = phoff + uint64_t{PHDR_SIZE} * i;
        if (r.u32(h) != PT_LOAD) {
            continue;
        }
        const uint32_t off = r.u32(h + 4), vaddr = r.u32(h + 8), paddr = r.u32(h + 12);
        const uint32_t filesz = r.u32(h + 16), memsz = r.u32(h + 20);
        const std::string seg = "segment " + std::to_string(i) + ": ";
        if (filesz > memsz) {
            err = seg + std::to_string(filesz) + " bytes in the file but " + std::to_string(memsz) +
                  " in memory";
            return false;
        }
        if (memsz == 0) {
            continue;
        }
        if (!r.ok(off, filesz)) {
            err = seg + std::to_string(filesz) + " bytes at file offset " + std::to_string(off) +
                  " run past the end of the file (" + std::to_string(r.b.size()) +
                  " bytes): a truncated ELF file";
            return false;
        }
        const bool runs_in_flash = inside(vaddr, memsz, m.flash_base, m.flash_size);
        if (!runs_in_flash && !inside(vaddr, memsz, m.sram_base, m.sram_size)) {
            err = seg + std::to_string(memsz) + " bytes at " + hex32(vaddr) + " lie outside the chip's " +
                  region("flash", m.flash_base, m.flash_size) + " and " +
                  region("SRAM", m.sram_base, m.sram_size);
            return false;
        }
        if (filesz == 0) {
            continue; // zeroed or reserved RAM: the image's start-up code sets it up
        }
        if (!inside(paddr, filesz, m.flash_base, m.flash_size)) {
            err = seg + std::to_string(filesz) + " bytes to load at " + hex32(paddr) + " lie outside the " +
                  region("flash", m.flash_base, m.flash_size) +
                  ": only flash keeps an image through the reset that starts it";
            return false;
        }
        if (runs_in_flash && vaddr != paddr) {
            err = seg + "runs at " + hex32(vaddr) + " in flash but is loaded at " + hex32(paddr) +
                  ": nothing moves code within flash";
            return false;
        }
        loaded.push_back({i, paddr, paddr + filesz});
    }
    if (loaded.empty()) {
        err = "no segment with bytes to load";
        return false;
    }
    std::sort(loaded.begin(), loaded.end(), [](const Loaded &a, const Loaded &b) { return a.begin < b.begin; });
    for (size_t k = 1; k < loaded.size(); ++k) {
        if (loaded[k].begin < loaded[k - 1].end) {
            err = "segments " + std::to_string(loaded[k - 1].index) + " and " +
                  std::to_string(loaded[k].index) + " both load " + hex32(loaded[k].begin);
            return false;
        }
    }
    for (unsigned i = 0; i < phnum; ++i) {
        const uint64_t h = phoff + uint64_t{PHDR_SIZE} * i;
        const uint32_t filesz = r.u32(h + 16);
        if (r.u32(h) == PT_LOAD && filesz != 0) {
            memcpy(out.flash.data() + (r.u32(h + 12) - m.flash_base), r.b.data() + r.u32(h + 4), filesz);
        }
    }
    return true;
}

// The code ranges and the symbol table. A section table is optional (none
// is needed to run), but one that is there must lie inside the file.
bool load_sections(const Reader &r, ElfImage &out, std::string &err) {
    const uint32_t shoff = r.u32(32);
    const uint16_t shentsize = r.u16(46), shnum = r.u16(48);
    if (shoff == 0 || shnum == 0) {
        return true;
    }
    if (shentsize != SHDR_SIZE) {
        err = "section headers of " + std::to_string(shentsize) + " bytes (an ELF32 file's are 40)";
        return false;
    }
    if (!r.ok(shoff, uint64_t{SHDR_SIZE} * shnum)) {
        err = "the section headers run past the end of the file (" + std::to_string(r.b.size()) +
              " bytes): a truncated ELF file";
        return false;
    }
    auto sh = [&](unsigned i) { return shoff + uint64_t{SHDR_SIZE} * i; };
    for (unsigned i = 0; i < shnum; ++i) {
        const uint64_t h = sh(i);
        const uint32_t type = r.u32(h + 4), flags = r.u32(h + 8);
        const uint32_t addr = r.u32(h + 12), off = r.u32(h + 16), size = r.u32(h + 20);
        if (type != SHT_NOBITS && type != 0 && !r.ok(off, size)) {
            err = "section " + std::to_string(i) + " (" + std::to_string(size) + " bytes at file offset " +
                  std::to_string(off) + ") runs past the end of the file: a truncated ELF file";
            return false;
        }
        if ((flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR) && type != SHT_NOBITS) {
            out.code.emplace_back(addr, addr + size);
        }
    }
    for (unsigned i = 0; i < shnum; ++i) {
        const uint64_t h = sh(i);
        if (r.u32(h + 4) != SHT_SYMTAB) {
            continue;
        }
        const uint32_t off = r.u32(h + 16), size = r.u32(h + 20), link = r.u32(h + 24);
        if (link >= shnum || r.u32(sh(link) + 4) != SHT_STRTAB) {
            err = "section " + std::to_string(i) + ": a symbol table without its string table";
            return false;
        }
        const uint32_t stroff = r.u32(sh(link) + 16), strsize = r.u32(sh(link) + 20);
        for (uint64_t s = off; s + SYM_SIZE <= uint64_t{off} + size; s += SYM_SIZE) {
            const uint32_t name = r.u32(s);
            if (name == 0) {
                continue;
            }
            if (name >= strsize) {
                err = "section " + std::to_string(i) + ": a symbol's name outside its string table";
                return false;
            }
            const char *p = reinterpret_cast<const char *>(r.b.data() + stroff + name);
            const size_t n = strnlen(p, strsize - name);
            uint32_t value = r.u32(s + 4);
            if ((r.b[s + 12] & 0xF) == STT_FUNC) {
                value &= ~1u;
            }
            out.symbols.emplace(std::string(p, n), ElfSymbol{value, r.u32(s + 8)});
        }
    }
    return true;
}

const char *machine_name(uint16_t m) {
    switch (m) {
    case 3:
        return "x86";
    case 8:
        return "MIPS";
    case 20:
        return "PowerPC";
    case 62:
        return "x86-64";
    case 83:
        return "AVR";
    case 94:
        return "Xtensa";
    case 183:
        return "AArch64";
    case 243:
        return "RISC-V";
    default:
        return "another machine";
    }
}

} // namespace

bool load_elf(const std::vector<uint8_t> &bytes, const MemoryMap &m, ElfImage &out, std::string &err) {
    const Reader r{bytes};
    if (!r.ok(0, 4) || memcmp(bytes.data(), "\x7F" "ELF", 4) != 0) {
        err = "not an ELF file";
        return false;
    }
    if (!r.ok(0, EHDR_SIZE)) {
        err = "an ELF header cut short (" + std::to_string(bytes.size()) + " of 52 bytes): a truncated ELF file";
        return false;
    }
    const bool big_endian = bytes[5] == 2;
    const uint16_t machine = big_endian ? static_cast<uint16_t>((bytes[18] << 8) | bytes[19]) : r.u16(18);
    if (machine != EM_ARM) {
        err = std::string("an ELF file for ") + machine_name(machine) + " (e_machine " +
              std::to_string(machine) + "), not for ARM";
        return false;
    }
    if (bytes[4] != 1) {
        err = "a 64-bit ELF file: this chip runs 32-bit ARM code";
        return false;
    }
    if (bytes[5] != 1) {
        err = "a big-endian ELF file: this chip is little-endian";
        return false;
    }
    if (bytes[6] != 1 || r.u32(20) != 1) {
        err = "an ELF file of an unknown version";
        return false;
    }
    if (r.u16(16) != ET_EXEC) {
        err = "an ELF file that is no executable (e_type " + std::to_string(r.u16(16)) +
              "; an object file is 1): link it first";
        return false;
    }
    ElfImage img;
    img.flash.assign(m.flash_size, 0xFF);
    if (!load_segments(r, m, img, err) || !load_sections(r, img, err)) {
        return false;
    }
    out = std::move(img);
    return true;
}

} // namespace kemu

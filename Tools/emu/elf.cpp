#include "elf.h"

#include <stdio.h>
#include <string.h>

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
constexpr uint32_t PT_LOAD = 1, SHT_SYMTAB = 2, SHT_NOBITS = 8, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr uint8_t STT_FUNC = 2;

bool load_segments(const Reader &r, uint32_t base, uint32_t size, ElfImage &out, std::string &err) {
    const uint32_t phoff = r.u32(28);
    const uint16_t phentsize = r.u16(42), phnum = r.u16(44);
    if (phnum == 0 || phentsize < 32 || !r.ok(phoff, uint64_t{phentsize} * phnum)) {
        err = "no program headers";
        return false;
    }
    for (unsigned i = 0; i < phnum; ++i) {
        const uint64_t h = phoff + uint64_t{phentsize} * i;
        if (r.u32(h) != PT_LOAD || r.u32(h + 16) == 0) {
            continue;
        }
        const uint32_t off = r.u32(h + 4), paddr = r.u32(h + 12), filesz = r.u32(h + 16);
        if (!r.ok(off, filesz)) {
            err = "segment " + std::to_string(i) + " runs past the end of the file";
            return false;
        }
        if (paddr < base || paddr - base > size || filesz > size - (paddr - base)) {
            char buf[96];
            snprintf(buf, sizeof buf, "segment %u at 0x%08X (%u bytes) lies outside flash", i, paddr,
                     filesz);
            err = buf;
            return false;
        }
        memcpy(out.flash.data() + (paddr - base), r.b.data() + off, filesz);
    }
    return true;
}

void load_sections(const Reader &r, ElfImage &out) {
    const uint32_t shoff = r.u32(32);
    const uint16_t shentsize = r.u16(46), shnum = r.u16(48);
    if (shnum == 0 || shentsize < 40 || !r.ok(shoff, uint64_t{shentsize} * shnum)) {
        return;
    }
    auto sh = [&](unsigned i) { return shoff + uint64_t{shentsize} * i; };
    for (unsigned i = 0; i < shnum; ++i) {
        const uint64_t h = sh(i);
        const uint32_t type = r.u32(h + 4), flags = r.u32(h + 8);
        if ((flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR) &&
            type != SHT_NOBITS) {
            out.code.emplace_back(r.u32(h + 12), r.u32(h + 12) + r.u32(h + 20));
        }
        if (type != SHT_SYMTAB) {
            continue;
        }
        const uint32_t off = r.u32(h + 16), size = r.u32(h + 20), link = r.u32(h + 24);
        if (link >= shnum || !r.ok(off, size)) {
            continue;
        }
        const uint32_t stroff = r.u32(sh(link) + 16), strsize = r.u32(sh(link) + 20);
        if (!r.ok(stroff, strsize)) {
            continue;
        }
        for (uint32_t s = off; s + 16 <= off + size; s += 16) {
            const uint32_t name = r.u32(s);
            if (name == 0 || name >= strsize) {
                continue;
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
}

} // namespace

bool load_elf(const std::vector<uint8_t> &bytes, uint32_t flash_base, uint32_t flash_size,
              ElfImage &out, std::string &err) {
    const Reader r{bytes};
    if (!r.ok(0, 52) || memcmp(bytes.data(), "\x7F" "ELF", 4) != 0) {
        err = "not an ELF file";
        return false;
    }
    if (bytes[4] != 1 || bytes[5] != 1) {
        err = "not a 32-bit little-endian ELF file";
        return false;
    }
    if (r.u16(16) != ET_EXEC || r.u16(18) != EM_ARM) {
        err = "not an ARM executable";
        return false;
    }
    out = ElfImage{};
    out.flash.assign(flash_size, 0xFF);
    if (!load_segments(r, flash_base, flash_size, out, err)) {
        return false;
    }
    load_sections(r, out);
    return true;
}

} // namespace kemu

/*
 * Turns the blocks an emulated Thumb program runs into an lcov report of lines, functions and
 * branches. Coverage::open reads the ELF's line table, functions and mapping symbols;
 * find_it_blocks then needs those and the code bytes to list the instructions under IT. During the
 * run block_full counts block starts and lets each new block decide the conditional branch that
 * closed the one before, while executed counts which instructions under IT passed their condition.
 * Only write_lcov spreads the block counts over halfwords and maps them to source lines, so the
 * work per block stays small.
 */
#include "coverage.h"

#include "include/kemu_debug.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kemu {

namespace {

uint16_t half(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Top five bits 0b11101, 0b11110 and 0b11111 open a 32-bit Thumb instruction; any other first
// halfword is a whole instruction. So 0xE7FE (0x1C) is 16 bits and 0xF000 (0x1E) is 32.
bool is32(uint16_t hw) { return (hw >> 11) >= 0x1D; }

// The conditional branch at addr (B<cond>, B<cond>.W, CBZ, CBNZ): its target.
bool conditional_branch(const uint8_t *p, uint32_t addr, uint32_t &target) {
    const uint16_t hw = half(p);
    // Conditions 0xE and 0xF in this encoding are UDF and SVC, not branches. The offset is signed
    // and counts halfwords from addr + 4: 0xD0FE gives -2 * 2, so the target is addr itself.
    if ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 0xF) < 0xE) {
        target = addr + 4 + static_cast<uint32_t>(static_cast<int8_t>(hw & 0xFF)) * 2;
        return true;
    }
    // The mask leaves out bit 11 (CBZ or CBNZ) and bit 9 (the offset's top bit). The offset is
    // unsigned, so these only go forward: 0xB108 has a field of 1, thus 2 bytes, and its target is
    // addr + 6.
    if ((hw & 0xF500) == 0xB100) {
        target = addr + 4 + ((((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1));
        return true;
    }
    if (is32(hw)) {
        const uint16_t hw2 = half(p + 2);
        // A condition field of 0xE or 0xF here belongs to other instructions, such as MSR and the
        // barriers.
        if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw >> 6) & 0xF) < 0xE) {
            const uint32_t s = (hw >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
            // In this encoding J1 and J2 are plain offset bits, J2 the higher one, and are not
            // combined with S as in the unconditional B.W. S is bit 20, so a negative offset needs
            // bits 21 to 31 filled in below.
            uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) | ((hw & 0x3Fu) << 12) | ((hw2 & 0x7FFu) << 1);
            if (s) {
                off |= 0xFFE00000u;
            }
            target = addr + 4 + off;
            return true;
        }
    }
    return false;
}

// Can the instruction at p, under IT, change N, Z, C or V? (CMP, CMN and
// TST of 16 bits set them even there; 32-bit data processing with S; MSR;
// VMRS to APSR.)
bool may_set_flags(const uint8_t *p) {
    const uint16_t hw = half(p);
    if (!is32(hw)) {
        return (hw & 0xF800) == 0x2800 || (hw & 0xFF00) == 0x4500 || (hw & 0xFFC0) == 0x4280 ||
               (hw & 0xFFC0) == 0x42C0 || (hw & 0xFFC0) == 0x4200;
    }
    const uint16_t hw2 = half(p + 2);
    const bool s = (hw & 0x10) != 0;
    // The MSR test does not look at which special register is written, so it says yes for all of
    // them. Erring that way is harmless: find_it_blocks then gives the instructions that follow
    // entries of their own instead of judging them by the flags at the IT.
    return ((hw & 0xFA00) == 0xF000 && (hw2 & 0x8000) == 0 && s) || ((hw & 0xFE00) == 0xEA00 && s) ||
           ((hw & 0xFF80) == 0xFA00 && (hw2 & 0xF000) == 0xF000 && s) ||
           ((hw & 0xFFE0) == 0xF380 && (hw2 & 0xD000) == 0x8000) || (hw == 0xEEF1 && (hw2 & 0xF000) == 0xF000);
}

// Does condition cond pass with these flags?
bool passes(uint32_t cond, uint32_t xpsr) {
    const bool n = (xpsr >> 31) & 1, z = (xpsr >> 30) & 1, c = (xpsr >> 29) & 1, v = (xpsr >> 28) & 1;
    bool r = false;
    // The upper three bits of cond choose the test and the lowest inverts it: 0 (EQ) is z, 1 (NE)
    // is !z. 0xE and 0xF return before the inversion, as 0xF would otherwise come out false.
    switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    default: return true;
    }
    return (cond & 1) ? !r : r;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Returns null with err set if the file cannot be opened, has no DWARF or yields no usable line
// row. What the result keeps is copied out, names included, so the DWARF handle and the descriptor
// are closed before it returns.
std::unique_ptr<Coverage> Coverage::open(const std::string &elf_path, std::string &err) {
    const int fd = ::open(elf_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = elf_path + ": cannot be read";
        return nullptr;
    }
    Dwarf *dw = dwarf_begin(fd, DWARF_C_READ);
    if (!dw) {
        close(fd);
        err = elf_path + ": no DWARF (build the image with -g)";
        return nullptr;
    }
    auto cov = std::unique_ptr<Coverage>(new Coverage);
    std::map<std::string, uint32_t> file_index;
    // Gives each distinct file name one index into files_. The index offered to emplace is the
    // size before the push, so it is right exactly when the name is new; a missing name is filed
    // under "?".
    auto file_of = [&](const char *name) {
        const std::string n = name ? name : "?";
        const auto [it, added] = file_index.emplace(n, static_cast<uint32_t>(cov->files_.size()));
        if (added) {
            cov->files_.push_back(n);
        }
        return it->second;
    };
    Dwarf_Off off = 0, next = 0;
    size_t header = 0;
    while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        if (dwarf_offdie(dw, off + header, &cu)) {
            Dwarf_Lines *lines = nullptr;
            size_t n = 0;
            if (dwarf_getsrclines(&cu, &lines, &n) == 0) {
                // A row reaches from its own address to that of the next one, so the last line
                // entry can only serve as an end.
                for (size_t i = 0; i + 1 < n; ++i) {
                    Dwarf_Line *l = dwarf_onesrcline(lines, i), *l2 = dwarf_onesrcline(lines, i + 1);
                    Dwarf_Addr a = 0, b = 0;
                    int line = 0;
                    bool end = false;
                    dwarf_lineendsequence(l, &end);
                    if (end || dwarf_lineaddr(l, &a) != 0 || dwarf_lineaddr(l2, &b) != 0 || dwarf_lineno(l, &line) != 0 ||
                        line <= 0 || b <= a) {
                        continue;
                    }
                    cov->rows_.push_back({static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                          file_of(dwarf_linesrc(l, nullptr, nullptr)), static_cast<uint32_t>(line)});
                }
            }
            // dwarf_getfuncs takes a plain function pointer, so the callback cannot capture and
            // gets what it needs through this struct.
            struct Ctx {
                Coverage *c;
                decltype(file_of) *files;
            } ctx{cov.get(), &file_of};
            dwarf_getfuncs(
                &cu,
                [](Dwarf_Die *f, void *arg) -> int {
                    auto *x = static_cast<Ctx *>(arg);
                    Dwarf_Addr lo = 0, hi = 0;
                    int line = 0;
                    // Functions without an address range of their own, such as declarations or
                    // ones that were only inlined, are passed over.
                    if (dwarf_lowpc(f, &lo) != 0 || dwarf_highpc(f, &hi) != 0 || dwarf_decl_line(f, &line) != 0) {
                        return DWARF_CB_OK;
                    }
                    Dwarf_Attribute at;
                    const char *name = nullptr;
                    // The linkage name comes first because it tells overloads apart; C functions
                    // usually have none and fall back to the plain name. The integrating lookup
                    // also follows references to the abstract or declaring entry.
                    if (dwarf_attr_integrate(f, DW_AT_linkage_name, &at)) {
                        name = dwarf_formstring(&at);
                    }
                    if (!name) {
                        name = dwarf_diename(f);
                    }
                    const char *file = dwarf_decl_file(f);
                    if (name && file) {
                        x->c->funcs_.push_back({static_cast<uint32_t>(lo), static_cast<uint32_t>(hi),
                                                (*x->files)(file), static_cast<uint32_t>(line), name});
                    }
                    return DWARF_CB_OK;
                },
                &ctx, 0);
        }
        off = next;
    }
    // Mapping symbols: where the code of a function gives way to data.
    if (Elf *elf = dwarf_getelf(dw)) {
        Elf_Scn *scn = nullptr;
        while ((scn = elf_nextscn(elf, scn)) != nullptr) {
            GElf_Shdr sh;
            Elf_Data *data = nullptr;
            if (!gelf_getshdr(scn, &sh) || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0 ||
                (data = elf_getdata(scn, nullptr)) == nullptr) {
                continue;
            }
            for (size_t i = 0; i < sh.sh_size / sh.sh_entsize; ++i) {
                GElf_Sym sym;
                const char *name = gelf_getsym(data, static_cast<int>(i), &sym)
                                       ? elf_strptr(elf, sh.sh_link, sym.st_name)
                                       : nullptr;
                // Accepts "$d", "$t" and forms with a suffix such as "$d.12", but not a name that
                // merely begins alike, such as "$data".
                if (name && name[0] == '$' && (name[1] == 'd' || name[1] == 't') && (name[2] == 0 || name[2] == '.')) {
                    cov->maps_.emplace_back(static_cast<uint32_t>(sym.st_value & ~1ull), name[1] == 'd');
                }
            }
        }
        // Sorted as pairs of address and is-data flag, so at equal addresses code comes before
        // data; the lookup in find_it_blocks depends on this order.
        std::sort(cov->maps_.begin(), cov->maps_.end());
    }
    dwarf_end(dw);
    close(fd);
    if (cov->rows_.empty()) {
        err = elf_path + ": no line table (build the image with -g)";
        return nullptr;
    }
    // The merging of spans in find_it_blocks and the binary search in write_lcov both need rows in
    // ascending address order.
    std::sort(cov->rows_.begin(), cov->rows_.end(), [](const Row &a, const Row &b) { return a.addr < b.addr; });
    return cov;
}

// Finds the counter for a block, by start address and size. Each halfword of code has one slot,
// which belongs to the first size seen there; a block of another size from the same address, or
// one outside the code, goes to the map. A block at code_base_ + 0x10 uses slot 8.
Coverage::Slot &Coverage::slot(uint32_t addr, uint32_t size) {
    // Unsigned, so an address below code_base_ wraps to a large offset and fails the same single
    // test; the other range checks on o work alike.
    const uint32_t o = addr - code_base_;
    if (o < code_size_) {
        if (slots_.empty()) {
            slots_.resize(code_size_ / 2);
        }
        Slot &s = slots_[o / 2];
        if (s.size == size || s.size == 0) {
            s.size = size;
            return s;
        }
    }
    Slot &s = other_[(static_cast<uint64_t>(addr) << 32) | size];
    s.size = size;
    return s;
}

// Index in branches_ of the conditional branch that ends the block, or -2 if there is none.
// block_full keeps the answer in the slot, where -1 means not asked yet, so the code has to be in
// place before the first block is counted.
int32_t Coverage::closing_branch(uint32_t addr, uint32_t size) {
    const uint32_t o = addr - code_base_;
    if (!code_ || o >= code_size_ || size > code_size_ - o) {
        return -2;
    }
    uint32_t last = 0, at = 0;
    // Thumb code cannot be decoded backwards, as a halfword may be the second half of an
    // instruction, so the walk starts at the block's beginning to find the last one.
    while (at + 2 <= size) {
        last = at;
        at += is32(half(code_ + o + at)) ? 4 : 2;
    }
    uint32_t target = 0;
    // If the last instruction is cut off by the block's end, at passes size; testing that first
    // keeps the decoder from reading its missing half.
    if (at != size || !conditional_branch(code_ + o + last, addr + last, target)) {
        return -2;
    }
    // Keyed by the branch's own address, so blocks entered at different points but closed by the
    // same branch share its counts.
    const auto [it, added] = branch_at_.emplace(addr + last, static_cast<int32_t>(branches_.size()));
    if (added) {
        branches_.push_back({addr + last, addr + size, target, 0, 0});
    }
    return it->second;
}

void Coverage::find_it_blocks() {
    // Everything is built afresh, so passes counted before a second call are lost.
    preds_.clear();
    hook_at_.clear();
    hooked_.clear();
    if (!code_) {
        return;
    }
    // The code the line table covers (rows_ ascending), in runs of rows
    // that meet, so that an IT instruction and the ones under it decode
    // together; the functions' code beside it.
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    // Rows 0x100-0x104 and 0x104-0x10A become one span 0x100-0x10A. Without this an IT at 0x102
    // would lose the instructions under it, since the IT state is not carried from one span to the
    // next.
    for (const Row &r : rows_) {
        if (!spans.empty() && r.addr <= spans.back().second) {
            spans.back().second = std::max(spans.back().second, r.end);
        } else {
            spans.emplace_back(r.addr, r.end);
        }
    }
    for (const Func &f : funcs_) {
        spans.emplace_back(f.low & ~1u, f.high);
    }
    std::sort(spans.begin(), spans.end());
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    // Within data (a literal pool): the next code after it; else a.
    auto code_from = [&](uint32_t a) {
        // Searching with true finds the entry after the last one at or below a, and lets data win
        // over code at the same address. If no code follows the data, UINT32_MAX ends the span's
        // loop.
        auto it = std::upper_bound(maps_.begin(), maps_.end(), std::make_pair(a, true));
        if (it == maps_.begin() || !(it - 1)->second) {
            return a;
        }
        for (; it != maps_.end(); ++it) {
            if (!it->second) {
                return it->first;
            }
        }
        return UINT32_MAX;
    };
    uint32_t done = 0; // spans may nest or overlap
    for (const auto &[low, high] : spans) {
        // Starting no lower than done keeps a from moving backwards between spans. That avoids
        // decoding code twice and lets hook_at_ grow in ascending order, as the binary searches
        // here and in executed require.
        uint32_t a = std::max(low, done), left = 0, firstcond = 0, mask = 0, k = 0;
        bool by_flags = false;
        while (a < high) {
            const uint32_t c = code_from(a);
            if (c != a) {
                left = 0;
                a = c;
                continue;
            }
            const uint32_t o = a - code_base_;
            // Asking for four bytes lets the decoders read a second halfword without checking the
            // end of the code.
            if (o >= code_size_ || code_size_ - o < 4) {
                break;
            }
            if (std::binary_search(hook_at_.begin(), hook_at_.end(), a)) {
                break; // decoded already from an earlier span
            }
            const uint16_t hw = half(code_ + o);
            const uint32_t len = is32(hw) ? 4 : 2;
            if (left > 0) {
                // Instruction k under IT: its condition is firstcond with the
                // low bit from the mask.
                const uint8_t cond = static_cast<uint8_t>(k == 0 ? firstcond
                                                                 : (firstcond & 0xE) | ((mask >> (4 - k)) & 1));
                // For ITE EQ (0xBF0C) firstcond is 0 and the mask 0b1100: instruction 0 gets
                // condition 0 (EQ), and instruction 1 takes mask bit 3, which is 1, giving
                // condition 1 (NE).
                preds_.push_back({a, cond, 0});
                // While the flags are still those seen at the IT, the instruction joins the IT's
                // entry and is judged from there. After a possible change it gets its own entry,
                // with a count of 0.
                if (by_flags) {
                    ++hooked_.back().count;
                } else {
                    hook_at_.push_back(a);
                    hooked_.push_back({static_cast<uint32_t>(preds_.size() - 1), 0});
                }
                // Changed only after this instruction was filed, as its own condition was settled
                // before it ran. Once false it stays so until the next IT.
                by_flags = by_flags && !may_set_flags(code_ + o);
                --left;
                ++k;
            } else if ((hw & 0xFF00) == 0xBF00 && (hw & 0xF) != 0 && ((hw >> 4) & 0xF) < 0xE) {
                // IT with a condition that can fail: 4 - (trailing zeros of
                // the mask) instructions follow under it.
                firstcond = (hw >> 4) & 0xF;
                mask = hw & 0xF;
                // The mask is not zero here, since 0xBFx0 encodes hints such as NOP, so the count
                // of trailing zeros is defined. 0b1100 has two, leaving 2 instructions; 0b1000 has
                // three, leaving 1.
                left = 4u - static_cast<uint32_t>(__builtin_ctz(mask));
                k = 0;
                by_flags = true;
                hook_at_.push_back(a);
                hooked_.push_back({static_cast<uint32_t>(preds_.size()), 0});
            }
            a += len;
        }
        done = std::max(done, a);
    }
}

// Takes the address of an instruction about to run and the flags at that moment; addresses not in
// hook_at_ are ignored. hooked_ runs parallel to hook_at_, so the position found in one serves for
// the other.
void Coverage::executed(uint32_t addr, uint32_t xpsr) {
    const auto it = std::lower_bound(hook_at_.begin(), hook_at_.end(), addr);
    if (it == hook_at_.end() || *it != addr) {
        return;
    }
    const Hooked &h = hooked_[static_cast<size_t>(it - hook_at_.begin())];
    // An entry for a single instruction: being called for it counts as a pass, and the flags are
    // not consulted.
    if (h.count == 0) {
        ++preds_[h.first].passed;
        return;
    }
    for (uint32_t i = h.first; i < h.first + h.count; ++i) {
        preds_[i].passed += passes(preds_[i].cond, xpsr);
    }
}

void Coverage::block_full(uint32_t addr, uint32_t size) {
    if (addr < code_size_) {
        addr += code_base_; // the boot alias
    }
    if (size == DebugPort::BLOCK_LEFT) {
        // A fault: inside the last block, its instructions from addr on did
        // not run, nor its closing branch.
        if (addr - last_addr_ < last_size_) {
            // With a block at 0x100 of 0x10 bytes and a fault at 0x108, the key holds 0x108 and
            // 0x110, the stretch write_lcov takes off again. The block was counted whole when it
            // started.
            ++cuts_[(static_cast<uint64_t>(addr) << 32) | (last_addr_ + last_size_)];
            pending_ = -1;
        }
        return;
    }
    // BLOCK_NEXT only says where execution would have gone on, so the last block stays the one a
    // later fault is measured against.
    if (size != DebugPort::BLOCK_NEXT) {
        last_addr_ = addr;
        last_size_ = size;
    }
    // Where execution went decides the branch. If it is neither the target nor the next
    // instruction, neither way is counted; if both are the same address, it counts as taken.
    if (pending_ >= 0) {
        Branch &b = branches_[static_cast<size_t>(pending_)];
        if (addr == b.target) {
            ++b.taken;
        } else if (addr == b.next) {
            ++b.not_taken;
        }
        pending_ = -1;
    }
    if (size == DebugPort::BLOCK_NEXT) {
        return; // an exception before the block at addr: it decided the branch
    }
    Slot &s = slot(addr, size);
    ++s.count;
    if (s.branch == -1) {
        s.branch = closing_branch(addr, size);
    }
    pending_ = s.branch >= 0 ? s.branch : -1;
}

bool Coverage::write_lcov(FILE *out) const {
    // Executions of each halfword of code.
    std::map<uint32_t, uint64_t> extra;
    // One counter per halfword of code; addresses outside it go to the map. Blocks that overlap
    // add up, so an instruction reached through several blocks gets the sum of their counts.
    std::vector<uint64_t> hits(code_size_ / 2);
    auto add = [&](uint32_t start, uint32_t size, uint64_t count) {
        for (uint32_t a = start; a < start + size; a += 2) {
            const uint32_t o = a - code_base_;
            if (o < code_size_) {
                hits[o / 2] += count;
            } else {
                extra[a] += count;
            }
        }
    };
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].count) {
            add(code_base_ + static_cast<uint32_t>(2 * i), slots_[i].size, slots_[i].count);
        }
    }
    for (const auto &[key, s] : other_) {
        add(static_cast<uint32_t>(key >> 32), s.size, s.count);
    }
    for (const auto &[key, n] : cuts_) {
        const uint32_t from = static_cast<uint32_t>(key >> 32), to = static_cast<uint32_t>(key);
        // The negated count wraps in 64 bits, and adding it subtracts: 5 starts and 2 cuts leave
        // 3.
        add(from, to - from, -n); // counted with their block, never ran
    }
    auto hit = [&](uint32_t a) -> uint64_t {
        const uint32_t o = a - code_base_;
        if (o < code_size_) {
            return hits[o / 2];
        }
        const auto it = extra.find(a);
        return it == extra.end() ? 0 : it->second;
    };
    // Function counts come from blocks that start at the function's first address. slots_ stays
    // empty until a block within the code has run, hence the test.
    auto entry = [&](uint32_t a) -> uint64_t {
        const uint32_t o = a - code_base_;
        return o < code_size_ && !slots_.empty() ? slots_[o / 2].count : 0;
    };
    // Per file: line -> count (the most any of its instructions ran).
    std::vector<std::map<uint32_t, uint64_t>> lines(files_.size());
    // Rows that never ran still enter their line with 0, so the report lists it as missed. A row
    // whose halfwords ran 3, 3 and 1 times gives 3, and a line with several rows keeps the
    // highest.
    for (const Row &r : rows_) {
        uint64_t c = 0;
        for (uint32_t a = r.addr; a < r.end; a += 2) {
            c = std::max(c, hit(a));
        }
        auto &m = lines[r.file];
        const auto it = m.find(r.line);
        m[r.line] = it == m.end() ? c : std::max(it->second, c);
    }
    // Source line of an address, from the last row starting at or below it. 0 means that row ends
    // before the address, or there is none; file is then left untouched, so callers test the line
    // first.
    auto line_of = [&](uint32_t a, uint32_t &file) -> uint32_t {
        auto it = std::upper_bound(rows_.begin(), rows_.end(), a, [](uint32_t v, const Row &r) { return v < r.addr; });
        if (it == rows_.begin() || a >= (it - 1)->end) {
            return 0;
        }
        file = (it - 1)->file;
        return (it - 1)->line;
    };
    for (size_t f = 0; f < files_.size(); ++f) {
        // Files without rows, or whose path is not a regular file on this machine, are left out
        // with their functions and branches.
        if (lines[f].empty() || !exists(files_[f])) {
            continue;
        }
        fprintf(out, "TN:\nSF:%s\n", files_[f].c_str());
        size_t fnf = 0, fnh = 0;
        for (const Func &fn : funcs_) {
            if (fn.file == f) {
                fprintf(out, "FN:%u,%s\n", fn.line, fn.name.c_str());
            }
        }
        for (const Func &fn : funcs_) {
            if (fn.file == f) {
                const uint64_t c = entry(fn.low);
                fprintf(out, "FNDA:%llu,%s\n", static_cast<unsigned long long>(c), fn.name.c_str());
                ++fnf;
                fnh += c > 0;
            }
        }
        fprintf(out, "FNF:%zu\nFNH:%zu\n", fnf, fnh);
        size_t brf = 0, brh = 0;
        for (size_t i = 0; i < branches_.size(); ++i) {
            const Branch &b = branches_[i];
            uint32_t file = 0;
            const uint32_t line = line_of(b.addr, file);
            if (line == 0 || file != f) {
                continue;
            }
            // A branch enters branches_ when its block first starts, so no hits here means faults
            // cut off each of those runs before the branch. lcov reads "-" as never reached, and 0
            // as reached but never gone that way.
            const bool ran = hit(b.addr) > 0;
            const uint64_t ways[2] = {b.taken, b.not_taken};
            for (int w = 0; w < 2; ++w) {
                if (ran) {
                    fprintf(out, "BRDA:%u,%zu,%d,%llu\n", line, i, w, static_cast<unsigned long long>(ways[w]));
                } else {
                    fprintf(out, "BRDA:%u,%zu,%d,-\n", line, i, w);
                }
                ++brf;
                brh += ways[w] > 0;
            }
        }
        for (size_t i = 0; i < preds_.size(); ++i) {
            uint32_t file = 0;
            const uint32_t line = line_of(preds_[i].addr, file);
            if (line == 0 || file != f) {
                continue;
            }
            const uint64_t reached = hit(preds_[i].addr), passed = preds_[i].passed;
            // Reached 5 times and passed 3 gives 3 and 2. passed can exceed reached, because it is
            // counted at the IT while a fault further on takes the rest of the block out of the
            // hits; the test keeps the difference from wrapping.
            const uint64_t ways[2] = {passed, reached > passed ? reached - passed : 0};
            for (int w = 0; w < 2; ++w) {
                if (reached || passed) {
                    // Numbered on from the branches so the two kinds never share a block number on
                    // one line. Unlike those, instructions under IT are found by decoding, so ones
                    // that never ran are listed too.
                    fprintf(out, "BRDA:%u,%zu,%d,%llu\n", line, branches_.size() + i, w,
                            static_cast<unsigned long long>(ways[w]));
                } else {
                    fprintf(out, "BRDA:%u,%zu,%d,-\n", line, branches_.size() + i, w);
                }
                ++brf;
                brh += ways[w] > 0;
            }
        }
        fprintf(out, "BRF:%zu\nBRH:%zu\n", brf, brh);
        size_t lh = 0;
        for (const auto &[line, c] : lines[f]) {
            fprintf(out, "DA:%u,%llu\n", line, static_cast<unsigned long long>(c));
            lh += c > 0;
        }
        fprintf(out, "LF:%zu\nLH:%zu\nend_of_record\n", lines[f].size(), lh);
    }
    // The stream keeps its error flag, so this one test covers all the writes above, though not
    // output still waiting in its buffer.
    return !ferror(out);
}

} // namespace kemu

#include "coverage.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kemu {

namespace {

uint16_t half(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
bool is32(uint16_t hw) { return (hw >> 11) >= 0x1D; }

// The conditional branch at addr (B<cond>, B<cond>.W, CBZ, CBNZ): its target.
bool conditional_branch(const uint8_t *p, uint32_t addr, uint32_t &target) {
    const uint16_t hw = half(p);
    if ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 0xF) < 0xE) {
        target = addr + 4 + static_cast<uint32_t>(static_cast<int8_t>(hw & 0xFF)) * 2;
        return true;
    }
    if ((hw & 0xF500) == 0xB100) {
        target = addr + 4 + ((((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1));
        return true;
    }
    if (is32(hw)) {
        const uint16_t hw2 = half(p + 2);
        if ((hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x8000 && ((hw >> 6) & 0xF) < 0xE) {
            const uint32_t s = (hw >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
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

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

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
                    if (dwarf_lowpc(f, &lo) != 0 || dwarf_highpc(f, &hi) != 0 || dwarf_decl_line(f, &line) != 0) {
                        return DWARF_CB_OK;
                    }
                    Dwarf_Attribute at;
                    const char *name = nullptr;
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
    dwarf_end(dw);
    close(fd);
    if (cov->rows_.empty()) {
        err = elf_path + ": no line table (build the image with -g)";
        return nullptr;
    }
    std::sort(cov->rows_.begin(), cov->rows_.end(), [](const Row &a, const Row &b) { return a.addr < b.addr; });
    return cov;
}

Coverage::Slot &Coverage::slot(uint32_t addr, uint32_t size) {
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

int32_t Coverage::closing_branch(uint32_t addr, uint32_t size) {
    const uint32_t o = addr - code_base_;
    if (!code_ || o >= code_size_ || size > code_size_ - o) {
        return -2;
    }
    uint32_t last = 0, at = 0;
    while (at + 2 <= size) {
        last = at;
        at += is32(half(code_ + o + at)) ? 4 : 2;
    }
    uint32_t target = 0;
    if (at != size || !conditional_branch(code_ + o + last, addr + last, target)) {
        return -2;
    }
    const auto [it, added] = branch_at_.emplace(addr + last, static_cast<int32_t>(branches_.size()));
    if (added) {
        branches_.push_back({addr + last, addr + size, target, 0, 0});
    }
    return it->second;
}

void Coverage::block(uint32_t addr, uint32_t size) {
    if (addr < code_size_) {
        addr += code_base_; // the boot alias
    }
    if (pending_ >= 0) {
        Branch &b = branches_[static_cast<size_t>(pending_)];
        if (addr == b.target) {
            ++b.taken;
        } else if (addr == b.next) {
            ++b.not_taken;
        }
        pending_ = -1;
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
    auto hit = [&](uint32_t a) -> uint64_t {
        const uint32_t o = a - code_base_;
        if (o < code_size_) {
            return hits[o / 2];
        }
        const auto it = extra.find(a);
        return it == extra.end() ? 0 : it->second;
    };
    auto entry = [&](uint32_t a) -> uint64_t {
        const uint32_t o = a - code_base_;
        return o < code_size_ && !slots_.empty() ? slots_[o / 2].count : 0;
    };
    // Per file: line -> count (the most any of its instructions ran).
    std::vector<std::map<uint32_t, uint64_t>> lines(files_.size());
    for (const Row &r : rows_) {
        uint64_t c = 0;
        for (uint32_t a = r.addr; a < r.end; a += 2) {
            c = std::max(c, hit(a));
        }
        auto &m = lines[r.file];
        const auto it = m.find(r.line);
        m[r.line] = it == m.end() ? c : std::max(it->second, c);
    }
    auto line_of = [&](uint32_t a, uint32_t &file) -> uint32_t {
        auto it = std::upper_bound(rows_.begin(), rows_.end(), a, [](uint32_t v, const Row &r) { return v < r.addr; });
        if (it == rows_.begin() || a >= (it - 1)->end) {
            return 0;
        }
        file = (it - 1)->file;
        return (it - 1)->line;
    };
    for (size_t f = 0; f < files_.size(); ++f) {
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
        fprintf(out, "BRF:%zu\nBRH:%zu\n", brf, brh);
        size_t lh = 0;
        for (const auto &[line, c] : lines[f]) {
            fprintf(out, "DA:%u,%llu\n", line, static_cast<unsigned long long>(c));
            lh += c > 0;
        }
        fprintf(out, "LF:%zu\nLH:%zu\nend_of_record\n", lines[f].size(), lh);
    }
    return !ferror(out);
}

} // namespace kemu

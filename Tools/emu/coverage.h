// Coverage of the image (korvel-sim --coverage FILE.info): which of its
// instructions ran, how often, and which way each conditional branch went,
// as an lcov tracefile of lines (DA), functions (FN, FNDA) and branches
// (BRDA), from the image's DWARF line table and subprograms (libdw).
//
// The core reports each block it charges (start and size); a block's count
// goes to every instruction in it, but for those an exception left
// unexecuted (the core reports where it left the block). A block ending in a conditional branch
// (B<cond>, CBZ, CBNZ) is resolved by the block that follows: its target
// (taken) or the next instruction (not taken), or the return address of an
// exception taken between the two. Each instruction an IT block
// makes conditional is a branch of its own, its condition passing or
// failing: the flags at the IT instruction decide them (the core reports
// the IT instruction with xPSR), up to one that may change the flags; an
// instruction after that is reported itself when it executes (the core does
// not report one its IT block skips). The rest of the times the instruction
// was reached, its condition failed.
// The IT blocks are found in the functions' code, past the literal pools
// the ELF's mapping symbols ($d, $t) mark.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kemu {

class Coverage {
  public:
    // The DWARF of the ELF file; nullptr with a reason when it has none.
    static std::unique_ptr<Coverage> open(const std::string &elf_path, std::string &err);
    // flash: the image's code as the chip holds it, for the branches.
    void set_code(const uint8_t *flash, uint32_t base, uint32_t size) {
        code_ = flash;
        code_base_ = base;
        code_size_ = size;
        slots_.assign(size / 2, Slot{});
        find_it_blocks();
    }
    // The instructions for the core to report through insn_cb as they
    // execute (found by set_code): each IT instruction, whose flags decide
    // the instructions under it, and an instruction under it that follows
    // one that may change the flags.
    const std::vector<uint32_t> &predicated() const { return hook_at_; }
    static void insn_cb(void *self, uint32_t addr, uint32_t xpsr) {
        static_cast<Coverage *>(self)->executed(addr, xpsr);
    }
    void executed(uint32_t addr, uint32_t xpsr);
    static void block_cb(void *self, uint32_t addr, uint32_t size) {
        static_cast<Coverage *>(self)->block(addr, size);
    }
    void block(uint32_t addr, uint32_t size) {
        // The common case: a block of the image's flash seen before; the
        // branch that closed the block before decided by where this starts.
        const uint32_t o = addr - code_base_;
        if (o < code_size_ && size > 1) {
            Slot &s = slots_[o / 2];
            if (s.size == size && s.branch != -1) {
                if (pending_ >= 0) {
                    Branch &b = branches_[static_cast<size_t>(pending_)];
                    b.taken += addr == b.target;
                    b.not_taken += addr != b.target && addr == b.next;
                }
                ++s.count;
                pending_ = s.branch;
                last_addr_ = addr;
                last_size_ = size;
                return;
            }
        }
        block_full(addr, size);
    }
    void block_full(uint32_t addr, uint32_t size);
    // The tracefile: files of the line table that exist on this machine.
    bool write_lcov(FILE *out) const;

  private:
    struct Row {
        uint32_t addr, end;
        uint32_t file, line;
    };
    struct Func {
        uint32_t low, high;
        uint32_t file, line;
        std::string name;
    };
    struct Branch {
        uint32_t addr = 0, next = 0, target = 0;
        uint64_t taken = 0, not_taken = 0;
    };
    struct Slot {
        uint32_t size = 0;
        int32_t branch = -1; // index in branches_ of the block's closing branch, -2 none, -1 not known yet
        uint64_t count = 0;
    };
    Slot &slot(uint32_t addr, uint32_t size);
    int32_t closing_branch(uint32_t addr, uint32_t size);
    void find_it_blocks();

    std::vector<std::string> files_;
    std::vector<Row> rows_;
    std::vector<Func> funcs_;
    std::vector<Slot> slots_;                      // by halfword of flash
    std::unordered_map<uint64_t, Slot> other_;     // other starts or sizes
    std::vector<Branch> branches_;
    std::map<uint32_t, int32_t> branch_at_;        // by address
    std::vector<std::pair<uint32_t, bool>> maps_;  // mapping symbols: address, data follows
    struct Predicated {
        uint32_t addr;
        uint8_t cond;
        uint64_t passed = 0;
    };
    struct Hooked {
        uint32_t first, count; // in preds_: decided by the flags here; count 0: preds_[first] executes
    };
    std::vector<Predicated> preds_;                // the instructions under IT, ascending
    std::vector<uint32_t> hook_at_;                // ascending
    std::vector<Hooked> hooked_;                   // beside hook_at_
    int32_t pending_ = -1;
    uint32_t last_addr_ = 0, last_size_ = 0;       // the block reported last
    std::map<uint64_t, uint64_t> cuts_;            // (from << 32 | block end): times left at from
    const uint8_t *code_ = nullptr;
    uint32_t code_base_ = 0, code_size_ = 0;
};

} // namespace kemu

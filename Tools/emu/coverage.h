// Coverage of the image (korvel-sim --coverage FILE.info): which of its
// instructions ran, how often, and which way each conditional branch went,
// as an lcov tracefile of lines (DA), functions (FN, FNDA) and branches
// (BRDA), from the image's DWARF line table and subprograms (libdw).
//
// The core reports each block it charges (start and size); a block's count
// goes to every instruction in it. A block ending in a conditional branch
// (B<cond>, CBZ, CBNZ) is resolved by the block that follows: its target
// (taken) or the next instruction (not taken); an exception entered between
// the two leaves that execution unresolved. Instructions an IT block makes
// conditional are counted as executed, not as branches.
#pragma once

#include <stdint.h>
#include <stdio.h>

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
    }
    static void block_cb(void *self, uint32_t addr, uint32_t size) {
        static_cast<Coverage *>(self)->block(addr, size);
    }
    void block(uint32_t addr, uint32_t size);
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
        int32_t branch = -1; // index in branches_ of the block's closing branch, -2 none
        uint64_t count = 0;
    };
    Slot &slot(uint32_t addr, uint32_t size);
    int32_t closing_branch(uint32_t addr, uint32_t size);

    std::vector<std::string> files_;
    std::vector<Row> rows_;
    std::vector<Func> funcs_;
    std::vector<Slot> slots_;                      // by halfword of flash
    std::unordered_map<uint64_t, Slot> other_;     // other starts or sizes
    std::vector<Branch> branches_;
    std::map<uint32_t, int32_t> branch_at_;        // by address
    int32_t pending_ = -1;
    const uint8_t *code_ = nullptr;
    uint32_t code_base_ = 0, code_size_ = 0;
};

} // namespace kemu

// The named fields of the blocks' registers (tools/reg_fields.py writes
// their table from the chip's register descriptions), for the debugger's
// view of a block (monitor regs) and the register trace.
#pragma once

#include <stdint.h>

#include <string>

namespace kemu {

struct RegField {
    const char *name;
    uint8_t lsb, width;
};

struct RegFields {
    const char *block, *reg;
    const RegField *fields;
    unsigned count;
};

// The fields of a block's register by the names the block model gives them
// (any case): the register's own; for one of an array or a channel cluster
// (JOFR2, CCR3) its row without the number; for a register with an input
// and an output view (a timer's CCMR1) both. Empty where the descriptions
// name none.
struct RegView {
    const RegFields *fields = nullptr;
    const RegFields *input = nullptr; // the input view, where there are two
    explicit operator bool() const { return fields != nullptr; }
    // The view a value is read in: the input view while a channel's CCxS
    // selects an input (not 0).
    const RegFields &of(uint32_t value) const;
};
RegView reg_fields(const char *block, const char *reg);

// "NAME=v NAME=v ..." of a register's value: every field, or (nonzero_only)
// those that are not 0. value is as the register holds it; lanes the bytes
// of it that were accessed (0xFF a byte): the fields outside them are left
// out. "" with no fields.
std::string fields_text(const RegFields &f, uint32_t value, uint32_t lanes, bool nonzero_only);

} // namespace kemu

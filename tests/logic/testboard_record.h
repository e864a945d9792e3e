// What both test boards feed into the records of testboard.h.
#pragma once

#include <stdint.h>

namespace tb::record {

void clear();
void cs(bool high);
void dc(bool high);
void byte(uint8_t b);
void ccr2(uint32_t v);

} // namespace tb::record

// Simulated board: the platform library's calls it gives in line (the
// meter's wake-up, at the end of board_internal.h), found through the
// platform library's header. A file that starts with the hosted parts
// (hosted_hal.h) gets them where it includes the board's state.
#pragma once

#ifndef KORVEL_HOSTED_HAL_PARTIAL
#include "../board_internal.h"
#endif

// Small shared definitions of the display driver and the application.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define KORVEL_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

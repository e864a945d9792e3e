// Bounded substring search for the readout's decimal point.
#include <string.h>

#include "korvel_app.h"

namespace korvel {

char *strnstr(char *hay, const char *needle, size_t len) {
    const size_t m = strlen(needle);
    if (m == 0) {
        return hay;
    }
    for (size_t i = 0; i < len && hay[i] != 0; ++i) {
        if (len - i < m) {
            return nullptr;
        }
        if (strncmp(hay + i, needle, m) == 0) {
            return hay + i;
        }
    }
    return nullptr;
}

} // namespace korvel

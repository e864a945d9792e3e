#include "version.h"

#include <time.h>

#include <cstdio>

#include "korvel_build_time.h"
#include "korvel_commit.h"

namespace korvel_sim {

const char *version_commit() {
    return KORVEL_COMMIT;
}

std::string firmware_build_time() {
    const time_t t = static_cast<time_t>(KORVEL_BUILD_EPOCH);
    tm u{};
    gmtime_r(&t, &u);
    char b[40];
    strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &u);
    return b;
}

} // namespace korvel_sim

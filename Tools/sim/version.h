// What korvel-sim --version prints.
#pragma once

#include <string>

namespace korvel_sim {

// The abbreviated commit the program was built from ("+changes" when the
// work tree differed from it), or "unknown".
const char *version_commit();
// The firmware's build time as its start-up screen counts it, in UTC
// ("2027-01-02 01:26:13 UTC").
std::string firmware_build_time();

} // namespace korvel_sim

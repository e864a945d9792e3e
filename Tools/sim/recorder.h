// Animated recordings of the panel: one picture per memory-write burst, each
// held until the next burst (the last until the end of the run).
#pragma once

#include <memory>
#include <string>

#include "ksim.h"
#include "picture.h"

namespace korvel_sim {

class Recorder {
  public:
    virtual ~Recorder() = default;
    // The picture the panel shows from virtual time t on.
    virtual bool add(ksim::ps_t t, const Image &img, std::string &err) = 0;
    // The run ended at `end`: the last picture is held until then.
    virtual bool finish(ksim::ps_t end, std::string &err) = 0;
};

// True for the names open_recorder takes: *.gif and *.webp.
bool recording_format_known(const std::string &path);
// A recording written to `path`, in the format `name` ends in; messages name
// the file `name`.
std::unique_ptr<Recorder> open_recorder(const std::string &path, const std::string &name,
                                        int scale, std::string &err);

} // namespace korvel_sim

// The files a run writes, as a whole: every output is written to a temporary
// file beside its target and renamed into place only when the run has ended
// and every output is complete. A run that fails to write one, or is
// interrupted, leaves every target as it was.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

namespace korvel_sim {

// Where an output is written and the name it is reported by.
struct OutPath {
    std::string path; // the file to write (a temporary beside the target)
    std::string name; // the target, for messages
    bool empty() const { return path.empty(); }
};

class Outputs {
  public:
    Outputs() = default;
    ~Outputs(); // removes what was not committed
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;

    // An output named by `option` ("--png", "run.scn:4: png"); returns its index.
    size_t add(const std::string &option, const std::string &target);
    // A file the run reads: no output may name it.
    void add_input(const std::string &option, const std::string &path);

    // Checks every output before the run: its folder exists and can be
    // written, the target is not a folder or a special file, not an input and
    // not named by another output; then creates the temporaries. Returns 0,
    // or the exit status with a message in err: 2 for a clash (naming both
    // options), 1 for an output that cannot be written.
    int prepare(std::string &err);

    OutPath at(size_t i) const;
    // The output was written completely into its temporary.
    void done(size_t i) { outs_[i].done = true; }
    bool is_done(size_t i) const { return outs_[i].done; }

    // Renames every completed output into place (in the order added) and
    // removes the temporaries of the rest. `wrote` gets the targets renamed.
    bool commit(std::vector<std::string> &wrote, std::string &err);
    // Removes every temporary: nothing is written.
    void discard();

  private:
    struct Out {
        std::string option, target, temp;
        std::unique_ptr<char[]> temp_c; // temp, for the interrupt handler
        int slot = -1; // in the interrupt handler's list
        bool done = false;
    };
    struct In {
        std::string option, path;
    };
    void drop(Out &o);
    std::vector<Out> outs_;
    std::vector<In> ins_;
};

// SIGINT and SIGTERM stop the run at its next stretch (stop_signal() turns
// non-zero); a second one removes the temporaries at once and exits with
// 128 + the signal. SIGXFSZ is ignored, so a file size limit fails the
// write instead of killing the program.
void install_stop_handlers();
int stop_signal();

} // namespace korvel_sim

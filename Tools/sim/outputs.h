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
    bool stream = false; // standard output ("-"): written as it goes, never renamed
    bool empty() const { return path.empty() && !stream; }
};

// The target "-": standard output.
constexpr const char *STDOUT_TARGET = "-";

class Outputs {
  public:
    Outputs() = default;
    ~Outputs(); // removes what was not committed
    Outputs(const Outputs &) = delete;
    Outputs &operator=(const Outputs &) = delete;

    // An output named by `option` ("--png", "run.scn:4: png"); returns its
    // index. `suffixes` ("png", "gif webp"): the endings its format is known
    // by, checked in prepare() (none: any name). A target "-" is standard
    // output, for the outputs that `stream` allows.
    size_t add(const std::string &option, const std::string &target,
               const std::string &suffixes = "", bool stream = false);
    // A file the run reads: no output may name it.
    void add_input(const std::string &option, const std::string &path);

    // Checks every output before the run: its folder exists and can be
    // written, the target is not a folder or a special file, not an input and
    // not named by another output, its name ends as its format does; then
    // creates the temporaries. Returns 0, or the exit status with a message
    // in err: 2 for a clash (naming both options) or a name of another
    // format, 1 for an output that cannot be written.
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
        std::string option, target, temp, suffixes;
        bool stream = false;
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
// non-zero); a second one removes the temporaries at once, restores the
// terminal (terminal_taken) and exits with 128 + the signal. SIGXFSZ and
// SIGPIPE are ignored, so a file size limit or a closed pipe fails the
// write instead of killing the program.
void install_stop_handlers();
int stop_signal();
// A front end took the terminal over: a second signal writes `reset` to
// standard output and puts back the settings `saved` (a struct termios, or
// null) of `fd` before it exits. terminal_given_back() forgets it.
void terminal_taken(int fd, const void *saved, const char *reset);
void terminal_given_back();

} // namespace korvel_sim

// Helpers of the simulator's tests: run korvel-sim (or another program) and
// collect what it printed and wrote; read its pictures back.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace simtest {

struct Result {
    int status = -1; // exit status; 128 + signal when killed
    std::string out, err;
};

// Runs argv[0] with the arguments, in `dir`, without the environment
// variables named in `unset`, and waits for it.
Result run(const std::vector<std::string> &argv, const std::string &dir,
           const std::vector<std::string> &unset = {});
// korvel-sim with these arguments, in `dir`.
Result sim(const std::vector<std::string> &args, const std::string &dir);

// How a careless or hostile user runs it.
struct Abuse {
    long file_size_limit = -1; // bytes (RLIMIT_FSIZE), -1: none
    int signal = 0;            // sent once `signal_after_s` have passed (0: none)
    double signal_after_s = 0;
    bool stderr_terminal = false; // standard error a pseudo-terminal (read into err)
    double kill_after_s = 0;      // SIGKILL if it still runs by then (0: wait as long as it runs)
};
Result sim_abused(const std::vector<std::string> &args, const std::string &dir, const Abuse &a);
// korvel-sim on a pseudo-terminal of `cols` x `rows` (standard input, output
// and error), as in a terminal window: keys are typed into it, what it draws
// is collected, signals reach it as from the terminal (Ctrl-C) or kill.
class Terminal {
  public:
    Terminal(const std::vector<std::string> &args, const std::string &dir, int cols, int rows);
    ~Terminal(); // kills a program still running
    void type(const std::string &keys);
    void signal(int sig);
    // Collects output until `text` appears after `from` (an offset in out())
    // or `seconds` pass; true if it appeared.
    bool wait_for(const std::string &text, size_t from, double seconds);
    // Waits for the program to end (at most `seconds`); its exit status, -1
    // if it did not end.
    int wait_exit(double seconds);
    const std::string &out() const { return out_; }
    // The terminal's settings now: echo and line editing.
    bool echo() const;
    bool canonical() const;

  private:
    void collect(int timeout_ms);
    int pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string out_;
};

// The names in a directory (without . and ..), sorted.
std::vector<std::string> listing(const std::string &dir);
std::string sim_path();
// Where a program is on PATH, or "".
std::string which(const std::string &prog);

// A fresh directory, removed with its contents at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);
std::vector<std::string> lines(const std::string &text);

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb; // 3 bytes a pixel, rows top to bottom
    const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
};
// Reads an 8-bit RGB PNG; false if it is not one.
bool read_png(const std::string &path, Picture &pic);

} // namespace simtest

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

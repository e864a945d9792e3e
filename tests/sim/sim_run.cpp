#include "sim_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace simtest {

namespace {

// Runs argv[0] in `dir` with the environment less `unset`, standard input
// from /dev/null, output and errors collected, under the abuse `a`.
Result spawn(const std::vector<std::string> &argv, const std::string &dir,
             const std::vector<std::string> &unset, const Abuse &a) {
    Result r;
    char out_name[] = "/tmp/korvel-sim-test-out-XXXXXX";
    char err_name[] = "/tmp/korvel-sim-test-err-XXXXXX";
    const int out_fd = mkstemp(out_name);
    const int err_fd = mkstemp(err_name);
    int pty_master = -1, pty_slave = -1;
    if (out_fd < 0 || err_fd < 0 ||
        (a.stderr_terminal && openpty(&pty_master, &pty_slave, nullptr, nullptr, nullptr) != 0)) {
        r.err = "cannot make temporary files or a terminal";
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        if (a.file_size_limit >= 0) {
            const rlimit lim{static_cast<rlim_t>(a.file_size_limit),
                             static_cast<rlim_t>(a.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        for (const auto &name : unset) {
            unsetenv(name.c_str());
        }
        dup2(out_fd, 1);
        dup2(a.stderr_terminal ? pty_slave : err_fd, 2);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        std::vector<char *> cargs;
        for (const auto &s : argv) {
            cargs.push_back(const_cast<char *>(s.c_str()));
        }
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        _exit(127);
    }
    if (pty_slave >= 0) {
        close(pty_slave);
    }
    std::string term;
    const auto drain_terminal = [&](int timeout_ms) {
        pollfd p{pty_master, POLLIN, 0};
        char buf[4096];
        while (poll(&p, 1, timeout_ms) > 0) {
            const ssize_t n = read(pty_master, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            term.append(buf, static_cast<size_t>(n));
        }
    };
    if (a.signal != 0) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(a.signal_after_s);
        while (std::chrono::steady_clock::now() < until) {
            if (pty_master >= 0) {
                drain_terminal(10);
            } else {
                usleep(10000);
            }
        }
        kill(pid, a.signal);
    }
    int st = 0;
    if (pty_master >= 0) {
        while (waitpid(pid, &st, WNOHANG) == 0) {
            drain_terminal(10);
        }
        drain_terminal(0);
        close(pty_master);
    } else if (a.kill_after_s > 0) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration<double>(a.kill_after_s);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                break;
            }
            usleep(5000);
        }
    } else {
        waitpid(pid, &st, 0);
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    close(out_fd);
    close(err_fd);
    r.out = read_file(out_name);
    r.err = a.stderr_terminal ? term : read_file(err_name);
    unlink(out_name);
    unlink(err_name);
    return r;
}

} // namespace

Result run(const std::vector<std::string> &argv, const std::string &dir,
           const std::vector<std::string> &unset) {
    return spawn(argv, dir, unset, Abuse{});
}

Result sim_abused(const std::vector<std::string> &args, const std::string &dir, const Abuse &a) {
    std::vector<std::string> argv{sim_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, dir, {}, a);
}

Terminal::Terminal(const std::vector<std::string> &args, const std::string &dir, int cols,
                   int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    // forkpty makes the terminal the child's controlling one, so that the
    // terminal's Ctrl-C reaches it.
    const pid_t pid = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) {
            _exit(126);
        }
        std::vector<std::string> argv{sim_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargs;
        for (auto &a : argv) {
            cargs.push_back(const_cast<char *>(a.c_str()));
        }
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(127);
    }
    pid_ = pid;
}

Terminal::~Terminal() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

void Terminal::type(const std::string &keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
        out_ += "[cannot type]";
    }
}

void Terminal::signal(int sig) {
    kill(pid_, sig);
}

void Terminal::collect(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    char buf[65536];
    while (poll(&p, 1, timeout_ms) > 0) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        out_.append(buf, static_cast<size_t>(n));
        timeout_ms = 0;
    }
}

bool Terminal::wait_for(const std::string &text, size_t from, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (out_.find(text, std::min(from, out_.size())) != std::string::npos) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        collect(20);
    }
}

int Terminal::wait_exit(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (status_ < 0) {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return -1;
        }
        collect(20);
    }
    collect(0);
    return status_;
}

bool Terminal::echo() const {
    termios t{};
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool Terminal::canonical() const {
    termios t{};
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) != 0;
}

std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string sim_path() {
    // KORVEL_SIM runs the tests against another build of the program.
    const char *other = getenv("KORVEL_SIM");
    return other != nullptr && *other != 0 ? other : KORVEL_SIM_BIN;
}

Result sim(const std::vector<std::string> &args, const std::string &dir) {
    return sim_abused(args, dir, Abuse{});
}

std::string which(const std::string &prog) {
    const char *path = getenv("PATH");
    std::stringstream ss(path != nullptr ? path : "");
    std::string d;
    while (std::getline(ss, d, ':')) {
        const std::string p = d + "/" + prog;
        if (access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return "";
}

TempDir::TempDir() {
    char name[] = "/tmp/korvel-sim-test-XXXXXX";
    path_ = mkdtemp(name);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l)) {
        v.push_back(l);
    }
    return v;
}

bool read_png(const std::string &path, Picture &pic) {
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) {
        return false;
    }
    img.format = PNG_FORMAT_RGB;
    pic.w = static_cast<int>(img.width);
    pic.h = static_cast<int>(img.height);
    pic.rgb.resize(PNG_IMAGE_SIZE(img));
    const bool ok = png_image_finish_read(&img, nullptr, pic.rgb.data(), 0, nullptr) != 0;
    png_image_free(&img);
    return ok;
}

} // namespace simtest

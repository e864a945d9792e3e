#include "outputs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace korvel_sim {

namespace {

// ---- The temporaries the interrupt handler may have to remove -------------------
// A fixed table of C strings the handler can read at any moment: a slot is
// filled before its file exists and emptied after it is gone or renamed.
constexpr int MAX_TEMPS = 256;
std::atomic<const char *> g_temps[MAX_TEMPS];
volatile sig_atomic_t g_signal = 0;

// The terminal a front end took over, for a second signal to give back:
// `g_term_reset` to standard output, the settings to `g_term_fd` (-1: none).
std::atomic<bool> g_term_on{false};
int g_term_fd = -1;
termios g_term_saved{};
const char *g_term_reset = nullptr;

int register_temp(const char *path) {
    for (int i = 0; i < MAX_TEMPS; ++i) {
        const char *expected = nullptr;
        if (g_temps[i].compare_exchange_strong(expected, path)) {
            return i;
        }
    }
    return -1; // beyond the table: still removed on the ordinary paths
}

void unregister_temp(int slot) {
    if (slot >= 0) {
        g_temps[slot].store(nullptr);
    }
}

void on_stop(int sig) {
    if (g_signal != 0) {
        for (auto &t : g_temps) {
            const char *p = t.load();
            if (p != nullptr) {
                unlink(p);
            }
        }
        if (g_term_on.load()) {
            if (g_term_reset != nullptr) {
                const ssize_t n = write(STDOUT_FILENO, g_term_reset, strlen(g_term_reset));
                (void)n;
            }
            if (g_term_fd >= 0) {
                tcsetattr(g_term_fd, TCSANOW, &g_term_saved);
            }
        }
        _exit(128 + sig);
    }
    g_signal = sig;
}

namespace fs = std::filesystem;

// The same file: the same inode when both exist, else the same place.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string place; // absolute, symbolic links of existing folders resolved
};

Identity identity(const std::string &path) {
    Identity id;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    id.place = ec ? path : p.lexically_normal().string();
    return id;
}

bool same(const Identity &a, const Identity &b) {
    return (a.exists && b.exists && a.dev == b.dev && a.ino == b.ino) || a.place == b.place;
}

std::string folder_of(const std::string &target) {
    const size_t slash = target.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : target.substr(0, slash);
}

std::string base_of(const std::string &target) {
    const size_t slash = target.find_last_of('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

mode_t file_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

Outputs::~Outputs() {
    discard();
}

namespace {

// Whether `name` ends in "." and one of the words of `suffixes`, in any case.
bool has_suffix(const std::string &name, const std::string &suffixes) {
    const size_t dot = name.find_last_of("./");
    if (dot == std::string::npos || name[dot] != '.') {
        return false;
    }
    std::string ext = name.substr(dot + 1);
    for (char &c : ext) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    size_t i = 0;
    while (i < suffixes.size()) {
        const size_t sp = suffixes.find(' ', i);
        const size_t end = sp == std::string::npos ? suffixes.size() : sp;
        if (suffixes.compare(i, end - i, ext) == 0 && !ext.empty()) {
            return true;
        }
        i = end + 1;
    }
    return false;
}

// "png" -> ".png", "gif webp" -> ".gif or .webp", "jsonl json" -> ".jsonl or .json".
std::string suffix_list(const std::string &suffixes) {
    std::string out;
    size_t i = 0;
    while (i < suffixes.size()) {
        const size_t sp = suffixes.find(' ', i);
        const size_t end = sp == std::string::npos ? suffixes.size() : sp;
        out += (out.empty() ? "." : " or .") + suffixes.substr(i, end - i);
        i = end + 1;
    }
    return out;
}

} // namespace

size_t Outputs::add(const std::string &option, const std::string &target,
                    const std::string &suffixes, bool stream) {
    Out o;
    o.option = option;
    o.target = target;
    o.suffixes = suffixes;
    o.stream = stream && target == STDOUT_TARGET;
    outs_.push_back(std::move(o));
    return outs_.size() - 1;
}

void Outputs::add_input(const std::string &option, const std::string &path) {
    ins_.push_back(In{option, path});
}

int Outputs::prepare(std::string &err) {
    std::vector<Identity> ids;
    ids.reserve(outs_.size());
    for (const Out &o : outs_) {
        ids.push_back(identity(o.target));
    }
    // Clashes first: they are mistakes in the command, whatever the disc holds.
    for (size_t i = 0; i < outs_.size(); ++i) {
        if (outs_[i].stream) {
            for (size_t j = 0; j < i; ++j) {
                if (outs_[j].stream) {
                    err = outs_[i].option + " - and " + outs_[j].option +
                          " - both write to standard output: give one of them a file";
                    return 2;
                }
            }
            continue;
        }
        for (const In &in : ins_) {
            if (same(ids[i], identity(in.path))) {
                err = outs_[i].option + " " + outs_[i].target + ": the same file as " + in.option +
                      " " + in.path + ", which the run reads";
                return 2;
            }
        }
        for (size_t j = 0; j < i; ++j) {
            if (!outs_[j].stream && same(ids[i], ids[j])) {
                err = outs_[i].option + " " + outs_[i].target + ": the same file as " +
                      outs_[j].option + " " + outs_[j].target + ": give each output its own file";
                return 2;
            }
        }
    }
    const mode_t mode = file_mode();
    for (Out &o : outs_) {
        if (o.stream) {
            continue;
        }
        const std::string where = o.option + " " + o.target + ": ";
        struct stat st {};
        if (stat(o.target.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                err = where + "is a folder";
                return 1;
            }
            if (!S_ISREG(st.st_mode)) {
                err = where + "is not a regular file (outputs replace their target" +
                      (o.suffixes.find("vcd") != std::string::npos ||
                               o.suffixes.find("jsonl") != std::string::npos
                           ? "; " + o.option + " - writes to standard output)"
                           : ")");
                return 1;
            }
            if (access(o.target.c_str(), W_OK) != 0) {
                err = where + "cannot write: " + strerror(errno);
                return 1;
            }
        }
        // A name that promises another format than the one written.
        if (!o.suffixes.empty() && !has_suffix(o.target, o.suffixes)) {
            err = o.option + ": '" + o.target + "' must end in " + suffix_list(o.suffixes) +
                  (o.target == STDOUT_TARGET ? " (only --log and --vcd write to standard output)"
                                             : " (the file is written in that format)");
            return 2;
        }
        const std::string dir = folder_of(o.target);
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            err = where + "cannot write: no folder " + dir;
            return 1;
        }
        std::string name = dir + "/." + base_of(o.target) + ".korvel-XXXXXX";
        std::unique_ptr<char[]> buf(new char[name.size() + 1]);
        memcpy(buf.get(), name.c_str(), name.size() + 1);
        const int fd = mkstemp(buf.get());
        if (fd < 0) {
            err = where + "cannot write in " + dir + ": " + strerror(errno);
            return 1;
        }
        fchmod(fd, mode);
        close(fd);
        o.temp = buf.get();
        // The handler reads this copy; it lives as long as the slot.
        o.temp_c = std::move(buf);
        o.slot = register_temp(o.temp_c.get());
    }
    return 0;
}

OutPath Outputs::at(size_t i) const {
    if (outs_[i].stream) {
        return OutPath{"", "standard output", true};
    }
    return OutPath{outs_[i].temp, outs_[i].target};
}

void Outputs::drop(Out &o) {
    if (!o.temp.empty()) {
        unlink(o.temp.c_str());
        unregister_temp(o.slot);
        o.slot = -1;
        o.temp.clear();
    }
}

bool Outputs::commit(std::vector<std::string> &wrote, std::string &err) {
    bool ok = true;
    for (Out &o : outs_) {
        if (o.temp.empty()) {
            continue;
        }
        if (!o.done) {
            drop(o);
            continue;
        }
        if (rename(o.temp.c_str(), o.target.c_str()) != 0) {
            if (ok) {
                err = "cannot write " + o.target + ": " + strerror(errno);
            }
            ok = false;
            drop(o);
            continue;
        }
        unregister_temp(o.slot);
        o.slot = -1;
        o.temp.clear();
        wrote.push_back(o.target);
    }
    return ok;
}

void Outputs::discard() {
    for (Out &o : outs_) {
        drop(o);
    }
}

void install_stop_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

void terminal_taken(int fd, const void *saved, const char *reset) {
    if (saved != nullptr) {
        memcpy(&g_term_saved, saved, sizeof g_term_saved);
    }
    g_term_fd = saved != nullptr ? fd : -1;
    g_term_reset = reset;
    g_term_on.store(true);
}

void terminal_given_back() {
    g_term_on.store(false);
}

int stop_signal() {
    return g_signal;
}

} // namespace korvel_sim

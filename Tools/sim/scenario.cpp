#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framelog.h"
#include "input.h"
#include "ksim_lines.h"
#include "stage.h"

namespace korvel_sim {

namespace words = ksim::words;

namespace {

const std::vector<std::string> STATEMENTS = {"at", "expect", "until"};
const std::vector<std::string> ACTIONS = {"volts", "input", "fault", "power", "reset", "png", "expect"};

template <typename Table> std::vector<std::string> words_of(const Table &t) {
    std::vector<std::string> v;
    for (const auto &w : t) {
        v.emplace_back(w.word);
    }
    return v;
}

std::string lower(std::string s) {
    for (char &c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// A decimal number of `unit`s, exactly: at most as many fraction digits as
// the unit has picoseconds' powers of ten, and at most MAX_TIME.
TimeParse parse_decimal(const std::string &s, ksim::ps_t unit, ksim::ps_t &out) {
    size_t i = 0;
    ksim::ps_t whole = 0;
    bool digits = false, too_late = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        const auto d = static_cast<ksim::ps_t>(s[i] - '0');
        if (whole > (MAX_TIME - d) / 10) {
            too_late = true;
        } else {
            whole = whole * 10 + d;
        }
        digits = true;
        ++i;
    }
    ksim::ps_t frac = 0, scale = unit;
    bool too_fine = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (scale % 10 != 0) {
                too_fine = too_fine || s[i] != '0'; // finer than a picosecond
            } else {
                scale /= 10;
                frac += static_cast<ksim::ps_t>(s[i] - '0') * scale;
            }
            digits = true;
            ++i;
        }
    }
    if (!digits || i != s.size()) {
        return TimeParse::NotATime;
    }
    if (too_late || whole > (MAX_TIME - frac) / unit) {
        return TimeParse::TooLate;
    }
    if (too_fine) {
        return TimeParse::TooFine;
    }
    out = whole * unit + frac;
    return TimeParse::Ok;
}

struct Tokens {
    std::vector<std::string> words;
    std::vector<bool> quoted;
};

// Splits a line into words; "..." is one word; '#' outside quotes ends the line.
bool tokenize(const std::string &line, Tokens &t, std::string &err) {
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') {
            break;
        }
        if (c == '"') {
            std::string w;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    w += line[i + 1];
                    i += 2;
                    continue;
                }
                if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                w += line[i++];
            }
            if (!closed) {
                err = "unterminated string";
                return false;
            }
            t.words.push_back(w);
            t.quoted.push_back(true);
            continue;
        }
        std::string w;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            w += line[i++];
        }
        t.words.push_back(w);
        t.quoted.push_back(false);
    }
    return true;
}

bool parse_number(const std::string &s, double &v) {
    if (s.empty() || s.find_first_of("xX") != std::string::npos) {
        return false; // decimal only: strtod would take hexadecimal too
    }
    char *end = nullptr;
    errno = 0;
    v = strtod(s.c_str(), &end);
    return errno == 0 && end == s.c_str() + s.size() && std::isfinite(v);
}

bool parse_line_name(const std::string &s, ksim::Line &l) {
    for (const auto &w : ksim::words::LINES) {
        if (lower(s) == lower(w.word)) {
            l = w.what;
            return true;
        }
    }
    return false;
}

// expect QUANTITY [NAME] OP VALUE [tol X], from word k on.
bool parse_expect(const Tokens &tk, size_t k, Expectation &e, std::string &err) {
    const auto &w = tk.words;
    if (k >= w.size()) {
        err = "expect needs a quantity, an operator and a value";
        return false;
    }
    if (!words::lookup(words::QUANTITIES, w[k], e.what)) {
        err = "unknown quantity '" + w[k] + "'" + did_you_mean(w[k], words_of(words::QUANTITIES)) +
              " (" + words::list(words::QUANTITIES) + ")";
        return false;
    }
    ++k;
    if (e.what == Quantity::Pin) {
        if (k >= w.size() || !parse_line_name(w[k], e.line)) {
            err = "pin needs a line name (" + words::list(words::LINES) + ")" +
                  (k < w.size() ? ", not '" + w[k] + "'" : std::string());
            return false;
        }
        ++k;
    }
    if (k >= w.size() || !words::lookup(words::OPS, w[k], e.op)) {
        err = "expected an operator (" + words::list(words::OPS, " ") + ")" +
              (k < w.size() ? " after the quantity, not '" + w[k] + "'"
                            : std::string(" after the quantity"));
        return false;
    }
    ++k;
    if (k >= w.size()) {
        err = "expect needs a value after the operator";
        return false;
    }
    const bool textual =
        e.what == Quantity::Readout || e.what == Quantity::Pin || e.what == Quantity::Reset;
    if (textual && e.op != Op::Eq && e.op != Op::Ne) {
        err = std::string("'") + words::word_of(words::QUANTITIES, e.what) +
              "' can only be compared with " + words::word_of(words::OPS, Op::Eq) + " or " +
              words::word_of(words::OPS, Op::Ne);
        return false;
    }
    if (e.what == Quantity::Readout) {
        if (!tk.quoted[k]) {
            err = "the readout is text: write it in double quotes, as \"5,50 V\"";
            return false;
        }
        e.text = w[k];
    } else if (e.what == Quantity::Pin) {
        const std::string v = lower(w[k]);
        ksim::Level level{};
        if (!words::lookup(words::LEVELS, v, level)) {
            err = "a pin is " + words::list(words::LEVELS) + ", not '" + w[k] + "'";
            return false;
        }
        e.text = v;
    } else if (e.what == Quantity::Reset) {
        ksim::ResetCause cause{};
        if (!parse_cause(lower(w[k]), cause)) {
            err = "a reset cause is " + words::list(words::CAUSES) + ", not '" + w[k] + "'";
            return false;
        }
        e.text = words::word_of(words::CAUSES, cause);
    } else if (!parse_number(w[k], e.num)) {
        err = "expected a number, not '" + w[k] + "'";
        return false;
    }
    ++k;
    if (e.op == Op::Near) {
        if (k + 1 >= w.size() || w[k] != "tol") {
            err = "~= needs a tolerance: '~= VALUE tol X'";
            return false;
        }
        if (!parse_number(w[k + 1], e.tol) || e.tol < 0) {
            err = "the tolerance must be a number of at least 0, not '" + w[k + 1] + "'";
            return false;
        }
        k += 2;
    }
    if (k < w.size()) {
        err = "unexpected '" + w[k] + "' at the end of the statement";
        return false;
    }
    return true;
}

// The rest of the line from word k, as written (for input descriptions).
std::string rest_of(const Tokens &tk, size_t k) {
    std::string r;
    for (size_t i = k; i < tk.words.size(); ++i) {
        if (!r.empty()) {
            r += ' ';
        }
        r += tk.words[i];
    }
    return r;
}

// A CSV file named relative to the scenario is found beside it.
std::string beside(const std::string &folder, const std::string &desc, std::string &file) {
    file = ksim::source_file(desc);
    if (file.empty()) {
        return desc;
    }
    if (file[0] != '/' && !folder.empty()) {
        file = folder + "/" + file;
    }
    return "csv:" + file;
}

// A picture's file, like every path in a scenario, is relative to the
// scenario's folder. Pictures were once written relative to the working
// folder: a bare name that would now land elsewhere is refused, unless it is
// written ./NAME or ../NAME (from the scenario's folder) or absolute.
bool place_in(const std::string &folder, std::string &path, std::string &err) {
    if (path[0] == '/' || folder.empty()) {
        return true;
    }
    const bool explicit_relative = path.rfind("./", 0) == 0 || path.rfind("../", 0) == 0;
    if (!explicit_relative) {
        char *here = realpath(".", nullptr);
        char *there = realpath(folder.c_str(), nullptr);
        const bool same = here != nullptr && there != nullptr && strcmp(here, there) == 0;
        free(here);
        free(there);
        if (!same) {
            err = "png " + path + ": a path in a scenario is relative to the scenario's folder, so "
                  "this picture would be written to " + folder + "/" + path +
                  ", not to the working folder's " + path +
                  " as before; write ./" + path + " for the scenario's folder, or an absolute path";
            return false;
        }
    }
    path = folder + "/" + path;
    return true;
}

bool parse_statement(const Tokens &tk, uint64_t seed, const std::string &folder,
                     ScenarioFile &out, Action &a, bool &have_action, std::string &err) {
    const auto &w = tk.words;
    have_action = false;
    if (w[0] == "until") {
        ksim::ps_t t = 0;
        const TimeParse p = w.size() == 2 ? parse_time_why(w[1], t) : TimeParse::NotATime;
        if (p == TimeParse::TooFine || p == TimeParse::TooLate) {
            err = "until: '" + w[1] + "' " + time_problem(p);
            return false;
        }
        if (p != TimeParse::Ok || t == 0) {
            err = "until needs one time after 0, as 'until 20' or 'until 1500ms'";
            return false;
        }
        out.until = t;
        return true;
    }
    size_t k = 0;
    if (w[0] == "expect") {
        a.at_end = true;
        a.kind = Action::Expect;
        if (!parse_expect(tk, 1, a.expect, err)) {
            return false;
        }
        have_action = true;
        return true;
    }
    if (w[0] != "at") {
        err = "unknown statement '" + w[0] + "'" + did_you_mean(w[0], STATEMENTS) +
              " (at, expect, until)";
        return false;
    }
    const TimeParse p = w.size() >= 2 ? parse_time_why(w[1], a.t) : TimeParse::NotATime;
    if (p == TimeParse::TooFine || p == TimeParse::TooLate) {
        err = "at: '" + w[1] + "' " + time_problem(p);
        return false;
    }
    if (p != TimeParse::Ok) {
        err = "at needs a time, as 'at 2.5' or 'at 1500ms'" +
              (w.size() >= 2 ? ", not '" + w[1] + "'" : std::string());
        return false;
    }
    k = 2;
    if (k >= w.size()) {
        err = "nothing to do at " + w[1] + " (volts, input, fault, power, reset, png, expect)";
        return false;
    }
    const std::string &verb = w[k];
    const size_t args = w.size() - k - 1;
    if (verb == "volts") {
        double v = 0;
        if (args != 1 || !parse_number(w[k + 1], v)) {
            err = "volts needs one number, as 'volts 0.5'";
            return false;
        }
        a.kind = Action::Input;
        a.source = std::make_shared<ConstVolts>(v);
    } else if (verb == "input") {
        if (args == 0) {
            err = "input needs a description, as 'input const:5'";
            return false;
        }
        std::string why, file;
        a.source = parse_input(beside(folder, rest_of(tk, k + 1), file), seed, why);
        if (!a.source) {
            err = "input: " + why;
            return false;
        }
        if (!file.empty()) {
            out.inputs.push_back(file);
        }
        a.kind = Action::Input;
    } else if (verb == "fault") {
        if (args != 2 || !parse_fault(w[k + 1], a.fault) ||
            (w[k + 2] != "on" && w[k + 2] != "off")) {
            err = "fault needs a name and on or off, as 'fault spi_stuck on' (" +
                  words::list(words::FAULTS) + ")" +
                  (args >= 1 ? did_you_mean(w[k + 1], words_of(words::FAULTS)) : std::string());
            return false;
        }
        a.kind = Action::SetFault;
        a.on = w[k + 2] == "on";
    } else if (verb == "power") {
        if (args != 1 || w[k + 1] != "cycle") {
            err = "write 'power cycle'";
            return false;
        }
        a.kind = Action::PowerCycle;
    } else if (verb == "reset") {
        if (args != 1 || w[k + 1] != "pin") {
            err = "write 'reset pin'";
            return false;
        }
        a.kind = Action::ResetPin;
    } else if (verb == "png") {
        if (args != 1) {
            err = "png needs one file name";
            return false;
        }
        a.kind = Action::Png;
        a.path = w[k + 1];
        if (!place_in(folder, a.path, err)) {
            return false;
        }
    } else if (verb == "expect") {
        a.kind = Action::Expect;
        if (!parse_expect(tk, k + 1, a.expect, err)) {
            return false;
        }
    } else if (verb == "s" || verb == "ms") {
        // "at 10 s": the unit written apart from its number.
        const ksim::ps_t meant = verb == "s" ? a.t : a.t / 1000;
        err = "a time is written " + format_s(meant) + " or " + format_s(meant) + "s or " +
              format_ms(meant) + "ms, with no space before the unit, not '" + w[1] + " " + verb +
              "'";
        return false;
    } else {
        err = "unknown action '" + verb + "'" + did_you_mean(verb, ACTIONS) +
              " (volts, input, fault, power, reset, png, expect)";
        return false;
    }
    have_action = true;
    return true;
}

} // namespace

std::string closest_word(const std::string &word, const std::vector<std::string> &known) {
    // Levenshtein distance, one row at a time.
    const auto distance = [](const std::string &a, const std::string &b) {
        std::vector<size_t> row(b.size() + 1);
        for (size_t j = 0; j <= b.size(); ++j) {
            row[j] = j;
        }
        for (size_t i = 1; i <= a.size(); ++i) {
            size_t diag = row[0];
            row[0] = i;
            for (size_t j = 1; j <= b.size(); ++j) {
                const size_t up = row[j];
                row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
                diag = up;
            }
        }
        return row[b.size()];
    };
    std::string best;
    size_t best_d = 3;
    bool tie = false;
    for (const std::string &k : known) {
        const size_t d = distance(lower(word), lower(k));
        if (d < best_d) {
            best = k;
            best_d = d;
            tie = false;
        } else if (d == best_d && !best.empty()) {
            tie = true;
        }
    }
    if (best.empty() || best_d == 0 || tie || 2 * best_d >= word.size()) {
        return "";
    }
    return best;
}

std::string did_you_mean(const std::string &word, const std::vector<std::string> &known) {
    const std::string c = closest_word(word, known);
    return c.empty() ? std::string() : " (did you mean " + c + "?)";
}

bool parse_fault(const std::string &s, Fault &f) {
    for (const words::FaultWord &w : words::FAULTS) {
        if (s == w.word) {
            f = w.what;
            return true;
        }
    }
    return false;
}

bool parse_cause(const std::string &s, ksim::ResetCause &c) {
    if (s == words::POWER_ON_ALIAS) {
        c = ksim::ResetCause::PowerOn;
        return true;
    }
    return words::lookup(words::CAUSES, s, c);
}

TimeParse parse_time_why(const std::string &s, ksim::ps_t &t) {
    if (s.size() > 2 && s.compare(s.size() - 2, 2, "ms") == 0) {
        return parse_decimal(s.substr(0, s.size() - 2), ksim::PS_PER_MS, t);
    }
    if (s.size() > 1 && s.back() == 's') {
        return parse_decimal(s.substr(0, s.size() - 1), ksim::PS_PER_S, t);
    }
    return parse_decimal(s, ksim::PS_PER_S, t);
}

bool parse_time(const std::string &s, ksim::ps_t &t) {
    return parse_time_why(s, t) == TimeParse::Ok;
}

std::string time_problem(TimeParse p) {
    switch (p) {
    case TimeParse::Ok:
        return "";
    case TimeParse::TooFine:
        return "is finer than virtual time's resolution of 1 ps";
    case TimeParse::TooLate:
        return "is beyond the range of virtual time (at most " + format_s(MAX_TIME) + " s)";
    case TimeParse::NotATime:
        break;
    }
    return "is not a time (seconds, as 11 or 0.25 or 1500ms)";
}

bool load_scenario(const std::string &path, uint64_t seed, ScenarioFile &out, std::string &err) {
    ksim::LineReader in(path);
    if (!in.is_open()) {
        err = path + ": cannot read the scenario: " + strerror(in.error());
        return false;
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + (slash == 0));
    // Every statement's origin shares one copy of the file's name.
    const auto file = std::make_shared<const std::string>(path);
    std::string line;
    {
        // Room for every statement at once (and for the command line's few),
        // so that a long scenario is not held twice while its list grows.
        ksim::LineReader count(path);
        size_t n = 0;
        while (count.next(line) == ksim::LineReader::Line) {
            const size_t b = line.find_first_not_of(" \t\r");
            n += b != std::string::npos && line[b] != '#' ? 1 : 0;
        }
        out.actions.reserve(out.actions.size() + n + ROOM_FOR_COMMAND_LINE);
    }
    for (;;) {
        const ksim::LineReader::Result got = in.next(line);
        const int n = static_cast<int>(in.number());
        if (got == ksim::LineReader::End) {
            break;
        }
        if (got == ksim::LineReader::Error) {
            err = path + ": cannot read the scenario: " + strerror(in.error());
            return false;
        }
        if (got == ksim::LineReader::TooLong) {
            err = path + ":" + std::to_string(n) + ": a line longer than " +
                  std::to_string(ksim::LineReader::MAX_LINE) + " characters";
            return false;
        }
        Tokens tk;
        std::string why;
        if (!tokenize(line, tk, why)) {
            err = path + ":" + std::to_string(n) + ": " + why;
            return false;
        }
        if (tk.words.empty()) {
            continue;
        }
        Action a;
        bool have = false;
        if (!parse_statement(tk, seed, folder, out, a, have, why)) {
            err = path + ":" + std::to_string(n) + ": " + why;
            return false;
        }
        if (have) {
            a.origin.file = file;
            a.origin.line = n;
            // The text is shown only for what can fail: an expectation, a picture.
            if (a.kind == Action::Expect || a.kind == Action::Png) {
                const size_t b = line.find_first_not_of(" \t");
                a.origin.text = b == std::string::npos ? line : line.substr(b);
            }
            out.actions.push_back(std::move(a));
        }
    }
    return true;
}

bool add_scenario(ScenarioFile sc, bool have_file, std::optional<ksim::ps_t> until,
                  ksim::ps_t fallback, Plan &plan, std::string &err) {
    // The run's length: the command line, else the scenario's own, else the
    // scenario's last statement, else long enough for the first frames.
    ksim::ps_t end = fallback;
    if (until) {
        end = *until;
    } else if (sc.until) {
        end = *sc.until;
        for (const Action &a : sc.actions) {
            if (!a.at_end && a.t > end) {
                err = a.origin.where() + ": " + format_s(a.t) +
                      " s is after the end of the run (until " + format_s(end) + " s)";
                return false;
            }
        }
    } else if (have_file) {
        end = 0;
        for (const Action &a : sc.actions) {
            end = std::max(end, a.t);
        }
        if (end == 0) {
            end = fallback;
        }
    }
    for (Action &a : sc.actions) {
        if (a.at_end) {
            a.t = end;
        }
    }
    // The plan's own actions go first, into the room the scenario left.
    sc.actions.insert(sc.actions.begin(), std::make_move_iterator(plan.actions.begin()),
                      std::make_move_iterator(plan.actions.end()));
    plan.actions = std::move(sc.actions);
    plan.until = end;
    return true;
}

} // namespace korvel_sim

// Input sources: the voltage at the meter's terminals against virtual time,
// and the parser of their compact descriptions and CSV files (input.h).
#include "input.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "board_internal.h"
#include "ksim_lines.h"

namespace ksim {

namespace {

// Null until a source is set; both readers below take null as 0 V at the terminals.
std::shared_ptr<const Source> g_source; // survives power cycles: it is outside the meter

// A double holds whole numbers exactly only up to 2^53, so past about 9007 s of picoseconds
// neighbouring instants can convert to the same value. first_instant_at allows for this.
double seconds(ps_t t) {
    return static_cast<double>(t) / static_cast<double>(PS_PER_S);
}

// The value can't change, so held_until answers NEVER and one reading covers the rest of the run.
struct ConstSource final : Source {
    double v;
    explicit ConstSource(double v_) : v(v_) {}
    double volts(ps_t) const override { return v; }
    ps_t held_until(ps_t) const override { return NEVER; }
};

// Points sorted by time; before the first and after the last the end value
// holds.
struct PointsSource final : Source {
    // Needs at least one point, with strictly increasing times: volts() takes front() or back()
    // unasked and divides by the gap between neighbours. The parsers check both before they build
    // one.
    std::vector<SourcePoint> p;
    bool linear;
    PointsSource(std::vector<SourcePoint> p_, bool linear_) : p(std::move(p_)), linear(linear_) {}
    double volts(ps_t t) const override {
        const double s = seconds(t);
        // First point with a time after s.
        const auto it = std::upper_bound(p.begin(), p.end(), s,
                                         [](double x, const SourcePoint &q) { return x < q.t_s; });
        // At a point's exact time upper_bound has already passed it, so the new value holds from
        // that instant on. Only times before the first point end up here.
        if (it == p.begin()) {
            return p.front().volts;
        }
        if (it == p.end()) {
            return p.back().volts;
        }
        const SourcePoint &a = *(it - 1);
        if (!linear) {
            return a.volts;
        }
        const SourcePoint &b = *it;
        // For 0 V at 1 s and 10 V at 3 s, a reading at 2 s gives 0 + 10 * 1 / 2 = 5 V; as steps
        // the same points give 0 V. The divisor is above zero because times strictly increase.
        return a.volts + (b.volts - a.volts) * (s - a.t_s) / (b.t_s - a.t_s);
    }
    // Steps hold between their points, a ramp before its first and after
    // its last one.
    ps_t held_until(ps_t t) const override {
        const double s = seconds(t);
        // Must be the same search as in volts(), so that the stretch ends at the point where
        // volts() changes over.
        const auto it = std::upper_bound(p.begin(), p.end(), s,
                                         [](double x, const SourcePoint &q) { return x < q.t_s; });
        if (it == p.end()) {
            return NEVER;
        }
        // Between two points a ramp may move at each instant, so the value is vouched for at t
        // alone.
        if (linear && it != p.begin()) {
            return t + 1;
        }
        return first_instant_at(it->t_s, t);
    }
    // The first instant whose time in seconds is no earlier than s (and
    // after t): volts() compares in seconds, so the stretch must end where
    // it starts to see the next point.
    static ps_t first_instant_at(double s, ps_t t) {
        // The product is rounded and then truncated, so this is only a first guess that may lie on
        // either side of the wanted instant; the two loops settle it with the same seconds() that
        // volts() uses.
        ps_t u = static_cast<ps_t>(s * static_cast<double>(PS_PER_S));
        // Goes back while the instant before also reads as s or later, which happens where several
        // instants share one double. It stops at t + 1, since the answer must lie after t.
        while (u > t + 1 && seconds(u - 1) >= s) {
            --u;
        }
        while (seconds(u) < s) {
            ++u;
        }
        // Keeps the stretch at least one instant long.
        return u > t ? u : t + 1;
    }
};

// Frequency in hertz and phase in degrees are turned into radians once, in the constructor, so
// that volts() only has to evaluate the sine.
struct SineSource final : Source {
    double offset, amp, w, phase;
    SineSource(double o, double a, double f, double ph_deg)
        : offset(o), amp(a), w(2 * std::numbers::pi * f), phase(ph_deg * std::numbers::pi / 180) {}
    double volts(ps_t t) const override { return offset + amp * std::sin(w * seconds(t) + phase); }
};

// Keeps no generator state: the value depends on the seed and the instant alone, so reading an
// instant twice, or in another order, gives the same voltage. The seed is mixed first because a
// plain seed ^ t would make close seeds share values: seed 1 at t = 3 and seed 2 at t = 0 both
// give key 2.
struct NoiseSource final : Source {
    double mean, sd;
    uint64_t seed;
    NoiseSource(double m, double s, uint64_t k) : mean(m), sd(s), seed(k) {}
    double volts(ps_t t) const override { return mean + sd * gauss_from(mix64(seed) ^ t); }
};

// ---- Parsing ---------------------------------------------------------------------
// A whole field as a finite number.
bool number(const std::string &s, double &out) {
    // strtod skips leading white space, so it is refused here; trailing characters are caught by
    // the end pointer below.
    if (s.empty() || isspace(static_cast<unsigned char>(s[0])) ||
        s.find_first_of("xX") != std::string::npos) {
        return false; // decimal only: strtod would take hexadecimal too
    }
    char *end = nullptr;
    // strtod sets errno on a range error but doesn't clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const double v = strtod(s.c_str(), &end);
    // "1e999" fails by range, "inf" and "nan" by isfinite. out is left as it was on each failure.
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(v)) {
        return false;
    }
    out = v;
    return true;
}

bool unsigned_number(const std::string &s, uint64_t &out) {
    // strtoull would take a sign and wrap "-1" to 2^64 - 1, so the first character has to be a
    // digit.
    if (s.empty() || !isdigit(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(s.c_str(), &end, 10);
    if (end != s.c_str() + s.size() || errno == ERANGE) {
        return false;
    }
    out = v;
    return true;
}

// Empty fields are kept: "a,,b" gives three and "" gives one empty field. A stray comma is thus
// reported as a bad field instead of vanishing, and the result is never empty.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) {
            return out;
        }
        from = at + 1;
    }
}

std::string quoted(const std::string &s) {
    return "\"" + s + "\"";
}

// Times >= 0 and strictly increasing; "" when they are.
std::string check_times(const std::vector<SourcePoint> &p, size_t i) {
    if (p[i].t_s < 0) {
        return "time " + std::to_string(p[i].t_s) + " s is negative";
    }
    // Looks only at point i and the one before it, so callers check after each point they append.
    // Equal times fail too, which keeps the ramp's divisor from being zero.
    if (i > 0 && !(p[i].t_s > p[i - 1].t_s)) {
        return "time " + std::to_string(p[i].t_s) + " s is not after the previous " +
               std::to_string(p[i - 1].t_s) + " s";
    }
    return "";
}

SourceResult fail(const std::string &desc, const std::string &why) {
    return {nullptr, "input " + quoted(desc) + ": " + why};
}

SourceResult parse_points(const std::string &desc, const std::string &body, bool linear) {
    std::vector<SourcePoint> pts;
    for (const std::string &item : split(body, ',')) {
        const size_t at = item.find('@');
        SourcePoint p{};
        if (at == std::string::npos || !number(item.substr(0, at), p.volts) ||
            !number(item.substr(at + 1), p.t_s)) {
            return fail(desc, "expected VOLTS@SECONDS, got " + quoted(item));
        }
        pts.push_back(p);
        const std::string why = check_times(pts, pts.size() - 1);
        if (!why.empty()) {
            return fail(desc, why);
        }
    }
    return {linear ? make_ramp(std::move(pts)) : make_steps(std::move(pts)), ""};
}

// n numbers, the first `required` of them mandatory.
bool numbers(const std::string &body, size_t required, size_t n, std::vector<double> &out,
             std::string &bad) {
    const auto f = split(body, ',');
    // With a wrong count the whole body is reported as bad, otherwise just the field that failed.
    // Optional numbers left out are not filled in; the caller sees that from out.size().
    if (f.size() < required || f.size() > n) {
        bad = body;
        return false;
    }
    for (const auto &x : f) {
        double v = 0;
        if (!number(x, v)) {
            bad = x;
            return false;
        }
        out.push_back(v);
    }
    return true;
}

// Also removes the '\r' that LineReader leaves on lines ending in "\r\n". A line of white space
// only becomes "". The casts are needed because isspace is undefined for negative char values.
std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(static_cast<unsigned char>(s[a]))) {
        ++a;
    }
    while (b > a && isspace(static_cast<unsigned char>(s[b - 1]))) {
        --b;
    }
    return s.substr(a, b - a);
}

} // namespace

// Each step can be undone modulo 2^64 (an addition, shifts folded in by xor, odd multipliers), so
// different inputs never give the same output. Changing a constant changes the noise for each
// seed.
uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double gauss_from(uint64_t key) {
    // Two uniforms in (0, 1], 53 bits each.
    const double u1 = (static_cast<double>(mix64(key) >> 11) + 1.0) * 0x1p-53;
    // The second uniform comes from the same key with some bits flipped, so one key is enough for
    // both and the function stays free of state.
    const double u2 =
        (static_cast<double>(mix64(key ^ 0xD1B54A32D192ED03ull) >> 11) + 1.0) * 0x1p-53;
    // Box-Muller transform to mean 0 and deviation 1. u1 is at least 2^-53, so the logarithm is
    // finite and the result stays within about 8.6 either way.
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

std::shared_ptr<const Source> make_const(double volts) {
    return std::make_shared<ConstSource>(volts);
}
// The points are not checked here; the caller must meet the conditions of PointsSource.
std::shared_ptr<const Source> make_steps(std::vector<SourcePoint> points) {
    return std::make_shared<PointsSource>(std::move(points), false);
}
std::shared_ptr<const Source> make_ramp(std::vector<SourcePoint> points) {
    return std::make_shared<PointsSource>(std::move(points), true);
}
std::shared_ptr<const Source> make_sine(double offset, double amp, double freq_hz,
                                        double phase_deg) {
    return std::make_shared<SineSource>(offset, amp, freq_hz, phase_deg);
}
std::shared_ptr<const Source> make_noise(double mean, double sd, uint64_t seed) {
    return std::make_shared<NoiseSource>(mean, sd, seed);
}

// Tries a bare number, then a known kind before the first colon, and last a file name: "12.5" is a
// constant, "sine:0,1,50" a sine, "run.csv" a file. source_file repeats this order and has to
// change along with it.
SourceResult parse_source(const std::string &desc) {
    if (desc.empty()) {
        return fail(desc, "empty description");
    }
    double v = 0;
    if (number(desc, v)) {
        return {make_const(v), ""};
    }
    const size_t colon = desc.find(':');
    const std::string kind = colon == std::string::npos ? "" : desc.substr(0, colon);
    const std::string body = colon == std::string::npos ? "" : desc.substr(colon + 1);
    std::vector<double> n;
    std::string bad;
    if (kind == "const") {
        if (!number(body, v)) {
            return fail(desc, "expected const:VOLTS, got " + quoted(body));
        }
        return {make_const(v), ""};
    }
    if (kind == "step" || kind == "ramp") {
        return parse_points(desc, body, kind == "ramp");
    }
    if (kind == "sine") {
        if (!numbers(body, 3, 4, n, bad)) {
            return fail(desc, "expected sine:OFFSET,AMP,FREQ_HZ[,PHASE_DEG], bad " + quoted(bad));
        }
        if (n[2] < 0) {
            return fail(desc, "frequency " + std::to_string(n[2]) + " Hz is negative");
        }
        // The phase is optional and counts as 0 degrees: "sine:0,1,50" fills n with three numbers.
        return {make_sine(n[0], n[1], n[2], n.size() > 3 ? n[3] : 0.0), ""};
    }
    if (kind == "noise") {
        const auto f = split(body, ',');
        uint64_t seed = 1;
        // The seed is parsed as an integer, since a double would lose the low bits of seeds above
        // 2^53.
        if (f.size() == 3 && !unsigned_number(f[2], seed)) {
            return fail(desc, "seed " + quoted(f[2]) + " is not an unsigned integer");
        }
        // Leaves the seed out so that numbers() sees just the mean and the deviation: "0,0.1,7"
        // becomes "0,0.1".
        const std::string ms = f.size() == 3 ? f[0] + "," + f[1] : body;
        // With more than three fields numbers() isn't called and bad stays empty, so the message
        // falls back to the whole body.
        if (f.size() > 3 || !numbers(ms, 2, 2, n, bad)) {
            return fail(desc,
                        "expected noise:MEAN,SD[,SEED], bad " + quoted(bad.empty() ? body : bad));
        }
        if (n[1] < 0) {
            return fail(desc, "standard deviation " + std::to_string(n[1]) + " V is negative");
        }
        return {make_noise(n[0], n[1], seed), ""};
    }
    // The prefix forces a file name even where the rest would read as something else: "csv:5"
    // opens the file "5".
    if (kind == "csv") {
        return load_csv_source(body);
    }
    SourceResult r = load_csv_source(desc);
    // The hint about kinds is added only if the file can't be opened. One that opens but has bad
    // contents keeps the message with its row.
    if (!r && colon != std::string::npos && !LineReader(desc).is_open()) {
        r.error = "input " + quoted(desc) + ": " + quoted(kind) +
                  " is none of const, step, ramp, sine, noise, csv, and " + r.error;
    }
    return r;
}

// Names the file parse_source would read, without opening it; "" for descriptions that need none.
std::string source_file(const std::string &desc) {
    double v = 0;
    if (desc.empty() || number(desc, v)) {
        return "";
    }
    const size_t colon = desc.find(':');
    const std::string kind = colon == std::string::npos ? "" : desc.substr(0, colon);
    if (kind == "csv") {
        return desc.substr(colon + 1);
    }
    if (kind == "const" || kind == "step" || kind == "ramp" || kind == "sine" || kind == "noise") {
        return "";
    }
    return desc;
}

SourceResult load_csv_source(const std::string &path) {
    if (path.empty()) {
        return {nullptr, "input: empty CSV file name"};
    }
    LineReader in(path);
    if (!in.is_open()) {
        return {nullptr, "cannot open " + path + ": " + strerror(in.error())};
    }
    std::vector<SourcePoint> pts;
    std::string line;
    bool first_row = true;
    for (;;) {
        const LineReader::Result got = in.next(line);
        // Read after next(), which has already counted this line, so messages give the number of
        // the line at fault.
        const size_t no = in.number();
        if (got == LineReader::End) {
            break;
        }
        if (got == LineReader::Error) {
            return {nullptr, "cannot read " + path + ": " + strerror(in.error())};
        }
        if (got == LineReader::TooLong) {
            return {nullptr, path + ":" + std::to_string(no) + ": a line longer than " +
                                 std::to_string(LineReader::MAX_LINE) + " characters"};
        }
        const std::string row = trim(line);
        if (row.empty() || row[0] == '#') {
            continue;
        }
        const std::string where = path + ":" + std::to_string(no) + ": ";
        // Only the first row that is neither blank nor a comment may be the heading; later on the
        // same text is an error. The flag is cleared for a data row too.
        if (first_row) {
            first_row = false;
            if (row == "time_s,volts") {
                continue;
            }
        }
        const auto f = split(row, ',');
        SourcePoint p{};
        // Fields are trimmed because number() refuses leading white space; "1, 2.5" is a good row.
        if (f.size() != 2 || !number(trim(f[0]), p.t_s) || !number(trim(f[1]), p.volts)) {
            return {nullptr,
                    where + "expected a \"time_s,volts\" row of two numbers, got " + quoted(row)};
        }
        pts.push_back(p);
        const std::string why = check_times(pts, pts.size() - 1);
        if (!why.empty()) {
            return {nullptr, where + why};
        }
    }
    if (pts.empty()) {
        return {nullptr, path + ": no \"time_s,volts\" rows"};
    }
    // Rows are joined by straight lines: "0,1" and "2,3" give 2 V at 1 s. A single row acts as a
    // constant.
    return {make_ramp(std::move(pts)), ""};
}

// ---- The board's side --------------------------------------------------------------
HeldInput g_held;

void set_source(std::shared_ptr<const Source> s) {
    // Comes before the swap, so that a sample already due is taken from the old source.
    adc_take_due_sample();
    g_source = std::move(s);
    source_may_change();
}

// The stretch the value holds is kept only while the firmware runs on the
// fast paths: the host may change the source whenever it has control.
double source_volts_slow(ps_t t) {
    if (!g_source) {
        return 0.0;
    }
    const double v = g_source->volts(t);
    const World &w = g_world;
    if (w.in_fw && !w.plain) {
        // Records the reading with the stretch it is good for, from t up to the instant held_until
        // gives. Otherwise g_held is left untouched.
        g_held = {t, g_source->held_until(t), v};
    }
    return v;
}

// Asks the source directly for the present instant and neither uses nor changes g_held.
double input_volts() {
    const ps_t t = world().now;
    return g_source ? g_source->volts(t) : 0.0;
}

} // namespace ksim

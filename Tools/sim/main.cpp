// korvel-sim: the Korvel panel voltmeter's firmware on the simulated board,
// for people (a window, the terminal, pictures, recordings) and for checks
// (scenarios, frame logs, traces).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli.h"
#include "framelog.h"
#include "frontends.h"
#include "scenario.h"
#include "session.h"
#include "stage.h"

using namespace korvel_sim;

namespace {

constexpr ksim::ps_t DEFAULT_UNTIL =
    11 * ksim::PS_PER_S; // the first frame comes about 10 s after power-on

int usage_error(const std::string &msg) {
    fprintf(stderr, "korvel-sim: %s\n", msg.c_str());
    return 2;
}

Action input_at(ksim::ps_t t, std::shared_ptr<const ksim::Source> src) {
    Action a;
    a.kind = Action::Input;
    a.t = t;
    a.source = std::move(src);
    return a;
}

// The demonstration: the input climbs through the three ranges the meter
// selects by itself. The steps come between frames (those start at 10 s and
// every 150 ms after), so a frame never takes its value from a step's instant.
void demo_options(Options &o, Plan &plan) {
    plan.actions.push_back(input_at(0, std::make_shared<ConstVolts>(0.3)));
    plan.actions.push_back(input_at(12900 * ksim::PS_PER_MS, std::make_shared<ConstVolts>(3.0)));
    plan.actions.push_back(input_at(18900 * ksim::PS_PER_MS, std::make_shared<ConstVolts>(30.0)));
    o.until = 25 * ksim::PS_PER_S;
    mkdir("out", 0777);
    o.png = "out/korvel.png";
    o.record = "out/korvel.gif";
    o.scale = 2;
    const char *display = getenv("DISPLAY");
    const char *wayland = getenv("WAYLAND_DISPLAY");
    if (live_built_in() &&
        ((display != nullptr && *display != 0) || (wayland != nullptr && *wayland != 0))) {
        o.live = true;
    } else if (isatty(STDOUT_FILENO)) {
        o.term = true;
    }
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    Plan plan;
    // No options, or only the image to run: the demonstration.
    const bool demo = argc == 1 || (argc == 2 && std::string(argv[1]).rfind("--image=", 0) == 0) ||
                      (argc == 3 && std::string(argv[1]) == "--image");
    {
        const int rc = parse_command_line(argc, argv, o);
        if (rc >= 0) {
            return rc;
        }
    }
    if (demo) {
        demo_options(o, plan);
    }

    if (o.volts) {
        plan.actions.push_back(input_at(0, std::make_shared<ConstVolts>(*o.volts)));
    } else if (!o.input.empty()) {
        std::string err;
        auto src = parse_input(o.input, o.seed, err);
        if (!src) {
            return usage_error("--input: " + err);
        }
        plan.actions.push_back(input_at(0, std::move(src)));
    }

    ScenarioFile sc;
    if (!o.scenario.empty()) {
        std::string err;
        if (!load_scenario(o.scenario, o.seed, sc, err)) {
            return usage_error(err);
        }
    }
    const bool have_scenario_until = sc.until.has_value();
    {
        std::string err;
        if (!add_scenario(std::move(sc), !o.scenario.empty(), o.until, DEFAULT_UNTIL, plan, err)) {
            return usage_error(err);
        }
    }
    for (const auto &[t, path] : o.png_at) {
        Action a;
        a.kind = Action::Png;
        a.t = t;
        a.path = path;
        plan.actions.push_back(a);
    }
    std::stable_sort(plan.actions.begin(), plan.actions.end(),
                     [](const Action &a, const Action &b) { return a.t < b.t; });

    SessionSetup setup;
    const std::vector<Action> setup_actions = plan.actions;
    setup.plan = std::move(plan);
    setup.first_boot = o.reset;
    setup.raw = o.raw;
    setup.scale = o.scale;
    setup.png_end = o.png;
    setup.record = o.record;
    setup.log = o.log;
    setup.vcd = o.vcd;
    setup.vcd_from = o.vcd_from.value_or(0);
    setup.vcd_to = o.vcd_to.value_or(ksim::NEVER);
    // A window without a set end runs until it is closed.
    setup.open_ended = o.live && !o.until && !have_scenario_until && o.scenario.empty() && !demo;

    if (!o.image.empty()) {
        std::string err;
        std::unique_ptr<Machine> m = image_machine(o.image, err);
        if (!m) {
            fprintf(stderr, "korvel-sim: --image %s: %s\n", o.image.c_str(), err.c_str());
            return 2;
        }
        use_machine(std::move(m));
    }

    const double speed = o.speed.value_or(1.0);
    std::unique_ptr<Frontend> fe;
    if (o.live) {
        std::string err;
        fe = make_live(speed, o.live_png, err);
        if (!fe) {
            return usage_error(err);
        }
    }
    Session session(std::move(setup));
    std::string err;
    if (!session.open(err)) {
        fprintf(stderr, "korvel-sim: %s\n", err.c_str());
        return 1;
    }
    if (o.term) {
        fe = make_term(speed);
    }

    const auto wall0 = std::chrono::steady_clock::now();
    int status = session.run(fe.get());
    // A chip fault fails the run unless a scenario says what it expects of them.
    bool faults_expected = false;
    for (const Action &a : setup_actions) {
        faults_expected = faults_expected ||
                          (a.kind == Action::Expect && a.expect.what == Quantity::ChipFaults);
    }
    if (status == 0 && machine().chip_fault_count() > 0 && !faults_expected) {
        status = 1;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    fe.reset();

    if (!o.quiet) {
        const double virt = static_cast<double>(machine().now()) / 1e12;
        printf("korvel-sim: %.3f s of virtual time in %.2f s (%.0fx real time): %llu boot%s, %llu "
               "frame%s, "
               "%llu panel protocol error%s\n",
               virt, wall, wall > 0 ? virt / wall : 0.0,
               static_cast<unsigned long long>(session.boots()), session.boots() == 1 ? "" : "s",
               static_cast<unsigned long long>(session.frames()), session.frames() == 1 ? "" : "s",
               static_cast<unsigned long long>(machine().panel().error_count()),
               machine().panel().error_count() == 1 ? "" : "s");
        const auto &errs = machine().panel().errors();
        for (size_t i = 0; i < errs.size() && i < 5; ++i) {
            printf("  %s ms: %s\n", std::to_string(ksim::to_ms(errs[i].t_ps)).c_str(),
                   errs[i].what.c_str());
        }
        if (machine().is_image()) {
            const uint64_t n = machine().chip_fault_count();
            printf("korvel-sim: image %s: %llu chip fault%s\n", o.image.c_str(),
                   static_cast<unsigned long long>(n), n == 1 ? "" : "s");
            for (const std::string &t : machine().chip_fault_texts(5)) {
                printf("  %s\n", t.c_str());
            }
            for (const std::string &w : machine().warnings()) {
                printf("korvel-sim: warning: %s\n", w.c_str());
            }
        }
        if (!o.scenario.empty() && status == 0) {
            printf("korvel-sim: %s: all %llu expectation%s held\n", o.scenario.c_str(),
                   static_cast<unsigned long long>(session.expectations_held()),
                   session.expectations_held() == 1 ? "" : "s");
        }
        std::string wrote;
        for (const std::string *p : {&o.png, &o.record, &o.log, &o.vcd, &o.live_png}) {
            if (!p->empty()) {
                wrote += (wrote.empty() ? "" : ", ") + *p;
            }
        }
        for (const auto &[t, path] : o.png_at) {
            wrote += (wrote.empty() ? "" : ", ") + path;
        }
        if (!wrote.empty()) {
            printf("korvel-sim: wrote %s\n", wrote.c_str());
        }
        if (demo) {
            printf("korvel-sim: korvel-sim --help lists the options; korvel-sim --live opens the "
                   "meter to play with\n");
        }
    }
    return status;
}

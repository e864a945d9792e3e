// The host build of the firmware on the simulated board.
#include "machine.h"
#include "probe.h"

namespace korvel_sim {

namespace {

class HostMachine final : public Machine {
  public:
    void power_on_with(ksim::ResetCause c) override { ksim::power_on_with(c); }
    void power_cycle() override { ksim::power_cycle(); }
    void reset_pin() override { ksim::reset_pin(); }
    void run_until(ksim::ps_t t) override { ksim::run_until(t); }
    ksim::ps_t now() const override { return ksim::now(); }
    ksim::Faults &faults() override { return ksim::faults(); }
    void set_observer(const ksim::Observer &o) override { ksim::set_observer(o); }
    void clear_observer() override { ksim::clear_observer(); }
    void set_source(std::shared_ptr<const ksim::Source> s) override { ksim::set_source(std::move(s)); }
    ksim::Panel &panel() override { return ksim::panel(); }
    ksim::Level line_level(ksim::Line l) const override { return ksim::line_level(l); }
    uint32_t ccr2() const override { return ksim::ccr2(); }
    bool pwm_running() const override { return ksim::pwm_running(); }
    ksim::PwmTiming pwm_timing() const override { return ksim::pwm_timing(); }
    uint8_t spi_last_byte() const override { return ksim::spi_last_byte(); }
    State firmware_state() const override {
        const probe::Measurement m = probe::measurement();
        State s;
        s.range = m.range;
        s.divider = m.divider;
        s.value = m.value;
        return s;
    }
};

std::unique_ptr<Machine> &current() {
    static std::unique_ptr<Machine> m;
    return m;
}

} // namespace

std::unique_ptr<Machine> host_machine() { return std::make_unique<HostMachine>(); }

Machine &machine() {
    std::unique_ptr<Machine> &m = current();
    if (!m) {
        m = host_machine();
    }
    return *m;
}

void use_machine(std::unique_ptr<Machine> m) { current() = std::move(m); }

} // namespace korvel_sim

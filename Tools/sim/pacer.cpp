#include <algorithm>
#include <chrono>
#include <thread>

#include "frontends.h"

namespace korvel_sim {

double Pacer::wall_now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Pacer::set_speed(double s) {
    speed_ = s;
    anchored_ = false;
}

void Pacer::hold() {
    anchored_ = false;
}

ksim::ps_t Pacer::next_stop(ksim::ps_t now, ksim::ps_t limit) {
    const double w = wall_now();
    slice_start_ = w;
    if (speed_ <= 0) {
        return std::min(limit, now + chunk_);
    }
    if (!anchored_) {
        anchored_ = true;
        wall0_ = w;
        v0_ = now;
    }
    const double target_s = (w - wall0_ + 1.0 / UI_FPS) * speed_;
    const ksim::ps_t target =
        v0_ + static_cast<ksim::ps_t>(target_s * static_cast<double>(ksim::PS_PER_S));
    return std::min(limit, std::max(target, now + 1));
}

void Pacer::wait(ksim::ps_t now) {
    const double w = wall_now();
    if (speed_ <= 0) {
        // Keep each stretch near one screen refresh of wall time.
        const double took = w - slice_start_;
        if (took < 0.5 / UI_FPS && chunk_ < 60 * ksim::PS_PER_S) {
            chunk_ *= 2;
        } else if (took > 1.0 / UI_FPS && chunk_ > ksim::PS_PER_MS) {
            chunk_ /= 2;
        }
        return;
    }
    const double due =
        wall0_ + static_cast<double>(now - v0_) / static_cast<double>(ksim::PS_PER_S) / speed_;
    if (due - w > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(due - w, 0.5)));
    } else if (w - due > 0.25) {
        anchored_ = false; // the board cannot keep this pace: go on from here
    }
}

std::string range_text(int range) {
    static const char *const names[] = {"1000 mV", "10 V", "100 V", "1 kV"};
    return range >= 0 && range <= 3 ? names[range] : names[3];
}

} // namespace korvel_sim

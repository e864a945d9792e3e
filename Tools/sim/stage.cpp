/*
 * Strings input sources together on one time line and turns an input description into a source.
 * Pieces stay sorted by start time; a query finds the piece in force, asks it in its own time and
 * shifts the answer back to absolute time.
 */
#include "stage.h"

#include <algorithm>
#include <cstdio>

#include "input.h"

namespace korvel_sim {

// Inserting after equal times makes the newest win. It may leave last_ pointing at another piece,
// which piece_at notices by checking the bounds.
void Stage::set_from(ksim::ps_t t, std::shared_ptr<const ksim::Source> s) {
    const auto at = std::upper_bound(pieces_.begin(), pieces_.end(), t,
                                     [](ksim::ps_t v, const Piece &p) { return v < p.from; });
    pieces_.insert(at, Piece{t, std::move(s)});
}

size_t Stage::piece_at(ksim::ps_t t) const {
    // The converter asks in time order: the piece of the last value mostly
    // still holds.
    size_t i = last_;
    const size_t n = pieces_.size();
    if (i >= n || t < pieces_[i].from || (i + 1 < n && t >= pieces_[i + 1].from)) {
        const auto after =
            std::upper_bound(pieces_.begin(), pieces_.end(), t,
                             [](ksim::ps_t v, const Piece &p) { return v < p.from; });
        // Before the first piece the result is n, and last_ stays as it was.
        if (after == pieces_.begin()) {
            return n;
        }
        i = static_cast<size_t>(after - pieces_.begin()) - 1;
        last_ = i;
    }
    return i;
}

double Stage::volts(ksim::ps_t t) const {
    const size_t i = piece_at(t);
    if (i == pieces_.size()) {
        return 0.0;
    }
    const Piece &p = pieces_[i];
    return p.src->volts(t - p.from);
}

ksim::ps_t Stage::held_until(ksim::ps_t t) const {
    const size_t i = piece_at(t);
    const size_t n = pieces_.size();
    if (i == n) {
        return n != 0 ? pieces_.front().from : ksim::NEVER; // 0 V until the first piece
    }
    const Piece &p = pieces_[i];
    const ksim::ps_t own = p.src->held_until(t - p.from);
    // Saturates instead of overflowing: from 5 and own 3 give 8, while an own NEVER stays NEVER.
    const ksim::ps_t end = own >= ksim::NEVER - p.from ? ksim::NEVER : p.from + own;
    return i + 1 < n && pieces_[i + 1].from < end ? pieces_[i + 1].from : end;
}

std::shared_ptr<const ksim::Source> parse_input(const std::string &text, uint64_t seed,
                                                std::string &err) {
    std::string desc = text;
    // Noise that names no seed of its own takes the run's.
    if (desc.rfind("noise:", 0) == 0 && std::count(desc.begin(), desc.end(), ',') == 1) {
        char tail[24];
        snprintf(tail, sizeof tail, ",%llu", static_cast<unsigned long long>(seed));
        desc.append(tail);
    }
    ksim::SourceResult r = ksim::parse_source(desc);
    if (!r) {
        err = r.error;
        return nullptr;
    }
    return r.source;
}

} // namespace korvel_sim

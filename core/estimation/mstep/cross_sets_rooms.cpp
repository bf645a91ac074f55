// Rows of free mass whose room falls within its rounding: held at their bound, let go where
// their multiplier says the room at the maximum can be told from 0, and, where they stay held,
// the room handed back with the values for the M-step to give their free cells.
#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/estimation/mstep/cross_sets_internal.h"

namespace zoq::estimation {

// Rows of free mass whose room at x_ is within its rounding, held at their bound: steps along
// such a face would round the room to 0 and f to -infinity (at_maximum reads them alike).
void cross_solver::impl::pin_rows() {
  for (size_t r = 0; r < n_rows_; ++r) {
    lim_row& row = rows_[r];
    if (!logs(row) || row.freed || !(slack(row, x_) <= kRoundingBand * noise(row, x_))) continue;
    row.pinned = true;
    hold({true, r});
  }
}

// At the maximum on a face that holds a pinned row, the row's multiplier is the price its room
// would fetch: a room of D over it, within the row's rounding where the multiplier reaches
// D / (room + rounding) (as at_maximum asks). Where it does not, the room at the maximum can be
// told from 0: the row goes back to its log term, for good in this call, from a point moved
// towards one well inside every row until the row's room is D over the multiplier (halfway at
// most), so that the ascent starts where that term can be read.
bool cross_solver::impl::free_pinned(const vec& mult) {
  for (size_t i = 0; i < held_.size(); ++i) {
    const limit l = held_[i];
    if (!l.is_row || !rows_[l.index].pinned) continue;
    lim_row& r = rows_[l.index];
    const double s = slack(r, x_);
    if (mult[i] >= r.mass / (std::max(s, 0.0) + noise(r, x_))) continue;
    if (!inner_point(mid_)) return false;
    const double target = mult[i] > 0.0 ? r.mass / mult[i] : std::numeric_limits<double>::infinity();
    const double inner = slack(r, mid_);
    const double theta = inner > s ? std::clamp((target - s) / (inner - s), 0.0, 0.5) : 0.5;
    for (size_t j = 0; j < x_.size(); ++j) x_[j] = (1.0 - theta) * x_[j] + theta * mid_[j];
    r.pinned = false;
    r.freed = true;
    release(i);
    return true;
  }
  return false;
}

// The room of each row of free mass whose room at x_ lies within its rounding: D over its price
// at the maximum (rows folded into one share it), within that rounding and never 0.
void cross_solver::impl::write_rooms() {
  for (size_t i = 0; i < c_->rows.size(); ++i) {
    const lim_row* r = home_[i] < 0 ? nullptr : &rows_[static_cast<size_t>(home_[i])];
    const double s = r ? slack(*r, x_) : 0.0, e = r ? noise(*r, x_) : 0.0;
    if (r && r->k == kind::logged && (r->pinned || s <= kRoundingBand * e))
      c_->rows[i].room = r->price > 0.0 ? std::min(r->mass / r->price, std::max(s, 0.0) + e) : std::max(s, 0.0) + e;
  }
}

}  // namespace zoq::estimation

// Labels on the class sizes seen as the directions in which they let the sizes move. Labels that
// make two groups' sizes alike class by class, or classes of one group alike, tie the logistic
// parameters of the class regression cell by cell; labels that tie some classes of one group to
// another group's and leave the rest free tie none, but they are linear in the sizes: the
// changes that keep each group's sum, move a label's classes alike and leave fixed and held sizes
// span the restricted space exactly.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/estimation/linear_rows.h"
#include "core/estimation/stderr/internal.h"

namespace zoq::estimation::stderr_detail {

namespace {

int32_t code(const mlworkspace& w, int32_t c, int32_t g) { return w.gamma_restrictions(c, g); }

// Classes labelled alike in groups g and h.
int32_t shared_classes(const mlworkspace& w, int32_t g, int32_t h) {
  int32_t n = 0;
  for (int32_t c = 1; c <= w.nc; ++c) n += code(w, c, g) > 1 && code(w, c, g) == code(w, c, h);
  return n;
}

// A group whose sizes the codes determine. Held classes only leave the others to move among
// themselves, whichever class they are.
bool group_out(const mlworkspace& w, int32_t g) {
  int32_t lo = code(w, 1, g), hi = lo, nzero = 0;
  for (int32_t c = 1; c <= w.nc; ++c) {
    lo = std::min(lo, code(w, c, g));
    hi = std::max(hi, code(w, c, g));
    nzero += code(w, c, g) < 1;
  }
  return nzero >= w.nc - 1 || (lo == hi && lo > 1);
}

}  // namespace

bool labels_tie_whole_groups(const mlworkspace& w) {
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t h = g + 1; h <= w.nstr; ++h) {
      std::set<int32_t> in_g;
      for (int32_t c = 1; c <= w.nc; ++c)
        if (code(w, c, g) > 1) in_g.insert(code(w, c, g));
      bool linked = false;
      for (int32_t c = 1; c <= w.nc; ++c) linked = linked || in_g.count(code(w, c, h)) > 0;
      if (linked && shared_classes(w, g, h) < w.nc - 1) return false;
    }
  return true;
}

std::vector<double> class_size_directions(const mlworkspace& w, const boundary_hold& hold,
                                          int64_t& n) {
  const int32_t nc = w.nc, nstr = w.nstr;
  // Labels that cannot move: those of a group without a direction or of a held class.
  std::set<int32_t> fixed_labels;
  for (int32_t g = 1; g <= nstr; ++g)
    for (int32_t c = 1; c <= nc; ++c)
      if (code(w, c, g) >= 2 && (group_out(w, g) || hold.class_held(c, g)))
        fixed_labels.insert(code(w, c, g));
  const size_t ncell = static_cast<size_t>(nc) * static_cast<size_t>(nstr);
  std::vector<int64_t> unknown(ncell, -1);
  std::map<int32_t, int64_t> of_label;
  int64_t nu = 0;
  std::vector<int32_t> moving;  // groups that move
  for (int32_t g = 1; g <= nstr; ++g) {
    if (group_out(w, g)) continue;
    moving.push_back(g);
    for (int32_t c = 1; c <= nc; ++c) {
      const int32_t v = code(w, c, g);
      if (v < 1 || hold.class_held(c, g) || (v >= 2 && fixed_labels.count(v))) continue;
      const int64_t u = v >= 2 ? of_label.emplace(v, nu).first->second : nu;
      if (u == nu) ++nu;
      unknown[static_cast<size_t>(c - 1) + static_cast<size_t>(nc) * static_cast<size_t>(g - 1)] = u;
    }
  }
  // Each moving group's sum stays.
  const size_t m = moving.size(), nuz = static_cast<size_t>(nu);
  std::vector<double> eq(m * nuz, 0.0);
  for (size_t i = 0; i < m; ++i)
    for (int32_t c = 1; c <= nc; ++c) {
      const int64_t u = unknown[static_cast<size_t>(c - 1) + static_cast<size_t>(nc) * static_cast<size_t>(moving[i] - 1)];
      if (u >= 0) eq[i * nuz + static_cast<size_t>(u)] += 1.0;
    }
  return in_cells(linear_rows::null_space(std::move(eq), m, nuz), unknown, nuz, n);
}

}  // namespace zoq::estimation::stderr_detail

// Labels on the class sizes. Labels that make two groups' sizes alike class by class, or classes
// of one group alike, tie the logistic parameters of the class regression cell by cell; labels
// that tie some classes of one group to another group's and leave the rest free tie none, but
// they are linear in the sizes: the family's free directions, a row per group
// (family_rows.cpp), span the restricted space exactly.
#include <cstdint>
#include <set>
#include <vector>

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
  family_rows f;
  f.ncell = static_cast<size_t>(w.nc) * static_cast<size_t>(w.nstr);
  f.code.assign(f.ncell, 0);
  f.held.assign(f.ncell, 0);
  for (int32_t g = 1; g <= w.nstr; ++g) {
    std::vector<size_t>& row = f.rows.emplace_back();
    for (int32_t c = 1; c <= w.nc; ++c) {
      const size_t at = hold.class_at(c, g);
      row.push_back(at);
      f.code[at] = code(w, c, g);
      f.held[at] = hold.class_held(c, g) ? 1 : 0;
    }
  }
  return free_directions(f, n);
}

}  // namespace zoq::estimation::stderr_detail

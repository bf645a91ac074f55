// Labels on the class sizes. Labels that make two groups' sizes alike class by class, or classes
// of one group alike, tie the logistic parameters of the class regression cell by cell; labels
// that tie some classes of one group to another group's and leave the rest free tie none, but
// they are linear in the sizes: the family's free directions, a row per group, read from the
// load's record (family_rows.cpp), span the restricted space exactly.
#include <cstdint>
#include <set>
#include <vector>

#include "core/estimation/stderr/internal.h"

namespace zoq::estimation::stderr_detail {

namespace {

// The class sizes from the load's record (gamma_rest), a row per group, class c of group g at
// c - 1 + nc (g - 1); held as `hold` has them, where given.
family_rows size_rows(const mlworkspace& w, const boundary_hold* hold) {
  const dynamic_array<int32_t, 2>& t = w.gamma_rest.loc;
  const bool recorded = t.allocated();
  auto entry = [&](int64_t e) {
    record_place p;
    int32_t c = 0, g = 0;
    if (recorded) {
      p.code = t(e, 1), c = t(e, 2), g = t(e, 3);
    } else {  // class sizes in order
      c = static_cast<int32_t>((e - 1) % w.nc) + 1;
      g = static_cast<int32_t>((e - 1) / w.nc) + 1;
      p.code = w.gamma_restrictions(c, g);
    }
    p.row = g - 1;
    p.k = c - 1;
    p.cell = static_cast<size_t>(c - 1) + static_cast<size_t>(w.nc) * static_cast<size_t>(g - 1);
    p.held = hold != nullptr && hold->class_held(c, g);
    return p;
  };
  auto every_group = [](int64_t) { return row_use::carries; };
  const size_t n = static_cast<size_t>(w.nc) * static_cast<size_t>(w.nstr);
  return record_rows(w.gamma_rest.sets, recorded ? t.extent(1) : static_cast<int64_t>(n), n,
                     w.nstr, entry, every_group);
}

}  // namespace

bool labels_tie_whole_groups(const mlworkspace& w) {
  const family_rows f = size_rows(w, nullptr);
  auto code = [&](int32_t c, int32_t g) {
    return f.code[f.rows[static_cast<size_t>(g - 1)][static_cast<size_t>(c - 1)]];
  };
  // Classes labelled alike in groups g and h.
  auto shared_classes = [&](int32_t g, int32_t h) {
    int32_t n = 0;
    for (int32_t c = 1; c <= w.nc; ++c) n += code(c, g) > 1 && code(c, g) == code(c, h);
    return n;
  };
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t h = g + 1; h <= w.nstr; ++h) {
      std::set<int32_t> in_g;
      for (int32_t c = 1; c <= w.nc; ++c)
        if (code(c, g) > 1) in_g.insert(code(c, g));
      bool linked = false;
      for (int32_t c = 1; c <= w.nc; ++c) linked = linked || in_g.count(code(c, h)) > 0;
      if (linked && shared_classes(g, h) < w.nc - 1) return false;
    }
  return true;
}

std::vector<double> class_size_directions(const mlworkspace& w, const boundary_hold& hold,
                                          int64_t& n) {
  return free_directions(size_rows(w, &hold), n);
}

}  // namespace zoq::estimation::stderr_detail

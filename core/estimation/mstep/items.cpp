// M-steps of the item-response probabilities of the class items (rho) and of the status items
// (big_rho): expected counts from the posteriors (by the pass kernels, as an iteration's pass
// gathers them), the restricted row maximisation, and the copies that hold the values equal
// across groups and times.
#include <cstdint>
#include <cstring>

#include "core/estimation/mstep/msteps.h"
#include "core/estimation/mstep/restricted.h"
#include "core/estimation/pass/kernels.h"

namespace zoq::estimation {

// Returns 0 at once when there are no class items. Otherwise the class items' expected counts are
// gathered first, because update_rho maximises from the numerators in place.
int32_t mstep_rho(mlworkspace& w, error_type& err) {
  if (w.nci <= 0) return 0;
  if (class_item_counts(w, err) != 0) return -1;
  return update_rho(w, err);
}

int32_t update_rho(mlworkspace& w, error_type& err) {
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  const int64_t nrcmax = w.nrcmax;
  const bool equal = static_cast<bool>(w.rho_equal_across_strata);
  // Strides of the (item, class, category, group) layout. For example, nci=3, nc=2 and nrcmax=4
  // give s_k=6 and s_g=24. Denominators drop the category axis, so their group stride r_g is 6.
  const int64_t s_c = nci, s_k = s_c * nc, s_g = s_k * nrcmax;
  const int64_t r_g = int64_t{nci} * nc;
  const int32_t* nrc = w.nrc.data();
  // Maps restriction entry e (1-based) to its cell. Columns 2 to 5 of the loc table give the
  // 1-based k, j, c and g, each turned 0-based here.
  auto locate = [&](int64_t e) {
    const auto& t = w.rho_rest.loc;
    const int64_t ne = t.extent(1);
    const int32_t* d = t.data();
    const int64_t k = d[(e - 1) + ne] - 1, j = d[(e - 1) + 2 * ne] - 1, c = d[(e - 1) + 3 * ne] - 1,
                  g = d[(e - 1) + 4 * ne] - 1;
    cell_loc l;
    l.base = j + s_c * c + s_g * g;
    l.sbase = l.base;
    l.stride = s_k;
    // A row spans only item j's own categories, nrc[j], not nrcmax; the cells beyond it are never
    // touched.
    l.len = nrc[j];
    l.k = static_cast<int32_t>(k);
    l.den = j + s_c * c + r_g * g;
    l.fix = l.den;
    return l;
  };
  family_arrays f = arrays_of(w, kRisingRho);
  attach_em(f, w);
  if (restricted_update<kEmRules>(w.rho_rest, locate, f, nullptr,
                                                  "mstep_rho", kModule, err) != 0)
    return -1;

  // With equal values across groups, group 1's block is copied over every other group. A single
  // group needs no copy.
  if (equal && nstr >= 2) {
    double* nv = w.new_rho.data();
    for (int32_t g = 1; g < nstr; ++g) std::memcpy(nv + s_g * g, nv, sizeof(double) * s_g);
  }
  return 0;
}

int32_t mstep_big_rho(mlworkspace& w, error_type& err) {
  if (w.ni <= 0) return 0;
  if (status_item_counts(w, err) != 0) return -1;
  return update_big_rho(w, err);
}

int32_t update_big_rho(mlworkspace& w, error_type& err) {
  const int32_t ni = w.ni, ns = w.ns, nt = w.nt, nc = w.nc, nstr = w.nstr;
  const int64_t nrsmax = w.nrsmax;
  const bool equal_groups = static_cast<bool>(w.big_rho_equal_across_strata);
  const bool equal_time = static_cast<bool>(w.big_rho_equal_across_time);
  const int64_t s_s = ni, s_k = s_s * ns, s_t = s_k * nrsmax, s_c = s_t * nt, s_g = s_c * nc;
  const int64_t r_s = ni, r_t = r_s * ns, r_c = r_t * nt, r_g = r_c * nc;
  double* num = w.big_rho_numerator.data();

  // Time 1's slab becomes the mean over the times, so the restricted update sees pooled counts.
  // For example, 2, 4 and 6 give 4. The nt >= 1 guard keeps the division away from zero.
  if (equal_time && nt >= 1) {
    // Pool the times into time 1: the mean over the times of every cell.
    for (int32_t g = 0; g < nstr; ++g)
      for (int32_t c = 0; c < nc; ++c) {
        double* base = num + s_c * c + s_g * g;
        for (int64_t e = 0; e < s_t; ++e) {
          double acc = 0.0;
          for (int32_t t = 0; t < nt; ++t) acc += base[e + s_t * t];
          base[e] = acc / nt;
        }
      }
  }

  const int32_t* nrs = w.nrs.data();
  // Scale cells use their own time count: extent(4) of scale_loc_big_rho when it is allocated,
  // else nt. So sbase can differ from base once the time index is above 0.
  const int64_t sc_t = w.scale_loc_big_rho.allocated() ? w.scale_loc_big_rho.extent(4) : nt;
  const int64_t sc_c = s_t * sc_t, sc_g = sc_c * nc;
  auto locate = [&](int64_t e) {
    const auto& tb = w.big_rho_rest.loc;
    const int64_t ne = tb.extent(1);
    const int32_t* d = tb.data();
    auto col = [&](int c) { return static_cast<int64_t>(d[(e - 1) + ne * (c - 1)]) - 1; };
    // Columns 2 to 7 hold the 1-based k, i, s, t, c and g of entry e.
    const int64_t k = col(2), i = col(3), s = col(4), t = col(5), c = col(6), g = col(7);
    cell_loc l;
    l.base = i + s_s * s + s_t * t + s_c * c + s_g * g;
    l.sbase = i + s_s * s + s_t * t + sc_c * c + sc_g * g;
    l.stride = s_k;
    l.len = nrs[i];
    l.k = static_cast<int32_t>(k);
    l.den = i + r_s * s + r_t * t + r_c * c + r_g * g;
    l.fix = l.den;
    return l;
  };
  family_arrays f = arrays_of(w, kRisingBigRho);
  attach_em(f, w);
  if (restricted_update<kEmRules>(w.big_rho_rest, locate, f, nullptr,
                                                  "mstep_big_rho", kModule, err) != 0)
    return -1;

  double* nv = w.new_big_rho.data();
  // Group 1 is copied to every group first. The time copy below then spreads each group's time-1
  // block over times 2 to nt.
  if (equal_groups && nstr >= 2)
    for (int32_t g = 1; g < nstr; ++g) std::memcpy(nv + s_g * g, nv, sizeof(double) * s_g);
  if (equal_time && nt >= 2)
    for (int32_t g = 0; g < nstr; ++g)
      for (int32_t c = 0; c < nc; ++c) {
        double* base = nv + s_c * c + s_g * g;
        for (int32_t t = 1; t < nt; ++t) std::memcpy(base + s_t * t, base, sizeof(double) * s_t);
      }
  return 0;
}

}  // namespace zoq::estimation

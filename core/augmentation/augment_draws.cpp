// Posterior draws of the probabilities: one standard gamma variate per cell from its Dirichlet
// parameter, in a fixed order, then the restricted row update of the variates.
#include <cstring>

#include "core/augmentation/augment.h"
#include "core/augmentation/augment_families.h"
#include "core/errors/report.h"
#include "core/numerics/random_generator.h"

namespace zoq::estimation {

using detail::da_family_kind;

namespace {

// Replaces the Dirichlet parameter in `cell` by its gamma variate.
bool draw(daworkspace& dw, double& cell, error_type& err) {
  // On failure, cell keeps its Dirichlet parameter because it is only overwritten after a
  // successful draw.
  double x = 0.0;
  // Each call advances dw.random_state, so the order of the calls decides which variate lands in
  // which cell for a given seed.
  if (zoq::random_generator::ran_sgamma(dw.random_state, cell, x, err) != 0) {
    report_error(err, std::nullopt, {"Unable to generate random gamma variate."});
    return false;
  }
  cell = x;
  return true;
}

// Each case's copy of its group's values: `block` values per group, laid out in the per-case
// array with the case index first.
void refresh_by_case(const mlworkspace& w, const double* values, int64_t block, double* by_kase) {
  // kase_by_str holds 1-based case numbers in a column of length max_kase_by_str per group, hence
  // the -1 and the stride len.
  const int64_t nk = w.nkase, len = w.max_kase_by_str;
  for (int32_t g = 0; g < w.nstr; ++g)
    for (int32_t f = 0; f < w.nkase_by_str.data()[g]; ++f) {
      const int64_t n = w.kase_by_str.data()[f + len * g] - 1;
      // For example, with block 2, case n of group g gets values[2g] in by_kase[n] and
      // values[2g+1] in by_kase[n+nk].
      for (int64_t e = 0; e < block; ++e) by_kase[n + nk * e] = values[e + block * g];
    }
}

}  // namespace

int32_t pstep_rho(mlworkspace& w, daworkspace& dw, error_type& err) {
  // The counts are filled first, and the loop below then turns each numerator cell into its gamma
  // variate.
  detail::da_fill_counts(da_family_kind::rho, w, dw);
  // The layout is (nci, nc, nrcmax, nstr) with the item fastest. Only categories k below nrc[j]
  // are drawn, so padding cells past an item's category count are left untouched.
  const int64_t s_c = w.nci, s_k = s_c * w.nc, s_g = s_k * w.nrcmax;
  double* num = w.rho_numerator.data();
  // The nesting (group, item, class, category) differs from the storage order and fixes the draw
  // sequence, so reordering it changes the results for a fixed seed.
  for (int32_t g = 0; g < w.nstr; ++g)
    for (int32_t j = 0; j < w.nci; ++j)
      for (int32_t c = 0; c < w.nc; ++c)
        for (int32_t k = 0; k < w.nrc.data()[j]; ++k)
          if (!draw(dw, num[j + s_c * c + s_k * k + s_g * g], err)) return -1;
  return detail::da_update_rows(da_family_kind::rho, w, nullptr, "pstep_rho", err);
}

int32_t pstep_big_rho(mlworkspace& w, daworkspace& dw, error_type& err) {
  detail::da_fill_counts(da_family_kind::big_rho, w, dw);
  // The layout is (ni, ns, nrsmax, nt, nc, nstr), drawn in the order group, time, class, item,
  // status, category.
  const int64_t s_s = w.ni, s_k = s_s * w.ns, s_t = s_k * w.nrsmax, s_c = s_t * w.nt,
                s_g = s_c * w.nc;
  double* num = w.big_rho_numerator.data();
  for (int32_t g = 0; g < w.nstr; ++g)
    for (int32_t t = 0; t < w.nt; ++t)
      for (int32_t c = 0; c < w.nc; ++c)
        for (int32_t i = 0; i < w.ni; ++i)
          for (int32_t s = 0; s < w.ns; ++s)
            for (int32_t k = 0; k < w.nrs.data()[i]; ++k)
              if (!draw(dw, num[i + s_s * s + s_k * k + s_t * t + s_c * c + s_g * g], err))
                return -1;
  return detail::da_update_rows(da_family_kind::big_rho, w, nullptr, "pstep_big_rho", err);
}

int32_t pstep_gamma(mlworkspace& w, daworkspace& dw, error_type& err) {
  detail::da_fill_counts(da_family_kind::gamma, w, dw);
  double* num = w.gamma_numerator.data();
  // Gamma cells are drawn in plain storage order over all nc times nstr cells.
  for (int64_t e = 0; e < int64_t{w.nc} * w.nstr; ++e)
    if (!draw(dw, num[e], err)) return -1;
  if (detail::da_update_rows(da_family_kind::gamma, w, nullptr, "pstep_gamma", err) != 0)
    return -1;
  // After the rows are updated, each case gets its group's nc values of new_gamma.
  refresh_by_case(w, w.new_gamma.data(), w.nc, w.gamma_by_kase.data());
  return 0;
}

int32_t pstep_delta(mlworkspace& w, daworkspace& dw, error_type& err) {
  detail::da_fill_counts(da_family_kind::delta, w, dw);
  double* num = w.delta_numerator.data();
  for (int64_t e = 0; e < int64_t{w.ns} * w.nc * w.nstr; ++e)
    if (!draw(dw, num[e], err)) return -1;
  if (detail::da_update_rows(da_family_kind::delta, w, nullptr, "pstep_delta", err) != 0)
    return -1;
  // Each case takes a block of ns times nc values, one per status and class.
  refresh_by_case(w, w.new_delta.data(), int64_t{w.ns} * w.nc, w.delta_by_kase.data());
  return 0;
}

int32_t pstep_tau(mlworkspace& w, daworkspace& dw, error_type& err) {
  const int32_t ntr = w.nt - 1;
  // With a single time point there are no transitions: nothing is counted or drawn, and the step
  // succeeds.
  if (ntr < 1) return 0;
  detail::da_fill_counts(da_family_kind::tau, w, dw);
  // The layout is (ns, ns, nt-1, nc, nstr) with the destination status fastest. For example, with
  // ns 2, nt 3 and nc 2, each group's block s_g has 2*2*2*2 = 16 values.
  const int64_t ns = w.ns, s_t = ns * ns, s_c = s_t * ntr, s_g = s_c * w.nc;
  double* num = w.tau_numerator.data();
  for (int32_t g = 0; g < w.nstr; ++g)
    for (int32_t c = 0; c < w.nc; ++c)
      for (int32_t t = 0; t < ntr; ++t)
        for (int64_t from = 0; from < ns; ++from)
          for (int64_t to = 0; to < ns; ++to)
            if (!draw(dw, num[to + ns * from + s_t * t + s_c * c + s_g * g], err)) return -1;
  if (detail::da_update_rows(da_family_kind::tau, w, nullptr, "pstep_tau", err) != 0) return -1;
  // s_g, one group's whole transition block, is the per-case block length.
  refresh_by_case(w, w.new_tau.data(), s_g, w.tau_by_kase.data());
  return 0;
}

}  // namespace zoq::estimation

// runzab: classes ordered by prevalence in the first group, starts by log-likelihood, the
// settled mean design effect, the cluster summary and the posterior class draws.
#include <cmath>
#include <vector>

#include "core/api/runzab_internal.h"
#include "core/storage/allocation.h"
#include "core/storage/sort.h"

namespace zoq::api {

namespace {

namespace rg = zoq::random_generator;

// Number of posterior draws per case: class_draws holds nkase × 20 cells, the case index fastest
// and the draw index above it.
constexpr int32_t kDraws = 20;
// Passed through float before widening, so the tolerance is float's nearest value to 1e-5, not the
// double 1e-5. It decides when the last class's remainder in draw_classes counts as rounding.
const double kLastClassTolerance = static_cast<double>(1e-5f);

// Moves class blocks of a caller array: new(.., c, ..) := old(.., idx(c), ..), where the class
// index has `inner` cells below it and `outer` blocks above it.
template <class T>
void permute_classes(T* data, int64_t inner, int64_t nc, int64_t outer,
                     const std::vector<int32_t>& idx, std::vector<T>& scratch) {
  // The whole array is copied first so every read sees the old order while the writes go in place.
  // idx is 1-based, hence idx[c] - 1. With nc = 3 and idx = {2, 3, 1}, new class 1 takes old class
  // 2's block.
  scratch.assign(data, data + inner * nc * outer);
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t c = 0; c < nc; ++c)
      for (int64_t k = 0; k < inner; ++k)
        data[k + inner * (c + nc * o)] = scratch[k + inner * ((idx[c] - 1) + nc * o)];
}

// idx of indexx_dble over keys 1 - values, i.e. values in decreasing order.
int32_t decreasing_order(zab_call& z, const std::vector<double>& values,
                         std::vector<int32_t>& idx) {
  error_type& err = z.obj.main_err;
  const int32_t n = static_cast<int32_t>(values.size());
  // The sort writes into the call's indices_for_sorting. It is allocated here and released once
  // its order is copied into idx, so on success the call's array is free again.
  if (da::int1_alloc(z.indices_for_sorting, n, err, {}, "runzab: indices_for_sorting") != 0)
    return -1;
  std::vector<double> key(values.size());
  for (size_t k = 0; k < values.size(); ++k) key[k] = 1.0 - values[k];
  if (sort::indexx_dble({key.data(), n}, {z.indices_for_sorting.data(), n}, err) != 0) return -1;
  idx.assign(z.indices_for_sorting.data(), z.indices_for_sorting.data() + n);
  return da::int1_dealloc(z.indices_for_sorting, err, "runzab: indices_for_sorting");
}

// The covariance blocks follow the classes other than the reference, each with its ncov + 1
// coefficients; reordering the classes reorders those blocks.
void permute_covb(zab_call& z, const std::vector<int32_t>& idx, int32_t new_reference) {
  const zab_args& a = z.args;
  const int64_t nc = z.shape.nc, ncolx = int64_t{a.ncov} + 1, nstr = z.shape.nstr;
  const int32_t old_ref = z.covb_reference;
  // Only the reference-coded layout is reordered, where every class but the reference has ncolx
  // rows. Binary coding, a reference outside 1..nc or any other ncovb leaves covb as copied.
  if (a.use_binary_gamma || old_ref < 1 || old_ref > nc || a.ncovb != (nc - 1) * ncolx) return;
  // Coefficient a of the new order comes from old coefficient from[a].
  std::vector<int64_t> from;
  // New classes are visited in ascending order, skipping the new reference. Each maps to its old
  // class's block number, skipping the old reference. Example: nc = 3, old_ref = 1, idx = {2, 3,
  // 1}; new_reference is 3; new classes 1 and 2 come from old blocks 1 and 2, so the order is
  // unchanged.
  for (int64_t c = 1; c <= nc; ++c) {
    if (c == new_reference) continue;
    const int32_t old_c = idx[c - 1];
    const int64_t m_old = old_c < old_ref ? old_c : old_c - 1;
    for (int64_t k = 0; k < ncolx; ++k) from.push_back((m_old - 1) * ncolx + k);
  }
  const int64_t nb = a.ncovb;
  std::vector<double> old(a.covb, a.covb + nstr * nb * nb);
  // Rows and columns are both permuted, the group index fastest in each block.
  for (int64_t c2 = 0; c2 < nb; ++c2)
    for (int64_t c1 = 0; c1 < nb; ++c1)
      for (int64_t g = 0; g < nstr; ++g)
        a.covb[g + nstr * (c1 + nb * c2)] = old[g + nstr * (from[c1] + nb * from[c2])];
}

int32_t order_classes(zab_call& z) {
  const zab_args& a = z.args;
  const int64_t nc = z.shape.nc, nstr = z.shape.nstr;
  // With no classes or no groups there is no prevalence to sort by.
  if (nc == 0 || nstr == 0) return 0;
  // The first nc cells of gamma are the first group's class shares, the class index fastest.
  std::vector<double> prevalence(a.gamma, a.gamma + nc);
  std::vector<int32_t> idx;
  if (decreasing_order(z, prevalence, idx) != 0) return -1;
  std::vector<double> scratch;
  const auto rs = z.shape.rho();
  const auto bs = z.shape.beta();
  permute_classes(a.gamma, 1, nc, nstr, idx, scratch);
  permute_classes(a.gamma_se, 1, nc, nstr, idx, scratch);
  // Rho is nci × nc × nrcmax × nstr, so each class block has nci cells and nrcmax·nstr blocks lie
  // above it.
  permute_classes(a.rho, rs[0], nc, rs[2] * rs[3], idx, scratch);
  permute_classes(a.rho_se, rs[0], nc, rs[2] * rs[3], idx, scratch);
  permute_classes(a.beta, bs[0], nc, nstr, idx, scratch);
  permute_classes(a.beta_se, bs[0], nc, nstr, idx, scratch);
  if (a.post_cls != nullptr) permute_classes(a.post_cls, z.shape.nkase, nc, 1, idx, scratch);
  // Maps an old 1-based class to its new position. A value matching no class, such as 0, comes
  // back unchanged.
  auto new_position = [&](int32_t old) {
    for (int64_t p = 0; p < nc; ++p)
      if (idx[p] == old) return static_cast<int32_t>(p + 1);
    return old;
  };
  // covb_reference is the baseline class recorded when the covariances were copied out. Its new
  // position becomes the reference of the reordered blocks.
  const int32_t new_ref = new_position(z.covb_reference);
  if (z.covb_written) permute_covb(z, idx, new_ref);
  estimation::rising_estimate& rising = z.obj.rising;
  // The class a still-rising estimate names is relabelled, so it names the same class after the
  // sort.
  if (rising.kind == estimation::kRisingGamma) rising.index[0] = new_position(rising.index[0]);
  if (rising.kind == estimation::kRisingRho) rising.index[1] = new_position(rising.index[1]);
  if (*a.baseline_gamma >= 1) *a.baseline_gamma = new_position(*a.baseline_gamma);
  if (*a.binary_gamma >= 1) *a.binary_gamma = new_position(*a.binary_gamma);
  return 0;
}

int32_t order_starts(zab_call& z) {
  const zab_args& a = z.args;
  const int64_t n = z.shape.nstarts;
  // A single start, or none, is its own best fit.
  if (a.nstarts <= 1) {
    *a.best_fit_percent = 100.0;
    return 0;
  }
  std::vector<double> ll(a.start_loglik, a.start_loglik + n);
  std::vector<int32_t> idx;
  if (decreasing_order(z, ll, idx) != 0) return -1;
  std::vector<int32_t> iscratch;
  std::vector<double> dscratch;
  // Starts are the fastest index: each start is a "class" block of one cell.
  permute_classes(a.start_seeds, 1, n, 1, idx, iscratch);
  permute_classes(a.start_loglik, 1, n, 1, idx, dscratch);
  // start_gamma is nstarts × nc × nstr with the start index fastest, so each start is moved as
  // one-cell blocks.
  permute_classes(a.start_gamma, 1, n, z.shape.nc * z.shape.nstr, idx, dscratch);
  // Counts the starts within 0.01 of the best log-likelihood, the best included. Example: {-100,
  // -100.005, -101} gives near = 2 and 2·100/3 ≈ 66.67 percent.
  int32_t near = 1;
  for (int64_t s = 1; s < n; ++s) near += (a.start_loglik[0] - a.start_loglik[s]) < 0.01;
  *a.best_fit_percent = static_cast<double>(static_cast<float>(near)) * 100.0 /
                        static_cast<double>(static_cast<float>(a.nstarts));
  return 0;
}

// Each start's gamma is sorted on its own by that start's first-group shares, as order_classes
// sorts the reported fit.
int32_t order_classes_within_starts(zab_call& z) {
  const zab_args& a = z.args;
  const int64_t n = z.shape.nstarts, nc = z.shape.nc, nstr = z.shape.nstr;
  if (nc == 0 || nstr == 0) return 0;
  error_type& err = z.obj.main_err;
  if (da::int1_alloc(z.indices_for_sorting, static_cast<int32_t>(nc), err, {},
                     "runzab: indices_for_sorting") != 0)
    return -1;
  std::vector<double> key(static_cast<size_t>(nc)), old;
  for (int64_t s = 0; s < n; ++s) {
    auto cell = [&](int64_t c, int64_t g) -> double& { return a.start_gamma[s + n * (c + nc * g)]; };
    for (int64_t c = 0; c < nc; ++c) key[c] = 1.0 - cell(c, 0);
    if (sort::indexx_dble({key.data(), nc}, {z.indices_for_sorting.data(), nc}, err) != 0)
      return -1;
    // One start's nc × nstr block is copied before it is overwritten in the new class order.
    old.resize(static_cast<size_t>(nc * nstr));
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t c = 0; c < nc; ++c) old[c + nc * g] = cell(c, g);
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t c = 0; c < nc; ++c) cell(c, g) = old[(z.indices_for_sorting(c + 1) - 1) + nc * g];
  }
  return da::int1_dealloc(z.indices_for_sorting, err, "runzab: indices_for_sorting");
}

void settle_mean_deff(zab_call& z) {
  const zab_args& a = z.args;
  // The mean design effect left by the standard-error stage stays only for weighted or clustered
  // data with usable design effects and no weight option or restrictions. Otherwise it is replaced
  // by the -999 marker.
  const bool keep = (a.use_weight || z.clustered) && z.deff_in_use && z.v_full &&
                    !a.weight_option && !z.constrained;
  if (!keep) *a.mean_deff = -999.0;
}

int32_t draw_classes(zab_call& z) {
  const zab_args& a = z.args;
  const int64_t n = z.shape.nkase, nc = z.shape.nc;
  if (a.class_draws == nullptr) return 0;
  // Without a positive draw seed, classes or posteriors, every draw is 0.
  if (a.seed_draws <= 0 || nc == 0 || a.post_cls == nullptr) {
    // Cells already zero are left unwritten: a caller's fresh zeroed pages then stay unmapped,
    // and without draws this array is the largest the call returns.
    for (int64_t k = 0; k < n * kDraws; ++k)
      if (a.class_draws[k] != 0) a.class_draws[k] = 0;
    return 0;
  }
  error_type& err = z.obj.main_err;
  // Both generator seeds are seed_draws, so the same seed and posteriors give the same draws.
  if (rg::ran_setall(z.rng, a.seed_draws, a.seed_draws, err) != 0)
    return report_error(err, "runzab", {"Error initializing random number generator."});
  if (da::dbl1_alloc(z.prob, a.nc, err, {}, "runzab: prob") != 0) return -1;
  for (int64_t i = 0; i < n; ++i) {
    double head = 0.0;
    for (int64_t c = 0; c < nc; ++c) {
      z.prob(c + 1) = a.post_cls[i + n * c];
      // Only the first nc - 1 posteriors are summed; the last class gets 1 minus that sum.
      if (c + 1 < nc) head += z.prob(c + 1);
    }
    // The last class takes the rest; rounding just below 0 counts as 0.
    const double r = 1.0 - head;
    // Example: a sum of 1.000000001 leaves r = -1e-9, below the tolerance, so the last class gets
    // 0. A remainder of at least the tolerance in size is kept as it is.
    z.prob(nc) = std::fabs(r) >= kLastClassTolerance ? r : std::max(r, 0.0);
    for (int d = 0; d < kDraws; ++d) {
      int32_t cls = 0;
      if (rg::ran_genmuln(z.rng, {z.prob.data(), nc}, a.nc, cls, err) != 0) return -1;
      // Draws are stored case fastest: draw d of case i at i + n·d.
      a.class_draws[i + n * d] = cls;
    }
  }
  return da::dbl1_dealloc(z.prob, err, "runzab: prob");
}

}  // namespace

int32_t run_zab_ordering_and_draws(zab_call& z) {
  const zab_args& a = z.args;
  // Classes are sorted only when random starts ran and sorting is not switched off.
  const bool class_sorting = a.random_starts && !a.no_class_sort;
  // Classes are ordered before the draws, so post_cls and the drawn classes use the reported class
  // order.
  if (class_sorting && order_classes(z) != 0) return -1;
  if (order_starts(z) != 0) return -1;
  if (class_sorting && order_classes_within_starts(z) != 0) return -1;
  // This reads the design-effect flags set by run_zab_standard_errors, so it must run after that
  // stage.
  settle_mean_deff(z);
  if (dataset::get_cluster_summary(*a.nclusters, *a.cluster_size_min, *a.cluster_size_max,
                                   *z.obj.dataset, z.obj.main_err) != 0)
    return -1;
  return draw_classes(z);
}

}  // namespace zoq::api

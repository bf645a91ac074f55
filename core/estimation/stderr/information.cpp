// The derivatives record and the observed information of the reference coding.
#include <algorithm>
#include <string>

#include "core/estimation/objective.h"
#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {

namespace da = zoq::dynamic_allocation;

// Releases every derivatives array in turn. The || chain stops at the first release that returns
// nonzero, returns -1 there and leaves is_empty unchanged. On success is_empty becomes -1, against
// the 0 that with_clamped_rho sets while the arrays are being filled.
int32_t nullify_derivatives(derivatives_type& d, error_type& err) {
  if (da::dbl3dealloc(d.neg_second_beta, err, "nullify_derivatives: deriv%neg_second_beta") ||
      da::dbl3dealloc(d.neg_second_phi, err, "nullify_derivatives: deriv%neg_second_phi") ||
      da::dbl3dealloc(d.neg_second_beta_phi_cross, err,
                      "nullify_derivatives: deriv%neg_second_beta_phi_cross") ||
      da::dbl3dealloc(d.neg_second_gammatilde, err, "nullify_derivatives: deriv%gammatilde") ||
      da::dbl3dealloc(d.neg_second_beta_gammatilde_cross, err,
                      "nullify_derivatives: deriv%neg_second_beta_gammatilde_cross") ||
      da::dbl3dealloc(d.neg_second_gammatilde_phi_cross, err,
                      "nullify_derivatives: deriv%neg_second_gammatilde_phi_cross") ||
      da::int1_dealloc(d.beta_index_vector_c, err,
                       "nullify_derivatives: deriv%beta_index_vector_c") ||
      da::dbl2_dealloc(d.first, err, "nullify_derivatives: deriv%first") ||
      da::dbl3dealloc(d.firstcrossprod, err, "nullify_derivatives: deriv%firstcrossprod") ||
      da::int1_dealloc(d.beta_index_vector_colx, err,
                       "nullify_derivatives: deriv%beta_index_vector_colx") ||
      da::int1_dealloc(d.phi_index_vector_rc, err,
                       "nullify_derivatives: deriv%phi_index_vector_rc") ||
      da::int1_dealloc(d.phi_index_vector_c, err,
                       "nullify_derivatives: deriv%phi_index_vector_c") ||
      da::int1_dealloc(d.phi_index_vector_ci, err,
                       "nullify_derivatives: deriv%phi_index_vector_ci"))
    return -1;
  d.is_empty = -1;
  return 0;
}

// One beta per non-reference class per design column: nc = 3 with ncolx = 2 gives 4.
int32_t count_beta_reference(const mlworkspace& work) { return (work.nc - 1) * work.ncolx; }

// Each item contributes nrc(j) - 1 phi per class, matching for_each_phi's r < nrc(j). Two items
// with nrc 3 and 2 and nc = 2 give (2 + 1) * 2 = 6; the sum is taken in 64 bits and then narrowed.
int32_t count_phi(const mlworkspace& work) {
  int64_t cats = 0;
  for (int32_t j = 1; j <= work.nci; ++j) cats += work.nrc(j) - 1;
  return static_cast<int32_t>(cats * work.nc);
}

namespace stderr_detail {

// Two passes over the same counts. `measure` has no base and only totals the bytes of the pieces,
// so one scratch block can be requested. `cuts` then carves the same pieces from that block, so
// the take calls must come in the same order and sizes.
bool order_parameters(const mlworkspace& work, bool binary, param_order& out, error_type& err) {
  auto in_regression = [&](int32_t c) {
    return binary ? share_class(work, c) : beta_class(work, c);
  };
  int64_t ncls = 0, nphi = 0;
  // Under binary coding two classes drop out (the focal one and the base of the shares); under
  // reference coding only baseline_gamma drops out.
  for (int32_t c = 1; c <= work.nc; ++c) ncls += in_regression(c) ? 1 : 0;
  for_each_phi(work, [&](phi_par) { ++nphi; });
  scratch_cuts measure;
  measure.take<int32_t>(ncls);
  measure.take<phi_par>(nphi);
  double* const base = work.scratch.at_least<double>(scratch_piece::se_order, measure.used(), err);
  // at_least reports the failure in err, so nothing more is written here.
  if (base == nullptr) return false;
  scratch_cuts cuts(base);
  int32_t* const cls = cuts.take<int32_t>(ncls);
  phi_par* const phi = cuts.take<phi_par>(nphi);
  int64_t m = 0;
  for (int32_t c = 1; c <= work.nc; ++c)
    if (in_regression(c)) cls[m++] = c;
  m = 0;
  for_each_phi(work, [&](phi_par p) { phi[m++] = p; });
  // Both spans point into the se_order scratch and stay valid only until that piece is next
  // requested.
  out = {class_list(cls, static_cast<size_t>(ncls)), phi_list(phi, static_cast<size_t>(nphi))};
  return true;
}

// The copy has new_rho's four extents and layout, so a single flat loop maps each value to the
// same place. Each value is kept in [1e-20, 1]: 0 becomes 1e-20 and 1.0000001 becomes 1, so the
// log terms stay finite.
int32_t clamped_rho(const mlworkspace& work, dynamic_array<double, 4>& rho, const char* routine,
                    error_type& err) {
  const auto& src = work.new_rho;
  const std::string name = std::string(routine) + ": new_rho";
  if (da::dbl4_alloc(rho, static_cast<int32_t>(src.extent(1)), static_cast<int32_t>(src.extent(2)),
                     static_cast<int32_t>(src.extent(3)), static_cast<int32_t>(src.extent(4)), err,
                     {}, {}, {}, {}, name))
    return -1;
  const double* in = src.data();
  double* out = rho.data();
  for (int64_t k = 0; k < src.size(); ++k) {
    double v = in[k];
    if (v < 1e-20) v = 1e-20;
    if (v > 1.0) v = 1.0;
    out[k] = v;
  }
  return 0;
}

void add_rho_prior_information(const mlworkspace& work, phi_list phis, int32_t np,
                               dynamic_array<double, 3>& neg_phi, int32_t g) {
  // Without the prior, or when every item has a single category, there are no phi to add to.
  if (!static_cast<bool>(work.use_rho_prior) || work.nrcmax < 2) return;
  // With rho equal across strata the prior and rho are read from group 1, but the curvature still
  // goes into slice g.
  const int32_t gp = static_cast<bool>(work.rho_equal_across_strata) ? 1 : g;
  for (int32_t b = 0; b < np; ++b) {
    const phi_par& q = phis[b];
    for (int32_t a = 0; a < np; ++a) {
      const phi_par& p = phis[a];
      // The prior couples only phi of the same item and class; prior_curvature receives whether
      // the two categories are the same, for the diagonal and off-diagonal terms.
      if (p.j != q.j || p.c != q.c) continue;
      const double e = work.rho_prior_ess(p.j, p.c, gp);
      const double rr = work.new_rho(p.j, p.c, p.r, gp);
      neg_phi(a + 1, b + 1, g) += prior_curvature(e, rr, p.r == q.r, work.new_rho(q.j, q.c, q.r, gp));
    }
  }
}

}  // namespace stderr_detail

namespace {

using stderr_detail::phi_par;

// Serves both as the prefix of the allocation labels and as the routine name for the clamped copy.
constexpr const char* kNegSecond = "run_compute_neg_second_for_zab";

std::string object(const char* routine, const char* name) {
  return std::string(routine) + ": " + name;
}

// The arrays are allocated only when g is 1, and later groups write their own slice of them, so
// group 1 must be filled first.
int32_t fill_neg_second(const mlworkspace& work, derivatives_type& d, int32_t g,
                        const dynamic_array<double, 4>& rho, error_type& err) {
  const int32_t nbeta = work.nbeta, nphi = work.nphi, nc = work.nc, ncolx = work.ncolx;
  const int32_t nstr = work.nstr, nkase = work.nkase;
  if (g == 1) {
    const std::string o = std::string(kNegSecond) + ": deriv%";
    if (da::dbl3_alloc(d.neg_second_beta, nbeta, nbeta, nstr, err, {}, {}, {},
                       o + "neg_second_beta") ||
        da::dbl3_alloc(d.neg_second_phi, nphi, nphi, nstr, err, {}, {}, {}, o + "neg_second_phi") ||
        da::dbl3_alloc(d.neg_second_beta_phi_cross, nbeta, nphi, nstr, err, {}, {}, {},
                       o + "neg_second_beta_phi_cross") ||
        da::int1_alloc(d.beta_index_vector_c, nbeta, err, {}, o + "beta_index_vector_c") ||
        da::int1_alloc(d.beta_index_vector_colx, nbeta, err, {}, o + "beta_index_vector_colx") ||
        da::int1_alloc(d.phi_index_vector_rc, nphi, err, {}, o + "phi_index_vector_rc") ||
        da::int1_alloc(d.phi_index_vector_c, nphi, err, {}, o + "phi_index_vector_c") ||
        da::int1_alloc(d.phi_index_vector_ci, nphi, err, {}, o + "phi_index_vector_ci"))
      return -1;
  }

  // The stabilizing prior raises each case's responses in the class regression by
  // (ess / nc) times its pseudo-posteriors; the EM fits that regression only with covariates.
  const bool stabilized = static_cast<bool>(work.use_beta_stabilizing_prior) && work.ncov >= 1;
  // Each case's total of prior pseudo-posteriors. It is allocated only under the stabilizing
  // prior; otherwise it stays empty and the closing release has nothing to free.
  dynamic_array<double, 1> kplus;
  if (stabilized) {
    if (da::dbl1_alloc(kplus, nkase, err, {}, object(kNegSecond, "kplus"))) return -1;
    for (int32_t i = 1; i <= nkase; ++i) {
      double s = 0.0;
      for (int32_t c = 1; c <= nc; ++c) s += work.prior_post_cls(i, c);
      kplus(i) = s;
    }
  }

  // The whole slice g is zeroed, because only the leading nb x nb and np x np blocks are written
  // from the sums below.
  for (int32_t b = 1; b <= nbeta; ++b)
    for (int32_t a = 1; a <= nbeta; ++a) d.neg_second_beta(a, b, g) = 0.0;
  for (int32_t b = 1; b <= nphi; ++b) {
    for (int32_t a = 1; a <= nphi; ++a) d.neg_second_phi(a, b, g) = 0.0;
    for (int32_t a = 1; a <= nbeta; ++a) d.neg_second_beta_phi_cross(a, b, g) = 0.0;
  }

  // Index vectors are written whether or not any case contributes.
  stderr_detail::param_order order;
  // false selects reference coding, so the classes are those other than baseline_gamma, ascending.
  if (!stderr_detail::order_parameters(work, false, order, err)) return -1;
  const stderr_detail::class_list beta_class = order.cls;
  {
    // The slots run class-major with the column inner: classes {1, 3} and ncolx = 2 give (1,1),
    // (1,2), (3,1), (3,2).
    int32_t m = 0;
    for (int32_t c : beta_class)
      for (int32_t k = 1; k <= ncolx; ++k) {
        ++m;
        if (m > nbeta) break;
        d.beta_index_vector_c(m) = c;
        d.beta_index_vector_colx(m) = k;
      }
  }
  const stderr_detail::phi_list phis = order.phi;
  for (int32_t a = 1; a <= nphi && a <= static_cast<int32_t>(phis.size()); ++a) {
    d.phi_index_vector_rc(a) = phis[a - 1].r;
    d.phi_index_vector_c(a) = phis[a - 1].c;
    d.phi_index_vector_ci(a) = phis[a - 1].j;
  }
  // The sums cover only as many parameters as both the allocation and the parameter order provide.
  const int32_t nb = std::min<int32_t>(nbeta, static_cast<int32_t>(beta_class.size()) * ncolx);
  const int32_t np = std::min<int32_t>(nphi, static_cast<int32_t>(phis.size()));

  const double share = stabilized ? work.beta_stabilizing_prior_ess / nc : 0.0;
  // h: x p of the beta's class; h_c: x in class c's slots, those of its own beta; the
  // curvature of log gamma (raised by the stabilizing prior) x x' amp g_c (delta - g_d).
  const stderr_detail::head_slots slots = [&](int32_t c, int32_t a) {
    return beta_class[static_cast<size_t>(a / ncolx)] == c + 1 ? a % ncolx : -1;
  };
  // Each case's extra term is the multinomial-logit curvature, scaled by amp under the stabilizing
  // prior. zhead of a class is filled once, at that class's first column. This coding never
  // refuses and always returns null.
  const stderr_detail::class_terms terms = [&](int32_t i, double w, double* head,
                                               double* const* zhead, double* extra) {
    const double amp = stabilized ? 1.0 + share * kplus(i) : 1.0;
    for (int32_t b = 0; b < nb; ++b) {
      const int32_t d_cls = beta_class[b / ncolx];
      const double xl = work.design(i, b % ncolx + 1);
      head[b] = xl * work.post_cls(i, d_cls);
      if (b % ncolx == 0)
        for (int32_t k = 0; k < ncolx; ++k) zhead[d_cls - 1][k] = work.design(i, k + 1);
      const double gd = work.class_prob(i, d_cls);
      for (int32_t a = 0; a < nb; ++a) {
        const int32_t c_cls = beta_class[a / ncolx];
        const double gc = work.class_prob(i, c_cls);
        extra[a + static_cast<size_t>(nb) * b] +=
            w * work.design(i, a % ncolx + 1) * xl * (amp * gc * ((c_cls == d_cls ? 1.0 : 0.0) - gd));
      }
    }
    return static_cast<const char*>(nullptr);
  };
  stderr_detail::information_sums sums;
  const char* refused = nullptr;
  // A nonzero return means the scratch could not be had; refused stays null, because terms never
  // sets it.
  if (stderr_detail::sum_information(work, phis, rho, g, np, nb, ncolx, slots, terms, sums, refused,
                                     err) != 0)
    return -1;
  // The sums are column-major and 0-based; they are copied into the 1-based slice g.
  for (int32_t b = 1; b <= nb; ++b)
    for (int32_t a = 1; a <= nb; ++a)
      d.neg_second_beta(a, b, g) = sums.head[(a - 1) + static_cast<size_t>(nb) * (b - 1)];
  for (int32_t b = 1; b <= np; ++b) {
    for (int32_t a = 1; a <= nb; ++a)
      d.neg_second_beta_phi_cross(a, b, g) = sums.cross[(a - 1) + static_cast<size_t>(nb) * (b - 1)];
    for (int32_t a = 1; a <= np; ++a)
      d.neg_second_phi(a, b, g) = sums.phi[(a - 1) + static_cast<size_t>(np) * (b - 1)];
  }

  // The gamma prior adds e prior(c) log gamma(c) to what the prevalence M-step maximises,
  // which runs only without covariates.
  if (static_cast<bool>(work.inrformative_gamma_prior) && work.ncov == 0 && ncolx == 1) {
    const double e = work.gamma_prior_ess(g);
    // The condition ncolx == 1 puts one beta per class, so b - 1 indexes beta_class directly.
    for (int32_t b = 1; b <= nb; ++b) {
      const double gd = work.new_gamma(beta_class[b - 1], g);
      for (int32_t a = 1; a <= nb; ++a) {
        const double gc = work.new_gamma(beta_class[a - 1], g);
        d.neg_second_beta(a, b, g) += prior_curvature(e, gc, a == b, gd);
      }
    }
  }

  // The rho prior is added after the sums have been copied, so it adds to them rather than being
  // overwritten.
  stderr_detail::add_rho_prior_information(work, phis, np, d.neg_second_phi, g);
  // Releasing kplus is the last step, and its status is the routine's result.
  return da::dbl1_dealloc(kplus, err, object(kNegSecond, "kplus"));
}

}  // namespace

// The clamped copy is made before fill_neg_second runs and is released afterwards. The result is
// fill's status, unless the release itself fails, in which case it is -1.
int32_t run_compute_neg_second_for_zab(const mlworkspace& work, derivatives_type& deriv,
                                       int32_t g, error_type& err) {
  return stderr_detail::with_clamped_rho(work, deriv, kNegSecond, err, [&](const auto& rho) {
    return fill_neg_second(work, deriv, g, rho, err);
  });
}

}  // namespace zoq::estimation

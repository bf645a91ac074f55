// Standard errors of the reference coding under fixed values and equality sets of gamma and
// rho. The groups' information blocks form one block-diagonal H over every group's beta and
// phi; a design D maps the distinct free parameters onto them, so the parameters' covariance
// is D (D'HD)^-1 D', carried to gamma and rho by the delta method. D is 0/1 where the labels
// tie parameters to one another; where labels or fixed values on the item-response
// probabilities restrict parts of rows, its phi columns are the directions the codes let the
// probabilities move, in phi, and D'HD takes the bend of those directions in phi as well.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/report.h"
#include "core/estimation/results.h"
#include "core/estimation/stderr/internal.h"
#include "core/estimation/stderr/stderr.h"
#include "core/numerics/matrix_methods.h"
#include "core/storage/allocation.h"
#include "core/storage/views.h"

namespace zoq::estimation {

namespace da = zoq::dynamic_allocation;
namespace mm = zoq::matrix_methods;

namespace {

// This driver has always reported under the joint driver's name.
constexpr const char* kRoutine = "run_compute_standard_errors_zab_meas_invar";
constexpr const char* kApplying =
    "Unexpected error while applying restrictions to the information matrix.";
// A fixed probability (or a category its item lacks) has the root of this tolerance (stored in
// single precision) for its standard error, whatever rounding leaves of its variance, which says
// it was not estimated; a value the free parameters move has the root of its variance alone,
// which at large frequency totals such a tolerance would swamp.
const double kTolProb = static_cast<double>(1e-10f);
const double kFixedSe = std::sqrt(kTolProb);
constexpr double kTolBeta = 1e-10;
// A variance below 0 by more than this share of the size of its terms is no rounding, whatever
// the scale of the counts.
constexpr double kRoundingShare = 1e-10;

struct restricted_state {
  derivatives_type deriv;
  dynamic_array<double, 2> h, e, d, dhd, temp;
};

const message_line kWhere = location(kRoutine, kModule);

std::string object(const char* name) { return std::string(kRoutine) + ": " + name; }

int32_t alloc2(dynamic_array<double, 2>& m, int64_t r, int64_t c, const std::string& name,
               error_type& err) {
  if (da::dbl2_alloc(m, static_cast<int32_t>(r), static_cast<int32_t>(c), err, {}, {}, name))
    return report_error(err, kWhere, {}, kErrAlloc);
  m.fill(0.0);
  return 0;
}

int32_t finish(restricted_state& s, error_type& err, int32_t status) {
  bool ok = nullify_derivatives(s.deriv, err) == 0;
  ok = da::dbl2_dealloc(s.dhd, err, object("DHD")) == 0 && ok;
  ok = da::dbl2_dealloc(s.h, err, object("H")) == 0 && ok;
  ok = da::dbl2_dealloc(s.temp, err, object("temp_matrix")) == 0 && ok;
  ok = da::dbl2_dealloc(s.d, err, object("D")) == 0 && ok;
  ok = da::dbl2_dealloc(s.e, err, object("E")) == 0 && ok;
  if (!ok) return report_error(err, kWhere, {}, kErrDealloc);
  return status;
}

// A variance and the sum of the magnitudes of its terms, by which its rounding is judged.
struct variance {
  double v = 0.0, size = 0.0;
  bool bad() const { return !std::isfinite(v) || !(v >= -kRoundingShare * size); }
  // Where the information could not be inverted every variance is 0 and the tolerance is all
  // there is: each standard error is then its root, the mark of that failure.
  double se(bool singular, double tol) const {
    return singular ? std::sqrt(v + tol) : std::sqrt(std::max(v, 0.0));
  }
};

// Position of a full parameter index: its group (integer division) and whether it is a beta,
// with the class, or a phi, with item, class and category.
struct par {
  int32_t g;
  bool beta;
  int32_t c, j, r;
};

// Where each group's parameters sit: a block of beta then phi per group, or with the rows
// shared by the groups (rho equal across them) every group's beta, then the one phi.
struct param_layout {
  bool shared = false;
  int64_t nb = 0, nbeta = 0, nstr = 0;
  int64_t size() const { return shared ? nstr * nbeta + (nb - nbeta) : nstr * nb; }
  int64_t beta(int32_t g) const { return (g - 1) * (shared ? nbeta : nb); }  // offset
  int64_t phi(int32_t g) const { return shared ? nstr * nbeta : (g - 1) * nb + nbeta; }
};

class restriction_design {
 public:
  // by_cells: the rows' labels tie whole rows, so phi are tied cell by cell; otherwise the
  // design leaves the phi to the labels' directions. by_groups: the same for the class sizes'
  // labels and the beta.
  restriction_design(const mlworkspace& w, const derivatives_type& d,
                     const stderr_detail::boundary_hold& hold, const param_layout& lay,
                     bool by_cells, bool by_groups)
      : w_(w), d_(d), hold_(hold), lay_(lay), by_cells_(by_cells), by_groups_(by_groups) {}

  par at(int64_t i) const {
    int32_t g = 1, p = 0;
    if (lay_.shared) {
      if (i > lay_.phi(1)) return phi_par_at(1, static_cast<int32_t>(i - lay_.phi(1)));
      g = static_cast<int32_t>((i - 1) / w_.nbeta) + 1;
      p = static_cast<int32_t>(i - lay_.beta(g));
    } else {
      g = static_cast<int32_t>((i - 1) / lay_.nb) + 1;
      p = static_cast<int32_t>(i - lay_.beta(g));
      if (p > w_.nbeta) return phi_par_at(g, p - w_.nbeta);
    }
    return {g, true, d_.beta_index_vector_c(p), 0, 0};
  }

  // Entry (i, j) of the equality matrix: 1 when parameters i and j are free and held equal
  // (i = j: free). Returns -1 after reporting a pattern that cannot be handled.
  int32_t entry(const par& a, const par& b, bool same, double& out, error_type& err) const {
    out = 0.0;
    if (a.beta != b.beta) return 0;
    return a.beta ? beta_entry(a, b, same, out, err) : phi_entry(a, b, same, out);
  }

  // A parameter the design leaves out: its group's class probabilities are all determined
  // (nc - 1 or more fixed), its class is held equal to the reference class, or its item and
  // class row is determined (nrc - 1 or more fixed, or one label over the whole row); or its
  // estimate lies on the boundary.
  bool fixed(const par& a) const {
    if (a.beta) {
      const int32_t code = gam(hold_.slot_class(w_, a.c, a.g), a.g);
      return zeros_gamma(a.g) > 0 || (code > 1 && code == gam(hold_.reference(w_, a.g), a.g)) ||
             hold_.slot_held(w_, a.c, a.g);
    }
    if (hold_.row_held(a.j, a.c, a.g)) return true;
    const int32_t k = w_.nrc(a.j);
    int32_t lo = rho(a.j, a.c, 1, a.g), hi = lo;
    for (int32_t r = 2; r <= k; ++r) {
      lo = std::min(lo, rho(a.j, a.c, r, a.g));
      hi = std::max(hi, rho(a.j, a.c, r, a.g));
    }
    return lo < 1 || (lo == hi && lo > 1);
  }

 private:
  int32_t gam(int32_t c, int32_t g) const { return w_.gamma_restrictions(c, g); }
  int32_t rho(int32_t j, int32_t c, int32_t r, int32_t g) const {
    return w_.rho_restrictions(j, c, r, g);
  }
  int32_t zeros_gamma(int32_t g) const {
    int32_t n = 0;
    for (int32_t c = 1; c <= w_.nc; ++c) n += gam(c, g) == 0;
    return n;
  }
  // Classes labelled alike in groups g and h.
  int32_t shared_gamma(int32_t g, int32_t h) const {
    int32_t n = 0;
    for (int32_t c = 1; c <= w_.nc; ++c) n += gam(c, g) > 1 && gam(c, g) == gam(c, h);
    return n;
  }
  // Categories labelled alike in two item and class rows.
  int32_t shared_rho(const par& a, const par& b) const {
    int32_t n = 0;
    for (int32_t k = 1; k <= w_.nrcmax; ++k) {
      const int32_t v = rho(a.j, a.c, k, a.g);
      n += v > 1 && v == rho(b.j, b.c, k, b.g);
    }
    return n;
  }

  int32_t beta_entry(const par& a, const par& b, bool same, double& out, error_type& err) const {
    const int32_t nc = w_.nc;
    if (!same) {
      if (!by_groups_ || fixed(a) || fixed(b)) return 0;
      const int32_t la = gam(hold_.slot_class(w_, a.c, a.g), a.g);
      // Groups alike on nc - 1 classes are alike on all, so each class's beta is shared.
      const bool whole = b.g != a.g && b.c == a.c && shared_gamma(a.g, b.g) >= nc - 1;
      if ((la > 1 && la == gam(hold_.slot_class(w_, b.c, b.g), b.g)) || whole) out = 1.0;
      return 0;
    }
    int32_t hi = gam(1, a.g);
    for (int32_t c = 2; c <= nc; ++c) hi = std::max(hi, gam(c, a.g));
    if (hi > 1 && (w_.ncov > 0 || w_.ncolx > 1))
      return report_error(err, kWhere,
                          {"Standard errors cannot be provided if there are constraints ",
                           "on the gammas but there are covariates are in the model."});
    const int32_t nzero = zeros_gamma(a.g);
    if (nzero > 0 && nzero < nc - 1)
      return report_error(err, kWhere,
                          {"Standard errors cannot be provided if some gammas within  ",
                           "a group are constrained but others are not."});
    out = by_groups_ && !fixed(a) ? 1.0 : 0.0;
    return 0;
  }

  int32_t phi_entry(const par& a, const par& b, bool same, double& out) const {
    if (!by_cells_) return 0;
    const int32_t k = w_.nrc(a.j);
    if (!same) {
      // Only the same category of two rows held equal: both rows then carry one label on that
      // category, or on the last one (rows alike on nrc - 1 categories are alike on all).
      if (b.r != a.r || fixed(a) || fixed(b)) return 0;
      const int32_t lr = rho(a.j, a.c, a.r, a.g), lk = rho(a.j, a.c, k, a.g);
      if ((lr > 1 && rho(b.j, b.c, a.r, b.g) == lr) || (lk > 1 && rho(b.j, b.c, k, b.g) == lk))
        out = 1.0;
      return 0;
    }
    out = fixed(a) ? 0.0 : 1.0;
    return 0;
  }

  par phi_par_at(int32_t g, int32_t q) const {
    return {g, false, d_.phi_index_vector_c(q), d_.phi_index_vector_ci(q),
            d_.phi_index_vector_rc(q)};
  }

  const mlworkspace& w_;
  const derivatives_type& d_;
  const stderr_detail::boundary_hold& hold_;
  const param_layout& lay_;
  bool by_cells_, by_groups_;
};

// Columns of E with a positive entry that repeat no earlier column become the columns of D,
// followed by the ne columns of `more` (np rows each, one after the other).
int32_t take_design(restricted_state& s, int64_t np, const std::vector<double>& more, int64_t ne,
                    int64_t& nd, error_type& err) {
  dynamic_array<int32_t, 1> first_row, taken;  // first positive row of each column; taken ones
  if (da::int1_alloc(first_row, static_cast<int32_t>(np), err, {}, object("first_row")) ||
      da::int1_alloc(taken, static_cast<int32_t>(np), err, {}, object("taken")))
    return report_error(err, kWhere, {}, kErrAlloc);
  nd = 0;
  for (int64_t k = 1; k <= np; ++k) {
    int64_t f = 1;
    while (f <= np && !(s.e(f, k) > 0.0)) ++f;
    first_row(k) = static_cast<int32_t>(f);
    if (f > np) continue;
    bool repeat = false;
    for (int64_t t = 1; t <= nd && !repeat; ++t) {
      const int64_t col = taken(t);
      if (first_row(col) != f) continue;
      repeat = true;
      for (int64_t r = f; r <= np && repeat; ++r) repeat = s.e(r, col) == s.e(r, k);
    }
    if (!repeat) taken(++nd) = static_cast<int32_t>(k);
  }
  if (nd + ne == 0) return report_error(err, kWhere, {stderr_detail::kUnexpectedSe});
  if (alloc2(s.d, np, nd + ne, object("D"), err)) return -1;
  for (int64_t t = 1; t <= nd; ++t)
    for (int64_t r = 1; r <= np; ++r) s.d(r, t) = s.e(r, taken(t));
  for (int64_t t = 1; t <= ne; ++t)
    for (int64_t r = 1; r <= np; ++r) s.d(r, nd + t) = more[static_cast<size_t>((t - 1) * np + r - 1)];
  nd += ne;
  return 0;
}

// v = a' C a over the given rows of the Jacobian, C the block of the parameter covariance
// starting after `offset`; only the entries where row `row` of the Jacobian is nonzero count.
variance delta_variance(const dynamic_array<double, 2>& jac, int64_t row,
                        const dynamic_array<double, 2>& cov, int64_t offset) {
  const int64_t n = jac.extent(2);
  variance out;
  for (int64_t a = 1; a <= n; ++a) {
    const double ja = jac(row, a);
    if (ja == 0.0) continue;
    double s = 0.0, size = 0.0;
    for (int64_t b = 1; b <= n; ++b) {
      const double x = cov(offset + a, offset + b) * jac(row, b);
      s += x;
      size += std::fabs(x);
    }
    out.v += ja * s;
    out.size += std::fabs(ja) * size;
  }
  return out;
}

// The size of the terms of the variance of parameter i, d_i' M d_i (M in s.dhd).
double design_size(const restricted_state& s, int64_t i) {
  const int64_t nd = s.d.extent(2);
  double size = 0.0;
  for (int64_t t = 1; t <= nd; ++t) {
    if (s.d(i, t) == 0.0) continue;
    for (int64_t u = 1; u <= nd; ++u) size += std::fabs(s.d(i, t) * s.dhd(t, u) * s.d(i, u));
  }
  return size;
}

// Whether some column of the design moves the value whose derivatives are row `row` of `jac`
// (columns the parameters after `offset`): a value no column moves is determined by the codes
// and holds, however the free parameters move. Rounding leaves such a value a derivative of a
// few ulps of its terms, not 0, and a variance of rounding size that is no standard error.
bool moved(const dynamic_array<double, 2>& jac, int64_t row, const dynamic_array<double, 2>& d,
           int64_t offset) {
  constexpr double kCancelled = 1e-9;
  std::vector<int64_t> nz;
  for (int64_t a = 1; a <= jac.extent(2); ++a)
    if (jac(row, a) != 0.0) nz.push_back(a);
  for (int64_t t = 1; t <= d.extent(2); ++t) {
    double sum = 0.0, size = 0.0;
    for (int64_t a : nz) {
      const double x = jac(row, a) * d(offset + a, t);
      sum += x;
      size += std::fabs(x);
    }
    if (!(std::fabs(sum) <= kCancelled * size)) return true;  // a NaN too, for the check
  }
  return false;
}

// The labels' directions of the probabilities in phi, np long each: phi(j, c, r) moves by
// u_r / rho_r - u_k / rho_k where its row's probabilities move by u (k = nrc(j)), u the
// directions in the cells.
std::vector<double> phi_directions(const mlworkspace& w, const restriction_design& design,
                                   const std::vector<double>& u, int64_t np, int64_t ne) {
  const size_t ncell = static_cast<size_t>(w.new_rho.size());
  std::vector<double> out(static_cast<size_t>(ne * np), 0.0);
  for (int64_t i = 1; i <= np; ++i) {
    const par a = design.at(i);
    if (a.beta) continue;
    const int32_t k = w.nrc(a.j);
    const size_t r = stderr_detail::rho_cell(w, a.j, a.c, a.r, a.g);
    const size_t last = stderr_detail::rho_cell(w, a.j, a.c, k, a.g);
    const double pr = w.new_rho(a.j, a.c, a.r, a.g), pk = w.new_rho(a.j, a.c, k, a.g);
    for (int64_t t = 0; t < ne; ++t) {
      const size_t at = static_cast<size_t>(t) * ncell;
      // Held and fixed cells do not move (and may be 0).
      const double ur = u[at + r], uk = u[at + last];
      out[static_cast<size_t>(t * np + i - 1)] = (ur != 0.0 ? ur / pr : 0.0) - (uk != 0.0 ? uk / pk : 0.0);
    }
  }
  return out;
}

// The labels' directions of the class sizes in beta, np long each: beta(c) moves by
// u_c / gamma_c - u_ref / gamma_ref where the group's sizes move by u (ref the reference class).
std::vector<double> beta_directions(const mlworkspace& w, const restriction_design& design,
                                    const stderr_detail::boundary_hold& hold,
                                    const std::vector<double>& u, int64_t np, int64_t ng) {
  const size_t ncell = static_cast<size_t>(w.nc) * static_cast<size_t>(w.nstr);
  std::vector<double> out(static_cast<size_t>(ng * np), 0.0);
  for (int64_t i = 1; i <= np; ++i) {
    const par a = design.at(i);
    if (!a.beta || hold.slot_held(w, a.c, a.g)) continue;
    const int32_t ref = hold.reference(w, a.g), cls = hold.slot_class(w, a.c, a.g);
    const size_t c = static_cast<size_t>(cls - 1) + static_cast<size_t>(w.nc) * static_cast<size_t>(a.g - 1);
    const size_t r = static_cast<size_t>(ref - 1) + static_cast<size_t>(w.nc) * static_cast<size_t>(a.g - 1);
    const double pc = w.new_gamma(cls, a.g), pr = w.new_gamma(ref, a.g);
    for (int64_t t = 0; t < ng; ++t) {
      const size_t at = static_cast<size_t>(t) * ncell;
      const double uc = u[at + c], ur = u[at + r];
      out[static_cast<size_t>(t * np + i - 1)] = (uc != 0.0 ? uc / pc : 0.0) - (ur != 0.0 ? ur / pr : 0.0);
    }
  }
  return out;
}

// The design into s.d (nd columns): the parameters the codes tie, by the equality matrix E, then
// where labels or fixed values restrict parts of rows the ne directions u (in the cells) they
// let the probabilities move, then where labels tie some classes of groups the ng directions ug
// of the class sizes, with the position of every parameter in pars.
struct design_parts {
  std::vector<double> u, ug;
  int64_t ne = 0, ng = 0, nd = 0;
  std::vector<par> pars;
  // Cells (rho_cell's order, the rows' groups) that the codes let move but the holds stop: a
  // label or a free value that held cells beside it settle.
  std::vector<char> stopped;
};

// Cells that some direction moves.
std::vector<char> moving_cells(const mlworkspace& w, const std::vector<double>& u, int64_t ne) {
  const size_t ncell = static_cast<size_t>(w.new_rho.size());
  std::vector<char> out(ncell, 0);
  for (size_t t = 0; t < static_cast<size_t>(ne); ++t)
    for (size_t cell = 0; cell < ncell; ++cell)
      if (u[t * ncell + cell] != 0.0) out[cell] = 1;
  return out;
}
int32_t make_design(const mlworkspace& w, restricted_state& s, const param_layout& lay,
                    const stderr_detail::boundary_hold& hold, design_parts& out,
                    error_type& err) {
  const int64_t np = lay.size();
  if (alloc2(s.e, np, np, object("E"), err)) return -1;
  const int32_t nrows = lay.shared ? 1 : w.nstr;  // groups whose rows are parameters
  const bool by_cells = stderr_detail::labels_tie_whole_rows(w, hold, nrows);
  const bool by_groups = stderr_detail::labels_tie_whole_groups(w);
  const restriction_design design(w, s.deriv, hold, lay, by_cells, by_groups);
  for (int64_t i = 1; i <= np; ++i) {
    const par a = design.at(i);
    for (int64_t j = 1; j <= np; ++j)
      if (design.entry(a, design.at(j), i == j, s.e(i, j), err)) return -1;
  }
  if (!by_cells) {
    out.u = stderr_detail::label_directions(w, hold, nrows, out.ne);
    if (hold.any) {
      stderr_detail::boundary_hold none = hold;
      for (auto* v : {&none.row, &none.empty, &none.cell}) std::fill(v->begin(), v->end(), 0);
      int64_t n_free = 0;
      const std::vector<char> free = moving_cells(w, stderr_detail::label_directions(w, none, nrows, n_free), n_free);
      out.stopped = moving_cells(w, out.u, out.ne);
      for (size_t k = 0; k < free.size(); ++k) out.stopped[k] = free[k] && !out.stopped[k];
    }
  }
  if (!by_groups) out.ug = stderr_detail::class_size_directions(w, hold, out.ng);
  std::vector<double> more = phi_directions(w, design, out.u, np, out.ne);
  const std::vector<double> beta_more = beta_directions(w, design, hold, out.ug, np, out.ng);
  more.insert(more.end(), beta_more.begin(), beta_more.end());
  if (take_design(s, np, more, out.ne + out.ng, out.nd, err)) return -1;
  for (int64_t i = 1; i <= np && out.ne + out.ng > 0; ++i) out.pars.push_back(design.at(i));
  return 0;
}

// The score's part that the restrictions hold: g less its projection on the last ne columns of
// D (after the first nd0), along which the score is 0 at the maximum but for the fit's
// convergence.
int32_t held_score(restricted_state& s, std::vector<double>& g, int64_t ne, int64_t nd0,
                   error_type& err) {
  const int64_t np = static_cast<int64_t>(g.size());
  std::vector<double> b(static_cast<size_t>(ne), 0.0);
  dynamic_array<double, 2> a, inv;
  if (alloc2(a, ne, ne, object("DD"), err) || alloc2(inv, ne, ne, object("DD inverse"), err))
    return -1;
  std::vector<int64_t> nz;
  for (int64_t i = 1; i <= np; ++i) {
    nz.clear();
    for (int64_t x = 1; x <= ne; ++x)
      if (s.d(i, nd0 + x) != 0.0) nz.push_back(x);
    for (int64_t x : nz) {
      b[static_cast<size_t>(x - 1)] += s.d(i, nd0 + x) * g[static_cast<size_t>(i - 1)];
      for (int64_t y : nz) a(x, y) += s.d(i, nd0 + x) * s.d(i, nd0 + y);
    }
  }
  logical singular;
  if (mm::symmetric_real_inverse(view(a), view(inv), singular, std::nullopt, 0.0, err))
    return report_error(err, kWhere, {stderr_detail::kInversionFailed});
  if (static_cast<bool>(singular)) return 0;
  for (int64_t x = 1; x <= ne; ++x) {
    double z = 0.0;
    for (int64_t y = 1; y <= ne; ++y) z += inv(x, y) * b[static_cast<size_t>(y - 1)];
    for (int64_t i = 1; i <= np; ++i) g[static_cast<size_t>(i - 1)] -= s.d(i, nd0 + x) * z;
  }
  if (da::dbl2_dealloc(inv, err, object("DD inverse")) || da::dbl2_dealloc(a, err, object("DD")))
    return report_error(err, kWhere, {}, kErrDealloc);
  return 0;
}

// The total score of every parameter in the layout's order (before any change of coordinates).
int32_t parameter_score(const mlworkspace& w, const param_layout& lay, std::vector<double>& g,
                        error_type& err) {
  g.assign(static_cast<size_t>(lay.size()), 0.0);
  std::vector<double> part;
  const bool one = lay.shared || w.nstr == 1;
  for (int32_t grp = 1; grp <= (one ? 1 : w.nstr); ++grp) {
    if (stderr_detail::total_score(w, !one, grp, part, err))
      return report_error(err, kWhere, {stderr_detail::kDerivativesFailed});
    if (static_cast<int64_t>(part.size()) != (one ? lay.size() : lay.nb))
      return report_error(err, kWhere, {stderr_detail::kUnexpectedSe});
    std::copy(part.begin(), part.end(), g.begin() + (one ? 0 : lay.beta(grp)));
  }
  return 0;
}

// Adds -g times the bend of one logistic parameter, log p_r - log p_k, along the n directions
// `dirs` (ncell long each; the parameter's cells at r and k) to DHD from row and column off + 1.
void add_bend(restricted_state& s, const std::vector<double>& dirs, size_t ncell, int64_t n,
              int64_t off, size_t r, size_t k, double pr, double pk, double g) {
  for (int64_t x = 0; x < n; ++x) {
    const double urx = dirs[static_cast<size_t>(x) * ncell + r];
    const double ukx = dirs[static_cast<size_t>(x) * ncell + k];
    if (urx == 0.0 && ukx == 0.0) continue;
    for (int64_t y = 0; y < n; ++y) {
      const double ury = dirs[static_cast<size_t>(y) * ncell + r];
      const double uky = dirs[static_cast<size_t>(y) * ncell + k];
      double bend = 0.0;
      if (urx != 0.0 && ury != 0.0) bend -= urx * ury / (pr * pr);
      if (ukx != 0.0 && uky != 0.0) bend += ukx * uky / (pk * pk);
      s.dhd(off + x + 1, off + y + 1) -= g * bend;
    }
  }
}

// Where the labels or fixed values restrict the probabilities along directions that bend in
// phi or beta, the information in the directions' coordinates has beside D'HD the score g that
// the restrictions hold (0 where none binds) times that bend: for phi(j, c, r) = log rho_r -
// log rho_k moving along u_a and u_b, d2 phi = -u_ra u_rb / rho_r^2 + u_ka u_kb / rho_k^2, and
// so for beta(c) = log gamma_c - log gamma_ref. Added to the last ne + ng rows and columns of
// DHD, after the first nd0: the ne of the rows, then the ng of the class sizes.
int32_t add_curvature(mlworkspace& w, restricted_state& s, const param_layout& lay,
                      const stderr_detail::boundary_hold& hold, const design_parts& dp,
                      int64_t nd0, error_type& err) {
  const int64_t np = lay.size();
  std::vector<double> g;
  if (parameter_score(w, lay, g, err)) return -1;
  for (int32_t grp = 1; grp <= w.nstr; ++grp)
    stderr_detail::rebase_vector(g.data(), stderr_detail::rebase_sets(w, hold, grp, lay.beta(grp)));
  if (held_score(s, g, dp.ne + dp.ng, nd0, err)) return -1;
  const size_t ncell = static_cast<size_t>(w.new_rho.size());
  const size_t nsize = static_cast<size_t>(w.nc) * static_cast<size_t>(w.nstr);
  for (int64_t i = 1; i <= np; ++i) {
    const par& a = dp.pars[static_cast<size_t>(i - 1)];
    const double gi = g[static_cast<size_t>(i - 1)];
    if (gi == 0.0) continue;
    if (a.beta) {
      if (dp.ng == 0 || hold.slot_held(w, a.c, a.g)) continue;
      const int32_t ref = hold.reference(w, a.g), cls = hold.slot_class(w, a.c, a.g);
      const size_t c = static_cast<size_t>(cls - 1) + static_cast<size_t>(w.nc) * static_cast<size_t>(a.g - 1);
      const size_t r = static_cast<size_t>(ref - 1) + static_cast<size_t>(w.nc) * static_cast<size_t>(a.g - 1);
      add_bend(s, dp.ug, nsize, dp.ng, nd0 + dp.ne, c, r, w.new_gamma(cls, a.g),
               w.new_gamma(ref, a.g), gi);
      continue;
    }
    const int32_t k = w.nrc(a.j);
    const size_t r = stderr_detail::rho_cell(w, a.j, a.c, a.r, a.g);
    const size_t last = stderr_detail::rho_cell(w, a.j, a.c, k, a.g);
    add_bend(s, dp.u, ncell, dp.ne, nd0, r, last, w.new_rho(a.j, a.c, a.r, a.g),
             w.new_rho(a.j, a.c, k, a.g), gi);
  }
  return 0;
}

// A label's cells in a class without members hold the label's value, which the rows with
// members give: they carry its standard error, or the reason it has none.
void labels_of_empty_rows(const mlworkspace& w, const stderr_detail::boundary_hold& hold,
                          mlresult_type& res) {
  std::map<int32_t, double> label_se;  // negative: some cell with members has none, and why
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j)
        for (int32_t r = 1; r <= w.nrc(j) && !hold.row_empty(j, c, g); ++r) {
          const int32_t code = w.rho_restrictions(j, c, r, g);
          if (code < 2) continue;
          const double se = res.std_rho(j, c, r, g);
          const auto [it, added] = label_se.emplace(code, se);
          if (!added && se < 0.0) it->second = se;
        }
  for (int32_t g = 1; g <= w.nstr; ++g)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j)
        for (int32_t r = 1; r <= w.nrc(j) && hold.row_empty(j, c, g); ++r) {
          const auto it = label_se.find(w.rho_restrictions(j, c, r, g));
          if (it != label_se.end()) res.std_rho(j, c, r, g) = it->second;
        }
}

// Standard errors of group g's class sizes and item-response probabilities from the
// covariance of the parameters in s.h, by the delta method; a value that no column of the
// design moves has none (determined, or held where it lies at 0 or 1), as have the held ones.
int32_t probability_errors(mlworkspace& w, mlresult_type& res, restricted_state& s,
                           const param_layout& lay, const stderr_detail::boundary_hold& hold,
                           const design_parts& dp, int32_t g, error_type& err) {
  const int32_t nc = w.nc, nci = w.nci;
  const int64_t nrho = static_cast<int64_t>(nci) * nc * w.nrcmax;
  const dynamic_array<double, 2>& cov = s.h;
  const int64_t o = lay.beta(g);
  const bool singular = static_cast<bool>(res.info_matrix_singular);
  if (alloc2(s.temp, nc, w.nbeta, object("temp_matrix"), err)) return -1;
  if (run_compute_zab_beta_jacobian(w, s.temp, g, err))
    return report_error(err, kWhere, {"Error calculating the Jacobian matrix for the gamma parameters"});
  stderr_detail::rebase_columns(s.temp, stderr_detail::rebase_sets(w, hold, g, 0));
  for (int32_t c = 1; c <= nc; ++c) {
    if (w.gamma_restrictions(c, g) < 1 || !moved(s.temp, c, s.d, o)) {
      res.std_gamma(c, g) =
          w.gamma_restrictions(c, g) < 1 ? kFixedSe : stderr_detail::unmoved_gamma(w, c, g);
      continue;
    }
    const variance v = delta_variance(s.temp, c, cov, o);
    if (v.bad()) return report_error(err, kWhere, {}, kErrSqrtNeg);
    res.std_gamma(c, g) = v.se(singular, kTolProb);
  }
  if (alloc2(s.temp, nrho, w.nphi, object("temp_matrix"), err)) return -1;
  if (run_compute_zab_phi_jacobian(w, s.temp, g, err))
    return report_error(err, kWhere, {"Error calculating the Jacobian matrix for the gamma parameters"});
  int64_t row = 0;
  for (int32_t r = 1; r <= w.nrcmax; ++r)
    for (int32_t c = 1; c <= nc; ++c)
      for (int32_t j = 1; j <= nci; ++j) {
        ++row;
        if (r > w.nrc(j) || w.rho_restrictions(j, c, r, g) < 1) {
          res.std_rho(j, c, r, g) = kFixedSe;
          continue;
        }
        if (!moved(s.temp, row, s.d, lay.phi(g))) {
          res.std_rho(j, c, r, g) = stderr_detail::unmoved_rho(w, j, c, r, g);
          continue;
        }
        const variance v = delta_variance(s.temp, row, cov, lay.phi(g));
        if (v.bad()) return report_error(err, kWhere, {}, kErrSqrtNeg);
        res.std_rho(j, c, r, g) = v.se(singular, kTolProb);
      }
  if (hold.any) stderr_detail::blank_held(w, hold, res, g);
  for (int32_t c = 1; c <= nc && !dp.stopped.empty(); ++c)
    for (int32_t j = 1; j <= nci; ++j)
      for (int32_t r = 1; r <= w.nrc(j) && !hold.row_empty(j, c, g); ++r)
        if (dp.stopped[stderr_detail::rho_cell(w, j, c, r, lay.shared ? 1 : g)])
          res.std_rho(j, c, r, g) = stderr_detail::unmoved_rho(w, j, c, r, g);
  return 0;
}

// The Newton step C g from the covariance C = D M D' of every parameter and the total score g,
// carried to the probabilities into the result, with the rise it promises.
int32_t newton_step(const mlworkspace& w, const param_layout& lay,
                    const stderr_detail::boundary_hold& hold, const dynamic_array<double, 2>& cov,
                    mlresult_type& res, error_type& err) {
  const int64_t np = lay.size();
  std::vector<double> g;
  if (parameter_score(w, lay, g, err)) return -1;
  std::vector<double> step(static_cast<size_t>(np), 0.0);
  for (int64_t b = 1; b <= np; ++b) {
    const double gb = g[static_cast<size_t>(b - 1)];
    if (gb == 0.0) continue;
    for (int64_t a = 1; a <= np; ++a) step[static_cast<size_t>(a - 1)] += cov(a, b) * gb;
  }
  for (int64_t a = 0; a < np; ++a)
    res.newton_rise += 0.5 * g[static_cast<size_t>(a)] * step[static_cast<size_t>(a)];
  for (int32_t grp = 1; grp <= w.nstr; ++grp)
    if (stderr_detail::add_group_step(w, hold, grp, step.data() + lay.beta(grp),
                                      step.data() + lay.phi(grp), res,
                                      stderr_detail::step_kind::logits, err))
      return -1;
  return 0;
}

// A direction of the free coordinates along which the objective curves up, where D'HD (in
// s.dhd) has one, carried to every parameter by D and to the probabilities into the result;
// with covariates, its class part to the classes' logits per column of the design. None where
// a group's class regression is taken against another class than the reference.
int32_t ascent(const mlworkspace& w, const restricted_state& s, const param_layout& lay,
               const stderr_detail::boundary_hold& hold, mlresult_type& res, error_type& err) {
  const bool by_class = w.ncov > 0;
  for (int32_t grp = 1; grp <= w.nstr && by_class; ++grp)
    if (hold.reference(w, grp) != w.baseline_gamma) return 0;
  if (!by_class && !stderr_detail::step_possible(w, hold)) return 0;
  std::vector<std::pair<int32_t, int32_t>> slots;
  for (int32_t p = 1; p <= w.nbeta && by_class; ++p)
    slots.emplace_back(s.deriv.beta_index_vector_c(p), s.deriv.beta_index_vector_colx(p));
  std::vector<int64_t> cols(static_cast<size_t>(s.dhd.extent(1)));
  for (size_t t = 0; t < cols.size(); ++t) cols[t] = static_cast<int64_t>(t) + 1;
  const std::vector<double> u = stderr_detail::curving_up(s.dhd, cols);
  if (u.empty()) return 0;
  std::vector<double> v(static_cast<size_t>(lay.size()), 0.0);
  for (int64_t a = 1; a <= lay.size(); ++a)
    for (size_t t = 0; t < u.size(); ++t)
      v[static_cast<size_t>(a - 1)] += s.d(a, static_cast<int64_t>(t) + 1) * u[t];
  for (int32_t grp = 1; grp <= w.nstr; ++grp)
    if (by_class ? stderr_detail::add_class_ascent(w, grp, v.data() + lay.beta(grp), slots,
                                                   v.data() + lay.phi(grp), res, err)
                 : stderr_detail::add_group_step(w, hold, grp, v.data() + lay.beta(grp),
                                                 v.data() + lay.phi(grp), res,
                                                 stderr_detail::step_kind::ascent, err))
      return -1;
  return 0;
}

int32_t run_restricted(mlworkspace& w, mlresult_type& res, restricted_state& s, error_type& err) {
  if (static_cast<bool>(w.gamma_binary_regression))
    return report_error(err, kWhere, {stderr_detail::kUnexpectedSe});
  if (w.nt > 1 || w.nci < 1 || w.ni != 0)
    return report_error(err, kWhere, {stderr_detail::kSeveralTimes});

  w.nbeta = count_beta_reference(w);
  w.nphi = count_phi(w);
  const int32_t nc = w.nc, nstr = w.nstr, nbeta = w.nbeta, nphi = w.nphi, nci = w.nci;
  const int64_t nb = static_cast<int64_t>(nbeta) + nphi;
  const param_layout lay{static_cast<bool>(w.rho_equal_across_strata) && nstr > 1, nb, nbeta,
                         nstr};
  const int64_t np = lay.size();
  if (da::dbl2_alloc(res.std_gamma, nc, nstr, err, {}, {}, object("mlresult%std_gamma")) ||
      da::dbl3_alloc(res.std_beta, w.ncolx, nc, nstr, err, {}, {}, {},
                     object("mlresult%std_beta")) ||
      da::dbl4_alloc(res.std_rho, nci, nc, w.nrcmax, nstr, err, {}, {}, {}, {},
                     object("mlresult%std_rho")))
    return report_error(err, kWhere, {}, kErrAlloc);
  stderr_detail::clear_errors_and_step(res);
  if (da::dbl3_alloc(res.cov_b, nstr, nbeta, nbeta, err, {}, {}, {}, object("mlresult%cov_b")))
    return report_error(err, kWhere, {}, kErrAlloc);
  res.cov_b.fill(0.0);

  // Block-diagonal information over the groups; with shared rows each group's phi slice
  // covers every case, so the one phi block is any group's.
  if (alloc2(s.h, np, np, object("H"), err)) return -1;
  for (int32_t g = 1; g <= nstr; ++g) {
    if (run_compute_neg_second_for_zab(w, s.deriv, g, err))
      return report_error(err, kWhere, {stderr_detail::kDerivativesFailed});
    const int64_t o = lay.beta(g), q = lay.phi(g);
    for (int32_t b = 1; b <= nbeta; ++b) {
      for (int32_t a = 1; a <= nbeta; ++a) s.h(o + a, o + b) = s.deriv.neg_second_beta(a, b, g);
      for (int32_t a = 1; a <= nphi; ++a)
        s.h(q + a, o + b) = s.h(o + b, q + a) = s.deriv.neg_second_beta_phi_cross(b, a, g);
    }
    for (int32_t b = 1; b <= nphi; ++b)
      for (int32_t a = 1; a <= nphi; ++a) s.h(q + a, q + b) = s.deriv.neg_second_phi(a, b, g);
  }
  const stderr_detail::boundary_hold hold = stderr_detail::find_boundary(w, true);
  for (int32_t g = 1; g <= nstr; ++g) {
    const stderr_detail::slot_sets sets = stderr_detail::rebase_sets(w, hold, g, lay.beta(g));
    stderr_detail::rebase_columns(s.h, sets);
    stderr_detail::rebase_rows(s.h, sets);
  }

  // Equality matrix, then the design.
  design_parts dp;
  if (make_design(w, s, lay, hold, dp, err)) return -1;
  const int64_t nd = dp.nd, ne = dp.ne + dp.ng;

  // M = (D'HD)^-1; a matrix that is not positive definite gives M = 0 and the flag.
  if (da::dbl2_alloc(s.dhd, static_cast<int32_t>(nd), static_cast<int32_t>(nd), err, {}, {},
                     std::string(kRoutine) + ":  DHD"))
    return report_error(err, kWhere, {}, kErrAlloc);
  if (mm::mat_mult_pre_and_post(view(s.h), view(s.d), view(s.dhd), err))
    return report_error(err, kWhere, {kApplying});
  if (ne > 0 && add_curvature(w, s, lay, hold, dp, nd - ne, err)) return -1;
  if (alloc2(s.temp, nd, nd, object("temp_matrix"), err)) return -1;
  if (mm::symmetric_real_inverse(view(s.dhd), view(s.temp), res.info_matrix_singular, std::nullopt,
                                 0.0, err))
    return report_error(err, kWhere, {stderr_detail::kInversionFailed});
  if (static_cast<bool>(res.info_matrix_singular) && static_cast<bool>(w.converged) &&
      ascent(w, s, lay, hold, res, err))
    return -1;
  std::swap(s.dhd, s.temp);
  if (da::dbl2_dealloc(s.temp, err, object("temp_matrix")))
    return report_error(err, kWhere, {}, kErrDealloc);

  // Covariance of every parameter, fixed ones 0: C = D M D', into H.
  if (mm::mat_mult_pre_and_post(view(s.dhd), view(s.d).transposed(), view(s.h), err))
    return report_error(err, kWhere, {kApplying});
  const dynamic_array<double, 2>& cov = s.h;
  if (stderr_detail::step_possible(w, hold) && newton_step(w, lay, hold, cov, res, err)) return -1;

  for (int32_t g = 1; g <= nstr; ++g) {
    const int64_t o = lay.beta(g);
    for (int32_t b = 1; b <= nbeta; ++b)
      for (int32_t a = 1; a <= nbeta; ++a) res.cov_b(g, a, b) = cov(o + a, o + b);
    for (int32_t p = 1; p <= nbeta; ++p) {
      const variance v{cov(o + p, o + p), design_size(s, o + p)};
      if (v.bad()) return report_error(err, kWhere, {}, kErrSqrtNeg);
      double& se = res.std_beta(s.deriv.beta_index_vector_colx(p), s.deriv.beta_index_vector_c(p), g);
      se = v.se(static_cast<bool>(res.info_matrix_singular), kTolBeta);
      bool free = false;
      for (int64_t t = 1; t <= nd && !free; ++t) free = s.d(o + p, t) != 0.0;
      if (free) continue;
      se = kSeDetermined;
      for (int32_t b = 1; b <= nbeta; ++b)
        res.cov_b(g, p, b) = res.cov_b(g, b, p) = std::numeric_limits<double>::quiet_NaN();
    }
  }

  for (int32_t g = 1; g <= nstr; ++g)
    if (probability_errors(w, res, s, lay, hold, dp, g, err)) return -1;
  labels_of_empty_rows(w, hold, res);
  return 0;
}

}  // namespace

int32_t run_compute_standard_errors_zab_restricted(mlworkspace& work, mlresult_type& mlresult,
                                                   error_type& err) {
  restricted_state s;
  return finish(s, err, run_restricted(work, mlresult, s, err));
}

}  // namespace zoq::estimation

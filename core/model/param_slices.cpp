// One-slice setters and getters of the probability and coefficient arrays. A put_ into a shaped
// set that lacks the array creates it filled with zeros before storing the slice.
#include "core/model/param.h"
#include "core/model/param_checks.h"

namespace zoq::param {

namespace {

// The distributions of a slice are its rows (by_rows) or its columns, taken in order; each is
// summed and then sign-tested before the next. Returns true when refused.
struct slice_messages {
  // Refusal messages are built from these pieces: the sum message is sum_head, the four-wide index
  // of the distribution (w4) and sum_tail; the sign message is neg_row, the slice row index,
  // neg_col and the slice column index, with neg_line2 as its second line.
  std::string_view sum_head;     // "Row " / "Column "
  std::string_view sum_tail;     // " in the rho2 array"
  std::string_view neg_row;      // "The item in row " / "The item in column "
  std::string_view neg_col;      // ", column " / ", row "
  std::string_view neg_line2;    // "in the rho2 array is negative."
};

// Returns at the first refusal. Distributions are checked in order, and within one the sum comes
// before the signs. A distribution whose sum is off is reported by its sum even when it also holds
// a negative item, and later distributions are not looked at. With no distributions (ndist 0),
// nothing is refused.
bool refuse_distributions(matrix_view<const double> x, bool by_rows, const slice_messages& m,
                          error_type& err, std::string_view routine) {
  const int64_t ndist = by_rows ? x.rows() : x.cols();
  const int64_t ncell = by_rows ? x.cols() : x.rows();
  for (int64_t d = 1; d <= ndist; ++d) {
    // Cell k of distribution d, both 1-based. In a 3x2 matrix with by_rows false, d = 2 reads
    // x(1,2), x(2,2) and x(3,2).
    auto cell = [&](int64_t k) { return by_rows ? x(d, k) : x(k, d); };
    double sum = 0.0;
    for (int64_t k = 1; k <= ncell; ++k) sum += cell(k);
    // Items are added in cell order and only the whole sum goes to sum_is_one, so its tolerance
    // decides, not any one item.
    if (!sum_is_one(sum)) {
      report_error(err, location(routine, kModule),
                   {std::string(m.sum_head) + w4(d) + std::string(m.sum_tail),
                    "sums to " + sum_field(sum) + std::string(kShouldSum)});
      return true;
    }
    for (int64_t k = 1; k <= ncell; ++k) {
      if (!is_nonnegative(cell(k))) {
        // Indices are reported as slice row and column in either direction: with by_rows false, a
        // negative x(3,2) found as cell 3 of distribution 2 is reported as row 3, column 2.
        const int64_t row = by_rows ? d : k;
        const int64_t col = by_rows ? k : d;
        report_error(
            err, location(routine, kModule),
            {std::string(m.neg_row) + w4(row) + std::string(m.neg_col) + w4(col), m.neg_line2});
        return true;
      }
    }
  }
  return false;
}

// Creates a missing array of the family with the given extents, all zeros.
template <int R>
int32_t ensure_present(dynamic_array<double, R>& a, const std::type_identity_t<std::array<int64_t, R>>& ub,
                       error_type& err, std::string_view name) {
  // An array already allocated is kept with its values and extents as they stand. Only a missing
  // one is allocated, so slices put earlier survive a later put.
  if (a.allocated()) return 0;
  if (allocate_named(a, ub, err, name) != 0) return -1;
  // The zero fill makes every slice not yet put read back as zeros from the getters.
  a.fill(0.0);
  return 0;
}

// Sizes the caller's matrix rows x cols and fills it from `cell`.
template <class Cell>
int32_t fill_matrix(dynamic_array<double, 2>& out, int64_t rows, int64_t cols, Cell cell,
                    error_type& err, std::string_view name) {
  // A failed allocation returns -1 before any cell is read.
  if (allocate_named(out, {rows, cols}, err, name) != 0) return -1;
  // Columns are outer and rows inner, the loop order of every copy in this file.
  for (int64_t j = 1; j <= cols; ++j)
    for (int64_t i = 1; i <= rows; ++i) out(i, j) = cell(i, j);
  return 0;
}

}  // namespace

// ---- Probability slices -------------------------------------------------------------------

int32_t put_rho2(matrix_view<const double> x, param_type& p, error_type& err, int32_t citem,
                 int32_t stratum) {
  constexpr std::string_view r = "put_rho2";
  // The shape check comes first because every bound below (nci, nstr, nc, nrcmax) is read from p.
  if (refuse_unshaped(p, err, r)) return -1;
  // The indices come before the shape for this member.
  if (refuse_index(err, r, kArgCitem, citem, p.nci)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // x must be nc rows by nrcmax columns. The copy below then covers the whole slice, so its loops
  // may run to x's extents.
  if (refuse_rows_cols(err, r, "rho2", x.rows(), x.cols(), p.nc, "NC", p.nrcmax, "nrcmax"))
    return -1;
  // Unlike the whole-array setter, every one of the nrcmax columns counts towards the sum.
  if (refuse_distributions(x, true,
                           {"Row ", " in the rho2 array", "The item in row ", ", column ",
                            "in the rho2 array is negative."},
                           err, r))
    return -1;
  // The slice sits at rho(citem, :, :, stratum) of an nci x nc x nrcmax x nstr array.
  if (ensure_present(p.rho, {p.nci, x.rows(), x.cols(), p.nstr}, err, "put_rho2: param%rho") != 0)
    return -1;
  for (int64_t k = 1; k <= x.cols(); ++k)
    for (int64_t c = 1; c <= x.rows(); ++c) p.rho(citem, c, k, stratum) = x(c, k);
  return 0;
}

int32_t get_rho2(dynamic_array<double, 2>& x, const param_type& p, error_type& err,
                 int32_t citem, int32_t stratum) {
  constexpr std::string_view r = "get_rho2";
  // Getters never create the array. A missing one is refused before the indices are checked,
  // whereas the setters check the shape first.
  if (refuse_missing(p.rho, err, r, "rho")) return -1;
  if (refuse_index(err, r, kArgCitem, citem, p.nci)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // The getter returns fill_matrix's result; x comes back nc x nrcmax.
  return fill_matrix(
      x, p.nc, p.nrcmax, [&](int64_t c, int64_t k) { return p.rho(citem, c, k, stratum); }, err,
      "get_rho2: rho2");
}

int32_t put_delta2(matrix_view<const double> x, param_type& p, error_type& err,
                   int32_t stratum) {
  constexpr std::string_view r = "put_delta2";
  if (refuse_unshaped(p, err, r)) return -1;
  // Here x is ns x nc and its distributions are the columns: each of the nc columns sums over its
  // ns rows.
  if (refuse_rows_cols(err, r, "delta2", x.rows(), x.cols(), p.ns, "NS", p.nc, "NC")) return -1;
  if (refuse_distributions(x, false,
                           {"Column ", " in the delta2 array", "The item in row ", ", column ",
                            "in the delta2 array is negative."},
                           err, r))
    return -1;
  // The stratum is checked only after the values, so a call with both a bad stratum and bad values
  // reports the values.
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  if (ensure_present(p.delta, {p.ns, p.nc, p.nstr}, err, "put_delta2: param%delta") != 0)
    return -1;
  // The bounds taken from p equal x's extents once the check above has passed.
  for (int32_t c = 1; c <= p.nc; ++c)
    for (int32_t s = 1; s <= p.ns; ++s) p.delta(s, c, stratum) = x(s, c);
  return 0;
}

int32_t get_delta2(dynamic_array<double, 2>& x, const param_type& p, error_type& err,
                   int32_t stratum) {
  constexpr std::string_view r = "get_delta2";
  if (refuse_missing(p.delta, err, r, "delta")) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // x comes back ns x nc, in the same orientation it was put.
  return fill_matrix(
      x, p.ns, p.nc, [&](int64_t s, int64_t c) { return p.delta(s, c, stratum); }, err,
      "get_delta2: delta2");
}

int32_t put_tau2(matrix_view<const double> x, param_type& p, error_type& err,
                 int32_t transition, int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "put_tau2";
  if (refuse_unshaped(p, err, r)) return -1;
  // tau2 is square, ns x ns, and column `from` holds the distribution over `to`, as the store
  // below shows.
  if (refuse_rows_cols(err, r, "tau2", x.rows(), x.cols(), p.ns, "NS", p.ns, "NS")) return -1;
  // The columns are the earlier statuses; the messages call them rows.
  if (refuse_distributions(x, false,
                           {"Row ", " in the tau2 array", "The item in column ", ", row ",
                            "in the tau2 array is negative."},
                           err, r))
    return -1;
  // There are nt - 1 transitions, computed in 64 bits: with nt = 4, transitions 1 to 3 are
  // allowed. The same count is the third extent of tau.
  const int64_t ntr = int64_t{p.nt} - 1;
  if (refuse_index(err, r, kArgTransition, transition, ntr)) return -1;
  if (refuse_index(err, r, kArgClss, clss, p.nc)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  if (ensure_present(p.tau, {p.ns, p.ns, ntr, p.nc, p.nstr}, err, "put_tau2: param%tau") != 0)
    return -1;
  for (int32_t from = 1; from <= p.ns; ++from)
    for (int32_t to = 1; to <= p.ns; ++to) p.tau(to, from, transition, clss, stratum) = x(to, from);
  return 0;
}

int32_t get_tau2(dynamic_array<double, 2>& x, const param_type& p, error_type& err,
                 int32_t transition, int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "get_tau2";
  if (refuse_missing(p.tau, err, r, "tau")) return -1;
  // This is the same bound as put_tau2's ntr, computed inline.
  if (refuse_index(err, r, kArgTransition, transition, int64_t{p.nt} - 1)) return -1;
  if (refuse_index(err, r, kArgClss, clss, p.nc)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  return fill_matrix(
      x, p.ns, p.ns,
      [&](int64_t to, int64_t from) { return p.tau(to, from, transition, clss, stratum); }, err,
      "get_tau2: tau2");
}

int32_t put_big_rho2(matrix_view<const double> x, param_type& p, error_type& err,
                     int32_t sitem, int32_t time, int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "put_big_rho2";
  if (refuse_unshaped(p, err, r)) return -1;
  // big_rho2 is ns x nrsmax. Its rows are the distributions, as in rho2, and its indices are
  // checked after the values, as in delta2.
  if (refuse_rows_cols(err, r, "big_rho2", x.rows(), x.cols(), p.ns, "NS", p.nrsmax, "nrsmax"))
    return -1;
  if (refuse_distributions(x, true,
                           {"Row ", " in the big_rho2 array", "The item in row ", ", column ",
                            "in the big_rho2 array is negative."},
                           err, r))
    return -1;
  if (refuse_index(err, r, kArgSitem, sitem, p.ni)) return -1;
  if (refuse_index(err, r, kArgTime, time, p.nt)) return -1;
  if (refuse_index(err, r, kArgClss, clss, p.nc)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // Time runs over all nt, unlike transitions, so the fourth extent here is nt, not nt - 1.
  if (ensure_present(p.big_rho, {p.ni, p.ns, p.nrsmax, p.nt, p.nc, p.nstr}, err,
                     "put_big_rho2: param%big_rho") != 0)
    return -1;
  for (int32_t k = 1; k <= p.nrsmax; ++k)
    for (int32_t s = 1; s <= p.ns; ++s) p.big_rho(sitem, s, k, time, clss, stratum) = x(s, k);
  return 0;
}

int32_t get_big_rho2(dynamic_array<double, 2>& x, const param_type& p, error_type& err,
                     int32_t sitem, int32_t time, int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "get_big_rho2";
  if (refuse_missing(p.big_rho, err, r, "big_rho")) return -1;
  if (refuse_index(err, r, kArgSitem, sitem, p.ni)) return -1;
  if (refuse_index(err, r, kArgTime, time, p.nt)) return -1;
  if (refuse_index(err, r, kArgClss, clss, p.nc)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // x comes back ns x nrsmax for the chosen sitem, time, clss and stratum.
  return fill_matrix(
      x, p.ns, p.nrsmax,
      [&](int64_t s, int64_t k) { return p.big_rho(sitem, s, k, time, clss, stratum); }, err,
      "get_big_rho2: big_rho2");
}

// ---- Coefficient slices: no value checks ---------------------------------------------------

int32_t put_beta2(matrix_view<const double> x, param_type& p, error_type& err, int32_t stratum) {
  constexpr std::string_view r = "put_beta2";
  if (refuse_unshaped(p, err, r)) return -1;
  // ncov + 1 is widened to 64 bits before the addition, so the bound cannot wrap in int32.
  const int64_t rows = int64_t{p.ncov} + 1;
  if (refuse_rows_cols(err, r, "beta2", x.rows(), x.cols(), rows, "NCOV+1", p.nc, "NC"))
    return -1;
  // Only the index is checked; the coefficient values are stored as given, whatever their signs or
  // sums.
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  if (ensure_present(p.beta, {rows, p.nc, p.nstr}, err, "put_beta2: param%beta") != 0) return -1;
  // After the shape check, x is (ncov+1) x nc, so its extents bound the copy.
  for (int64_t c = 1; c <= x.cols(); ++c)
    for (int64_t m = 1; m <= x.rows(); ++m) p.beta(m, c, stratum) = x(m, c);
  return 0;
}

int32_t get_beta2(dynamic_array<double, 2>& x, const param_type& p, error_type& err,
                  int32_t stratum) {
  constexpr std::string_view r = "get_beta2";
  if (refuse_missing(p.beta, err, r, "beta")) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  return fill_matrix(
      x, int64_t{p.ncov} + 1, p.nc, [&](int64_t m, int64_t c) { return p.beta(m, c, stratum); },
      err, "get_beta2: beta2");
}

int32_t put_delta_beta2(matrix_view<const double> x, param_type& p, error_type& err,
                        int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "put_delta_beta2";
  if (refuse_unshaped(p, err, r)) return -1;
  const int64_t rows = int64_t{p.ncov_delta} + 1;
  // delta_beta2 is (ncov_delta+1) x ns, and the message names the row bound "ncov_delta + 1".
  if (refuse_rows_cols(err, r, "delta_beta2", x.rows(), x.cols(), rows, "ncov_delta + 1", p.ns,
                       "NS"))
    return -1;
  if (refuse_index(err, r, kArgClss, clss, p.nc)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // There is one slice per clss and stratum of an (ncov_delta+1) x ns x nc x nstr array.
  if (ensure_present(p.delta_beta, {rows, p.ns, p.nc, p.nstr}, err,
                     "put_delta_beta2: param%delta_beta") != 0)
    return -1;
  for (int64_t s = 1; s <= x.cols(); ++s)
    for (int64_t m = 1; m <= x.rows(); ++m) p.delta_beta(m, s, clss, stratum) = x(m, s);
  return 0;
}

int32_t get_delta_beta2(dynamic_array<double, 2>& x, const param_type& p, error_type& err,
                        int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "get_delta_beta2";
  if (refuse_missing(p.delta_beta, err, r, "delta_beta")) return -1;
  if (refuse_index(err, r, kArgClss, clss, p.nc)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // x comes back (ncov_delta+1) x ns.
  return fill_matrix(
      x, int64_t{p.ncov_delta} + 1, p.ns,
      [&](int64_t m, int64_t s) { return p.delta_beta(m, s, clss, stratum); }, err,
      "get_delta_beta2: delta_beta2");
}

int32_t put_tau_beta2(matrix_view<const double> x, param_type& p, error_type& err,
                      int32_t status, int32_t transition, int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "put_tau_beta2";
  if (refuse_unshaped(p, err, r)) return -1;
  const int64_t rows = int64_t{p.ncov_tau} + 1;
  // Transitions number nt - 1 here too, and this count is the fourth extent of tau_beta.
  const int64_t ntr = int64_t{p.nt} - 1;
  if (refuse_rows_cols(err, r, "tau_beta2", x.rows(), x.cols(), rows, "ncov_tau+1", p.ns, "NS"))
    return -1;
  // status is the third index of tau_beta, bounded by ns like the second.
  if (refuse_index(err, r, kArgStatus, status, p.ns)) return -1;
  if (refuse_index(err, r, kArgTransition, transition, ntr)) return -1;
  if (refuse_index(err, r, kArgClss, clss, p.nc)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // The array has six extents: (ncov_tau+1) x ns x ns x (nt-1) x nc x nstr.
  if (ensure_present(p.tau_beta, {rows, p.ns, p.ns, ntr, p.nc, p.nstr}, err,
                     "put_tau_beta2: param%tau_beta") != 0)
    return -1;
  // Column `to` of x goes to tau_beta(:, to, status, ...), each column holding its ncov_tau+1
  // coefficients.
  for (int64_t to = 1; to <= x.cols(); ++to)
    for (int64_t m = 1; m <= x.rows(); ++m)
      p.tau_beta(m, to, status, transition, clss, stratum) = x(m, to);
  return 0;
}

int32_t get_tau_beta2(dynamic_array<double, 2>& x, const param_type& p, error_type& err,
                      int32_t status, int32_t transition, int32_t clss, int32_t stratum) {
  constexpr std::string_view r = "get_tau_beta2";
  if (refuse_missing(p.tau_beta, err, r, "tau_beta")) return -1;
  // Checked in this order on purpose; the setter checks in argument order.
  if (refuse_index(err, r, kArgClss, clss, p.nc)) return -1;
  if (refuse_index(err, r, kArgStratum, stratum, p.nstr)) return -1;
  // Transition and status come last here, so a call with several bad indices is refused for clss
  // first, whereas put_tau_beta2 refuses status first.
  if (refuse_index(err, r, kArgTransition, transition, int64_t{p.nt} - 1)) return -1;
  if (refuse_index(err, r, kArgStatus, status, p.ns)) return -1;
  // x comes back (ncov_tau+1) x ns, the shape put_tau_beta2 takes.
  return fill_matrix(
      x, int64_t{p.ncov_tau} + 1, p.ns,
      [&](int64_t m, int64_t to) { return p.tau_beta(m, to, status, transition, clss, stratum); },
      err, "get_tau_beta2: tau_beta2");
}

}  // namespace zoq::param

#include "core/numerics/logit_model_rows.h"

#include <algorithm>
#include <cfloat>

#include "core/simd/copies.h"
#include "core/simd/lane_math.h"

namespace zoq::logit_model::rows {

namespace {

// Four rows side by side (eight for the exponentials of 512-bit copies: the same operations lane
// by lane, so the same bits).
using simd::isa;
using simd::mask4;
using simd::vec4;

constexpr double kTiny = DBL_MIN;

inline ZOQ_ALWAYS_INLINE vec4 load(const double* p) { return simd::load<vec4>(p); }
inline ZOQ_ALWAYS_INLINE vec4 splat(double s) { return simd::splat<vec4>(s); }
using simd::store;
// The four partial sums at p joined in their fixed order.
inline ZOQ_ALWAYS_INLINE double fold(const double* p) { return simd::sum(load(p)); }

// One block of rows (a multiple of 4, row stride 1): matrices at base[i + k * col].
struct block_args {
  int64_t p = 0, r = 0, baseline = 0;
  const double* x = nullptr;
  int64_t x_col = 0;
  const double* y = nullptr;
  int64_t y_col = 0;
  const double* weight = nullptr;  // null: ones
  bool weighted = false;
  bool ones_first = false;  // every row's first column is 1
  bool loglik = true;  // false: no log-likelihood, its partial sums stay 0
  bool loglik_only = false;  // the log-likelihood alone: score and information stay 0
  const double* beta = nullptr;
  double* fitted_prob = nullptr;  // null: not kept
  double* fitted_count = nullptr;
  int64_t fitted_col = 0;
  double* tmp = nullptr;  // 2 B r + 4 r + B (1 + m + m(m+1)/2 + p(p+1)/2), m = r - 1
  double* acc = nullptr;  // 4 (1 + (r-1)p + (r-1)r/2 p(p+1)/2): four partial sums of each sum
};

// Sizes of a block's loops: P columns of x and R categories when given at compile time (the
// common small models, whose loops then unroll), else those of the call.
template <int P, int R>
struct sizes {
  int64_t p, r;
  explicit sizes(const block_args& a) : p(P > 0 ? P : a.p), r(R > 0 ? R : a.r) {}
};

// Four lanes for each of N categories: registers when N is known, else the scratch at `mem`.
template <int N>
struct lane_rows {
  vec4 v[N];
  explicit lane_rows(double*) {}
  inline ZOQ_ALWAYS_INLINE vec4 get(int64_t k) const { return v[k]; }
  inline ZOQ_ALWAYS_INLINE void set(int64_t k, const vec4& x) { v[k] = x; }
};
template <>
struct lane_rows<0> {
  double* mem;
  explicit lane_rows(double* at) : mem(at) {}
  inline ZOQ_ALWAYS_INLINE vec4 get(int64_t k) const { return load(mem + 4 * k); }
  inline ZOQ_ALWAYS_INLINE void set(int64_t k, const vec4& x) { store(mem + 4 * k, x); }
};

// Linear predictors of every row of the block, category by category (the baseline's are 0),
// and their exponentials. A row whose largest predictor passes kShiftFrom has every predictor
// taken less that largest, so that its largest term is 1 and no exponential overflows however
// far out the row lies; the others are taken as they are (their largest term is then at most
// e^kShiftFrom), and rows are independent here, so the long dependency chains of the
// exponential overlap. Returns the lanes whose predictor is not finite.
//
//   tmp, 2B doubles a category (B = kBlockRows), then each row's shift at `shift`:
//
//              t = 0 1 2 3 | 4 5 6 7 | ... rows4-1
//     k = 0   [ eta_0(t) - shift(t)                  ][ exp of it ]
//     k = 1   [ sum_j x(t, j) beta(j, 1) - shift(t)  ][ exp of it ]
//     ...
//     shift   [ the largest of eta_k(t) where it passes kShiftFrom, else 0 ]
//
//   Lanes: the rows t, four a vector (eight for the 512-bit exponentials); the columns j and
//   the categories k are loops, j in order, so each row's sum is the plain loop's.
template <int P, int R, int W>
inline ZOQ_ALWAYS_INLINE mask4 block_exps(const block_args& a, int64_t rows4, double* shift) {
  const sizes<P, R> z(a);
  mask4 bad = {0, 0, 0, 0};
  mask4 far = {0, 0, 0, 0};
  for (int64_t k = 0; k < z.r; ++k) {
    if (k == a.baseline) continue;
    double* const eta_k = a.tmp + 2 * kBlockRows * k;
    const double* bk = a.beta + k * z.p;
    // A first column of ones adds its coefficient itself (times 1 is exact).
    const int64_t j0 = a.ones_first ? 1 : 0;
    const vec4 eta0 = splat(a.ones_first ? 0.0 + bk[0] : 0.0);
    for (int64_t t = 0; t < rows4; t += 4) {
      vec4 eta = eta0;
      for (int64_t j = j0; j < z.p; ++j) eta += load(a.x + j * a.x_col + t) * bk[j];
      // "Fail unless valid": a predictor not a number or infinite is refused.
      bad |= ~((eta <= DBL_MAX) & (eta >= -DBL_MAX));
      far |= eta > kShiftFrom;
      store(eta_k + t, eta);
    }
  }
  // A row is shifted exactly where one of its predictors passes kShiftFrom: with none in the
  // block, every shift is 0 and the predictors stand as they are.
  const bool shifted = simd::any(far);
  if (shifted) {
    for (int64_t t = 0; t < rows4; t += 4) store(shift + t, splat(0.0));
    for (int64_t k = 0; k < z.r; ++k) {
      if (k == a.baseline) continue;
      const double* const eta_k = a.tmp + 2 * kBlockRows * k;
      for (int64_t t = 0; t < rows4; t += 4) {
        const vec4 eta = load(eta_k + t);
        const vec4 most = load(shift + t);
        store(shift + t, ((eta > kShiftFrom) & (eta > most)) ? eta : most);
      }
    }
  }
  for (int64_t k = 0; k < z.r; ++k) {
    double* const eta_k = a.tmp + 2 * kBlockRows * k;
    double* const e_k = eta_k + kBlockRows;
    if (k == a.baseline && !shifted) {
      for (int64_t t = 0; t < rows4; t += 4) {
        store(eta_k + t, splat(0.0));
        store(e_k + t, splat(1.0));
      }
      continue;
    }
    mask4 off = {0, 0, 0, 0};
    if (shifted)
      for (int64_t t = 0; t < rows4; t += 4) {
        const vec4 eta = (k == a.baseline ? splat(0.0) : load(eta_k + t)) - load(shift + t);
        off |= simd::outside_exp_normal(eta);
        store(eta_k + t, eta);
      }
    else
      for (int64_t t = 0; t < rows4; t += 4) off |= simd::outside_exp_normal(load(eta_k + t));
    simd::exp_batch<W>(eta_k, e_k, rows4, !simd::any(off));
  }
  return bad;
}

// What rows t..t+3 add, kept per row for the sums below: the weighted log-likelihood, the
// residual of each free category and the weight W(q, q2) of each pair of free categories
// q <= q2 in the information.
//
//   in:  eta_k (less the row's shift), exp eta_k, y_k, w of the four rows (one vector),
//        den = sum_k exp eta_k (at least 1: the largest term is at least 1)
//   out, rows of B doubles after the p_k:          (lane = row t)
//     ll(t)        w sum_k y_k (eta_k - ln den)
//     resid(q, t)  w (y_q - total p_q)              q: the m free categories
//     W(h, t)      w total p_q (delta(q, q2) - p_q2) h: the pairs q <= q2
//
//   Lanes: the four rows; the categories are loops, unrolled when R is known (p_k then stays
//   in registers). Without LogLik, ll(t) is neither taken nor stored: the logarithm and the
//   terms are a third of a row's arithmetic.
template <int P, int R, bool Weighted, bool LogLik>
inline ZOQ_ALWAYS_INLINE void block_terms(const block_args& a, int64_t t) {
  constexpr int64_t B = kBlockRows;
  const sizes<P, R> z(a);
  const int64_t r = z.r;
  const double* const eta_e = a.tmp;  // eta of category k at 2Bk, its exponential at 2Bk + B
  lane_rows<R> p_k(a.tmp + 2 * B * r);
  double* const ll_row = a.tmp + 2 * B * r + 4 * r;
  double* const resid_row = ll_row + B;
  double* const w_row = resid_row + B * (r - 1);

  vec4 total = splat(0.0);
  for (int64_t k = 0; k < r; ++k) total += load(a.y + k * a.y_col + t);
  vec4 den = splat(0.0);
  for (int64_t k = 0; k < r; ++k) den += load(eta_e + 2 * B * k + B + t);
  // ln p_k = eta_k - ln den: one logarithm per row.
  const vec4 log_den = LogLik ? simd::lane_log_from_one(den) : den;
  const vec4 inv_den = 1.0 / den;
  const vec4 w = a.weight != nullptr ? load(a.weight + t) : splat(1.0);
  // Equal weights leave the score and information unscaled (times 1 is exact).
  auto scaled = [&w](const vec4& x) ZOQ_ALWAYS_INLINE { return Weighted ? w * x : x; };
  vec4 ll = splat(0.0);
  for (int64_t k = 0; k < r; ++k) {
    const vec4 pk = load(eta_e + 2 * B * k + B + t) * inv_den;
    p_k.set(k, pk);
    if (LogLik) {
      const vec4 yk = load(a.y + k * a.y_col + t);
      // ln p_k is finite even where p_k is below the least double: a far row keeps its term.
      const mask4 take = yk >= kTiny;
      ll += take ? yk * (load(eta_e + 2 * B * k + t) - log_den) : splat(0.0);
    }
    if (a.fitted_prob != nullptr) {
      store(a.fitted_prob + k * a.fitted_col + t, pk);
      store(a.fitted_count + k * a.fitted_col + t, total * pk);
    }
  }
  if (LogLik) store(ll_row + t, w * ll);
  int64_t h = 0;
  for (int64_t k = 0, q = 0; k < r; ++k) {
    if (k == a.baseline) continue;
    const vec4 pk = p_k.get(k);
    const vec4 mk = total * pk;
    store(resid_row + B * q + t, scaled(load(a.y + k * a.y_col + t) - mk));
    for (int64_t k2 = k; k2 < r; ++k2) {
      if (k2 == a.baseline) continue;
      const vec4 wqq = k2 == k ? scaled(mk * (1.0 - pk)) : scaled(p_k.get(k2) * (0.0 - mk));
      store(w_row + B * h + t, wqq);
      ++h;
    }
    ++q;
  }
}

// G sums at once, acc[e] (four partial sums each) += f[e][t] g[e][t] over the rows of the
// block, or f[e][t] alone without Mul: each sum still takes the rows in order, but G chains of
// additions overlap instead of each waiting on its own last addition.
//
//              t = 0 1 2 3 | 4 5 6 7 | ... rows4-1
//     f[e]    [ f f f f    | f f f f | ...          ]
//   x g[e]    [ g g g g    | g g g g | ...          ]
//   + acc[e]  [ s0 s1 s2 s3 ]  lane l takes the rows t = l mod 4
//
//   Lanes: the rows, four a vector; the G sums are unrolled side by side within each step.
template <int G, bool Mul>
inline ZOQ_ALWAYS_INLINE void add_products(double* const* acc, const double* const* f,
                                  const double* const* g, int64_t rows4) {
  vec4 s[G];
  for (int e = 0; e < G; ++e) s[e] = load(acc[e]);
  for (int64_t t = 0; t < rows4; t += 4)
    for (int e = 0; e < G; ++e) s[e] += Mul ? load(f[e] + t) * load(g[e] + t) : load(f[e] + t);
  for (int e = 0; e < G; ++e) store(acc[e], s[e]);
}

// Sums waiting to be added, in groups of eight with a second factor and eight without.
struct pending_sums {
  double* acc[2][8];
  const double* f[2][8];
  const double* g[2][8];
  int count[2] = {0, 0};

  template <bool Mul>
  inline ZOQ_ALWAYS_INLINE void flush(int64_t rows4) {
    const int l = Mul ? 1 : 0;
    int e = 0;
    if (count[l] == 8) add_products<8, Mul>(acc[l], f[l], g[l], rows4), e = 8;
    if (count[l] - e >= 4) add_products<4, Mul>(acc[l] + e, f[l] + e, g[l] + e, rows4), e += 4;
    for (; e < count[l]; ++e) add_products<1, Mul>(acc[l] + e, f[l] + e, g[l] + e, rows4);
    count[l] = 0;
  }
  // acc += f g, or f alone when g is null.
  inline ZOQ_ALWAYS_INLINE void add(double* at, const double* fe, const double* ge, int64_t rows4) {
    const int l = ge != nullptr ? 1 : 0;
    acc[l][count[l]] = at;
    f[l][count[l]] = fe;
    g[l][count[l]] = ge;
    if (++count[l] < 8) return;
    if (l == 1) flush<true>(rows4);
    else flush<false>(rows4);
  }
};

// The block's rows into the partial sums. The information is kept once for each pair of
// categories q <= q2 and each pair of columns j <= j2: entry ((q, j), (q2, j2)) of the
// information is the sum of W(q, q2) x_j x_j2 over the rows, whichever of them comes first.
// The sums lie in acc in the order log-likelihood, score, information. When the first column is
// all ones, x_0 x_j is x_j itself and a sum whose other factor is 1 is a sum of the first
// factor alone: the same figures with fewer products.
//
//   acc, four partial sums each:
//     [ ll ][ score (q, j): m x p ][ information (h, u): m(m+1)/2 x p(p+1)/2 ]
//       ll    += sum_t ll(t)
//       score += sum_t resid(q, t) x(t, j)
//       info  += sum_t W(h, t) xx(u, t)      xx(u, t) = x(t, j) x(t, j2), u the pair j <= j2
//
//   Lanes: the rows, four a vector (block_terms, the xx rows, add_products).
template <int P, int R>
inline ZOQ_ALWAYS_INLINE void block_sums(const block_args& a, int64_t rows4) {
  constexpr int64_t B = kBlockRows;
  const sizes<P, R> z(a);
  const int64_t p = z.p, m = z.r - 1, npp = p * (p + 1) / 2;
  const bool one = a.ones_first;
  if (a.weighted && a.loglik) {
    for (int64_t t = 0; t < rows4; t += 4) block_terms<P, R, true, true>(a, t);
  } else if (a.weighted) {
    for (int64_t t = 0; t < rows4; t += 4) block_terms<P, R, true, false>(a, t);
  } else if (a.loglik) {
    for (int64_t t = 0; t < rows4; t += 4) block_terms<P, R, false, true>(a, t);
  } else {
    for (int64_t t = 0; t < rows4; t += 4) block_terms<P, R, false, false>(a, t);
  }
  const double* const ll_row = a.tmp + 2 * B * z.r + 4 * z.r;
  pending_sums sums;
  if (a.loglik) sums.add(a.acc, ll_row, nullptr, rows4);
  if (a.loglik_only) {
    sums.flush<false>(rows4);
    return;
  }
  const double* const resid_row = ll_row + B;
  const double* const w_row = resid_row + B * m;
  double* const xx = const_cast<double*>(w_row) + B * (m * (m + 1) / 2);
  for (int64_t j = one ? 1 : 0, u = one ? p : 0; j < p; ++j)
    for (int64_t j2 = j; j2 < p; ++j2, ++u)
      for (int64_t t = 0; t < rows4; t += 4)
        store(xx + B * u + t, load(a.x + j * a.x_col + t) * load(a.x + j2 * a.x_col + t));
  // Column j of x, or null for a column of ones; the pair u of columns (the first p pairs are
  // those of column 0).
  auto column = [&](int64_t j) { return one && j == 0 ? nullptr : a.x + j * a.x_col; };
  auto pair = [&](int64_t u) { return one && u < p ? column(u) : xx + B * u; };
  double* const acc_score = a.acc + 4;
  double* const acc_info = acc_score + 4 * m * p;
  for (int64_t q = 0; q < m; ++q)
    for (int64_t j = 0; j < p; ++j)
      sums.add(acc_score + 4 * (q * p + j), resid_row + B * q, column(j), rows4);
  for (int64_t h = 0; h < m * (m + 1) / 2; ++h)
    for (int64_t u = 0; u < npp; ++u)
      sums.add(acc_info + 4 * (h * npp + u), w_row + B * h, pair(u), rows4);
  sums.flush<false>(rows4);
  sums.flush<true>(rows4);
}

// The exponentials take eight lanes in the 512-bit copies, four in the others.
template <isa L>
constexpr int kExpLanes = L == isa::avx512 ? 8 : 4;

template <int P, int R>
struct block_kernel {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE bool run(const block_args& a, int64_t rows4) {
    // The row of the log-likelihood's terms holds the rows' shifts until those terms are taken.
    const mask4 bad = block_exps<P, R, kExpLanes<L>>(a, rows4, a.tmp + 2 * kBlockRows * a.r + 4 * a.r);
    block_sums<P, R>(a, rows4);
    return !simd::any(bad);
  }
};

struct exp_kernel {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const double* in, double* out, int64_t count) {
    simd::exp_batch<kExpLanes<L>>(in, out, count);
  }
};

using block_fn = bool (*)(const block_args&, int64_t);

template <int P, int R>
block_fn block_of(isa level) {
  return simd::copies<block_kernel<P, R>, bool(const block_args&, int64_t)>::at(level);
}

// The kernel for p columns and r categories: compiled for 1 to 3 columns and 2 to 5
// categories, the sizes of a few covariates on a few classes; any other size takes the
// general one.
template <int P>
block_fn block_for_categories(int64_t r, isa level) {
  switch (r) {
    case 2: return block_of<P, 2>(level);
    case 3: return block_of<P, 3>(level);
    case 4: return block_of<P, 4>(level);
    case 5: return block_of<P, 5>(level);
    default: return block_of<P, 0>(level);
  }
}

block_fn block_for(int64_t p, int64_t r) {
  const isa level = simd::current();
  switch (p) {
    case 1: return block_for_categories<1>(r, level);
    case 2: return block_for_categories<2>(r, level);
    case 3: return block_for_categories<3>(r, level);
    default: return block_of<0, 0>(level);
  }
}

int64_t triangle(int64_t k) { return k * (k + 1) / 2; }
// Position of the pair i <= i2 among the pairs of 0..k-1, taken by i, then i2.
int64_t pair_index(int64_t i, int64_t i2, int64_t k) { return i * k - i * (i - 1) / 2 + (i2 - i); }

int64_t tmp_doubles(int64_t p, int64_t r) {
  const int64_t m = r - 1;
  return 2 * kBlockRows * r + 4 * r + kBlockRows * (1 + m + triangle(m) + triangle(p));
}

}  // namespace

int64_t scratch_doubles(int64_t p, int64_t r) {
  const int64_t m = r - 1;
  return kBlockRows * (p + 5 * r + 1) + tmp_doubles(p, r) + 4 * (1 + m * p + triangle(m) * triangle(p));
}

bool sum_chunk(const pass_input& in, int64_t first, int64_t last, double* slot, int64_t score_at,
               int64_t info_at, int64_t ld, double* scratch) {
  const int64_t p = in.p, r = in.r, m = r - 1, npar = m * p, B = kBlockRows;
  double* const xg = scratch;
  double* const yg = xg + B * p;
  double* const wg = yg + B * r;
  double* const fpg = wg + B;
  double* const fcg = fpg + B * r;
  block_args a;
  a.p = p;
  a.r = r;
  a.baseline = in.baseline;
  a.weighted = in.weighted;
  a.loglik = in.loglik || in.loglik_only;
  a.loglik_only = in.loglik_only;
  a.beta = in.beta;
  a.tmp = fcg + B * r;
  a.acc = a.tmp + tmp_doubles(p, r);
  const int64_t nacc = 4 * (1 + npar + triangle(m) * triangle(p));
  std::fill(a.acc, a.acc + nacc, 0.0);
  const bool direct = in.x_row == 1 && in.y_row == 1 && (in.weight == nullptr || in.weight_stride == 1);
  const bool fitted = in.fitted_prob != nullptr && !in.loglik_only;
  const block_fn run_block = block_for(p, r);
  auto in_group = [&in](int64_t i) { return in.grpvar[i * in.grpvar_stride] == in.group; };
  // Rows s.. of the block read where they lie.
  auto in_place = [&](int64_t s, int64_t rows) {
    a.x = in.x + s;
    a.x_col = in.x_col;
    a.y = in.y + s;
    a.y_col = in.y_col;
    a.weight = in.weight != nullptr ? in.weight + s : nullptr;
    a.fitted_prob = fitted ? in.fitted_prob + s : nullptr;
    a.fitted_count = fitted ? in.fitted_count + s : nullptr;
    a.fitted_col = in.n;
    a.ones_first = in.ones_first;
    return run_block(a, rows);
  };

  for (int64_t s = first; s < last; s += B) {
    const int64_t len = std::min(B, last - s);
    int64_t count = 0;
    if (in.grpvar_stride == 1) {
      // Contiguous, the count vectorizes.
      const int32_t* const gv = in.grpvar + s;
      for (int64_t i = 0; i < len; ++i) count += gv[i] == in.group ? 1 : 0;
    } else {
      for (int64_t i = s; i < s + len; ++i) count += in_group(i) ? 1 : 0;
    }
    if (count == 0) continue;
    if (direct && count == len && len % 4 == 0) {
      if (!in_place(s, len)) return false;
      continue;
    }
    // A block wholly of the group is read in place but for its last len % 4 rows: those go
    // on, gathered, at the lane they take in place (the rows before them a multiple of 4).
    const int64_t lead = direct && count == len ? len / 4 * 4 : 0;
    if (lead > 0 && !in_place(s, lead)) return false;
    // The group's rows of the block side by side, then zero rows up to a multiple of 4: a
    // zero row adds exactly nothing.
    const int64_t rows4 = (count - lead + 3) / 4 * 4;
    int64_t t = 0;
    for (int64_t i = s + lead; i < s + len; ++i) {
      if (!in_group(i)) continue;
      for (int64_t j = 0; j < p; ++j) xg[j * B + t] = in.x[i * in.x_row + j * in.x_col];
      for (int64_t k = 0; k < r; ++k) yg[k * B + t] = in.y[i * in.y_row + k * in.y_col];
      if (in.weight != nullptr) wg[t] = in.weight[i * in.weight_stride];
      ++t;
    }
    for (; t < rows4; ++t) {
      for (int64_t j = 0; j < p; ++j) xg[j * B + t] = 0.0;
      for (int64_t k = 0; k < r; ++k) yg[k * B + t] = 0.0;
      wg[t] = 0.0;
    }
    a.x = xg;
    a.x_col = B;
    a.y = yg;
    a.y_col = B;
    a.weight = in.weight != nullptr ? wg : nullptr;
    a.fitted_prob = fitted ? fpg : nullptr;
    a.fitted_count = fitted ? fcg : nullptr;
    a.fitted_col = B;
    // The zero rows that fill the block have no column of ones.
    a.ones_first = false;
    if (!run_block(a, rows4)) return false;
    if (!fitted) continue;
    t = 0;
    for (int64_t i = s + lead; i < s + len; ++i) {
      if (!in_group(i)) continue;
      for (int64_t k = 0; k < r; ++k) {
        in.fitted_prob[i + k * in.n] = fpg[k * B + t];
        in.fitted_count[i + k * in.n] = fcg[k * B + t];
      }
      ++t;
    }
  }

  const double* const acc_score = a.acc + 4;
  const double* const acc_info = acc_score + 4 * npar;
  slot[0] = fold(a.acc);
  for (int64_t e = 0; e < npar; ++e) slot[score_at + e] = fold(acc_score + 4 * e);
  for (int64_t b = 0; b < npar; ++b)
    for (int64_t e = b; e < npar; ++e) {
      const int64_t qb = b / p, jb = b % p, qe = e / p, je = e % p;
      const int64_t h = pair_index(std::min(qb, qe), std::max(qb, qe), m);
      const int64_t u = pair_index(std::min(jb, je), std::max(jb, je), p);
      slot[info_at + e + b * ld] = fold(acc_info + 4 * (h * triangle(p) + u));
    }
  return true;
}

void exp_rows(const double* in, double* out, int64_t count) {
  simd::copies<exp_kernel, void(const double*, double*, int64_t)>::run(in, out, count);
}

}  // namespace zoq::logit_model::rows

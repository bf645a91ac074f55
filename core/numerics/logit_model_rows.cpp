#include "core/numerics/logit_model_rows.h"

#include <algorithm>
#include <atomic>
#include <cfloat>

namespace zoq::logit_model::rows {

namespace {

// The helpers below return four-lane vectors by value; they are always inlined, so no call
// ever returns one and the warning on the calling convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Four rows, as GCC lowers them: one register with AVX2, two without.
typedef double v4 __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));
typedef unsigned long long v4u __attribute__((vector_size(32)));
// Eight rows, for the exponentials of processors with 512-bit vectors: the same operations
// lane by lane, so the same bits.
typedef double v8 __attribute__((vector_size(64)));
typedef unsigned long long v8u __attribute__((vector_size(64)));
typedef double v8_at __attribute__((vector_size(64), aligned(8)));  // at any double's address
template <class V>
struct bits_of;
template <>
struct bits_of<v4> {
  using type = v4u;
};
template <>
struct bits_of<v8> {
  using type = v8u;
};

#define ZOQ_ROWS_INLINE inline __attribute__((always_inline))

constexpr double kMaxExpArg = 709.782712893384;
constexpr double kTiny = DBL_MIN;
constexpr double kShift = 0x1.8p52;  // adding and taking it away rounds to an integer
constexpr double kInvLn2 = 1.4426950408889634;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 significant bits: k * hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;
constexpr double kSqrt2 = 1.4142135623730951;

// Four doubles at any double's address. Accessed as doubles (not bytes), so that a store is
// known not to change the pointers and sizes a kernel holds in registers.
typedef double v4_at __attribute__((vector_size(32), aligned(8)));
ZOQ_ROWS_INLINE v4 load(const double* p) { return *reinterpret_cast<const v4_at*>(p); }
ZOQ_ROWS_INLINE void store(double* p, const v4& v) { *reinterpret_cast<v4_at*>(p) = v; }
ZOQ_ROWS_INLINE v4 splat(double s) { return v4{s, s, s, s}; }
// Lanes joined in a fixed order.
ZOQ_ROWS_INLINE double fold(const double* p) { return (p[0] + p[1]) + (p[2] + p[3]); }

// exp(x) = 2^k exp(r), |r| <= ln2 / 2, with exp(r) by its Taylor series to r^13 (truncation
// below 1e-17; evaluated in Estrin's order, whose short dependency chains let the rows
// overlap) and 2^k applied as two powers so that no step overflows; below -746 the result is 0
// as it rounds to. With Normal set, every argument lies in [kNormalLow, kNormalHigh]: 2^k is
// then a normal number and scales exp(r) at once, exactly as the two powers would.
constexpr double kNormalLow = -708.0, kNormalHigh = 709.0;
template <bool Normal = false, class V = v4>
ZOQ_ROWS_INLINE V exp4(const V& arg) {
  using U = typename bits_of<V>::type;
  const V lowest = V{} - 746.0;
  const V x = Normal ? arg : (arg < lowest ? lowest : arg);
  const V kd = (x * kInvLn2 + kShift) - kShift;
  const V r = (x - kd * kLn2Hi) - kd * kLn2Lo;
  // (exp(r) - 1 - r) / r^2 = 1/2! + r/3! + ... + r^11/13!
  const V r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const V a0 = 1.0 / 2.0 + r * (1.0 / 6.0);
  const V a1 = 1.0 / 24.0 + r * (1.0 / 120.0);
  const V a2 = 1.0 / 720.0 + r * (1.0 / 5040.0);
  const V a3 = 1.0 / 40320.0 + r * (1.0 / 362880.0);
  const V a4 = 1.0 / 3628800.0 + r * (1.0 / 39916800.0);
  const V a5 = 1.0 / 479001600.0 + r * (1.0 / 6227020800.0);
  const V q = ((a0 + r2 * a1) + r4 * (a2 + r2 * a3)) + r8 * (a4 + r2 * a5);
  const V e = 1.0 + (r + r2 * q);
  if constexpr (Normal) return e * (V)(((U)(kd + (kShift + 1023.0))) << 52);
  // k = k1 + k2, each within the normal exponents; 2^k1 from the low bits of k1 + 1023 + shift.
  const V k1 = (kd * 0.5 + kShift) - kShift;
  const V k2 = kd - k1;
  const V s1 = (V)(((U)(k1 + (kShift + 1023.0))) << 52);
  const V s2 = (V)(((U)(k2 + (kShift + 1023.0))) << 52);
  return (e * s1) * s2;
}

// out[t] = exp(in[t]) for t < rows4 (a multiple of 4), eight at a time with W = 8; Normal as
// for exp4.
template <int W, bool Normal>
ZOQ_ROWS_INLINE void exp_lanes(const double* in, double* out, int64_t rows4) {
  int64_t t = 0;
  if constexpr (W == 8) {
    for (; t + 8 <= rows4; t += 8) {
      // A copy first: a reference would take the vector's own (whole-vector) alignment.
      const v8 x = *reinterpret_cast<const v8_at*>(in + t);
      *reinterpret_cast<v8_at*>(out + t) = exp4<Normal, v8>(x);
    }
  }
  for (; t < rows4; t += 4) store(out + t, exp4<Normal>(load(in + t)));
}

// Lanes outside [kNormalLow, kNormalHigh] (or not numbers).
ZOQ_ROWS_INLINE v4i off_normal(const v4& x) { return ~((x >= kNormalLow) & (x <= kNormalHigh)); }

ZOQ_ROWS_INLINE bool any(const v4i& m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// log(d) for d >= 1: d = 2^e m with m in [sqrt(1/2), sqrt(2)), log m = 2 atanh(s) with
// s = (m - 1) / (m + 1), |s| < 0.172, by its series to s^23.
ZOQ_ROWS_INLINE v4 log4(const v4& d) {
  const v4u bits = (v4u)d;
  const v4 m0 = (v4)((bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull);
  const v4 e0 = (v4)((bits >> 52) | 0x4330000000000000ull) - (0x1p52 + 1023.0);
  const v4i big = m0 > kSqrt2;
  const v4 m = big ? m0 * 0.5 : m0;
  const v4 e = big ? e0 + 1.0 : e0;
  const v4 f = m - 1.0;
  const v4 s = f / (2.0 + f);
  // (2 atanh(s) - 2s) / s = 2/3 z + 2/5 z^2 + ... + 2/23 z^11, z = s^2
  const v4 z = s * s, z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  const v4 a0 = 2.0 / 3.0 + z * (2.0 / 5.0);
  const v4 a1 = 2.0 / 7.0 + z * (2.0 / 9.0);
  const v4 a2 = 2.0 / 11.0 + z * (2.0 / 13.0);
  const v4 a3 = 2.0 / 15.0 + z * (2.0 / 17.0);
  const v4 a4 = 2.0 / 19.0 + z * (2.0 / 21.0);
  const v4 t = ((a0 + z2 * a1) + z4 * (a2 + z2 * a3)) + z8 * (a4 + z2 * (2.0 / 23.0));
  return e * kLn2 + (2.0 * s + s * (z * t));
}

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
  v4 v[N];
  explicit lane_rows(double*) {}
  ZOQ_ROWS_INLINE v4 get(int64_t k) const { return v[k]; }
  ZOQ_ROWS_INLINE void set(int64_t k, const v4& x) { v[k] = x; }
};
template <>
struct lane_rows<0> {
  double* mem;
  explicit lane_rows(double* at) : mem(at) {}
  ZOQ_ROWS_INLINE v4 get(int64_t k) const { return load(mem + 4 * k); }
  ZOQ_ROWS_INLINE void set(int64_t k, const v4& x) { store(mem + 4 * k, x); }
};

// Linear predictors and their exponentials of every row of the block, category by category
// (the baseline's are 0 and 1): rows are independent here, so the long dependency chains of
// the exponential overlap. Returns the lanes whose predictor is refused.
template <int P, int R, int W>
ZOQ_ROWS_INLINE v4i block_exps(const block_args& a, int64_t rows4) {
  const sizes<P, R> z(a);
  v4i bad = {0, 0, 0, 0};
  for (int64_t k = 0; k < z.r; ++k) {
    double* const eta_k = a.tmp + 2 * kBlockRows * k;
    double* const e_k = eta_k + kBlockRows;
    if (k == a.baseline) {
      for (int64_t t = 0; t < rows4; t += 4) {
        store(eta_k + t, splat(0.0));
        store(e_k + t, splat(1.0));
      }
      continue;
    }
    const double* bk = a.beta + k * z.p;
    v4i off = {0, 0, 0, 0};
    // A first column of ones adds its coefficient itself (times 1 is exact).
    const int64_t j0 = a.ones_first ? 1 : 0;
    const v4 eta0 = splat(a.ones_first ? 0.0 + bk[0] : 0.0);
    for (int64_t t = 0; t < rows4; t += 4) {
      v4 eta = eta0;
      for (int64_t j = j0; j < z.p; ++j) eta += load(a.x + j * a.x_col + t) * bk[j];
      // "Fail unless valid": a NaN predictor is refused with the overflow.
      bad |= ~(eta <= kMaxExpArg);
      off |= off_normal(eta);
      store(eta_k + t, eta);
    }
    if (any(off)) exp_lanes<W, false>(eta_k, e_k, rows4);
    else exp_lanes<W, true>(eta_k, e_k, rows4);
  }
  return bad;
}

// What rows t..t+3 add, kept per row for the sums below: the weighted log-likelihood, the
// residual of each free category and the weight W(q, q2) of each pair of free categories
// q <= q2 in the information.
template <int P, int R, bool Weighted>
ZOQ_ROWS_INLINE void block_terms(const block_args& a, int64_t t) {
  constexpr int64_t B = kBlockRows;
  const sizes<P, R> z(a);
  const int64_t r = z.r;
  const double* const eta_e = a.tmp;  // eta of category k at 2Bk, its exponential at 2Bk + B
  lane_rows<R> p_k(a.tmp + 2 * B * r);
  double* const ll_row = a.tmp + 2 * B * r + 4 * r;
  double* const resid_row = ll_row + B;
  double* const w_row = resid_row + B * (r - 1);

  v4 total = splat(0.0);
  for (int64_t k = 0; k < r; ++k) total += load(a.y + k * a.y_col + t);
  v4 den = splat(0.0);
  for (int64_t k = 0; k < r; ++k) den += load(eta_e + 2 * B * k + B + t);
  // ln p_k = eta_k - ln den: one logarithm per row.
  const v4 log_den = log4(den);
  const v4 inv_den = 1.0 / den;
  const v4 w = a.weight != nullptr ? load(a.weight + t) : splat(1.0);
  // Equal weights leave the score and information unscaled (times 1 is exact).
  auto scaled = [&w](const v4& x) __attribute__((always_inline)) { return Weighted ? w * x : x; };
  v4 ll = splat(0.0);
  for (int64_t k = 0; k < r; ++k) {
    const v4 pk = load(eta_e + 2 * B * k + B + t) * inv_den;
    p_k.set(k, pk);
    const v4 yk = load(a.y + k * a.y_col + t);
    const v4i take = (yk >= kTiny) & (pk >= kTiny);
    ll += take ? yk * (load(eta_e + 2 * B * k + t) - log_den) : splat(0.0);
    if (a.fitted_prob != nullptr) {
      store(a.fitted_prob + k * a.fitted_col + t, pk);
      store(a.fitted_count + k * a.fitted_col + t, total * pk);
    }
  }
  store(ll_row + t, w * ll);
  int64_t h = 0;
  for (int64_t k = 0, q = 0; k < r; ++k) {
    if (k == a.baseline) continue;
    const v4 pk = p_k.get(k);
    const v4 mk = total * pk;
    store(resid_row + B * q + t, scaled(load(a.y + k * a.y_col + t) - mk));
    for (int64_t k2 = k; k2 < r; ++k2) {
      if (k2 == a.baseline) continue;
      const v4 wqq = k2 == k ? scaled(mk * (1.0 - pk)) : scaled(p_k.get(k2) * (0.0 - mk));
      store(w_row + B * h + t, wqq);
      ++h;
    }
    ++q;
  }
}

// G sums at once, acc[e] (four partial sums each) += f[e][t] g[e][t] over the rows of the
// block, or f[e][t] alone without Mul: each sum still takes the rows in order, but G chains of
// additions overlap instead of each waiting on its own last addition.
template <int G, bool Mul>
ZOQ_ROWS_INLINE void add_products(double* const* acc, const double* const* f,
                                  const double* const* g, int64_t rows4) {
  v4 s[G];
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
  ZOQ_ROWS_INLINE void flush(int64_t rows4) {
    const int l = Mul ? 1 : 0;
    int e = 0;
    if (count[l] == 8) add_products<8, Mul>(acc[l], f[l], g[l], rows4), e = 8;
    if (count[l] - e >= 4) add_products<4, Mul>(acc[l] + e, f[l] + e, g[l] + e, rows4), e += 4;
    for (; e < count[l]; ++e) add_products<1, Mul>(acc[l] + e, f[l] + e, g[l] + e, rows4);
    count[l] = 0;
  }
  // acc += f g, or f alone when g is null.
  ZOQ_ROWS_INLINE void add(double* at, const double* fe, const double* ge, int64_t rows4) {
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
template <int P, int R>
ZOQ_ROWS_INLINE void block_sums(const block_args& a, int64_t rows4) {
  constexpr int64_t B = kBlockRows;
  const sizes<P, R> z(a);
  const int64_t p = z.p, m = z.r - 1, npp = p * (p + 1) / 2;
  const bool one = a.ones_first;
  if (a.weighted) {
    for (int64_t t = 0; t < rows4; t += 4) block_terms<P, R, true>(a, t);
  } else {
    for (int64_t t = 0; t < rows4; t += 4) block_terms<P, R, false>(a, t);
  }
  const double* const ll_row = a.tmp + 2 * B * z.r + 4 * z.r;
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
  pending_sums sums;
  double* const acc_score = a.acc + 4;
  double* const acc_info = acc_score + 4 * m * p;
  sums.add(a.acc, ll_row, nullptr, rows4);
  for (int64_t q = 0; q < m; ++q)
    for (int64_t j = 0; j < p; ++j)
      sums.add(acc_score + 4 * (q * p + j), resid_row + B * q, column(j), rows4);
  for (int64_t h = 0; h < m * (m + 1) / 2; ++h)
    for (int64_t u = 0; u < npp; ++u)
      sums.add(acc_info + 4 * (h * npp + u), w_row + B * h, pair(u), rows4);
  sums.flush<false>(rows4);
  sums.flush<true>(rows4);
}

template <int P, int R, int W>
ZOQ_ROWS_INLINE bool block_body(const block_args& a, int64_t rows4) {
  const v4i bad = block_exps<P, R, W>(a, rows4);
  block_sums<P, R>(a, rows4);
  return (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
}

template <int W>
ZOQ_ROWS_INLINE void exp_body(const double* in, double* out, int64_t count) {
  int64_t i = 0;
  v4i off = {0, 0, 0, 0};
  for (; i + 4 <= count; i += 4) off |= off_normal(load(in + i));
  if (!any(off)) exp_lanes<W, true>(in, out, i);
  else exp_lanes<W, false>(in, out, i);
  if (i < count) {
    double lanes[4] = {0.0, 0.0, 0.0, 0.0};
    for (int64_t l = 0; i + l < count; ++l) lanes[l] = in[i + l];
    store(lanes, exp4(load(lanes)));
    for (int64_t l = 0; i + l < count; ++l) out[i + l] = lanes[l];
  }
}

void exp_narrow(const double* in, double* out, int64_t count) { exp_body<4>(in, out, count); }
#if defined(__x86_64__) && defined(__GNUC__)
#define ZOQ_ROWS_WIDE 1
#define ZOQ_TARGET_512 __attribute__((target("avx512f,avx512vl")))
__attribute__((target("avx2"))) void exp_wide(const double* in, double* out, int64_t count) {
  exp_body<4>(in, out, count);
}
ZOQ_TARGET_512 void exp_wide512(const double* in, double* out, int64_t count) {
  exp_body<8>(in, out, count);
}
const bool kHasWide = __builtin_cpu_supports("avx2");
const bool kHasWide512 =
    kHasWide && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
#define ZOQ_ROWS_WIDE 0
const bool kHasWide = false;
const bool kHasWide512 = false;
#endif
std::atomic<bool> wide_allowed{true};
std::atomic<bool> wide512_allowed{true};
std::atomic<bool> ones_allowed{true};
bool use_wide() { return kHasWide && wide_allowed.load(std::memory_order_relaxed); }
// Lanes the kernels run on now: 8 (512-bit), 4 (AVX2) or 1 (plain), as the processor and the
// switches allow; read once per call.
int rows_width() {
  if (!use_wide()) return 1;
  return kHasWide512 && wide512_allowed.load(std::memory_order_relaxed) ? 8 : 4;
}

using block_fn = bool (*)(const block_args&, int64_t);

template <int P, int R>
bool block_narrow(const block_args& a, int64_t rows4) {
  return block_body<P, R, 4>(a, rows4);
}
#if ZOQ_ROWS_WIDE
template <int P, int R>
__attribute__((target("avx2"))) bool block_wide(const block_args& a, int64_t rows4) {
  return block_body<P, R, 4>(a, rows4);
}
template <int P, int R>
ZOQ_TARGET_512 bool block_wide512(const block_args& a, int64_t rows4) {
  return block_body<P, R, 8>(a, rows4);
}
#endif

template <int P, int R>
block_fn block_of(int width) {
#if ZOQ_ROWS_WIDE
  if (width == 8) return block_wide512<P, R>;
  if (width == 4) return block_wide<P, R>;
#endif
  return block_narrow<P, R>;
}

// The kernel for p columns and r categories: compiled for 1 to 3 columns and 2 to 5
// categories, the sizes of a few covariates on a few classes; any other size takes the
// general one.
template <int P>
block_fn block_for_categories(int64_t r, int width) {
  switch (r) {
    case 2: return block_of<P, 2>(width);
    case 3: return block_of<P, 3>(width);
    case 4: return block_of<P, 4>(width);
    case 5: return block_of<P, 5>(width);
    default: return block_of<P, 0>(width);
  }
}

block_fn block_for(int64_t p, int64_t r) {
  const int width = rows_width();
  switch (p) {
    case 1: return block_for_categories<1>(r, width);
    case 2: return block_for_categories<2>(r, width);
    case 3: return block_for_categories<3>(r, width);
    default: return block_of<0, 0>(width);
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
  a.beta = in.beta;
  a.tmp = fcg + B * r;
  a.acc = a.tmp + tmp_doubles(p, r);
  const int64_t nacc = 4 * (1 + npar + triangle(m) * triangle(p));
  std::fill(a.acc, a.acc + nacc, 0.0);
  const bool direct = in.x_row == 1 && in.y_row == 1 && (in.weight == nullptr || in.weight_stride == 1);
  const bool fitted = in.fitted_prob != nullptr;
  const block_fn run_block = block_for(p, r);
  const bool ones_first = in.ones_first && ones_allowed.load(std::memory_order_relaxed);
  auto in_group = [&in](int64_t i) { return in.grpvar[i * in.grpvar_stride] == in.group; };

  for (int64_t s = first; s < last; s += B) {
    const int64_t len = std::min(B, last - s);
    int64_t count = 0;
    for (int64_t i = s; i < s + len; ++i) count += in_group(i) ? 1 : 0;
    if (count == 0) continue;
    if (direct && count == len && len % 4 == 0) {
      a.x = in.x + s;
      a.x_col = in.x_col;
      a.y = in.y + s;
      a.y_col = in.y_col;
      a.weight = in.weight != nullptr ? in.weight + s : nullptr;
      a.fitted_prob = fitted ? in.fitted_prob + s : nullptr;
      a.fitted_count = fitted ? in.fitted_count + s : nullptr;
      a.fitted_col = in.n;
      a.ones_first = ones_first;
      if (!run_block(a, len)) return false;
      continue;
    }
    // The group's rows of the block side by side, then zero rows up to a multiple of 4: a
    // zero row adds exactly nothing.
    const int64_t rows4 = (count + 3) / 4 * 4;
    int64_t t = 0;
    for (int64_t i = s; i < s + len; ++i) {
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
    for (int64_t i = s; i < s + len; ++i) {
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
#if ZOQ_ROWS_WIDE
  const int width = rows_width();
  if (width == 8) return exp_wide512(in, out, count);
  if (width == 4) return exp_wide(in, out, count);
#endif
  exp_narrow(in, out, count);
}

bool allow_wide_rows(bool allow) { return wide_allowed.exchange(allow); }

bool allow_wide512_rows(bool allow) { return wide512_allowed.exchange(allow); }

bool allow_ones_first(bool allow) { return ones_allowed.exchange(allow); }

bool wide_rows() { return use_wide(); }

}  // namespace zoq::logit_model::rows

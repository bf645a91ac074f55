// The latent class kernel: E-step and M-step numerators of a model without status items in one
// pass over the cases. The answers are read from a one-byte copy, case by case. The item-response
// tables hold, for every item and answer, the class probabilities side by side (padded to whole
// vectors of four), with a row of ones for a missing answer, so a case's likelihoods are a chain
// of vector products without a branch. Cases go in batches: likelihoods, then posteriors, then
// counts, which items of up to four categories keep in registers for the batch and others add
// in memory. Every count still takes its cases one by one in case order, as the separate
// M-step does. Padding lanes carry a class probability of zero, so they add exact zeros. A case
// whose likelihoods are below the normal range in every class (hundreds of answered items) is
// formed again out of line on a scale that cannot underflow (rescaled_case).
//
// A batch, with s its cases in order, c the classes across the lanes, j the items, y the answers:
//   L[s][c]    = gam[c] * T[0][y(s,0)][c] * ... * T[J-1][y(s,J-1)][c]     likelihoods, item order
//   P[s][c]    = wt(s) * L[s][c] / (L[s][0] + ... + L[s][C-1])            posteriors, class order
//   N[j][k][c] += F[j][y(s,j)][k][c] * P[s][c]   for s = 0, 1, ...         counts, case order
// F is 1 at k = y, 0 at the other answers, T[j][k] when j is unanswered (y = 0). For items of up
// to four answers N stays in registers through the batch, in units of whole vectors:
//         |<--------------- unit: items j, j+1 of three answers, four classes --------------->|
//   N     | j,k1: c0..c3  j,k2: c0..c3 | j,k3: c0..c3  j+1,k1: ... | j+1,k2: ...  j+1,k3: ... |
//         |<------ vector of 8 ------->|<------ vector of 8 ------->|<------ vector of 8 ------>|
//   +=  F[unit][y(s,j) * 4 + y(s,j+1)] (three vectors, one load each)  *  | P[s] | P[s] |
// Loops: cases outside, in order; units and their vectors inside, unrolled; four-lane vectors
// (AVX2) take the same lanes in halves.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "core/estimation/pass/latent_class_layout.h"
#include "core/estimation/pass/scaled_product.h"
#include "core/simd/copies.h"
#include "core/simd/isa.h"
#include "core/simd/lane_math.h"

namespace zoq::estimation::detail::latent_class {

namespace {

// Four classes side by side; operations are lane by lane, so every copy gives the same bits.
using simd::vec4;

// The log of a product of case likelihoods, kept as a mantissa in [1, 2) and a sum of
// exponents: one logarithm per chunk instead of one per case, for the iterations' history. Every
// likelihood added is normal and finite. Within a batch the mantissas are multiplied on four
// independent chains.
struct log_sum {
  static constexpr uint64_t kMantissa = 0x000FFFFFFFFFFFFFull, kOne = 0x3FF0000000000000ull;
  static double mantissa_of(double d) {
    return std::bit_cast<double>((std::bit_cast<uint64_t>(d) & kMantissa) | kOne);
  }
  static int64_t exponent_of(double d) {
    return static_cast<int64_t>(std::bit_cast<uint64_t>(d) >> 52) - 1023;
  }
  // A product p of mantissas (far from overflow) and the sum e of their exponents.
  void add_product(double p, int64_t e) {
    const double m = mantissa * p;
    exponent += e + exponent_of(m);
    mantissa = mantissa_of(m);
  }
  double total() const {
    // ln 2 in two parts; the first has 21 significant bits, so its product is exact.
    constexpr double kLn2Hi = 0x1.62e42p-1, kLn2Lo = 0x1.fdf473dep-22;
    const double e = static_cast<double>(exponent);
    return (std::log(mantissa) + e * kLn2Lo) + e * kLn2Hi;
  }
  double mantissa = 1.0;
  int64_t exponent = 0;
};

// Vectors of a class row held by a kernel for NV (0: any number).
template <int NV>
constexpr int vectors_of = NV > 0 ? NV : kMaxVectors;

// The counts of G units of U items from item j0 over a batch's cases (weighted posteriors pw in
// buf), held in registers on W lanes for the batch: the unit's rows, R * cp doubles an item, in
// vectors of W lanes and then of four for what is left. Every row adds pw times its factor (fac:
// the first unit's; 1 at the answer given, 0 at the others, the old probability everywhere when
// the item is unanswered). So every row takes every case in case order; the zeros change
// nothing, the rest are the additions of the case-by-case counts. Lane by lane the operations
// are the same at any W.
template <int NV, int R, int W, int U, int G>
inline ZOQ_ALWAYS_INLINE void count_group(const lca_layout& a, int64_t j0, const double* fac,
                                               double* acc, const int64_t* idx, const double* buf,
                                               int64_t nb) {
  using V = simd::vec<W>;
  constexpr int64_t cp = NV * kLanes, len = R * cp, k1 = R + 1, row_j = k1 * cp;
  constexpr int64_t block = U * len, unit_fac = unit_answers(k1, U) * block;
  constexpr int nw = static_cast<int>(block / W), n4 = static_cast<int>(block % W / kLanes);
  // Four lanes from unit offset o of unit g: in the rows of one item, after its missing row.
  auto at = [&](int g, int64_t o) { return acc + row_j * (j0 + U * g + o / len) + cp + o % len; };
  V wide[G][nw > 0 ? nw : 1];
  vec4 narrow[G][n4 > 0 ? n4 : 1];
  for (int g = 0; g < G; ++g) {
    for (int v = 0; v < nw; ++v) {
      if constexpr (W == 8) wide[g][v] = simd::join(simd::load<vec4>(at(g, W * v)), simd::load<vec4>(at(g, W * v + 4)));
      else wide[g][v] = simd::load<V>(at(g, W * v));
    }
    for (int v = 0; v < n4; ++v) narrow[g][v] = simd::load<vec4>(at(g, W * nw + kLanes * v));
  }
  for (int64_t s = 0; s < nb; ++s) {
    const uint8_t* y = a.ans + int64_t{a.nci} * idx[s] + j0;
    vec4 pw[NV];
    for (int v = 0; v < NV; ++v) pw[v] = simd::load<vec4>(buf + cp * s + kLanes * v);
    // The weighted posteriors of the classes of each wide vector's lanes.
    V pw_at[nw > 0 ? nw : 1];
    for (int v = 0; v < nw; ++v) {
      if constexpr (W == 8) pw_at[v] = simd::join(pw[W * v % cp / kLanes], pw[(W * v + 4) % cp / kLanes]);
      else pw_at[v] = pw[W * v % cp / kLanes];
    }
    for (int g = 0; g < G; ++g) {
      const int64_t answers = U == 1 ? y[g] : y[U * g] * k1 + y[U * g + 1];
      const double* f = fac + unit_fac * g + block * answers;
      for (int v = 0; v < nw; ++v) wide[g][v] += simd::load<V>(f + W * v) * pw_at[v];
      for (int v = 0; v < n4; ++v)
        narrow[g][v] += simd::load<vec4>(f + W * nw + kLanes * v) * pw[(W * nw + kLanes * v) % cp / kLanes];
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int v = 0; v < nw; ++v) {
      if constexpr (W == 8) {
        simd::store(at(g, W * v), simd::half<0>(wide[g][v]));
        simd::store(at(g, W * v + 4), simd::half<1>(wide[g][v]));
      } else {
        simd::store(at(g, W * v), wide[g][v]);
      }
    }
    for (int v = 0; v < n4; ++v) simd::store(at(g, W * nw + kLanes * v), narrow[g][v]);
  }
}

// The last `left` units (fewer than G) from item j0 in one group.
template <int NV, int R, int W, int U, int G>
inline ZOQ_ALWAYS_INLINE void count_rest(const lca_layout& a, int64_t left, int64_t j0,
                                              const double* fac, double* acc, const int64_t* idx,
                                              const double* buf, int64_t nb) {
  if constexpr (G > 1) {
    if (left == G - 1) return count_group<NV, R, W, U, G - 1>(a, j0, fac, acc, idx, buf, nb);
    count_rest<NV, R, W, U, G - 1>(a, left, j0, fac, acc, idx, buf, nb);
  }
}

// Every item's counts over a batch, in groups of units whose sums fill twelve vector registers
// (24 with eight lanes, of which there are 32), the units left in one group and an unpaired
// last item alone.
template <int NV, int R, int W>
inline ZOQ_ALWAYS_INLINE void count_items(const lca_layout& a, const double* fac, double* acc,
                                               const int64_t* idx, const double* buf, int64_t nb) {
  constexpr int64_t cp = NV * kLanes, U = unit_items(R, cp, W == 8), block = U * R * cp;
  constexpr int64_t unit_fac = unit_answers(R + 1, U) * block;
  constexpr int regs = static_cast<int>(block / W + block % W / kLanes);
  constexpr int kGroup = std::max((W == 8 ? 24 : 12) / regs, 1);
  const int64_t units = a.nci / U;
  int64_t p = 0;
  for (; p + kGroup <= units; p += kGroup)
    count_group<NV, R, W, U, kGroup>(a, U * p, fac + unit_fac * p, acc, idx, buf, nb);
  count_rest<NV, R, W, U, kGroup>(a, units - p, U * p, fac + unit_fac * p, acc, idx, buf, nb);
  if (U * units < a.nci) count_group<NV, R, W, 1, 1>(a, U * units, fac + unit_fac * units, acc, idx, buf, nb);
}

// What a chunk's batches carry from one to the next: the groups' class probabilities, the class
// totals and size, and the log-likelihood in its three forms (a sum of logarithms, a product, a
// weighted sum of lane logarithms).
template <int NV>
struct chunk_state {
  vec4 gam[vectors_of<NV>], tot[vectors_of<NV>];
  double size = 0.0, part = 0.0;
  log_sum logs;
  vec4 wlogs = {};
  bool infinite = false;
  // Log-likelihood terms of the rescaled cases, of an iteration's product or weighted sum.
  double rescaled = 0.0;
  bool any_rescaled = false;
};

// Cases per batch: their posteriors wait in a small buffer between the phases.
constexpr int64_t kBatch = 32;

// Case i's weighted posteriors (b, as the counts take them) and weight added to the chunk's
// class totals and size, case after case.
template <int NV, bool Weighted>
inline ZOQ_ALWAYS_INLINE void add_totals(const lca_layout& a, chunk_state<NV>& st, const double* b,
                                              int64_t i) {
  const int32_t nv = NV > 0 ? NV : static_cast<int32_t>(a.cp / kLanes);
  for (int32_t v = 0; v < nv; ++v) st.tot[v] += simd::load<vec4>(b + kLanes * v);
  st.size += Weighted ? a.cw[i] : 1.0;
}

// The posteriors an E-step left for a batch's cases into buf, times the weight, the padding
// lanes zero: what the counts read in place of posteriors computed here; added to the totals.
template <int NV, bool Weighted>
inline ZOQ_ALWAYS_INLINE void stored_posteriors(const lca_layout& a, chunk_state<NV>& st, const int64_t* idx,
                                                     int64_t nb, double* buf) {
  const int32_t nv = NV > 0 ? NV : static_cast<int32_t>(a.cp / kLanes);
  const int64_t cp = NV > 0 ? NV * kLanes : a.cp;
  for (int64_t s = 0; s < nb; ++s) {
    const int64_t i = idx[s];
    const double wt = Weighted ? a.cw[i] : 1.0;
    // Lane by lane in registers (a vector load of scalars just stored would stall).
    for (int32_t v = 0; v < nv; ++v) {
      vec4 x;
      for (int32_t l = 0; l < kLanes; ++l) {
        const int64_t c = kLanes * v + l;
        x[l] = c < a.nc ? (Weighted ? a.stored[i + a.n * c] * wt : a.stored[i + a.n * c]) : 0.0;
      }
      simd::store(buf + cp * s + kLanes * v, x);
      st.tot[v] += x;
    }
    st.size += wt;
  }
}

// Case i of group g when its likelihood is below the normal range (hundreds of answered items):
// each class's product again in item order as a mantissa and a power of two, which cannot
// underflow, then the posteriors relative to the largest into post (cp, the padding zero) and
// the log-likelihood. Out of line and the same at every level: fits whose products stay normal
// never come here. False when every class's product is 0 or one is not a number.
[[gnu::noinline, gnu::cold]] bool rescaled_case(const lca_layout& a, const double* tg, int64_t g, int64_t i,
                                                double* post, double& loglik) {
  const int64_t cp = a.cp, row_j = a.k1 * cp;
  const uint8_t* y = a.ans + int64_t{a.nci} * i;
  double mant[kMaxClasses], expo[kMaxClasses];
  double emax = -HUGE_VAL;
  for (int32_t c = 0; c < a.nc; ++c) {
    double m = 1.0, e = 0.0;
    for (int32_t j = 0; j < a.nci; ++j) scaled_mul(m, e, tg[row_j * j + cp * y[j] + c]);
    scaled_mul(m, e, a.gam_group != nullptr ? a.gam_group[cp * g + c] : a.gam_case[i + a.n * c]);
    if (std::isnan(m)) return false;
    int fe = 0;
    mant[c] = std::frexp(m, &fe);  // in [0.5, 1), or 0
    expo[c] = e + fe;
    if (mant[c] > 0.0) emax = std::max(emax, expo[c]);
  }
  if (!(emax > -HUGE_VAL)) return false;
  // In class order, as the products' sum; the largest is at least 1/2.
  double total = 0.0;
  for (int32_t c = 0; c < a.nc; ++c) {
    mant[c] = mant[c] > 0.0 ? std::ldexp(mant[c], static_cast<int>(expo[c] - emax)) : 0.0;
    total += mant[c];
  }
  for (int64_t c = 0; c < cp; ++c) post[c] = c < a.nc ? mant[c] / total : 0.0;
  loglik = std::log(total) + emax * std::numbers::ln2;
  return true;
}

// The class likelihoods of a batch's cases into buf, kWays cases at a time: each class's product
// over the items is a chain of dependent multiplications, and independent chains keep the
// multiplier busy. Each case takes its factors in item order (a short batch repeats its last
// case).
template <int NV>
inline ZOQ_ALWAYS_INLINE void class_products(const lca_layout& a, const double* tg, const int64_t* idx,
                                                  int64_t nb, double* buf) {
  constexpr int kWays = 4;
  const int32_t nv = NV > 0 ? NV : static_cast<int32_t>(a.cp / kLanes);
  const int64_t cp = NV > 0 ? NV * kLanes : a.cp, row_j = a.k1 * cp;
  for (int64_t s = 0; s < nb; s += kWays) {
    const uint8_t* y[kWays];
    int64_t at[kWays];
    vec4 p[kWays][vectors_of<NV>];
    for (int u = 0; u < kWays; ++u) {
      at[u] = std::min(s + u, nb - 1);
      y[u] = a.ans + int64_t{a.nci} * idx[at[u]];
      for (int32_t v = 0; v < nv; ++v) p[u][v] = simd::load<vec4>(tg + cp * y[u][0] + kLanes * v);
    }
    const double* r = tg;
    for (int32_t j = 1; j < a.nci; ++j) {
      r += row_j;
      for (int u = 0; u < kWays; ++u) {
        const double* ru = r + cp * y[u][j];
        for (int32_t v = 0; v < nv; ++v) p[u][v] *= simd::load<vec4>(ru + kLanes * v);
      }
    }
    for (int u = 0; u < kWays; ++u)
      for (int32_t v = 0; v < nv; ++v) simd::store(buf + cp * at[u] + kLanes * v, p[u][v]);
  }
}

// Four cases' prevalences, likelihoods and posteriors at once (class rows of one vector): a
// class per vector and a case per lane, so that lane by lane the operations are those of
// posteriors for each case, a case's classes added in class order. The prevalences are the
// group's (gam), or else each case's own, read as a vector a class where the four cases are
// consecutive, as their posteriors are then written. False, with nothing done, when a
// likelihood is out of range: posteriors takes them one by one.
template <bool Weighted>
inline ZOQ_ALWAYS_INLINE bool four_posteriors(const lca_layout& a, const vec4& gam, const int64_t* idx,
                                                   double* buf, double* dens, double* wts, double& part,
                                                   double (&prod)[4], int64_t& expo) {
  vec4 q[kLanes];
  const bool run = idx[1] == idx[0] + 1 && idx[2] == idx[0] + 2 && idx[3] == idx[0] + 3;
  if (a.gam_group != nullptr) {
    simd::transpose4(simd::load<vec4>(buf) * gam, simd::load<vec4>(buf + kLanes) * gam,
                     simd::load<vec4>(buf + 2 * kLanes) * gam, simd::load<vec4>(buf + 3 * kLanes) * gam, q);
  } else {
    simd::transpose4(simd::load<vec4>(buf), simd::load<vec4>(buf + kLanes), simd::load<vec4>(buf + 2 * kLanes),
                     simd::load<vec4>(buf + 3 * kLanes), q);
    // Padding classes take a prevalence of 0, as one case at a time.
    for (int c = 0; c < kLanes; ++c) {
      vec4 gc = {};
      if (c < a.nc) {
        const double* const col = a.gam_case + a.n * c;
        if (run) {
          gc = simd::load<vec4>(col + idx[0]);
        } else {
          for (int l = 0; l < kLanes; ++l) gc[l] = col[idx[l]];
        }
      }
      q[c] *= gc;
    }
  }
  const vec4 d = (((vec4{} + q[0]) + q[1]) + q[2]) + q[3];
  if (simd::any(~((d >= DBL_MIN) & (d <= DBL_MAX)))) return false;
  vec4 wt = {};
  if constexpr (Weighted)
    for (int l = 0; l < kLanes; ++l) wt[l] = a.cw[idx[l]];
  if (a.exact_log) {
    for (int l = 0; l < kLanes; ++l) part += Weighted ? std::log(d[l]) * wt[l] : std::log(d[l]);
  } else if constexpr (Weighted) {
    simd::store(dens, d);
    simd::store(wts, wt);
  } else {
    for (int l = 0; l < kLanes; ++l) {
      prod[l] *= log_sum::mantissa_of(d[l]);
      expo += log_sum::exponent_of(d[l]);
    }
  }
  for (int c = 0; c < kLanes; ++c) q[c] = q[c] / d;
  for (double* out : {a.post, a.post_sta})
    if (out != nullptr)
      for (int32_t c = 0; c < a.nc; ++c) {
        if (run) {
          simd::store(out + idx[0] + a.n * c, q[c]);
        } else {
          for (int l = 0; l < kLanes; ++l) out[idx[l] + a.n * c] = q[c][l];
        }
      }
  // The counts take the posteriors times the weight.
  if (Weighted && a.sums)
    for (int c = 0; c < kLanes; ++c) q[c] *= wt;
  vec4 r[kLanes];
  simd::transpose4(q[0], q[1], q[2], q[3], r);
  for (int l = 0; l < kLanes; ++l) simd::store(buf + kLanes * l, r[l]);
  return true;
}

// The weighted logarithms of a batch's case likelihoods (dens, wts; nb of them, padded to whole
// vectors of four with likelihood 1 and weight 0) added to wlogs, case s to lane s % 4 in case
// order; W lanes at a time, their halves added in turn.
template <int W>
inline ZOQ_ALWAYS_INLINE void add_weighted_logs(vec4& wlogs, const double* dens, const double* wts,
                                                     int64_t nb) {
  int64_t s = 0;
  if constexpr (W == 8)
    for (; s + W <= nb; s += W) {
      const simd::vec8 x = simd::lane_log(simd::load<simd::vec8>(dens + s)) * simd::load<simd::vec8>(wts + s);
      wlogs += simd::half<0>(x);
      wlogs += simd::half<1>(x);
    }
  for (; s < nb; s += kLanes) wlogs += simd::lane_log(simd::load<vec4>(dens + s)) * simd::load<vec4>(wts + s);
}

// Prevalences, case likelihoods and posteriors of a batch (buf: class likelihoods in, posteriors
// out, times the weight when the counts take them) and the batch's log-likelihood terms, W lanes
// to the logarithms. False when a case likelihood cannot be logged.
template <int NV, bool Weighted, int W>
inline ZOQ_ALWAYS_INLINE bool posteriors(const lca_layout& a, chunk_state<NV>& st, const double* tg, int64_t g,
                                              const int64_t* idx, int64_t nb, double* buf) {
  constexpr int kVec = vectors_of<NV>;
  const int32_t nv = NV > 0 ? NV : static_cast<int32_t>(a.cp / kLanes);
  const int32_t nc = a.nc;
  const int64_t n = a.n, cp = NV > 0 ? NV * kLanes : a.cp;
  // A weighted iteration's case likelihoods and weights, the likelihoods logged together after
  // the batch's posteriors (a short batch's last ones as likelihood 1 of weight 0).
  alignas(64) double dens[kBatch], wts[kBatch];
  double prod[4] = {1.0, 1.0, 1.0, 1.0};
  int64_t expo = 0;
  for (int64_t s = 0; s < nb; ++s) {
    if constexpr (NV == 1) {
      if (s % kLanes == 0 && s + kLanes <= nb &&
          four_posteriors<Weighted>(a, st.gam[0], idx + s, buf + cp * s, dens + s, wts + s, st.part, prod, expo)) {
        if (a.sums)
          for (int l = 0; l < kLanes; ++l) add_totals<NV, Weighted>(a, st, buf + cp * (s + l), idx[s + l]);
        s += kLanes - 1;
        continue;
      }
    }
    const int64_t i = idx[s];
    vec4 p[kVec];
    for (int32_t v = 0; v < nv; ++v) p[v] = simd::load<vec4>(buf + cp * s + kLanes * v);
    if (a.gam_group != nullptr) {
      for (int32_t v = 0; v < nv; ++v) p[v] *= st.gam[v];
    } else {
      // Lane by lane in registers (a vector load of scalars just stored would stall).
      for (int32_t v = 0; v < nv; ++v) {
        vec4 gi;
        for (int32_t l = 0; l < kLanes; ++l) {
          const int32_t c = kLanes * v + l;
          gi[l] = c < nc ? a.gam_case[i + n * c] : 0.0;
        }
        p[v] *= gi;
      }
    }
    // In class order; padding lanes are zero and change nothing.
    double denom = 0.0;
    for (int32_t v = 0; v < nv; ++v) denom = (((denom + p[v][0]) + p[v][1]) + p[v][2]) + p[v][3];
    bool rescaled = false;
    if (!(denom >= DBL_MIN && denom <= DBL_MAX)) [[unlikely]] {
      if (std::isnan(denom)) return false;
      if (denom > DBL_MAX) {
        st.infinite = true;
      } else {
        double ll = 0.0;
        if (!rescaled_case(a, tg, g, i, buf + cp * s, ll)) return false;
        rescaled = true;
        const double term = Weighted ? ll * a.cw[i] : ll;
        if (a.exact_log) {
          st.part += term;
        } else {
          st.rescaled += term;
          st.any_rescaled = true;
          if constexpr (Weighted) {
            dens[s] = 1.0;
            wts[s] = 0.0;
          }
        }
      }
    }
    if (rescaled) {
      for (int32_t v = 0; v < nv; ++v) p[v] = simd::load<vec4>(buf + cp * s + kLanes * v);
    } else {
      if (a.exact_log) {
        st.part += Weighted ? std::log(denom) * a.cw[i] : std::log(denom);
      } else if constexpr (Weighted) {
        dens[s] = denom <= DBL_MAX ? denom : 1.0;
        wts[s] = a.cw[i];
      } else {
        prod[s % 4] *= log_sum::mantissa_of(denom);
        expo += log_sum::exponent_of(denom);
      }
      for (int32_t v = 0; v < nv; ++v) {
        p[v] = p[v] / denom;
        simd::store(buf + cp * s + kLanes * v, p[v]);
      }
    }
    if (a.post != nullptr)
      for (int32_t c = 0; c < nc; ++c) a.post[i + n * c] = buf[cp * s + c];
    if (a.post_sta != nullptr)
      for (int32_t c = 0; c < nc; ++c) a.post_sta[i + n * c] = buf[cp * s + c];
    // The counts take the posteriors times the weight.
    if (Weighted && a.sums)
      for (int32_t v = 0; v < nv; ++v) simd::store(buf + cp * s + kLanes * v, p[v] * a.cw[i]);
    if (a.sums) add_totals<NV, Weighted>(a, st, buf + cp * s, i);
  }
  if (a.exact_log) return true;
  if constexpr (Weighted) {
    // Case s adds to lane s % 4.
    for (int64_t s = nb; s % kLanes != 0; ++s) {
      dens[s] = 1.0;
      wts[s] = 0.0;
    }
    add_weighted_logs<W>(st.wlogs, dens, wts, nb);
  } else {
    st.logs.add_product((prod[0] * prod[1]) * (prod[2] * prod[3]), expo);
  }
  return true;
}

// The counts of a batch's cases (weighted posteriors in buf), case by case in case order: each
// answer's row takes the weighted posterior, the first unanswered item (or, with none, one of
// the spare items in turn) its old probabilities times it, the other unanswered items (rare) the
// same through a branch.
template <int NV>
inline ZOQ_ALWAYS_INLINE void count_cases(const lca_layout& a, const double* tg, double* acc,
                                               const int64_t* idx, int64_t nb, const double* buf) {
  constexpr int kVec = vectors_of<NV>;
  const int32_t nv = NV > 0 ? NV : static_cast<int32_t>(a.cp / kLanes);
  const int32_t nci = a.nci;
  const int64_t cp = NV > 0 ? NV * kLanes : a.cp, row_j = a.k1 * cp, nrow = a.k1 - 1;
  const uint8_t* const codes = a.ans + a.n * nci;
  // Adds the counts of unanswered item j, from the weighted posteriors pw, to its answers'.
  auto spread = [&](int64_t j, const vec4* pw) {
    double* r = acc + row_j * j + cp;
    const double* o = tg + row_j * j + cp;
    for (int64_t k = 0; k < nrow; ++k, r += cp, o += cp)
      for (int32_t v = 0; v < nv; ++v)
        simd::store(r + kLanes * v, simd::load<vec4>(r + kLanes * v) + simd::load<vec4>(o + kLanes * v) * pw[v]);
  };
  for (int64_t s = 0; s < nb; ++s) {
    const int64_t i = idx[s];
    const uint8_t* y = a.ans + int64_t{nci} * i;
    vec4 pw[kVec];
    for (int32_t v = 0; v < nv; ++v) pw[v] = simd::load<vec4>(buf + cp * s + kLanes * v);
    double* r = acc;
    for (int32_t j = 0; j < nci; ++j, r += row_j) {
      double* rj = r + cp * y[j];
      for (int32_t v = 0; v < nv; ++v) simd::store(rj + kLanes * v, simd::load<vec4>(rj + kLanes * v) + pw[v]);
    }
    uint16_t code;
    std::memcpy(&code, codes + 2 * i, sizeof code);
    const int64_t j0 = code & kNoItem;
    spread(j0 != kNoItem ? j0 : nci + (s & (kSpareItems - 1)), pw);
    if ((code & kMoreMissing) != 0) [[unlikely]] {
      for (int64_t j = j0 != kNoItem ? j0 + 1 : 0; j < nci; ++j)
        if (y[j] == 0) spread(j, pw);
    }
  }
}

// Cases cases[first..last) of group g (case m itself when `cases` is null). `slot` takes the
// log-likelihood, then with sums the class totals (cp), the size and the expected counts laid as
// the tables (the row of the missing answer and the spare items are scratch), all zeroed. The
// counts of an unanswered item are its old probabilities times the weighted posterior (the
// posterior times the weight), as in mstep_rho. False when a case likelihood cannot be logged.
// NV > 0 fixes the number of vectors of a class row at compile time; R > 0 (the answer rows of
// every item, with NV > 0) takes the counts through count_items instead.
template <int NV, int R, bool Weighted, int W>
inline ZOQ_ALWAYS_INLINE bool run_cases(const lca_layout& a, int64_t g, const int32_t* cases,
                                             int64_t first, int64_t last, double* slot) {
  const int32_t nv = NV > 0 ? NV : static_cast<int32_t>(a.cp / kLanes);
  const int64_t cp = NV > 0 ? NV * kLanes : a.cp;
  const double* const tg = a.tables + a.tab_g * g;
  double* const acc = slot + a.counts;
  alignas(64) double buf[kBatch * vectors_of<NV> * kLanes];
  int64_t idx[kBatch];
  chunk_state<NV> st;
  for (int32_t v = 0; v < nv; ++v) {
    st.gam[v] = a.gam_group != nullptr ? simd::load<vec4>(a.gam_group + cp * g + kLanes * v) : vec4{};
    st.tot[v] = vec4{};
  }
  for (int64_t b0 = first; b0 < last; b0 += kBatch) {
    const int64_t nb = std::min(kBatch, last - b0);
    for (int64_t s = 0; s < nb; ++s) idx[s] = cases != nullptr ? cases[b0 + s] - 1 : b0 + s;
    if (a.stored != nullptr) {
      stored_posteriors<NV, Weighted>(a, st, idx, nb, buf);
    } else {
      class_products<NV>(a, tg, idx, nb, buf);
      if (!posteriors<NV, Weighted, W>(a, st, tg, g, idx, nb, buf)) {
        slot[0] = st.part;
        return false;
      }
    }
    if (!a.sums) continue;
    if constexpr (R > 0) {
      count_items<NV, R, W>(a, a.factors + a.fac_g * g, acc, idx, buf, nb);
    } else {
      count_cases<NV>(a, tg, acc, idx, nb, buf);
    }
  }
  if (a.sums) {
    for (int32_t v = 0; v < nv; ++v) simd::store(slot + 1 + kLanes * v, st.tot[v]);
    slot[1 + cp] = st.size;
  }
  double part = st.part;
  if (!a.exact_log) part = Weighted ? (st.wlogs[0] + st.wlogs[1]) + (st.wlogs[2] + st.wlogs[3]) : st.logs.total();
  if (st.any_rescaled) part += st.rescaled;
  if (st.infinite && !a.exact_log) part = HUGE_VAL;
  slot[0] = part;
  return true;
}

// run_cases for NV vectors per class row and R answer rows per item (0: any), one copy per
// instruction set; 512-bit vectors serve the counts kept in registers alone (rows of four
// classes gain nothing by them).
template <int NV, int R, bool Weighted>
struct cases_kernel {
  template <simd::isa L>
  static inline ZOQ_ALWAYS_INLINE bool run(const lca_layout& a, int64_t g, const int32_t* cases, int64_t first,
                                  int64_t last, double* slot) {
    return run_cases<NV, R, Weighted, eight_lanes_at(L) ? 8 : 4>(a, g, cases, first, last, slot);
  }
};

template <int NV, int R, bool Weighted>
case_runner kernel(simd::isa level) {
  return simd::copies<cases_kernel<NV, R, Weighted>,
                      bool(const lca_layout&, int64_t, const int32_t*, int64_t, int64_t, double*),
                      (R > 0 ? simd::isa::avx512 : simd::isa::avx2)>::at(level);
}

template <int NV, bool Weighted>
case_runner kernel_rows(int64_t rows, simd::isa level) {
  switch (rows) {
    case 2: return kernel<NV, 2, Weighted>(level);
    case 3: return kernel<NV, 3, Weighted>(level);
    case 4: return kernel<NV, 4, Weighted>(level);
    default: return kernel<NV, 0, Weighted>(level);
  }
}

template <bool Weighted>
case_runner runner_of(int64_t cp, int64_t rows, simd::isa level) {
  switch (cp / kLanes) {
    case 1: return kernel_rows<1, Weighted>(rows, level);
    case 2: return kernel_rows<2, Weighted>(rows, level);
    default: return kernel<0, 0, Weighted>(level);
  }
}

}  // namespace

case_runner runner_for(int64_t cp, int64_t rows, bool weighted, simd::isa level) {
  if (!counts_in_registers(cp, rows)) rows = 0;
  return weighted ? runner_of<true>(cp, rows, level) : runner_of<false>(cp, rows, level);
}

}  // namespace zoq::estimation::detail::latent_class

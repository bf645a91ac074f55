// The latent class kernel: E-step and M-step numerators of a model without status items in one
// pass over the cases. The answers are read from a one-byte copy, case by case. The item-response
// tables hold, for every item and answer, the class probabilities side by side (padded to whole
// vectors of four), with a row of ones for a missing answer, so a case's likelihoods are a chain
// of vector products without a branch. Cases go in batches: likelihoods, then posteriors, then
// counts, which items of up to four categories keep in registers for the batch and others add
// in memory. Every count still takes its cases one by one in case order, as the separate
// M-step does. Padding lanes carry a class probability of zero, so they add exact zeros.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/errors/error.h"
#include "core/errors/report.h"
#include "core/estimation/case_blocks.h"
#include "core/estimation/em.h"
#include "core/estimation/em_internal.h"
#include "core/estimation/mstep_restricted.h"
#include "core/estimation/pass/kernels.h"
#include "core/estimation/pass/sink.h"
#include "core/simd/copies.h"
#include "core/simd/isa.h"
#include "core/simd/lane_math.h"
#include "core/storage/allocation.h"

namespace zoq::estimation::detail {

namespace {

constexpr int32_t kMaxClasses = 100;
constexpr int32_t kLanes = 4;
constexpr int32_t kMaxVectors = (kMaxClasses + kLanes - 1) / kLanes;
// Per case, after the answers: its first unanswered item (kNoItem: none), and kMoreMissing when
// other unanswered items follow it.
constexpr uint16_t kNoItem = 0x7FFF, kMoreMissing = 0x8000;
// Items after the real ones in the tables and the counts: a case without an unanswered item
// spreads its posteriors over one of them (in turn, so that no chain of additions forms).
constexpr int64_t kSpareItems = 4;

// Four classes side by side; operations are lane by lane, so every copy gives the same bits.
using simd::vec4;

// Padded lanes per class row.
inline int64_t padded_classes(int32_t nc) { return (int64_t{nc} + kLanes - 1) / kLanes * kLanes; }

// What one pass reads and where it writes; every index 0-based.
struct lca_layout {
  int64_t n = 0;
  int32_t nci = 0, nc = 0;
  int64_t cp = 0;     // padded classes: a row of the tables and of the counts
  int64_t k1 = 0;     // answers per item in the tables: nrcmax + 1, missing first
  int64_t tab_g = 0;  // table doubles per group: (nci + kSpareItems) * k1 * cp
  const uint8_t* ans = nullptr;     // answer of case i to item j at ans[j + nci * i], 0 missing;
                                    // then two bytes per case: first unanswered item and flag
  const int32_t* nrc = nullptr;
  const double* tables = nullptr;     // (cp, k1, nci + kSpareItems, nstr)
  const double* gam_group = nullptr;  // (cp, nstr), or null: per case from gam_case
  const double* gam_case = nullptr;   // (n, nc)
  const double* cw = nullptr;         // weights, null when unweighted
  double* post = nullptr;             // (n, nc), null when not wanted
  // Posteriors an E-step left (n, nc): the counts of the separate M-step are made from them.
  const double* stored = nullptr;
  double* post_sta = nullptr;         // (n, nc), null when not wanted
  const double* factors = nullptr;  // (cp, rows, k1, nci, nstr) for count_items
  int64_t fac_g = 0;                // factor doubles per group
  int64_t counts = 0;  // offset of the counts in a chunk's slot
  bool sums = false;
  bool exact_log = true;  // the log-likelihood as a sum of the cases' logarithms in case order
};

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

// Items whose answer rows a kernel keeps in registers go in units that fill whole vectors of
// eight: rows of twelve doubles (three answers, one vector of classes) pair up, others stand
// alone. A unit's factors hold a block for every combination of its items' answers.
constexpr int64_t unit_items(int64_t rows, int64_t cp) { return rows * cp % 8 == 0 ? 1 : 2; }

// Combinations of answers of a unit of u items: k1^u.
constexpr int64_t unit_answers(int64_t k1, int64_t u) { return u == 1 ? k1 : k1 * k1; }

// The counts of G units of U items from item j0 over a batch's cases (weighted posteriors pw in
// buf), held in registers on W lanes for the batch: the unit's rows, R * cp doubles an item, in
// vectors of W lanes and then of four for what is left. Every row adds pw times its factor (fac:
// the first unit's; 1 at the answer given, 0 at the others, the old probability everywhere when
// the item is unanswered). So every row takes every case in case order; the zeros change
// nothing, the rest are the additions of the case-by-case counts. Lane by lane the operations
// are the same at any W.
template <int NV, int R, int W, int U, int G>
[[gnu::always_inline]] inline void count_group(const lca_layout& a, int64_t j0, const double* fac,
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
[[gnu::always_inline]] inline void count_rest(const lca_layout& a, int64_t left, int64_t j0,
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
[[gnu::always_inline]] inline void count_items(const lca_layout& a, const double* fac, double* acc,
                                               const int64_t* idx, const double* buf, int64_t nb) {
  constexpr int64_t cp = NV * kLanes, U = unit_items(R, cp), block = U * R * cp;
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
};

// Cases per batch: their posteriors wait in a small buffer between the phases.
constexpr int64_t kBatch = 32;

// Case i's weighted posteriors (b, as the counts take them) and weight added to the chunk's
// class totals and size, case after case.
template <int NV, bool Weighted>
[[gnu::always_inline]] inline void add_totals(const lca_layout& a, chunk_state<NV>& st, const double* b,
                                              int64_t i) {
  const int32_t nv = NV > 0 ? NV : static_cast<int32_t>(a.cp / kLanes);
  for (int32_t v = 0; v < nv; ++v) st.tot[v] += simd::load<vec4>(b + kLanes * v);
  st.size += Weighted ? a.cw[i] : 1.0;
}

// The posteriors an E-step left for a batch's cases into buf, times the weight, the padding
// lanes zero: what the counts read in place of posteriors computed here; added to the totals.
template <int NV, bool Weighted>
[[gnu::always_inline]] inline void stored_posteriors(const lca_layout& a, chunk_state<NV>& st, const int64_t* idx,
                                                     int64_t nb, double* buf) {
  const int64_t cp = NV > 0 ? NV * kLanes : a.cp;
  for (int64_t s = 0; s < nb; ++s) {
    const int64_t i = idx[s];
    const double wt = Weighted ? a.cw[i] : 1.0;
    double* b = buf + cp * s;
    for (int64_t c = 0; c < cp; ++c) b[c] = c < a.nc ? (Weighted ? a.stored[i + a.n * c] * wt : a.stored[i + a.n * c]) : 0.0;
    add_totals<NV, Weighted>(a, st, b, i);
  }
}

// The class likelihoods of a batch's cases into buf, kWays cases at a time: each class's product
// over the items is a chain of dependent multiplications, and independent chains keep the
// multiplier busy. Each case takes its factors in item order (a short batch repeats its last
// case).
template <int NV>
[[gnu::always_inline]] inline void class_products(const lca_layout& a, const double* tg, const int64_t* idx,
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

// Four cases' prevalences, likelihoods and posteriors at once (class rows of one vector, the
// group's class probabilities): a class per vector and a case per lane, so that lane by lane
// the operations are those of posteriors for each case, a case's classes added in class order.
// False, with nothing done, when a likelihood is out of range: posteriors takes them one by one.
template <bool Weighted>
[[gnu::always_inline]] inline bool four_posteriors(const lca_layout& a, const vec4& gam, const int64_t* idx,
                                                   double* buf, double* dens, double* wts, double& part,
                                                   double (&prod)[4], int64_t& expo) {
  vec4 q[kLanes];
  simd::transpose4(simd::load<vec4>(buf) * gam, simd::load<vec4>(buf + kLanes) * gam,
                   simd::load<vec4>(buf + 2 * kLanes) * gam, simd::load<vec4>(buf + 3 * kLanes) * gam, q);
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
      for (int l = 0; l < kLanes; ++l)
        for (int32_t c = 0; c < a.nc; ++c) out[idx[l] + a.n * c] = q[c][l];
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
[[gnu::always_inline]] inline void add_weighted_logs(vec4& wlogs, const double* dens, const double* wts,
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
[[gnu::always_inline]] inline bool posteriors(const lca_layout& a, chunk_state<NV>& st, const int64_t* idx,
                                              int64_t nb, double* buf) {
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
      if (a.gam_group != nullptr && s % kLanes == 0 && s + kLanes <= nb &&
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
    if (!(denom >= DBL_MIN && denom <= DBL_MAX)) [[unlikely]] {
      if (!(denom >= DBL_MIN)) return false;
      st.infinite = true;
    }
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
[[gnu::always_inline]] inline void count_cases(const lca_layout& a, const double* tg, double* acc,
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
[[gnu::always_inline]] inline bool run_cases(const lca_layout& a, int64_t g, const int32_t* cases,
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
      if (!posteriors<NV, Weighted, W>(a, st, idx, nb, buf)) {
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
  if (st.infinite && !a.exact_log) part = HUGE_VAL;
  slot[0] = part;
  return true;
}

using case_runner = bool (*)(const lca_layout&, int64_t, const int32_t*, int64_t, int64_t,
                            double*);

// run_cases for NV vectors per class row and R answer rows per item (0: any), one copy per
// instruction set; 512-bit vectors serve the counts kept in registers alone (rows of four
// classes gain nothing by them).
template <int NV, int R, bool Weighted>
struct cases_kernel {
  template <simd::isa L>
  static ZOQ_SIMD_INLINE bool run(const lca_layout& a, int64_t g, const int32_t* cases, int64_t first,
                                  int64_t last, double* slot) {
    return run_cases<NV, R, Weighted, L >= simd::isa::avx512 ? 8 : 4>(a, g, cases, first, last, slot);
  }
};

template <int NV, int R, bool Weighted>
case_runner kernel() {
  return simd::copies<cases_kernel<NV, R, Weighted>,
                      bool(const lca_layout&, int64_t, const int32_t*, int64_t, int64_t, double*),
                      (R > 0 ? simd::isa::avx512 : simd::isa::avx2)>::now();
}

template <int NV, bool Weighted>
case_runner kernel_rows(int64_t rows) {
  switch (rows) {
    case 2: return kernel<NV, 2, Weighted>();
    case 3: return kernel<NV, 3, Weighted>();
    case 4: return kernel<NV, 4, Weighted>();
    default: return kernel<NV, 0, Weighted>();
  }
}

template <bool Weighted>
case_runner runner_of(int64_t cp, int64_t rows) {
  switch (cp / kLanes) {
    case 1: return kernel_rows<1, Weighted>(rows);
    case 2: return kernel_rows<2, Weighted>(rows);
    default: return kernel<0, 0, Weighted>();
  }
}

// Answer rows per item for which a kernel keeps the counts in registers (others: none).
bool counts_in_registers(int64_t cp, int64_t rows) { return cp <= 2 * kLanes && rows >= 2 && rows <= 4; }

case_runner runner_for(int64_t cp, int64_t rows, bool weighted) {
  if (!counts_in_registers(cp, rows)) rows = 0;
  return weighted ? runner_of<true>(cp, rows) : runner_of<false>(cp, rows);
}

// The one-byte answers, made once per load: an answer outside 1..nrc(j) counts as missing, as
// in the general E-step; then each case's first unanswered item and whether more follow.
int32_t compact_answers(mlworkspace& w, error_type& err) {
  const int64_t n = w.nkase, nci = w.nci, len = n * nci + 2 * n;
  bool fresh = false;
  uint8_t* const out = w.scratch.exactly<uint8_t>(scratch_piece::lca_answers, len, fresh, err);
  if (out == nullptr) return -1;
  if (!fresh) return 0;
  const int32_t* y = w.answers();
  const int32_t* nrc = w.nrc.data();
  uint8_t* codes = out + n * nci;
  for (int64_t i = 0; i < n; ++i) {
    uint16_t code = kNoItem;
    for (int64_t j = 0; j < nci; ++j) {
      const int32_t k = y[i + n * j];
      const bool answered = k >= 1 && k <= nrc[j];
      out[j + nci * i] = static_cast<uint8_t>(answered ? k : 0);
      if (answered) continue;
      if (code == kNoItem && j < kNoItem) code = static_cast<uint16_t>(j);
      else code |= kMoreMissing;
    }
    std::memcpy(codes + 2 * i, &code, sizeof code);
  }
  return 0;
}

// Doubles per group of the tables (real and spare items); offset of the counts in a chunk's slot
// (after the log-likelihood, class totals and size, on a line boundary); doubles of the sums of
// a group, laid as a slot up to the counts of the real items.
int64_t table_length(const mlworkspace& w) {
  return (w.nci + kSpareItems) * (int64_t{w.nrcmax} + 1) * padded_classes(w.nc);
}
int64_t counts_offset(const mlworkspace& w) {
  return (padded_classes(w.nc) + 2 + kLineDoubles - 1) / kLineDoubles * kLineDoubles;
}
int64_t sums_length(const mlworkspace& w) {
  return counts_offset(w) + int64_t{w.nci} * (int64_t{w.nrcmax} + 1) * padded_classes(w.nc);
}
int64_t whole_lines(int64_t doubles) { return (doubles + kLineDoubles - 1) / kLineDoubles * kLineDoubles; }
// Doubles per group of the factors of count_items, when the counts are kept in registers: a
// block per combination of answers of each unit, and of the answer of an unpaired last item,
// on whole lines (a vector of eight read across two lines costs two reads).
int64_t factor_length(const mlworkspace& w) {
  const int64_t cp = padded_classes(w.nc), rows = w.nrcmax, u = unit_items(rows, cp), k1 = rows + 1;
  if (!counts_in_registers(cp, rows)) return 0;
  return whole_lines((w.nci / u * unit_answers(k1, u) * u + w.nci % u * k1) * rows * cp);
}
// Offsets in the tables' scratch of the factors, after the tables and the groups' class
// probabilities, and of the group sums after them, each on a line boundary.
int64_t factors_offset(const mlworkspace& w) {
  return whole_lines((table_length(w) + padded_classes(w.nc)) * w.nstr);
}
int64_t totals_offset(const mlworkspace& w) { return whole_lines(factors_offset(w) + factor_length(w) * w.nstr); }
// Doubles of the spare items' counts, after the sums in a chunk's slot; doubles from one group's
// totals to the next.
int64_t spare_length(const mlworkspace& w) { return kSpareItems * (int64_t{w.nrcmax} + 1) * padded_classes(w.nc); }
int64_t totals_stride(const mlworkspace& w) { return (sums_length(w) + kLineDoubles - 1) / kLineDoubles * kLineDoubles; }

}  // namespace

// The pass's tables in the workspace's scratch, laid out in `a`: tables (cp, k1, nci +
// kSpareItems, nstr) with a row of ones for the missing answer (and ones for the spare items), the
// groups' class probabilities (cp, nstr), the factors of count_items, then the group sums, whose
// start is returned (null when the scratch could not be had).
double* lay_out_tables(mlworkspace& w, lca_layout& a, bool posteriors, bool statuses, bool numerators,
                       error_type& err) {
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  const int64_t cp = a.cp;
  const int64_t len_tab = a.tab_g * nstr, len_gam = cp * nstr, rows = w.nrcmax;
  a.fac_g = factor_length(w);
  double* const tab =
      w.scratch.at_least<double>(scratch_piece::estep_tables, totals_offset(w) + totals_stride(w) * nstr, err);
  if (tab == nullptr) return nullptr;
  double* const gam = tab + len_tab;
  double* const fac = tab + factors_offset(w);
  double* const totals = tab + totals_offset(w);
  const double* rho = w.old_rho.data();
  const int64_t r_c = nci, r_k = r_c * nc, r_g = r_k * w.nrcmax;
  std::fill(tab, tab + len_tab, 1.0);
  for (int64_t g = 0; g < nstr; ++g)
    for (int64_t j = 0; j < nci; ++j) {
      double* t = tab + a.tab_g * g + a.k1 * cp * j;
      for (int64_t k = 0; k < w.nrcmax; ++k)
        for (int64_t c = 0; c < nc; ++c) t[cp * (k + 1) + c] = rho[j + r_c * c + r_k * k + r_g * g];
    }
  // Factors of count_items, per group and unit of items (factor_length) a block of (cp, rows,
  // items of the unit) for every combination of their answers, the first item's slowest: for an
  // unanswered item its table rows, for answer y one at row y and zero elsewhere.
  if (numerators && a.fac_g > 0) {
    const int64_t u = unit_items(rows, cp), len = rows * cp;
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t j = 0; j < nci; ++j) {
        const int64_t items = j < nci / u * u ? u : 1, first = j - j % u, combos = unit_answers(a.k1, items);
        double* const unit = fac + a.fac_g * g + first / u * unit_answers(a.k1, u) * u * len;
        for (int64_t answers = 0; answers < combos; ++answers) {
          const int64_t y = j % u == items - 1 ? answers % a.k1 : answers / a.k1;
          for (int64_t r = 0; r < rows; ++r) {
            double* f = unit + len * (items * answers + j % u) + cp * r;
            const double* t = tab + a.tab_g * g + cp * (r + 1 + a.k1 * j);
            for (int64_t c = 0; c < cp; ++c) f[c] = y == 0 ? t[c] : y == r + 1 ? 1.0 : 0.0;
          }
        }
      }
    a.factors = fac;
  }

  a.ans = w.scratch.held<uint8_t>(scratch_piece::lca_answers);
  a.nrc = w.nrc.data();
  a.tables = tab;
  // Without covariates a case's class probabilities are its group's.
  if (w.ncov <= 0) {
    std::fill(gam, gam + len_gam, 0.0);
    for (int64_t g = 0; g < nstr; ++g)
      for (int64_t c = 0; c < nc; ++c) gam[cp * g + c] = w.new_gamma.data()[c + nc * g];
    a.gam_group = gam;
  } else {
    a.gam_case = w.gamma_by_kase.data();
  }
  const bool weighted = cases_weighted(w);
  a.cw = weighted ? w.combined_weight.data() : nullptr;
  if (posteriors) {
    a.post = w.post_cls.data();
    a.post_sta = statuses && w.post_cls_sta.allocated() ? w.post_cls_sta.data() : nullptr;
  }

  return totals;
}

// The class items' counts of every group's totals added to their prior counts in
// rho_numerator (nci, nc, nrcmax, nstr).
void expected_counts(mlworkspace& w, const lca_layout& a, const double* totals, int64_t len_g) {
  const int32_t nci = w.nci, nc = w.nc, nstr = w.nstr;
  const int64_t cp = a.cp, r_c = nci, r_k = r_c * nc, r_g = r_k * w.nrcmax;
  const int32_t* nrc = w.nrc.data();
  double* num = w.rho_numerator.data();
  rho_prior_counts(w);
  for (int64_t g = 0; g < nstr; ++g) {
    const double* tg = totals + len_g * g;
    for (int64_t j = 0; j < nci; ++j)
      for (int64_t c = 0; c < nc; ++c)
        for (int64_t k = 0; k < nrc[j]; ++k)
          num[j + r_c * c + r_k * k + r_g * g] += tg[a.counts + a.k1 * cp * j + cp * (k + 1) + c];
  }
}

namespace {

// The layout of a pass in `a`, the one-byte answers and the tables; the start of the group
// totals, or null (with `err`) when the model is too large or the scratch cannot be had.
double* prepare(mlworkspace& w, lca_layout& a, bool posteriors, bool statuses, bool numerators,
                error_type& err) {
  if (w.nc > kMaxClasses || w.nrcmax > 254) {
    report_error(err, location("estep", kModule), {"Too many classes or categories."});
    return nullptr;
  }
  if (compact_answers(w, err) != 0) return nullptr;
  a.n = w.nkase;
  a.nci = w.nci;
  a.nc = w.nc;
  a.cp = padded_classes(w.nc);
  a.k1 = int64_t{w.nrcmax} + 1;
  a.tab_g = table_length(w);
  a.sums = numerators;
  // The log-likelihood reported after a fit (an E-step alone) is summed case by case; an
  // iteration's, kept for the history, through the product (weighted: of logarithms taken four
  // cases at a time).
  a.exact_log = !numerators;
  a.counts = counts_offset(w);
  return lay_out_tables(w, a, posteriors, statuses, numerators, err);
}

// The kernel over the sink's chunks: each chunk's log-likelihood on a slot of its own, with
// sums the class totals and size and the counts laid as the tables (and the spare items'
// scratch), added up into `totals`. False when a case likelihood cannot be logged.
bool run_kernel(mlworkspace& w, const lca_layout& a, numerator_sink& sink, double* totals,
                error_type& err) {
  sink.reserve(a.sums ? sums_length(w) : 1);
  if (a.sums) sink.reserve(spare_length(w), true);
  if (!sink.open(w, err)) return false;
  const case_runner run = runner_for(a.cp, w.nrcmax, a.cw != nullptr);
  return sink.run(w.nthreads, a.sums ? totals : nullptr, err, [&](const case_range& r, double* slot, int) {
    return run(a, r.g, r.cases, r.first, r.last, slot);
  });
}

}  // namespace

int32_t lca_pass(mlworkspace& w, const pass_request& q, error_type& err) {
  lca_layout a;
  double* const totals = prepare(w, a, q.post_cls, q.post_sta, q.rho, err);
  if (totals == nullptr) return -1;
  const pass_chunks chunks(w);
  numerator_sink sink(chunks);
  if (!run_kernel(w, a, sink, totals, err)) return -1;
  double ll = 0.0;
  if (!q.rho) {
    for (int64_t h = 0; h < chunks.total(); ++h) ll += sink.slot(h)[0];
    w.loglik = ll;
    return 0;
  }
  const int64_t len_g = sink.group_stride();
  for (int64_t g = 0; g < w.nstr; ++g) ll += totals[len_g * g];
  w.loglik = ll;
  expected_counts(w, a, totals, len_g);
  return 0;
}

int32_t class_item_counts(mlworkspace& w, error_type& err) {
  if (w.nkase <= 0) {
    rho_prior_counts(w);
    return 0;
  }
  lca_layout a;
  double* const totals = prepare(w, a, false, false, true, err);
  if (totals == nullptr) return -1;
  a.stored = w.post_cls.data();
  // Cut as a sum of every count of one group; values held equal across groups take their
  // counts from every case, with each group's own old values.
  const pass_chunks chunks(w, int64_t{w.nci} * w.nc * w.nrcmax, static_cast<bool>(w.rho_equal_across_strata));
  numerator_sink sink(chunks);
  if (!run_kernel(w, a, sink, totals, err)) return -1;
  expected_counts(w, a, totals, sink.group_stride());
  return 0;
}

int32_t lca_gamma_step(mlworkspace& w, error_type& err) {
  const int32_t nc = w.nc, nstr = w.nstr;
  const int64_t len_g = totals_stride(w), cp = padded_classes(nc);
  const double* totals = w.scratch.held<double>(scratch_piece::estep_tables) + totals_offset(w);
  const bool weighted = cases_weighted(w);
  for (int32_t g = 0; g < nstr; ++g) {
    const double* tg = totals + len_g * g;
    const double size = weighted ? 0.0 + tg[1 + cp] : static_cast<double>(w.nkase_by_str.data()[g]);
    if (!gamma_numerator(w, g, tg + 1, 1, size, err)) return -1;
  }
  return update_gamma(w, err);
}

}  // namespace zoq::estimation::detail

// One group of the forward-backward pass's lanes (times_kernel.cpp) and the sums its posteriors
// are added to. Every template here is inlined into the copy of the step that calls it, so that
// it takes the copy's instructions (core/simd/copies.h); N is the copy's number of lanes.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstring>

#include "core/estimation/pass/times_layout.h"
#include "core/simd/lanes.h"

namespace zoq::estimation::detail::times {

using simd::mask4;
using simd::vec4;

// Status-item sums (statuses times categories, four items each) held in registers at most.
constexpr int kQuadSums = 12;

// One group of N lanes (kLanes at most) and the thread's scratch, every entry N wide (one value
// per lane).
struct lanes {
  int64_t g = 0, nb = 0;
  int64_t idx[kLanes] = {};  // 0-based case of each lane
  double wt[kLanes] = {};    // its weight (1 unweighted)
  bool bad[kLanes] = {};     // something not a number: the case fails
  // Likelihood below the normal range in every class (hundreds of answered items): the case is
  // formed again with its class parts and emissions rescaled by powers of two, in `shift`.
  bool rescued[kLanes] = {};
  // Every lane a case of its own and the cases consecutive: the lanes' values of a per-case
  // column are N consecutive doubles, loaded and stored whole.
  bool run = false;
  // A run whose column goes on for another N cases: those are fetched ahead.
  bool ahead = false;
  double* cls;          // (nc): class parts
  double* shift;        // (nc): log2 of the factor each class's likelihood was divided by
  double* mant;         // (nc): class likelihood mantissas, then class posteriors
  double* expo;         // (nc): their exponents
  double* emis;         // (ns, nt, nc): emissions
  double* alpha;        // (ns, nt, nc): scaled forward values
  double* scale;        // (nt, nc): inverse scale factors, 1 / c_t
  double* bnext;        // (ns): scaled backward values at t + 1
  double* bcur;         // (ns): at t
  double* v;            // (ns): work vector of the backward step
  double* trans;        // (s_to, s_from, ntr, nc): per-case transitions, as the forward pass reads them
  double* pairs;        // (s_to, s_from, ntr): pair posteriors of one class
  double* post;         // (ns, nt): status posteriors of one class
  double* pwl;          // (ns): posteriors of one time, times the weight
};

inline lanes carve(const times_layout& a, double* s, int64_t N) {
  const int64_t ns = a.ns, nt = a.nt, nc = a.nc;
  lanes ln;
  ln.cls = s;
  ln.shift = ln.cls + N * nc;
  ln.mant = ln.shift + N * nc;
  ln.expo = ln.mant + N * nc;
  ln.emis = ln.expo + N * nc;
  ln.alpha = ln.emis + N * ns * nt * nc;
  ln.scale = ln.alpha + N * ns * nt * nc;
  ln.bnext = ln.scale + N * nt * nc;
  ln.bcur = ln.bnext + N * ns;
  ln.v = ln.bcur + N * ns;
  ln.trans = ln.v + N * ns;
  ln.pairs = ln.trans + N * ns * ns * std::max<int64_t>(a.ntr, 1) * nc;
  ln.post = ln.pairs + N * ns * ns * std::max<int64_t>(a.ntr, 1);
  ln.pwl = ln.post + N * ns * nt;
  return ln;
}

// The lanes' values of a per-case column (col, by 0-based case) into out, each at least the
// floor when Floor, as floored takes it.
template <bool Floor, int64_t N>
inline ZOQ_ALWAYS_INLINE void gather(const lanes& ln, const double* col, double* out) {
  if (ln.run) {
    const double* in = col + ln.idx[0];
    // The next group's values, which the lanes read next from this column: a pass reads more
    // columns than the processor follows by itself.
    if (ln.ahead)
      for (int64_t b = 0; b < N; b += 8) __builtin_prefetch(in + N + b);
    if constexpr (!Floor) {
      std::memcpy(out, in, sizeof(double) * N);
      return;
    }
    // Four at a time: a wider vector's comparisons are taken apart lane by lane.
    for (int64_t b = 0; b < N; b += 4) {
      const vec4 x = simd::load<vec4>(in + b);
      simd::store(out + b, ((x > 0.0) & (x < kProbabilityFloor)) ? vec4{} + kProbabilityFloor : x);
    }
    return;
  }
  for (int64_t b = 0; b < N; ++b) out[b] = Floor ? floored(col[ln.idx[b]]) : col[ln.idx[b]];
}

// The first nb lanes' values (p) into a per-case column.
template <int64_t N>
inline ZOQ_ALWAYS_INLINE void scatter(const lanes& ln, const double* p, double* col) {
  if (ln.run) {
    if (ln.ahead)
      for (int64_t b = 0; b < N; b += 8) __builtin_prefetch(col + ln.idx[0] + N + b, 1);
    std::memcpy(col + ln.idx[0], p, sizeof(double) * N);
    return;
  }
  for (int64_t b = 0; b < ln.nb; ++b) col[ln.idx[b]] = p[b];
}

// v with each value below the normal range made 0 (not a number stays). For the pair
// posteriors: products with a transition at the floor fall there for cases that make the move all
// but impossible; such a value cannot change a sum that any case adds a normal value to, and kept
// it would slow every addition after it.
template <class V>
inline ZOQ_ALWAYS_INLINE V without_subnormals(const V& v) {
  return v < DBL_MIN ? V{} : v;
}

// Four rows (elements) N apart at lanes h..h+3, transposed: lane[j] holds the four elements of
// lane h + j.
template <int64_t N>
inline ZOQ_ALWAYS_INLINE void four_by_four(const double* p, int64_t h, vec4 (&lane)[4]) {
  simd::transpose4(simd::load<vec4>(p + h), simd::load<vec4>(p + N + h), simd::load<vec4>(p + 2 * N + h),
                   simd::load<vec4>(p + 3 * N + h), lane);
}

// The lanes' four-element values (lane, of lanes h..h + m - 1) added to x in lane order, times
// the weights when weighted.
inline ZOQ_ALWAYS_INLINE void add_lanes(vec4& x, const vec4 (&lane)[4], const double* wt, bool weighted, int64_t m) {
  if (m == 4 && !weighted) {
    x += lane[0];
    x += lane[1];
    x += lane[2];
    x += lane[3];
  } else if (weighted) {
    for (int64_t j = 0; j < m; ++j) x += lane[j] * wt[j];
  } else {
    for (int64_t j = 0; j < m; ++j) x += lane[j];
  }
}

// The first 4 NQ elements' lanes (rows N apart) added to their sums, each element taking its
// lanes in order (then times the weight); NQ blocks of four at once, so that the additions of
// different blocks overlap.
template <int64_t N, int NQ>
inline ZOQ_ALWAYS_INLINE void lane_sums(double* sums, const double* rows, const double* wt, bool weighted, int64_t nb) {
  vec4 x[NQ];
#pragma GCC unroll 16
  for (int q = 0; q < NQ; ++q) x[q] = simd::load<vec4>(sums + 4 * q);
  for (int64_t h = 0; h < nb; h += 4) {
#pragma GCC unroll 16
    for (int q = 0; q < NQ; ++q) {
      vec4 lane[4];
      four_by_four<N>(rows + N * 4 * q, h, lane);
      add_lanes(x[q], lane, wt + h, weighted, std::min<int64_t>(4, nb - h));
    }
  }
#pragma GCC unroll 16
  for (int q = 0; q < NQ; ++q) simd::store(sums + 4 * q, x[q]);
}

// The pair posteriors of time t in class c (ln.pairs, rows (s_to, s_from, t)) written out.
template <int NS, int64_t N>
inline ZOQ_ALWAYS_INLINE void pair_writes(const times_layout& a, const lanes& ln, int64_t t, int64_t c) {
  const int64_t n = a.n, ns = NS > 0 ? NS : a.ns;
  const int64_t pa_from = n * a.nc, pa_to = pa_from * ns, pa_t = pa_to * ns;
  for (int64_t r = 0; r < ns; ++r)
    for (int64_t s = 0; s < ns; ++s)
      scatter<N>(ln, ln.pairs + N * (s + ns * (r + ns * t)), a.padj + n * c + pa_from * r + pa_to * s + pa_t * t);
}

// The pair posteriors of every time in class c (ln.pairs) added to the transition sums, case by
// case; sixteen sums at once, whatever their time, so that the additions of different sums overlap.
template <int NS, int64_t N>
inline ZOQ_ALWAYS_INLINE void pair_sums(const times_layout& a, const lanes& ln, int64_t c, double* acc) {
  if (a.acc_tau < 0) return;
  const int64_t ns = NS > 0 ? NS : a.ns, nb = ln.nb, ne = ns * ns * a.ntr;
  double* const sums = acc + a.acc_tau + ne * c;
  const double* const pairs = ln.pairs;
  double wt[N];
  std::memcpy(wt, ln.wt, sizeof wt);
  const bool weighted = a.cw != nullptr;
  int64_t e = 0;
  for (; e + 16 <= ne; e += 16) lane_sums<N, 4>(sums + e, pairs + N * e, wt, weighted, nb);
  for (; e + 4 <= ne; e += 4) lane_sums<N, 1>(sums + e, pairs + N * e, wt, weighted, nb);
  for (; e < ne; ++e) {
    const double* p = pairs + N * e;
    double x = sums[e];
    if (weighted)
      for (int64_t b = 0; b < nb; ++b) x += p[b] * wt[b];
    else
      for (int64_t b = 0; b < nb; ++b) x += p[b];
    sums[e] = x;
  }
}

// A step of the backward pass with NS >= 4 statuses and the group's transitions (tg), the pair
// posteriors only summed: each row r's first four pairs go from registers, four lanes at a
// time, transposed into their sums; the rest (s >= 4) into tail, rows (s - 4, r), for
// tail_sums. The same products as the lanes' step, each sum taking its lanes in order.
template <int NS, int64_t N>
inline ZOQ_ALWAYS_INLINE void pair_rows_summed(const double* tg, const double* v, const double* at, const double* pc,
                                      const double* wt, bool weighted, int64_t nb, double* bcur, double* post,
                                      double* tail, double* sums) {
  for (int r = 0; r < NS; ++r) {
    vec4 accr = simd::load<vec4>(sums + NS * r);
    for (int64_t h = 0; h < N; h += 4) {
      const vec4 wr = simd::load<vec4>(pc + h) * simd::load<vec4>(at + N * r + h);
      vec4 x = {}, p[NS];
#pragma GCC unroll 8
      for (int s = 0; s < NS; ++s) {
        const vec4 y = tg[s + NS * r] * simd::load<vec4>(v + N * s + h);
        x += y;
        p[s] = without_subnormals(wr * y);
      }
      simd::store(bcur + N * r + h, x);
      simd::store(post + N * r + h, wr * x);
#pragma GCC unroll 8
      for (int s = 4; s < NS; ++s) simd::store(tail + N * (s - 4 + (NS - 4) * r) + h, p[s]);
      if (h < nb) {
        vec4 lane[4];
        simd::transpose4(p[0], p[1], p[2], p[3], lane);
        add_lanes(accr, lane, wt + h, weighted, std::min<int64_t>(4, nb - h));
      }
    }
    simd::store(sums + NS * r, accr);
  }
}

// The pairs pair_rows_summed left in tail (rows u = s - 4 + (NS - 4) r) into their sums
// (element s + NS r), four rows at a time, then one at a time.
template <int NS, int64_t N>
inline ZOQ_ALWAYS_INLINE void tail_sums(const double* tail, const double* wt, bool weighted, int64_t nb, double* sums) {
  constexpr int NU = (NS - 4) * NS;
  auto element = [](int u) { return u % (NS - 4) + 4 + NS * (u / (NS - 4)); };
  int u = 0;
  for (; u + 4 <= NU; u += 4) {
    vec4 x = {sums[element(u)], sums[element(u + 1)], sums[element(u + 2)], sums[element(u + 3)]};
    for (int64_t h = 0; h < nb; h += 4) {
      vec4 lane[4];
      four_by_four<N>(tail + N * u, h, lane);
      add_lanes(x, lane, wt + h, weighted, std::min<int64_t>(4, nb - h));
    }
    for (int j = 0; j < 4; ++j) sums[element(u + j)] = x[j];
  }
  for (; u < NU; ++u) {
    const double* p = tail + N * u;
    double x = sums[element(u)];
    if (weighted)
      for (int64_t b = 0; b < nb; ++b) x += p[b] * wt[b];
    else
      for (int64_t b = 0; b < nb; ++b) x += p[b];
    sums[element(u)] = x;
  }
}

// What item_sums reads of the layout, held in locals: the sums are written through pointers
// that could alias any field.
struct item_shape {
  int64_t ns, ni, nip, k1s;
  const int32_t* nrs;
};

// One case's posteriors at one time (p, the lanes N apart) added to the sums of that time's
// status items (cell, item fastest) at the answered categories; an unanswered item adds each old
// probability (old) times the posterior, then times the weight.
template <int64_t N>
inline ZOQ_ALWAYS_INLINE void item_sums(const item_shape sh, const double* p, bool weighted, double wt, const uint8_t* yt,
                               double* cell, const double* old) {
  const int64_t ns = sh.ns, ni = sh.ni, nip = sh.nip, k1s = sh.k1s;
  const int32_t* const nrs = sh.nrs;
  for (int64_t it = 0; it < ni; ++it) {
    const int64_t k = yt[it];
    double* col = cell + it;
    if (k > 0) {
      double* row = col + nip * ns * (k - 1);
      for (int64_t s = 0; s < ns; ++s) row[nip * s] += weighted ? p[N * s] * wt : p[N * s];
      continue;
    }
    const double* o = old + ns * k1s * it;
    for (int64_t kk = 0; kk < nrs[it]; ++kk)
      for (int64_t s = 0; s < ns; ++s) {
        double y = o[ns * (kk + 1) + s] * p[N * s];
        if (weighted) y *= wt;
        col[nip * (s + ns * kk)] += y;
      }
  }
}

// Four items' answers of one case and time, widened into y (0 past the last item); whether
// one of the m items is unanswered.
inline ZOQ_ALWAYS_INLINE bool four_answers(const uint8_t* a, int64_t m, mask4& y) {
  uint32_t v = 0;
  if (m >= 4) std::memcpy(&v, a, sizeof v);
  else std::memcpy(&v, a, static_cast<size_t>(m));
  y = simd::widen_bytes(v);
  const uint32_t w = v | (m < 4 ? 0x01010101u << (8 * m) : 0u);  // past the last item: not missing
  return ((w - 0x01010101u) & ~w & 0x80808080u) != 0;
}

// The unanswered items among four (miss) of one case: each old probability times the posterior
// p (then times the weight wt) into acc, for the categories each item has (cats).
template <int NS, int K, int64_t N>
inline ZOQ_ALWAYS_INLINE void unanswered_quads(vec4 (&acc)[K][NS], const double* old, int64_t old_it, const double* p,
                                      bool weighted, double wt, const mask4& miss, const mask4 (&cats)[K]) {
  for (int k = 0; k < K; ++k)
    for (int s = 0; s < NS; ++s) {
      const double* o = old + NS * (k + 1) + s;
      vec4 y = vec4{o[0], o[old_it], o[2 * old_it], o[3 * old_it]} * p[N * s];
      if (weighted) y *= wt;
      acc[k][s] += (vec4)((mask4)y & (miss & cats[k]));
    }
}

// The status-item sums of one class with K categories at most, for four items at a time: the
// sums of one time and four items stay in registers over the lanes. A category a case did not
// answer adds an exact +0 (the sums are never -0), so each sum takes its cases in order and
// gets the bits item_sums gives.
template <int NS, int K, int64_t N>
inline ZOQ_ALWAYS_INLINE void item_quads(const times_layout& a, const lanes& ln, double* cells, const double* olds) {
  const int64_t nt = a.nt, ni = a.ni, nip = a.nip, nb = ln.nb, ncol = a.ncol, k1s = a.k1s;
  const bool weighted = a.cw != nullptr;
  const uint8_t* const ans = a.ans + a.nci;
  for (int64_t t = 0; t < nt; ++t) {
    const double* const post = ln.post + N * NS * t;
    const double* p = post;
    if (weighted) {
      for (int s = 0; s < NS; ++s)
        simd::store_row<N>(ln.pwl + N * s, simd::load_row<N>(post + N * s) * simd::load_row<N>(ln.wt));
      p = ln.pwl;
    }
    for (int64_t i0 = 0; i0 < ni; i0 += 4) {
      const int64_t m = std::min<int64_t>(4, ni - i0);
      const mask4 item = mask4{0, 1, 2, 3} + i0;
      mask4 cats[K] = {};
      for (int k = 0; k < K; ++k)
        for (int j = 0; j < 4; ++j) cats[k][j] = j < m && k < a.nrs[i0 + j] ? -1 : 0;
      double* const cell = cells + nip * NS * K * t + i0;
      vec4 acc[K][NS];
      for (int k = 0; k < K; ++k)
        for (int s = 0; s < NS; ++s) acc[k][s] = simd::load<vec4>(cell + nip * (s + NS * k));
      for (int64_t b = 0; b < nb; ++b) {
        mask4 y;
        const bool missing = four_answers(ans + ncol * ln.idx[b] + ni * t + i0, m, y);
        for (int s = 0; s < NS; ++s) {
          const mask4 pv = (mask4)simd::splat<vec4>(p[N * s + b]);
          for (int k = 0; k < K; ++k) acc[k][s] += (vec4)(pv & (y == k + 1));
        }
        if (missing)
          unanswered_quads<NS, K, N>(acc, olds + NS * k1s * (i0 + ni * t), NS * k1s, post + b, weighted,
                                     ln.wt[b], (y == 0) & (item < ni), cats);
      }
      for (int k = 0; k < K; ++k)
        for (int s = 0; s < NS; ++s) simd::store(cell + nip * (s + NS * k), acc[k][s]);
    }
  }
}

// Sums of the units (an item at one time) that item_units holds in registers at once: each a
// vector over the categories, one a status.
constexpr int kUnitSums = 8;

// The status-item sums of one class for items of KW categories at most, a few units at a time:
// each unit's sums of one status are one vector over its categories, kept in registers over the
// lanes, and the units' additions (of one time or several) overlap. A category the case did not
// answer adds an exact +0, as in item_quads: the bits item_sums gives.
template <int NS, int KW, int64_t N>
inline ZOQ_ALWAYS_INLINE void item_units(const times_layout& a, const lanes& ln, double* cells, const double* olds) {
  using kv = simd::vec<KW>;
  using km = simd::mask<KW>;
  constexpr int UB = std::max(1, kUnitSums / NS);
  const int64_t ni = a.ni, nu = ni * a.nt, nip = a.nip, nb = ln.nb, ncol = a.ncol, k1s = a.k1s, nk = a.nrsmax;
  const bool weighted = a.cw != nullptr;
  const uint8_t* const ans = a.ans + a.nci;
  km iota;
  for (int k = 0; k < KW; ++k) iota[k] = k;
  for (int64_t u0 = 0; u0 < nu; u0 += UB) {
    const int64_t ub = std::min<int64_t>(UB, nu - u0);
    kv sums[UB][NS];
    double old[UB][NS][KW];  // the unit's old probabilities, for an unanswered item
    km cats[UB];             // the categories its item has
    const double* post[UB];  // the posteriors of its time
    double* cell[UB];
    for (int u = 0; u < UB; ++u) {
      const int64_t v = std::min<int64_t>(u0 + u, nu - 1), it = v % ni, t = v / ni;
      cell[u] = cells + it + nip * NS * nk * t;
      post[u] = ln.post + N * NS * t;
      cats[u] = iota < a.nrs[it];
      const double* o = olds + NS * k1s * (it + ni * t);
      for (int s = 0; s < NS; ++s)
        for (int k = 0; k < KW; ++k) {
          old[u][s][k] = k < a.nrs[it] ? o[NS * (k + 1) + s] : 0.0;
          sums[u][s][k] = k < nk ? cell[u][nip * (s + NS * k)] : 0.0;
        }
    }
    for (int64_t b = 0; b < nb; ++b) {
      const uint8_t* const y = ans + ncol * ln.idx[b] + u0;
      const double wt = ln.wt[b];
#pragma GCC unroll 16
      for (int u = 0; u < UB; ++u) {
        if (u >= ub) break;
        const int k = y[u];
        const double* const p = post[u] + b;
        if (k > 0) {
          const km at = iota == k - 1;
#pragma GCC unroll 8
          for (int s = 0; s < NS; ++s) {
            const double x = weighted ? p[N * s] * wt : p[N * s];
            sums[u][s] += at ? simd::splat<kv>(x) : kv{};
          }
          continue;
        }
#pragma GCC unroll 8
        for (int s = 0; s < NS; ++s) {
          kv x = simd::load<kv>(old[u][s]) * p[N * s];
          if (weighted) x *= wt;
          sums[u][s] += cats[u] ? x : kv{};
        }
      }
    }
    for (int u = 0; u < ub; ++u)
      for (int s = 0; s < NS; ++s)
        for (int64_t k = 0; k < nk; ++k) cell[u][nip * (s + NS * k)] = sums[u][s][k];
  }
}

// The status posteriors of class c (ln.post) written out and added to the sums of the initial
// statuses and of the status items: the posterior (times the weight) at the answered category,
// or each old probability times the posterior (then times the weight) when unanswered.
template <int NS, int64_t N>
inline ZOQ_ALWAYS_INLINE void status_outputs(const times_layout& a, const lanes& ln, int32_t c, double* acc) {
  const int64_t n = a.n, ns = NS > 0 ? NS : a.ns, nt = a.nt, ni = a.ni, nb = ln.nb;
  const bool weighted = a.cw != nullptr;
  if (a.psta != nullptr)
    for (int64_t t = 0; t < nt; ++t)
      for (int64_t s = 0; s < ns; ++s) scatter<N>(ln, ln.post + N * (s + ns * t), a.psta + n * (c + a.nc * (s + ns * t)));
  if (a.acc_delta >= 0) {
    double* sums = acc + a.acc_delta + ns * c;
    for (int64_t b = 0; b < nb; ++b)
      for (int64_t s = 0; s < ns; ++s) sums[s] += weighted ? ln.post[N * s + b] * ln.wt[b] : ln.post[N * s + b];
  }
  if (a.acc_brho < 0) return;
  double* const cells = acc + a.acc_brho + a.nip * ns * a.nrsmax * nt * c;
  const double* const olds = a.brho_t + ns * a.k1s * ni * nt * (c + a.nc * ln.g);
  // Four items or more of two or three categories: four items a vector; else an item a unit.
  if constexpr (NS > 0 && NS * 2 <= kQuadSums)
    if (a.nrsmax == 2 && ni >= 4) return item_quads<NS, 2, N>(a, ln, cells, olds);
  if constexpr (NS > 0 && NS * 3 <= kQuadSums)
    if (a.nrsmax == 3 && ni >= 4) return item_quads<NS, 3, N>(a, ln, cells, olds);
  if constexpr (NS > 0) {
    if (a.nrsmax <= 4) return item_units<NS, 4, N>(a, ln, cells, olds);
    if (a.nrsmax <= 8) return item_units<NS, 8, N>(a, ln, cells, olds);
  }
  const item_shape sh{ns, ni, a.nip, a.k1s, a.nrs};
  const uint8_t* const ans = a.ans + a.nci;
  const int64_t ncol = a.ncol, cell_t = a.nip * ns * a.nrsmax, old_t = ns * a.k1s * ni;
  for (int64_t b = 0; b < nb; ++b) {
    const uint8_t* yi = ans + ncol * ln.idx[b];
    for (int64_t t = 0; t < nt; ++t)
      item_sums<N>(sh, ln.post + N * ns * t + b, weighted, ln.wt[b], yi + ni * t, cells + cell_t * t, olds + old_t * t);
  }
}

}  // namespace zoq::estimation::detail::times

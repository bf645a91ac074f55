// The cases of one chunk of the E-step of models with status items: for each case and class,
// scaled forward-backward recursions over the statuses of consecutive times, so that the work
// per case grows with nt * ns^2 (never with the ns^nt status sequences) and long sequences never
// underflow.
//
// Forward: a_1(s) = delta(s) e_1(s), a_t(s) = e_t(s) sum_r a^_{t-1}(r) tau(s <- r); each a_t is
// divided by its sum c_t, so the class likelihood is the class part times the product of the
// c_t. Backward: b^_nt = 1, b^_t(r) = sum_s tau(s <- r) e_{t+1}(s) b^_{t+1}(s) / c_{t+1}. Given
// the class, the status posterior at t is a^_t b^_t and the pair posterior a^_t(r) tau(s <- r)
// e_{t+1}(s) b^_{t+1}(s) / c_{t+1}; both are then weighted by the class posterior. Each case is
// computed alone (the same bits whichever cases share its group of lanes), and every sum takes
// the cases in order, one element at a time, as the separate M-steps add them. A case whose
// likelihood is 0 in every class (its class part or emissions below the normal range: hundreds
// of answered items) is formed again with those rescaled by powers of two (rescale_lanes), its
// lanes' neighbours as before.
//
// One step of one class, drawn for ns = 3. A group holds N cases side by side (16 in the plain
// copy, 32 in the wide ones): each a^, e, v, b^ below is a row of N lanes, case fastest, and
// each t_sr = tau(s <- r) a number (the group's) or a row (each case's). Vector operations run
// along the lanes; the loops over s and r are scalar, unrolled when NS fixes ns.
//
//   forward, t-1 -> t: a_t = e_t * (T a^_t-1)   backward, t+1 -> t: b^_t = T' v
//        r = 0   1   2                              s = 0   1   2
//   s=0 [ t00 t01 t02 ]   [ a^(0) ]            r=0 [ t00 t10 t20 ]   [ v(0) ]  v(s) = e_t+1(s)
//   s=1 [ t10 t11 t12 ] x [ a^(1) ]            r=1 [ t01 t11 t21 ] x [ v(1) ]   * b^_t+1(s)
//   s=2 [ t20 t21 t22 ]   [ a^(2) ]            r=2 [ t02 t12 t22 ]   [ v(2) ]   / c_t+1
//                          <- N ->
// The pair posterior (r, s) is a^_t(r) t_sr v(s): each is added to its sum lane after lane, in
// case order (4 x 4 transposes, times_lanes.h).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "core/estimation/pass/scaled_product.h"
#include "core/estimation/pass/times_lanes.h"
#include "core/estimation/pass/times_layout.h"
#include "core/model/model.h"
#include "core/simd/copies.h"
#include "core/simd/isa.h"

namespace zoq::estimation::detail {

namespace times {

namespace {

using simd::isa;

// Cases side by side in the copy of a level: as many as the registers hold in the plain one.
constexpr int64_t group_at(isa level) { return level == isa::plain ? 16 : kLanes; }
template <isa L>
constexpr int64_t kGroup = group_at(L);

template <int64_t N>
using row = simd::row<N>;
template <int64_t N>
inline ZOQ_ALWAYS_INLINE row<N> load(const double* p) {
  return simd::load_row<N>(p);
}
template <int64_t N>
inline ZOQ_ALWAYS_INLINE void store(double* p, const row<N>& v) {
  simd::store_row<N>(p, v);
}

// Class parts: prevalence times the answered class items' probabilities.
template <int64_t N>
inline ZOQ_ALWAYS_INLINE void class_parts(const times_layout& a, lanes& ln) {
  const double* rho_g = a.rho_t + a.nc * a.k1c * a.nci * ln.g;
  for (int64_t b = 0; b < N; ++b) {
    const int64_t i = ln.idx[b];
    const uint8_t* yi = a.ans + a.ncol * i;
    for (int32_t c = 0; c < a.nc; ++c) {
      double p = 1.0;
      for (int32_t j = 0; j < a.nci; ++j) {
        if (yi[j] == 0) continue;
        p *= rho_g[a.nc * (yi[j] + a.k1c * j) + c];
      }
      ln.cls[N * c + b] = p * a.gam[i + a.n * c];
      ln.shift[N * c + b] = 0.0;
    }
  }
}

// The class parts and emissions of the rescued lanes again, each product as a mantissa and a
// power of two that cannot underflow: a class part as its mantissa, each time's emissions
// relative to the largest; the powers of two go to the lane's shift. Out of line and the same at
// every level: cases whose likelihood stays in range never come here.
[[gnu::noinline, gnu::cold]] void rescale_lanes(const times_layout& a, lanes& ln, int64_t N) {
  const int64_t ns = a.ns, nt = a.nt, ni = a.ni;
  const double* rho_g = a.rho_t + a.nc * a.k1c * a.nci * ln.g;
  double m_s[model::kMaxLatent], e_s[model::kMaxLatent];
  // More statuses than a model takes: the case fails as it is.
  if (ns > model::kMaxLatent) return;
  for (int64_t b = 0; b < N; ++b) {
    if (!ln.rescued[b]) continue;
    const int64_t i = ln.idx[b];
    const uint8_t* yi = a.ans + a.ncol * i;
    for (int32_t c = 0; c < a.nc; ++c) {
      double m = 1.0, e = 0.0;
      for (int32_t j = 0; j < a.nci; ++j)
        if (yi[j] != 0) scaled_mul(m, e, rho_g[a.nc * (yi[j] + a.k1c * j) + c]);
      scaled_mul(m, e, a.gam[i + a.n * c]);
      int fe = 0;
      ln.cls[N * c + b] = std::frexp(m, &fe);
      double shift = e + fe;
      for (int64_t t = 0; t < nt && ni > 0; ++t) {
        const double* tab = a.brho_t + ns * a.k1s * ni * (t + nt * (c + a.nc * ln.g));
        const uint8_t* yt = yi + a.nci + ni * t;
        double top = -HUGE_VAL;
        for (int64_t s = 0; s < ns; ++s) {
          double ms = 1.0, es = 0.0;
          for (int64_t it = 0; it < ni; ++it) scaled_mul(ms, es, tab[ns * (yt[it] + a.k1s * it) + s]);
          m_s[s] = std::frexp(ms, &fe);
          e_s[s] = es + fe;
          if (m_s[s] > 0.0) top = std::max(top, e_s[s]);
        }
        if (!(top > -HUGE_VAL)) top = 0.0;
        double* out = ln.emis + N * ns * (t + nt * c);
        for (int64_t s = 0; s < ns; ++s)
          out[N * s + b] = m_s[s] > 0.0 ? std::ldexp(m_s[s], static_cast<int>(e_s[s] - top)) : 0.0;
        shift += top;
      }
      ln.shift[N * c + b] = shift;
    }
  }
}

// Emissions (s, t, c; lanes): products of the status items' probabilities in item order, each
// kept in a register, or the same products read from the table of answer patterns; the tables'
// row of ones stands for a missing answer. Without status items every emission is 1.
template <int NS, int64_t N>
inline ZOQ_ALWAYS_INLINE void emissions(const times_layout& a, lanes& ln) {
  const int64_t ns = NS > 0 ? NS : a.ns, nt = a.nt, ni = a.ni;
  if (ni == 0) {
    std::fill(ln.emis, ln.emis + N * ns * nt * a.nc, 1.0);
    return;
  }
  const uint8_t* yb[N];  // each lane's status-item answers
  for (int64_t b = 0; b < N; ++b) yb[b] = a.ans + a.ncol * ln.idx[b] + a.nci;
  for (int32_t c = 0; c < a.nc; ++c)
    for (int64_t t = 0; t < nt; ++t) {
      double* out = ln.emis + N * ns * (t + nt * c);
      const int64_t tc = t + nt * (c + a.nc * ln.g);
      if (a.etab != nullptr) {
        const double* tab = a.etab + ns * a.npat * tc;
        if constexpr (NS >= 4) {
          // Four lanes' first four statuses at a time, transposed.
          for (int64_t b = 0; b < N; b += 4) {
            const double* src[4];
            for (int j = 0; j < 4; ++j) src[j] = tab + NS * a.pat[t + nt * ln.idx[b + j]];
            vec4 lane[4];
            simd::transpose4(simd::load<vec4>(src[0]), simd::load<vec4>(src[1]), simd::load<vec4>(src[2]),
                             simd::load<vec4>(src[3]), lane);
            for (int s = 0; s < 4; ++s) simd::store(out + N * s + b, lane[s]);
            for (int s = 4; s < NS; ++s)
              for (int j = 0; j < 4; ++j) out[N * s + b + j] = src[j][s];
          }
          continue;
        }
        for (int64_t b = 0; b < N; ++b) {
          const double* src = tab + ns * a.pat[t + nt * ln.idx[b]];
          for (int64_t s = 0; s < ns; ++s) out[N * s + b] = src[s];
        }
        continue;
      }
      const double* tab = a.brho_t + ns * a.k1s * ni * tc;
      if (ni == 1) {
        // One item: the table's row of the answer.
        for (int64_t b = 0; b < N; ++b) {
          const double* src = tab + ns * yb[b][t];
#pragma GCC unroll 8
          for (int64_t s = 0; s < ns; ++s) out[N * s + b] = src[s];
        }
        continue;
      }
      for (int64_t b = 0; b < N; ++b) {
        const uint8_t* yt = yb[b] + ni * t;
        const double* first = tab + ns * yt[0];
        for (int64_t s = 0; s < ns; ++s) {
          double p = first[s];
          for (int64_t it = 1; it < ni; ++it) p *= tab[ns * (yt[it] + a.k1s * it) + s];
          out[N * s + b] = p;
        }
      }
    }
}

// The per-case transitions from time t to t + 1 in class c into ln.trans, at least the floor: the
// forward pass gathers them, the backward pass reads them again.
template <int NS, int64_t N>
inline ZOQ_ALWAYS_INLINE void gather_transitions(const times_layout& a, lanes& ln, int64_t t, int64_t c) {
  const int64_t n = a.n, ns = NS > 0 ? NS : a.ns;
  const double* base = a.tau_case + n * ns * ns * (t + a.ntr * c);
  for (int64_t r = 0; r < ns; ++r)
    for (int64_t s = 0; s < ns; ++s) gather<true, N>(ln, base + n * (s + ns * r), ln.trans + N * (s + ns * (r + ns * (t + a.ntr * c))));
}

// The scale factors of one time: the lanes' sums into the running products, their inverses
// into inv (which the backward pass reads again). A sum below the normal range (or not a
// number) kills its lane (and stands as 1, so that the dead lane's arithmetic stays finite).
// Whole rows when every sum is at least 2^-400, as scaled_mul would take it: the product of a
// dead lane is never read.
template <int64_t N>
inline ZOQ_ALWAYS_INLINE void forward_scale(lanes& ln, double (&sum)[N], double* pm, double* pe, bool* live,
                                   double* inv) {
  mask4 all = {-1, -1, -1, -1};
  for (int64_t q = 0; q < N / 4; ++q) all &= simd::load<vec4>(sum + 4 * q) >= 0x1p-400;
  if ((all[0] & all[1] & all[2] & all[3]) != 0) {
    // Four lanes at a time: a wider vector's selections are taken apart lane by lane.
    for (int64_t q = 0; q < N; q += 4) {
      const vec4 sumv = simd::load<vec4>(sum + q);
      const vec4 m = simd::load<vec4>(pm + q) * sumv;
      const mask4 small = m < 0x1p-400;
      simd::store(pm + q, small ? m * 0x1p400 : m);
      const vec4 e = simd::load<vec4>(pe + q);
      simd::store(pe + q, small ? e - 400.0 : e);
      simd::store(inv + q, 1.0 / sumv);
    }
    return;
  }
  for (int64_t b = 0; b < N; ++b) {
    if (!(sum[b] >= DBL_MIN)) {
      ln.bad[b] = ln.bad[b] || std::isnan(sum[b]);
      live[b] = false;
      sum[b] = 1.0;
    }
    if (live[b]) scaled_mul(pm[b], pe[b], sum[b]);
    inv[b] = 1.0 / sum[b];
  }
}

// Forward pass of class c. A class whose part or some scale factor is below the normal range has
// likelihood 0 in that case (its share is below that range too); something not a number fails
// the case.
template <int NS, bool CaseTau, int64_t N>
inline ZOQ_ALWAYS_INLINE void forward(const times_layout& a, lanes& ln, int32_t c) {
  const int64_t ns = NS > 0 ? NS : a.ns, nt = a.nt;
  const double* e = ln.emis + N * ns * nt * c;
  double* al = ln.alpha + N * ns * nt * c;
  double* sc = ln.scale + N * nt * c;
  double pm[N], pe[N];  // each lane's running product, scaled_mul's m and e
  bool live[N];
  for (int64_t b = 0; b < N; ++b) {
    const double x = ln.cls[N * c + b];
    live[b] = x >= DBL_MIN;
    ln.bad[b] = ln.bad[b] || std::isnan(x);
    pm[b] = 1.0;
    pe[b] = ln.shift[N * c + b];
    if (live[b]) scaled_mul(pm[b], pe[b], x);
  }
  for (int64_t s = 0; s < ns; ++s)
    if (a.del_case != nullptr) {
      double d[N];
      gather<true, N>(ln, a.del_case + a.n * (s + ns * c), d);
      store<N>(al + N * s, load<N>(e + N * s) * load<N>(d));
    } else {
      store<N>(al + N * s, load<N>(e + N * s) * a.del_group[s + ns * (c + int64_t{a.nc} * ln.g)]);
    }
  // The recursion's stores could alias the layout's fields: what it reads of them, in locals.
  const double* const tg0 = CaseTau ? nullptr : a.tau_group + ns * ns * a.ntr * (c + int64_t{a.nc} * ln.g);
  const double* const trans0 = ln.trans + N * ns * ns * a.ntr * c;
  for (int64_t t = 0;;) {
    double* at = al + N * ns * t;
    row<N> sumv = {};
    for (int64_t s = 0; s < ns; ++s) sumv += load<N>(at + N * s);
    double sum[N];
    store<N>(sum, sumv);
    forward_scale(ln, sum, pm, pe, live, sc + N * t);
    const row<N> invv = load<N>(sc + N * t);
    for (int64_t s = 0; s < ns; ++s) store<N>(at + N * s, load<N>(at + N * s) * invv);
    if (++t == nt) break;
    if constexpr (CaseTau) gather_transitions<NS, N>(a, ln, t - 1, c);
    const double* const trans = trans0 + N * ns * ns * (t - 1);
    const double* tg = CaseTau ? nullptr : tg0 + ns * ns * (t - 1);
    const double* prev = at;
    double* cur = al + N * ns * t;
    const double* et = e + N * ns * t;
    for (int64_t s = 0; s < ns; ++s) {
      row<N> x = {};
      for (int64_t r = 0; r < ns; ++r) {
        if constexpr (CaseTau) x += load<N>(prev + N * r) * load<N>(trans + N * (s + ns * r));
        else x += load<N>(prev + N * r) * tg[s + ns * r];
      }
      store<N>(cur + N * s, x * load<N>(et + N * s));
    }
  }
  for (int64_t b = 0; b < N; ++b) {
    int fe = 0;
    ln.mant[N * c + b] = live[b] ? std::frexp(pm[b], &fe) : 0.0;  // mantissa in [0.5, 1)
    ln.expo[N * c + b] = live[b] ? pe[b] + fe : pe[b];
  }
}

// What case_likelihoods found of a group of lanes.
enum class lanes_found { logged, failed, to_rescue };

// Case likelihoods and class posteriors (in place of the mantissas), relative to the largest
// exponent; each case's log-likelihood. Failed when some case's likelihood is not a number or is
// 0 after its rescue; to rescue, with those lanes marked, when some are 0 (or below the normal
// range) in every class before it.
template <int64_t N>
inline ZOQ_ALWAYS_INLINE lanes_found case_likelihoods(const times_layout& a, lanes& ln) {
  const int32_t nc = a.nc;
  bool rescue = false;
  for (int64_t b = 0; b < ln.nb; ++b) {
    bool any = false;
    for (int32_t c = 0; c < nc; ++c) any = any || ln.mant[N * c + b] > 0.0;
    if (any || ln.bad[b] || ln.rescued[b]) continue;
    ln.rescued[b] = true;
    rescue = true;
  }
  if (rescue) return lanes_found::to_rescue;
  for (int64_t b = 0; b < ln.nb; ++b) {
    int64_t emax = INT64_MIN;
    for (int32_t c = 0; c < nc; ++c)
      if (ln.mant[N * c + b] > 0.0) emax = std::max(emax, static_cast<int64_t>(ln.expo[N * c + b]));
    double total = 0.0;
    for (int32_t c = 0; c < nc; ++c) {
      double& m = ln.mant[N * c + b];
      if (m > 0.0) m = std::ldexp(m, static_cast<int>(static_cast<int64_t>(ln.expo[N * c + b]) - emax));
      total += m;
    }
    if (ln.bad[b] || !(total > 0.0)) return lanes_found::failed;
    const int64_t i = ln.idx[b];
    const double ll = std::log(total) + static_cast<double>(emax) * std::numbers::ln2;
    a.ll[i] = a.cw != nullptr ? ll * a.cw[i] : ll;
    for (int32_t c = 0; c < nc; ++c) {
      ln.mant[N * c + b] /= total;
      a.pcls[i + a.n * c] = ln.mant[N * c + b];
    }
  }
  return lanes_found::logged;
}

// Backward pass of class c: status posteriors into ln.post, pair posteriors out and summed.
template <int NS, bool CaseTau, int64_t N>
inline ZOQ_ALWAYS_INLINE void backward(const times_layout& a, lanes& ln, int32_t c, double* acc) {
  const int64_t ns = NS > 0 ? NS : a.ns, nt = a.nt;
  const double* pc = ln.mant + N * c;
  const double* e = ln.emis + N * ns * nt * c;
  const double* al = ln.alpha + N * ns * nt * c;
  const double* sc = ln.scale + N * nt * c;
  double* bnext = ln.bnext;
  double* bcur = ln.bcur;
  for (int64_t s = 0; s < ns; ++s) {
    const double* a_last = al + N * (ns * (nt - 1) + s);
    double* out = ln.post + N * (s + ns * (nt - 1));
    for (int64_t b = 0; b < N; ++b) {
      out[b] = pc[b] * a_last[b];
      bnext[N * s + b] = 1.0;
    }
  }
  // The recursion's stores could alias the layout's fields: what it reads of them, in locals.
  const double* const tg0 = CaseTau ? nullptr : a.tau_group + ns * ns * a.ntr * (c + int64_t{a.nc} * ln.g);
  const double* const trans0 = ln.trans + N * ns * ns * a.ntr * c;
  double* const v = ln.v;
  double* const pairs = ln.pairs;
  const row<N> pcv = load<N>(pc);
  // Pair posteriors wanted only in the sums: the step that never stores them.
  const bool summed_only = a.padj == nullptr && a.acc_tau >= 0;
  const bool weighted = a.cw != nullptr;
  double wt[N];
  std::memcpy(wt, ln.wt, sizeof wt);
  for (int64_t t = a.ntr - 1; t >= 0; --t) {
    const double* const trans = trans0 + N * ns * ns * t;
    const double* tg = CaseTau ? nullptr : tg0 + ns * ns * t;
    const double* et = e + N * ns * (t + 1);
    const row<N> inv = load<N>(sc + N * (t + 1));
    for (int64_t s = 0; s < ns; ++s) store<N>(v + N * s, load<N>(et + N * s) * load<N>(bnext + N * s) * inv);
    const double* at = al + N * ns * t;
    double* const post = ln.post + N * ns * t;
    if constexpr (!CaseTau && NS >= 4) {
      if (summed_only) {
        double* const sums = acc + a.acc_tau + ns * ns * (t + a.ntr * c);
        pair_rows_summed<NS, N>(tg, v, at, pc, wt, weighted, ln.nb, bcur, post, pairs, sums);
        if constexpr (NS > 4) tail_sums<NS, N>(pairs, wt, weighted, ln.nb, sums);
        std::swap(bnext, bcur);
        continue;
      }
    }
    double* const pt = pairs + N * ns * ns * t;
    for (int64_t r = 0; r < ns; ++r) {
      const row<N> wr = pcv * load<N>(at + N * r);
      row<N> x = {};
      for (int64_t s = 0; s < ns; ++s) {
        row<N> y;
        if constexpr (CaseTau) y = load<N>(trans + N * (s + ns * r)) * load<N>(v + N * s);
        else y = tg[s + ns * r] * load<N>(v + N * s);
        x += y;
        store<N>(pt + N * (s + ns * r), wr * y);
        // Four lanes at a time, as in forward_scale.
        for (int64_t q = 0; q < N; q += 4) {
          double* const e = pt + N * (s + ns * r) + q;
          simd::store(e, without_subnormals(simd::load<vec4>(e)));
        }
      }
      store<N>(bcur + N * r, x);
      store<N>(post + N * r, wr * x);
    }
    if (a.padj != nullptr) pair_writes<NS, N>(a, ln, t, c);
    std::swap(bnext, bcur);
  }
  if (!CaseTau && NS >= 4 && summed_only) return;
  pair_sums<NS, N>(a, ln, c, acc);
}

// The steps of a group of lanes, each a kernel of its own: only the layout, the lanes' state and
// the sums cross into a copy (no vector). One kernel holding them all compiles for minutes and
// runs no faster.

// Class parts, emissions and forward passes of every class, then the case likelihoods and class
// posteriors; false when some case cannot be logged.
template <int NS, bool CaseTau>
struct forward_step {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE bool run(const times_layout& a, lanes& ln) {
    constexpr int64_t N = kGroup<L>;
    class_parts<N>(a, ln);
    emissions<NS, N>(a, ln);
    for (int32_t c = 0; c < a.nc; ++c) forward<NS, CaseTau, N>(a, ln, c);
    lanes_found found = case_likelihoods<N>(a, ln);
    if (found == lanes_found::to_rescue) {
      // Every lane again, the other lanes as before.
      class_parts<N>(a, ln);
      emissions<NS, N>(a, ln);
      rescale_lanes(a, ln, N);
      for (int32_t c = 0; c < a.nc; ++c) forward<NS, CaseTau, N>(a, ln, c);
      found = case_likelihoods<N>(a, ln);
    }
    return found == lanes_found::logged;
  }
};

// The backward pass of class c.
template <int NS, bool CaseTau>
struct backward_step {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const times_layout& a, lanes& ln, int32_t c, double* acc) {
    backward<NS, CaseTau, kGroup<L>>(a, ln, c, acc);
  }
};

// The status posteriors of class c out and into the sums: the backward pass's, or those an
// E-step left (stored).
template <int NS>
struct status_step {
  template <isa L>
  static inline ZOQ_ALWAYS_INLINE void run(const times_layout& a, lanes& ln, int32_t c, double* acc) {
    constexpr int64_t N = kGroup<L>;
    const int64_t ns = NS > 0 ? NS : a.ns;
    if (a.stored != nullptr)
      for (int64_t e = 0; e < ns * a.nt; ++e) gather<false, N>(ln, a.stored + a.n * (c + a.nc * e), ln.post + N * e);
    status_outputs<NS, N>(a, ln, c, acc);
  }
};

// The steps' copies for one level.
struct step_copies {
  int64_t group = 0;  // lanes
  bool (*forward)(const times_layout&, lanes&) = nullptr;
  void (*backward)(const times_layout&, lanes&, int32_t, double*) = nullptr;
  void (*status)(const times_layout&, lanes&, int32_t, double*) = nullptr;
};

// Up to 512-bit vectors: a row of 32 lanes then takes four registers instead of eight, which the
// recursions gain from (rows of 64 gain nothing more).
template <class K, class Sig>
auto copy_at(isa level) {
  return simd::copies<K, Sig, isa::avx512>::at(level);
}

template <int NS, bool CaseTau>
step_copies steps_at(isa level) {
  using pass = void(const times_layout&, lanes&, int32_t, double*);
  step_copies st;
  st.group = group_at(level);
  st.forward = copy_at<forward_step<NS, CaseTau>, bool(const times_layout&, lanes&)>(level);
  st.backward = copy_at<backward_step<NS, CaseTau>, pass>(level);
  st.status = copy_at<status_step<NS>, pass>(level);
  return st;
}

template <int NS>
step_copies steps_at(isa level, bool case_tau) {
  return case_tau ? steps_at<NS, true>(level) : steps_at<NS, false>(level);
}

// The steps for the number of statuses (common counts fixed at compile time).
step_copies steps_for(const times_layout& a, isa level) {
  const bool case_tau = a.tau_case != nullptr;
  switch (a.ns) {
    case 2: return steps_at<2>(level, case_tau);
    case 3: return steps_at<3>(level, case_tau);
    case 4: return steps_at<4>(level, case_tau);
    case 5: return steps_at<5>(level, case_tau);
    case 6: return steps_at<6>(level, case_tau);
    default: return steps_at<0>(level, case_tau);
  }
}

}  // namespace

}  // namespace times

int64_t lane_scratch(const times_layout& a) {
  const int64_t ns = a.ns, nt = a.nt, nc = a.nc;
  return kLanes * (4 * nc + 2 * ns * nt * nc + nt * nc + 4 * ns + ns * ns * std::max<int64_t>(a.ntr, 1) * (nc + 1) + ns * nt);
}

bool run_chunk(const times_layout& a, int64_t g, const int32_t* cases, int64_t first, int64_t last,
               double* scratch, double* acc) {
  // On the instruction set the process runs at.
  const times::step_copies st = times::steps_for(a, simd::current());
  const int64_t N = st.group;
  times::lanes ln = times::carve(a, scratch, N);
  ln.g = g;
  // Lanes past the last case repeat it, so that every lane's arithmetic stays finite; only the
  // first nb are read.
  for (int64_t m = first; m < last; m += N) {
    ln.nb = std::min(N, last - m);
    for (int64_t b = 0; b < N; ++b) {
      const int64_t q = m + std::min(b, ln.nb - 1);
      ln.idx[b] = cases != nullptr ? cases[q] - 1 : q;
      ln.wt[b] = a.cw != nullptr ? a.cw[ln.idx[b]] : 1.0;
      ln.bad[b] = false;
      ln.rescued[b] = false;
    }
    ln.run = ln.nb == N && ln.idx[N - 1] - ln.idx[0] == N - 1;
    for (int64_t b = 1; ln.run && b < N; ++b) ln.run = ln.idx[b] == ln.idx[b - 1] + 1;
    ln.ahead = ln.run && ln.idx[0] + 2 * N <= a.n;
    if (a.stored == nullptr && !st.forward(a, ln)) return false;
    for (int32_t c = 0; c < a.nc; ++c) {
      if (a.stored == nullptr) st.backward(a, ln, c, acc);
      st.status(a, ln, c, acc);
    }
  }
  return true;
}

}  // namespace zoq::estimation::detail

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
// the cases in order, one element at a time, as the separate M-steps add them.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/estimation/times_layout.h"

namespace zoq::estimation::detail {

namespace {

constexpr int64_t L = kLanes;

// Running product of factors in (0, 1] kept as mantissa times 2^exponent, so that the
// likelihood of a long sequence is never rounded to 0.
struct scaled_product {
  double m = 1.0;
  int64_t e = 0;
  void mul(double f) {
    if (f >= 0x1p-400) {
      m *= f;
    } else {
      int fe = 0;
      m *= std::frexp(f, &fe);
      e += fe;
    }
    if (m < 0x1p-400) {
      m *= 0x1p400;
      e -= 400;
    }
  }
  // Mantissa in [0.5, 1).
  void normalize() {
    int fe = 0;
    m = std::frexp(m, &fe);
    e += fe;
  }
};

// One group of lanes and the thread's scratch, every entry L wide (one value per lane).
struct lanes {
  int64_t g = 0, nb = 0;
  int64_t idx[L] = {};  // 0-based case of each lane
  double wt[L] = {};    // its weight (1 unweighted)
  bool bad[L] = {};     // something not a number: the case fails
  double* cls;          // (nc): class parts
  double* mant;         // (nc): class likelihood mantissas, then class posteriors
  double* expo;         // (nc): their exponents
  double* emis;         // (ns, nt, nc): emissions
  double* alpha;        // (ns, nt, nc): scaled forward values
  double* scale;        // (nt, nc): scale factors
  double* bnext;        // (ns): scaled backward values at t + 1
  double* bcur;         // (ns): at t
  double* v;            // (ns): work vector of the backward step
  double* trans;        // (s_to, s_from): per-case transitions of one time and class
  double* pairs;        // (s_to, s_from): pair posteriors of one time and class
  double* post;         // (ns, nt): status posteriors of one class
  double* pw;           // (ns): posteriors of one case and time, times the weight
};

lanes carve(const times_layout& a, double* s) {
  const int64_t ns = a.ns, nt = a.nt, nc = a.nc;
  lanes ln;
  ln.cls = s;
  ln.mant = ln.cls + L * nc;
  ln.expo = ln.mant + L * nc;
  ln.emis = ln.expo + L * nc;
  ln.alpha = ln.emis + L * ns * nt * nc;
  ln.scale = ln.alpha + L * ns * nt * nc;
  ln.bnext = ln.scale + L * nt * nc;
  ln.bcur = ln.bnext + L * ns;
  ln.v = ln.bcur + L * ns;
  ln.trans = ln.v + L * ns;
  ln.pairs = ln.trans + L * ns * ns;
  ln.post = ln.pairs + L * ns * ns;
  ln.pw = ln.post + L * ns * nt;
  return ln;
}

// Class parts: prevalence times the answered class items' probabilities.
void class_parts(const times_layout& a, lanes& ln) {
  const double* rho_g = a.rho_t + a.nc * a.k1c * a.nci * ln.g;
  for (int64_t b = 0; b < L; ++b) {
    const int64_t i = ln.idx[b];
    const uint8_t* yi = a.ans + a.ncol * i;
    for (int32_t c = 0; c < a.nc; ++c) {
      double p = 1.0;
      for (int32_t j = 0; j < a.nci; ++j) {
        if (yi[j] == 0) continue;
        p *= rho_g[a.nc * (yi[j] + a.k1c * j) + c];
      }
      ln.cls[L * c + b] = p * a.gam[i + a.n * c];
    }
  }
}

// Emissions (s, t, c; lanes): products of the status items' probabilities in item order; the
// tables' row of ones stands for a missing answer.
void emissions(const times_layout& a, lanes& ln) {
  const int64_t ns = a.ns, nt = a.nt, ni = a.ni;
  for (int32_t c = 0; c < a.nc; ++c)
    for (int64_t t = 0; t < nt; ++t) {
      double* out = ln.emis + L * ns * (t + nt * c);
      const double* tab = a.brho_t + ns * a.k1s * ni * (t + nt * (c + a.nc * ln.g));
      for (int64_t b = 0; b < L; ++b) {
        const uint8_t* yt = a.ans + a.ncol * ln.idx[b] + a.nci + ni * t;
        for (int64_t it = 0; it < ni; ++it) {
          const double* row = tab + ns * (yt[it] + a.k1s * it);
          if (it == 0)
            for (int64_t s = 0; s < ns; ++s) out[L * s + b] = row[s];
          else
            for (int64_t s = 0; s < ns; ++s) out[L * s + b] *= row[s];
        }
      }
    }
}

// The per-case transitions from time t to t + 1 in class c into ln.trans.
void gather_transitions(const times_layout& a, lanes& ln, int64_t t, int64_t c) {
  const int64_t n = a.n, ns = a.ns;
  const double* base = a.tau_case + n * ns * ns * (t + a.ntr * c);
  for (int64_t r = 0; r < ns; ++r)
    for (int64_t s = 0; s < ns; ++s) {
      const double* col = base + n * (s + ns * r);
      double* out = ln.trans + L * (s + ns * r);
      for (int64_t b = 0; b < L; ++b) out[b] = col[ln.idx[b]];
    }
}

// Transition s <- r of lane b: the gathered per-case value, or the group's (tg, broadcast).
template <bool CaseTau>
inline double tv(const lanes& ln, const double* tg, int64_t ns, int64_t s, int64_t r, int64_t b) {
  if constexpr (CaseTau) return ln.trans[L * (s + ns * r) + b];
  else return tg[s + ns * r];
}

// The group's transitions from time t in class c (null with per-case transitions).
const double* group_tau(const times_layout& a, const lanes& ln, int64_t t, int64_t c) {
  if (a.tau_case != nullptr) return nullptr;
  return a.tau_group + int64_t{a.ns} * a.ns * (t + a.ntr * (c + a.nc * ln.g));
}

// Forward pass of class c. A class whose part or some scale factor is below the normal range has
// likelihood 0 in that case (its share is below that range too); something not a number fails
// the case.
template <bool CaseTau>
void forward(const times_layout& a, lanes& ln, int32_t c) {
  const int64_t ns = a.ns, nt = a.nt;
  const double* e = ln.emis + L * ns * nt * c;
  double* al = ln.alpha + L * ns * nt * c;
  double* sc = ln.scale + L * nt * c;
  scaled_product prod[L];
  bool live[L];
  for (int64_t b = 0; b < L; ++b) {
    const double x = ln.cls[L * c + b];
    live[b] = x >= DBL_MIN;
    ln.bad[b] = ln.bad[b] || std::isnan(x);
    if (live[b]) prod[b].mul(x);
  }
  for (int64_t s = 0; s < ns; ++s)
    if (a.del_case != nullptr) {
      const double* dcol = a.del_case + a.n * (s + ns * c);
      for (int64_t b = 0; b < L; ++b) al[L * s + b] = e[L * s + b] * dcol[ln.idx[b]];
    } else {
      const double d = a.del_group[s + ns * (c + int64_t{a.nc} * ln.g)];
      for (int64_t b = 0; b < L; ++b) al[L * s + b] = e[L * s + b] * d;
    }
  for (int64_t t = 0;;) {
    double* at = al + L * ns * t;
    double sum[L] = {};
    for (int64_t s = 0; s < ns; ++s)
      for (int64_t b = 0; b < L; ++b) sum[b] += at[L * s + b];
    double inv[L];
    for (int64_t b = 0; b < L; ++b) {
      if (!(sum[b] >= DBL_MIN)) {
        ln.bad[b] = ln.bad[b] || std::isnan(sum[b]);
        live[b] = false;
        sum[b] = 1.0;  // keeps the dead lane's arithmetic finite
      }
      sc[L * t + b] = sum[b];
      if (live[b]) prod[b].mul(sum[b]);
      inv[b] = 1.0 / sum[b];
    }
    for (int64_t s = 0; s < ns; ++s)
      for (int64_t b = 0; b < L; ++b) at[L * s + b] *= inv[b];
    if (++t == nt) break;
    if constexpr (CaseTau) gather_transitions(a, ln, t - 1, c);
    const double* tg = group_tau(a, ln, t - 1, c);
    const double* prev = at;
    double* cur = al + L * ns * t;
    const double* et = e + L * ns * t;
    for (int64_t s = 0; s < ns; ++s) {
      double x[L] = {};
      for (int64_t r = 0; r < ns; ++r)
        for (int64_t b = 0; b < L; ++b) x[b] += prev[L * r + b] * tv<CaseTau>(ln, tg, ns, s, r, b);
      for (int64_t b = 0; b < L; ++b) cur[L * s + b] = x[b] * et[L * s + b];
    }
  }
  for (int64_t b = 0; b < L; ++b) {
    if (live[b]) prod[b].normalize();
    ln.mant[L * c + b] = live[b] ? prod[b].m : 0.0;
    ln.expo[L * c + b] = static_cast<double>(prod[b].e);
  }
}

// Case likelihoods and class posteriors (in place of the mantissas), relative to the largest
// exponent; each case's log-likelihood. False when some case cannot be logged.
bool case_likelihoods(const times_layout& a, lanes& ln) {
  const int32_t nc = a.nc;
  for (int64_t b = 0; b < ln.nb; ++b) {
    int64_t emax = INT64_MIN;
    for (int32_t c = 0; c < nc; ++c)
      if (ln.mant[L * c + b] > 0.0) emax = std::max(emax, static_cast<int64_t>(ln.expo[L * c + b]));
    double total = 0.0;
    for (int32_t c = 0; c < nc; ++c) {
      double& m = ln.mant[L * c + b];
      if (m > 0.0) m = std::ldexp(m, static_cast<int>(static_cast<int64_t>(ln.expo[L * c + b]) - emax));
      total += m;
    }
    if (ln.bad[b] || !(total > 0.0)) return false;
    const int64_t i = ln.idx[b];
    const double ll = std::log(total) + static_cast<double>(emax) * std::numbers::ln2;
    a.ll[i] = a.cw != nullptr ? ll * a.cw[i] : ll;
    for (int32_t c = 0; c < nc; ++c) {
      ln.mant[L * c + b] /= total;
      a.pcls[i + a.n * c] = ln.mant[L * c + b];
    }
  }
  return true;
}

// The pair posteriors of time t in class c (in ln.pairs): written out and added to the
// transition sums, case by case.
void pair_outputs(const times_layout& a, lanes& ln, int64_t t, int64_t c, double* acc) {
  const int64_t n = a.n, ns = a.ns, nb = ln.nb;
  if (a.padj != nullptr) {
    const int64_t pa_from = n * a.nc, pa_to = pa_from * ns, pa_t = pa_to * ns;
    for (int64_t r = 0; r < ns; ++r)
      for (int64_t s = 0; s < ns; ++s) {
        double* out = a.padj + n * c + pa_from * r + pa_to * s + pa_t * t;
        const double* p = ln.pairs + L * (s + ns * r);
        for (int64_t b = 0; b < nb; ++b) out[ln.idx[b]] = p[b];
      }
  }
  if (a.acc_tau < 0) return;
  double* sums = acc + a.acc_tau + ns * ns * (t + a.ntr * c);
  for (int64_t b = 0; b < nb; ++b) {
    const double w = ln.wt[b];
    if (a.cw != nullptr)
      for (int64_t e = 0; e < ns * ns; ++e) sums[e] += ln.pairs[L * e + b] * w;
    else
      for (int64_t e = 0; e < ns * ns; ++e) sums[e] += ln.pairs[L * e + b];
  }
}

// Backward pass of class c: status posteriors into ln.post, pair posteriors out and summed.
template <bool CaseTau>
void backward(const times_layout& a, lanes& ln, int32_t c, double* acc) {
  const int64_t ns = a.ns, nt = a.nt;
  const double* pc = ln.mant + L * c;
  const double* e = ln.emis + L * ns * nt * c;
  const double* al = ln.alpha + L * ns * nt * c;
  const double* sc = ln.scale + L * nt * c;
  double* bnext = ln.bnext;
  double* bcur = ln.bcur;
  for (int64_t s = 0; s < ns; ++s) {
    const double* a_last = al + L * (ns * (nt - 1) + s);
    double* out = ln.post + L * (s + ns * (nt - 1));
    for (int64_t b = 0; b < L; ++b) {
      out[b] = pc[b] * a_last[b];
      bnext[L * s + b] = 1.0;
    }
  }
  for (int64_t t = a.ntr - 1; t >= 0; --t) {
    if constexpr (CaseTau) gather_transitions(a, ln, t, c);
    const double* tg = group_tau(a, ln, t, c);
    const double* et = e + L * ns * (t + 1);
    const double* st = sc + L * (t + 1);
    for (int64_t s = 0; s < ns; ++s)
      for (int64_t b = 0; b < L; ++b) ln.v[L * s + b] = et[L * s + b] * bnext[L * s + b] * (1.0 / st[b]);
    const double* at = al + L * ns * t;
    for (int64_t r = 0; r < ns; ++r) {
      double wr[L], x[L] = {};
      for (int64_t b = 0; b < L; ++b) wr[b] = pc[b] * at[L * r + b];
      for (int64_t s = 0; s < ns; ++s) {
        const double* vs = ln.v + L * s;
        double* pair = ln.pairs + L * (s + ns * r);
        for (int64_t b = 0; b < L; ++b) {
          const double y = tv<CaseTau>(ln, tg, ns, s, r, b) * vs[b];
          x[b] += y;
          pair[b] = wr[b] * y;
        }
      }
      double* out = ln.post + L * (r + ns * t);
      for (int64_t b = 0; b < L; ++b) {
        bcur[L * r + b] = x[b];
        out[b] = wr[b] * x[b];
      }
    }
    pair_outputs(a, ln, t, c, acc);
    std::swap(bnext, bcur);
  }
}

// The status posteriors of class c (ln.post) written out and added to the sums of the initial
// statuses and of the status items: the posterior (times the weight) at the answered category,
// or each old probability times the posterior (then times the weight) when unanswered.
void status_outputs(const times_layout& a, const lanes& ln, int32_t c, double* acc) {
  const int64_t n = a.n, ns = a.ns, nt = a.nt, ni = a.ni, nb = ln.nb;
  const bool weighted = a.cw != nullptr;
  if (a.psta != nullptr)
    for (int64_t t = 0; t < nt; ++t)
      for (int64_t s = 0; s < ns; ++s) {
        double* out = a.psta + n * (c + a.nc * (s + ns * t));
        const double* p = ln.post + L * (s + ns * t);
        for (int64_t b = 0; b < nb; ++b) out[ln.idx[b]] = p[b];
      }
  if (a.acc_delta >= 0) {
    double* sums = acc + a.acc_delta + ns * c;
    for (int64_t b = 0; b < nb; ++b)
      for (int64_t s = 0; s < ns; ++s) sums[s] += weighted ? ln.post[L * s + b] * ln.wt[b] : ln.post[L * s + b];
  }
  if (a.acc_brho < 0) return;
  double* const pw = ln.pw;
  for (int64_t b = 0; b < nb; ++b) {
    const uint8_t* yi = a.ans + a.ncol * ln.idx[b] + a.nci;
    const double wt = ln.wt[b];
    for (int64_t t = 0; t < nt; ++t) {
      const double* p = ln.post + L * ns * t + b;
      for (int64_t s = 0; s < ns; ++s) pw[s] = weighted ? p[L * s] * wt : p[L * s];
      double* cell = acc + a.acc_brho + ns * a.nrsmax * ni * (t + nt * c);
      const double* old = a.brho_t + ns * a.k1s * ni * (t + nt * (c + a.nc * ln.g));
      for (int64_t it = 0; it < ni; ++it) {
        const int64_t k = yi[ni * t + it];
        double* row = cell + ns * a.nrsmax * it;
        if (k > 0) {
          row += ns * (k - 1);
          for (int64_t s = 0; s < ns; ++s) row[s] += pw[s];
          continue;
        }
        const double* o = old + ns * a.k1s * it;
        for (int64_t kk = 0; kk < a.nrs[it]; ++kk)
          for (int64_t s = 0; s < ns; ++s) {
            double y = o[ns * (kk + 1) + s] * p[L * s];
            if (weighted) y *= wt;
            row[ns * kk + s] += y;
          }
      }
    }
  }
}

template <bool CaseTau>
bool run_lanes(const times_layout& a, lanes& ln, double* acc) {
  class_parts(a, ln);
  emissions(a, ln);
  for (int32_t c = 0; c < a.nc; ++c) forward<CaseTau>(a, ln, c);
  if (!case_likelihoods(a, ln)) return false;
  for (int32_t c = 0; c < a.nc; ++c) {
    backward<CaseTau>(a, ln, c, acc);
    status_outputs(a, ln, c, acc);
  }
  return true;
}

}  // namespace

int64_t lane_scratch(const times_layout& a) {
  const int64_t ns = a.ns, nt = a.nt, nc = a.nc;
  return L * (3 * nc + 2 * ns * nt * nc + nt * nc + 3 * ns + 2 * ns * ns + ns * nt) + ns;
}

bool run_chunk(const times_layout& a, int64_t g, const int32_t* cases, int64_t first,
               int64_t last, double* scratch, double* acc) {
  lanes ln = carve(a, scratch);
  ln.g = g;
  // Lanes past the last case repeat it, so that every lane's arithmetic stays finite; only the
  // first nb are read.
  for (int64_t m = first; m < last; m += L) {
    ln.nb = std::min(L, last - m);
    for (int64_t b = 0; b < L; ++b) {
      const int64_t q = m + std::min(b, ln.nb - 1);
      ln.idx[b] = cases != nullptr ? cases[q] - 1 : q;
      ln.wt[b] = a.cw != nullptr ? a.cw[ln.idx[b]] : 1.0;
      ln.bad[b] = false;
    }
    const bool ok = a.tau_case != nullptr ? run_lanes<true>(a, ln, acc) : run_lanes<false>(a, ln, acc);
    if (!ok) return false;
  }
  return true;
}

}  // namespace zoq::estimation::detail

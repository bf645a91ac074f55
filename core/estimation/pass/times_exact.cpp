// One case's likelihood and posteriors in logs, where a probability below the floor the pass
// reads moves its likelihood (a probability fixed or driven that low, a regression beside a
// subject far out in a covariate): every positive probability, subnormal included, is taken as
// it is, and no product of them underflows. The pass compares the case's log-likelihood with
// every probability as it is and with the floor's, both summed here by the same additions: where
// they agree to the last bit the kernel's bits stand; where they differ, the case's term, its
// posteriors and its share of the chunk's sums are made here (the regression judge reads the
// differences too).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/estimation/pass/times_layout.h"
#include "core/model/model.h"

namespace zoq::estimation::detail {

namespace {

bool below(double p) { return p > 0.0 && p < kProbabilityFloor; }

// log p, p read as `floor` when positive and below it.
double log_at(double p, double floor) { return std::log(p > 0.0 && p < floor ? floor : p); }

// log of the sum of exp(x[k]) over k < len; -inf when every one is.
double log_sum(const double* x, int64_t len) {
  const double top = *std::max_element(x, x + len);
  if (top == -HUGE_VAL) return top;
  double s = 0.0;
  for (int64_t k = 0; k < len; ++k) s += std::exp(x[k] - top);
  return top + std::log(s);
}

// The initial-status probability of status s in class c, and the transition to s from r at
// transition t, as the kernel reads them (before the floor).
double initial_of(const times_layout& a, int64_t g, int64_t i, int64_t s, int64_t c) {
  return a.del_case != nullptr ? a.del_case[i + a.n * (s + a.ns * c)] : a.del_raw[s + a.ns * (c + a.nc * g)];
}
double transition_of(const times_layout& a, int64_t g, int64_t i, int64_t s, int64_t r, int64_t t, int64_t c) {
  const int64_t ns = a.ns;
  if (a.tau_case != nullptr) return a.tau_case[i + a.n * (s + ns * (r + ns * (t + a.ntr * c)))];
  return a.tau_raw[s + ns * (r + ns * (t + a.ntr * (c + a.nc * g)))];
}
// The status item it's probability of answer y (1-based) at time t in status s, class c.
double response_of(const times_layout& a, int64_t g, int64_t it, int64_t s, int64_t y, int64_t t, int64_t c) {
  return a.brho_raw[it + a.ni * (s + a.ns * ((y - 1) + a.nrsmax * (t + a.nt * (c + a.nc * g))))];
}

}  // namespace

bool reads_below_floor(const times_layout& a, int64_t g, int64_t i) {
  const int64_t ns = a.ns;
  const uint8_t* yi = a.ans + a.ncol * i;
  for (int64_t c = 0; c < a.nc; ++c) {
    for (int64_t s = 0; s < ns; ++s) {
      if (a.low_delta && below(initial_of(a, g, i, s, c))) return true;
      for (int64_t t = 0; t < a.ntr && a.low_tau; ++t)
        for (int64_t r = 0; r < ns; ++r)
          if (below(transition_of(a, g, i, s, r, t, c))) return true;
      for (int64_t t = 0; t < a.nt && a.low_brho; ++t)
        for (int64_t it = 0; it < a.ni; ++it) {
          const int64_t y = yi[a.nci + a.ni * t + it];
          if (y != 0 && below(response_of(a, g, it, s, y, t, c))) return true;
        }
    }
  }
  return false;
}

namespace {

// The logs of one case's recursions, class by class, each probability below `floor` read as
// `floor`: the class parts (c), the emissions and the forward sums (s, t, c), and the backward
// sums when asked for; then its posteriors, the classes' (c), the statuses' (s, t, c) and the
// pairs' (s_to, s_from, t, c). All of it in one thread's share of the pass's scratch.
struct case_logs {
  double *part, *emis, *fwd, *bwd, *cls, *sta, *adj;
};

case_logs carve_logs(const times_layout& a, double* scratch) {
  const int64_t cells = a.nc * a.nt * a.ns;
  case_logs l;
  l.part = scratch;
  l.emis = l.part + a.nc;
  l.fwd = l.emis + cells;
  l.bwd = l.fwd + cells;
  l.cls = l.bwd + cells;
  l.sta = l.cls + a.nc;
  l.adj = l.sta + cells;
  return l;
}

void forward_logs(const times_layout& a, int64_t g, int64_t i, double floor, const case_logs& l) {
  const int64_t ns = a.ns, nc = a.nc, nt = a.nt;
  const uint8_t* yi = a.ans + a.ncol * i;
  const double* rho_g = a.rho_t + nc * a.k1c * a.nci * g;
  double terms[model::kMaxLatent];
  for (int64_t c = 0; c < nc; ++c) {
    double part = std::log(a.gam[i + a.n * c]);
    for (int64_t j = 0; j < a.nci; ++j)
      if (yi[j] != 0) part += std::log(rho_g[nc * (yi[j] + a.k1c * j) + c]);
    l.part[c] = part;
    for (int64_t t = 0; t < nt; ++t) {
      double* e = l.emis + ns * (t + nt * c);
      double* f = l.fwd + ns * (t + nt * c);
      for (int64_t s = 0; s < ns; ++s) {
        double x = 0.0;
        for (int64_t it = 0; it < a.ni; ++it) {
          const int64_t y = yi[a.nci + a.ni * t + it];
          if (y != 0) x += log_at(response_of(a, g, it, s, y, t, c), floor);
        }
        e[s] = x;
      }
      for (int64_t s = 0; s < ns; ++s) {
        if (t == 0) {
          f[s] = log_at(initial_of(a, g, i, s, c), floor) + e[s];
          continue;
        }
        const double* prev = f - ns;  // time t - 1
        for (int64_t r = 0; r < ns; ++r) terms[r] = prev[r] + log_at(transition_of(a, g, i, s, r, t - 1, c), floor);
        f[s] = log_sum(terms, ns) + e[s];
      }
    }
  }
}

// Each class's log-likelihood (its part and its last forward sums) into `classes`.
void class_logs(const times_layout& a, const case_logs& l, double* classes) {
  const int64_t ns = a.ns, nt = a.nt;
  for (int64_t c = 0; c < a.nc; ++c) classes[c] = l.part[c] + log_sum(l.fwd + ns * (nt - 1 + nt * c), ns);
}

// More statuses or classes than a model takes: every floor alike, the case left as it is.
bool too_large(const times_layout& a) { return a.ns > model::kMaxLatent || a.nc > model::kMaxLatent; }

}  // namespace

int64_t exact_scratch(const times_layout& a) {
  const int64_t cells = a.nc * a.nt * a.ns;
  return 2 * a.nc + 4 * cells + a.nc * a.ntr * a.ns * a.ns;
}

double logged_likelihood(const times_layout& a, int64_t g, int64_t i, double floor, double* scratch) {
  if (too_large(a)) return 0.0;
  const case_logs l = carve_logs(a, scratch);
  forward_logs(a, g, i, floor, l);
  double classes[model::kMaxLatent];
  class_logs(a, l, classes);
  return log_sum(classes, a.nc);
}

namespace {

// One case's posteriors from the logs of its recursions, every probability as it is, into l's
// cls, sta and adj, each below the normal range 0 as the kernel writes it.
void posteriors_in_logs(const times_layout& a, int64_t g, int64_t i, const case_logs& l) {
  const int64_t ns = a.ns, nc = a.nc, nt = a.nt;
  forward_logs(a, g, i, 0.0, l);
  double classes[model::kMaxLatent], terms[model::kMaxLatent];
  class_logs(a, l, classes);
  const double total = log_sum(classes, nc);
  const auto share = [total](double x) {
    const double v = std::exp(x - total);
    return v >= DBL_MIN ? v : 0.0;
  };
  for (int64_t c = 0; c < nc; ++c) {
    l.cls[c] = share(classes[c]);
    const double part = l.part[c];
    std::fill_n(l.bwd + ns * (nt - 1 + nt * c), ns, 0.0);
    for (int64_t t = nt - 2; t >= 0; --t) {
      const double* next = l.bwd + ns * (t + 1 + nt * c);
      const double* e = l.emis + ns * (t + 1 + nt * c);
      double* b = l.bwd + ns * (t + nt * c);
      const double* f = l.fwd + ns * (t + nt * c);
      for (int64_t r = 0; r < ns; ++r) {
        for (int64_t s = 0; s < ns; ++s) {
          terms[s] = log_at(transition_of(a, g, i, s, r, t, c), 0.0) + e[s] + next[s];
          l.adj[s + ns * (r + ns * (t + a.ntr * c))] = share(part + f[r] + terms[s]);
        }
        b[r] = log_sum(terms, ns);
      }
    }
    for (int64_t e = nt * ns * c; e < nt * ns * (c + 1); ++e) l.sta[e] = share(part + l.fwd[e] + l.bwd[e]);
  }
}

// Into a chunk's sums (acc, at the layout's acc_ offsets): case i's posteriors in l, times its
// weight, as the kernel adds them; an unanswered status item at each category in the
// proportions of its values as they are.
void add_sums(const times_layout& a, int64_t g, int64_t i, const case_logs& l, double* acc) {
  const int64_t ns = a.ns, nc = a.nc, nt = a.nt, ni = a.ni;
  const double wt = a.cw != nullptr ? a.cw[i] : 1.0;
  const uint8_t* yi = a.ans + a.ncol * i + a.nci;
  for (int64_t c = 0; c < nc; ++c) {
    if (a.acc_delta >= 0)
      for (int64_t s = 0; s < ns; ++s) acc[a.acc_delta + s + ns * c] += l.sta[s + ns * nt * c] * wt;
    if (a.acc_tau >= 0)
      for (int64_t e = ns * ns * a.ntr * c; e < ns * ns * a.ntr * (c + 1); ++e) acc[a.acc_tau + e] += l.adj[e] * wt;
    if (a.acc_brho < 0) continue;
    for (int64_t t = 0; t < nt; ++t)
      for (int64_t s = 0; s < ns; ++s) {
        const double d = l.sta[s + ns * (t + nt * c)] * wt;
        double* cells = acc + a.acc_brho + a.nip * (s + ns * a.nrsmax * (t + nt * c));
        for (int64_t it = 0; it < ni; ++it) {
          const int64_t y = yi[ni * t + it];
          if (y > 0) {
            cells[it + a.nip * ns * (y - 1)] += d;
            continue;
          }
          for (int64_t k = 1; k <= a.nrs[it]; ++k)
            cells[it + a.nip * ns * (k - 1)] += response_of(a, g, it, s, k, t, c) * d;
        }
      }
  }
}

}  // namespace

void exact_case(const times_layout& a, int64_t g, int64_t i, double* scratch, double* acc) {
  if (too_large(a)) return;
  const int64_t ns = a.ns, nc = a.nc, nt = a.nt, n = a.n;
  const case_logs l = carve_logs(a, scratch);
  posteriors_in_logs(a, g, i, l);
  if (acc != nullptr) add_sums(a, g, i, l, acc);
  for (int64_t c = 0; c < nc; ++c) {
    a.pcls[i + n * c] = l.cls[c];
    if (a.padj != nullptr)
      for (int64_t t = 0; t < a.ntr; ++t)
        for (int64_t r = 0; r < ns; ++r)
          for (int64_t s = 0; s < ns; ++s)
            a.padj[i + n * (c + nc * (r + ns * (s + ns * t)))] = l.adj[s + ns * (r + ns * (t + a.ntr * c))];
    if (a.psta != nullptr)
      for (int64_t t = 0; t < nt; ++t)
        for (int64_t s = 0; s < ns; ++s) a.psta[i + n * (c + nc * (s + ns * t))] = l.sta[s + ns * (t + nt * c)];
  }
}

}  // namespace zoq::estimation::detail

// One case's likelihood in logs, for the final E-step of a fit whose estimates give some case a
// probability below the floor the pass reads (a regression with a finite maximum beside a
// subject far out in a covariate, a probability fixed or driven that low): the case's term is
// moved by the difference between its likelihood with every probability as it is and with the
// floor's, both summed here by the same additions. Where the floor leaves the case's likelihood
// as it was to the last bit, so does that difference (0 exactly), and the term keeps the
// kernel's bits; where it moves it, the case's posteriors are made again from the same logs
// (the regression judge reads the differences too).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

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
      if (below(initial_of(a, g, i, s, c))) return true;
      for (int64_t t = 0; t < a.ntr; ++t)
        for (int64_t r = 0; r < ns; ++r)
          if (below(transition_of(a, g, i, s, r, t, c))) return true;
      for (int64_t t = 0; t < a.nt; ++t)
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
// `floor`: the class parts, the emissions and the forward sums (c, t, s), and the backward sums
// when asked for.
struct case_logs {
  std::vector<double> part, emis, fwd, bwd;
};

void forward_logs(const times_layout& a, int64_t g, int64_t i, double floor, case_logs& l) {
  const int64_t ns = a.ns, nc = a.nc, nt = a.nt;
  const uint8_t* yi = a.ans + a.ncol * i;
  const double* rho_g = a.rho_t + nc * a.k1c * a.nci * g;
  l.part.assign(static_cast<size_t>(nc), 0.0);
  l.emis.assign(static_cast<size_t>(nc * nt * ns), 0.0);
  l.fwd.assign(static_cast<size_t>(nc * nt * ns), 0.0);
  double terms[model::kMaxLatent];
  for (int64_t c = 0; c < nc; ++c) {
    double part = std::log(a.gam[i + a.n * c]);
    for (int64_t j = 0; j < a.nci; ++j)
      if (yi[j] != 0) part += std::log(rho_g[nc * (yi[j] + a.k1c * j) + c]);
    l.part[static_cast<size_t>(c)] = part;
    for (int64_t t = 0; t < nt; ++t) {
      double* e = l.emis.data() + ns * (t + nt * c);
      double* f = l.fwd.data() + ns * (t + nt * c);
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
  for (int64_t c = 0; c < a.nc; ++c)
    classes[c] = l.part[static_cast<size_t>(c)] + log_sum(l.fwd.data() + ns * (nt - 1 + nt * c), ns);
}

}  // namespace

double logged_likelihood(const times_layout& a, int64_t g, int64_t i, double floor) {
  // More statuses or classes than a model takes: every floor alike, the case left as it is.
  if (a.ns > model::kMaxLatent || a.nc > model::kMaxLatent) return 0.0;
  case_logs l;
  forward_logs(a, g, i, floor, l);
  double classes[model::kMaxLatent];
  class_logs(a, l, classes);
  return log_sum(classes, a.nc);
}

namespace {

// One case's posteriors from the logs of its recursions, each probability below `floor` read as
// `floor`: the classes' (c), the statuses' (s, t, c) and the pairs' (s_to, s_from, t, c), each
// below the normal range 0 as the kernel writes it.
struct case_posteriors {
  std::vector<double> cls, sta, adj;
};

bool posteriors_in_logs(const times_layout& a, int64_t g, int64_t i, double floor, case_posteriors& p) {
  const int64_t ns = a.ns, nc = a.nc, nt = a.nt;
  if (ns > model::kMaxLatent || nc > model::kMaxLatent) return false;
  case_logs l;
  forward_logs(a, g, i, floor, l);
  double classes[model::kMaxLatent], terms[model::kMaxLatent];
  class_logs(a, l, classes);
  const double total = log_sum(classes, nc);
  const auto share = [total](double x) {
    const double v = std::exp(x - total);
    return v >= DBL_MIN ? v : 0.0;
  };
  p.cls.assign(static_cast<size_t>(nc), 0.0);
  p.sta.assign(static_cast<size_t>(nc * nt * ns), 0.0);
  p.adj.assign(static_cast<size_t>(nc * a.ntr * ns * ns), 0.0);
  l.bwd.assign(static_cast<size_t>(nc * nt * ns), 0.0);
  for (int64_t c = 0; c < nc; ++c) {
    p.cls[static_cast<size_t>(c)] = share(classes[c]);
    const double part = l.part[static_cast<size_t>(c)];
    for (int64_t t = nt - 2; t >= 0; --t) {
      const double* next = l.bwd.data() + ns * (t + 1 + nt * c);
      const double* e = l.emis.data() + ns * (t + 1 + nt * c);
      double* b = l.bwd.data() + ns * (t + nt * c);
      const double* f = l.fwd.data() + ns * (t + nt * c);
      for (int64_t r = 0; r < ns; ++r) {
        for (int64_t s = 0; s < ns; ++s) {
          terms[s] = log_at(transition_of(a, g, i, s, r, t, c), floor) + e[s] + next[s];
          p.adj[static_cast<size_t>(s + ns * (r + ns * (t + a.ntr * c)))] = share(part + f[r] + terms[s]);
        }
        b[r] = log_sum(terms, ns);
      }
    }
    for (int64_t e = 0; e < nt * ns; ++e) {
      const size_t at = static_cast<size_t>(e + nt * ns * c);
      p.sta[at] = share(part + l.fwd[at] + l.bwd[at]);
    }
  }
  return true;
}

}  // namespace

void exact_posteriors(const times_layout& a, int64_t g, int64_t i) {
  const int64_t ns = a.ns, nc = a.nc, nt = a.nt, n = a.n;
  case_posteriors p;
  if (!posteriors_in_logs(a, g, i, 0.0, p)) return;
  for (int64_t c = 0; c < nc; ++c) {
    a.pcls[i + n * c] = p.cls[static_cast<size_t>(c)];
    if (a.padj != nullptr)
      for (int64_t t = 0; t < a.ntr; ++t)
        for (int64_t r = 0; r < ns; ++r)
          for (int64_t s = 0; s < ns; ++s)
            a.padj[i + n * (c + nc * (r + ns * (s + ns * t)))] = p.adj[static_cast<size_t>(s + ns * (r + ns * (t + a.ntr * c)))];
    if (a.psta != nullptr)
      for (int64_t t = 0; t < nt; ++t)
        for (int64_t s = 0; s < ns; ++s)
          a.psta[i + n * (c + nc * (s + ns * t))] = p.sta[static_cast<size_t>(s + ns * (t + nt * c))];
  }
}

void exact_sums(const times_layout& a, int64_t g, int64_t i, double* acc) {
  if (acc == nullptr || (a.acc_delta < 0 && a.acc_tau < 0 && a.acc_brho < 0)) return;
  case_posteriors exact, floored;
  if (!posteriors_in_logs(a, g, i, 0.0, exact) || !posteriors_in_logs(a, g, i, kProbabilityFloor, floored)) return;
  const int64_t ns = a.ns, nc = a.nc, nt = a.nt, ni = a.ni;
  const double wt = a.cw != nullptr ? a.cw[i] : 1.0;
  const auto moved = [wt](const std::vector<double>& x, const std::vector<double>& y, int64_t e) {
    return (x[static_cast<size_t>(e)] - y[static_cast<size_t>(e)]) * wt;
  };
  const uint8_t* yi = a.ans + a.ncol * i + a.nci;
  for (int64_t c = 0; c < nc; ++c) {
    if (a.acc_delta >= 0)
      for (int64_t s = 0; s < ns; ++s) acc[a.acc_delta + s + ns * c] += moved(exact.sta, floored.sta, s + ns * nt * c);
    if (a.acc_tau >= 0)
      for (int64_t e = ns * ns * a.ntr * c; e < ns * ns * a.ntr * (c + 1); ++e)
        acc[a.acc_tau + e] += moved(exact.adj, floored.adj, e);
    if (a.acc_brho < 0) continue;
    // The status items' sums: an answered item at its answer, an unanswered one at each
    // category in the proportions of the old values, as the kernel adds them.
    for (int64_t t = 0; t < nt; ++t)
      for (int64_t s = 0; s < ns; ++s) {
        const double d = moved(exact.sta, floored.sta, s + ns * (t + nt * c));
        if (d == 0.0) continue;
        double* cells = acc + a.acc_brho + a.nip * (s + ns * a.nrsmax * (t + nt * c));
        const double* olds = a.brho_t + ns * a.k1s * ni * (t + nt * (c + nc * g));
        for (int64_t it = 0; it < ni; ++it) {
          const int64_t y = yi[ni * t + it];
          if (y > 0) {
            cells[it + a.nip * ns * (y - 1)] += d;
            continue;
          }
          for (int64_t k = 0; k < a.nrs[it]; ++k)
            cells[it + a.nip * ns * k] += olds[ns * (a.k1s * it + k + 1) + s] * d;
        }
      }
  }
}

}  // namespace zoq::estimation::detail

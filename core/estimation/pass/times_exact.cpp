// One case's likelihood in logs, for the final E-step of a fit whose estimates give some case a
// probability below the floor the pass reads (a regression with a finite maximum beside a
// subject far out in a covariate, a probability fixed or driven that low): the case's term is
// moved by the difference between its likelihood with every probability as it is and with the
// floor's, both summed here by the same additions. Where the floor leaves the case's likelihood
// as it was to the last bit, so does that difference (0 exactly), and the term keeps the
// kernel's bits.
#include <algorithm>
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

double logged_likelihood(const times_layout& a, int64_t g, int64_t i, double floor) {
  const int64_t ns = a.ns, nc = a.nc;
  // More statuses or classes than a model takes: every floor alike, the case left as it is.
  if (ns > model::kMaxLatent || nc > model::kMaxLatent) return 0.0;
  const uint8_t* yi = a.ans + a.ncol * i;
  const double* rho_g = a.rho_t + nc * a.k1c * a.nci * g;
  double classes[model::kMaxLatent], prev[model::kMaxLatent], cur[model::kMaxLatent], terms[model::kMaxLatent];
  for (int64_t c = 0; c < nc; ++c) {
    double part = std::log(a.gam[i + a.n * c]);
    for (int64_t j = 0; j < a.nci; ++j)
      if (yi[j] != 0) part += std::log(rho_g[nc * (yi[j] + a.k1c * j) + c]);
    for (int64_t t = 0; t < a.nt; ++t) {
      for (int64_t s = 0; s < ns; ++s) {
        double x = 0.0;
        if (t == 0) {
          x = log_at(initial_of(a, g, i, s, c), floor);
        } else {
          for (int64_t r = 0; r < ns; ++r) terms[r] = prev[r] + log_at(transition_of(a, g, i, s, r, t - 1, c), floor);
          x = log_sum(terms, ns);
        }
        for (int64_t it = 0; it < a.ni; ++it) {
          const int64_t y = yi[a.nci + a.ni * t + it];
          if (y != 0) x += log_at(response_of(a, g, it, s, y, t, c), floor);
        }
        cur[s] = x;
      }
      std::copy_n(cur, ns, prev);
    }
    classes[c] = part + log_sum(prev, ns);
  }
  return log_sum(classes, nc);
}

}  // namespace zoq::estimation::detail

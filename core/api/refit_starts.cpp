#include "core/api/refit_starts.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/estimation/em.h"

namespace zoq::api {

namespace {

namespace rg = zoq::random_generator;
namespace es = zoq::estimation;

// The largest seed the generator accepts, and the last seed a start may get.
constexpr double kSeedDrawHigh = 2147483399.0;
constexpr int32_t kLargestStartSeed = 2147483398;

}  // namespace

int32_t draw_start_seed(rg::random_state_type& rng) {
  double u = 0.0;
  error_type ignored;  // the draws are not checked
  rg::ran_genunf(rng, 1.0, kSeedDrawHigh, u, ignored);
  // The draw is kept in single precision, which can round it up to (or past) the bound.
  const double v = std::trunc(static_cast<double>(static_cast<float>(u)));
  return v >= kLargestStartSeed ? kLargestStartSeed : v < 1.0 ? 1 : static_cast<int32_t>(v);
}

std::vector<int32_t> draw_refit_seeds(int32_t seed, int64_t count) {
  rg::random_state_type rng = rg::default_random_state;
  error_type ignored;
  if (seed < 1 || rg::ran_setall(rng, seed, seed, ignored) != 0)
    rg::ran_setall(rng, kRefitFallbackSeed, kRefitFallbackSeed, ignored);
  std::vector<int32_t> seeds;
  for (int64_t k = 0; k < count; ++k) seeds.push_back(draw_start_seed(rng));
  return seeds;
}

int32_t fit_from_starts(driver_objects& o, int64_t random_starts, int32_t maxiter,
                        double criterion, int32_t cores, const refit_start_hooks& hooks,
                        refit_outcome& outcome) {
  const int32_t screen = std::min(maxiter, kRefitScreenIterations);
  error_type first_failure;
  double best_ll = -std::numeric_limits<double>::infinity();
  int32_t used = 0;
  outcome.best = -1;
  outcome.given_loglik = -std::numeric_limits<double>::infinity();
  for (int64_t k = 0; k <= random_starts; ++k) {
    if (hooks.load(k) != 0) return -1;
    if (es::run_em_modelfit(o.work, o.result, o.test_err, screen, criterion, cores) != 0) {
      if (k == 0) adopt_error_lines(o.test_err, first_failure);
      clear_error(o.test_err);
      continue;
    }
    double ll = 0.0;
    int32_t iter = 0;
    if (es::get_loglik(ll, o.result, o.main_err) != 0 ||
        es::get_iter(iter, o.result, o.main_err) != 0)
      return -1;
    if (k == 0) outcome.given_loglik = ll;
    if (ll > best_ll) {
      best_ll = ll;
      used = iter;
      outcome.best = k;
      if (hooks.keep() != 0) return -1;
    }
  }
  if (outcome.best < 0) {
    adopt_error_lines(first_failure, o.test_err);
    outcome.best = 0;
    outcome.fit_rc = -1;
    return 0;
  }
  if (hooks.restore() != 0) return -1;
  // A start that converged while screened stops after one iteration here; the fit is repeated
  // only so the result record and workspace hold the chosen start.
  const int32_t rest = std::max(1, maxiter - used);
  outcome.fit_rc = es::run_em_modelfit(o.work, o.result, o.test_err, rest, criterion, cores);
  return 0;
}

int32_t reported_refit_seed(const refit_outcome& outcome, double final_loglik,
                            const std::vector<int32_t>& seeds) {
  if (outcome.best <= 0 || !(final_loglik - outcome.given_loglik >= kSameMaximum)) return 0;
  return seeds[static_cast<size_t>(outcome.best - 1)];
}

}  // namespace zoq::api

// The reduced models of the covariate tests, fitted from several starts: the full model's
// estimates and random starts. Every start runs a few dozen iterations and only the best runs on
// to convergence, so a local maximum near the full model's estimates does not decide a test and
// the extra starts cost a fraction of a fit each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/driver_frame.h"
#include "core/api/zoqcore.h"
#include "core/numerics/random_generator.h"

namespace zoq::api {

// Random starts of every refit: the run's number of starts, but never fewer than this.
inline constexpr int32_t kLeastRefitStarts = ZOQCORE_LEAST_REFIT_STARTS;
// Iterations each start of a refit runs before the best is chosen. From random values EM needs
// about this many to rank starts by the maximum they head for.
inline constexpr int32_t kRefitScreenIterations = 50;
// The generator's seed for the refits' starts when the run has none (its starts came from a
// data set).
inline constexpr int32_t kRefitFallbackSeed = 1;

// The next seed of a random start from `rng`: a uniform draw on [1, 2147483399) kept in single
// precision and truncated, at most 2147483398.
int32_t draw_start_seed(random_generator::random_state_type& rng);

// `count` seeds drawn by draw_start_seed from a generator set with `seed` as both seeds, or with
// kRefitFallbackSeed when `seed` is below 1 or refused.
std::vector<int32_t> draw_refit_seeds(int32_t seed, int64_t count);

// How the driver fills the parameter set of a track (see start_tracks.h) for one refit.
struct refit_start_hooks {
  // Puts start k's values into the track's parameter set: k = 0 the full model's estimates,
  // k >= 1 the random start drawn with seed k.
  std::function<int32_t(int32_t track, int64_t k)> load;
  // Copies the track's estimates into one of refit_slots(tracks) places, and puts them back into
  // a track (any track: the places hold estimates of one shape).
  std::function<int32_t(int32_t track, int slot)> keep;
  std::function<int32_t(int32_t track, int slot)> restore;
  // Optional, for models whose likelihood depends on the class labels (binary coding): after a
  // random start's screen, puts that start's estimates relabelled to match the full model's
  // classes as start k afresh. It is screened again before it competes, so that every start
  // compares the same latent class as the full model.
  std::function<int32_t(int32_t track, int64_t k)> align;
};
// The places of kept estimates: start 0 screened, the kept maximum, and each track's best screen.
inline int refit_slots(int32_t tracks) { return 2 + tracks; }

// The labels of a random start's classes that best match the full model's: order[c] is the
// start's class whose item-response profile takes class c's place. Both arrays hold `inner`
// values per class (items), `nclass` classes, then `outer` blocks (categories, groups, ...).
// The match minimises the summed squared differences: over every labelling for up to
// kExhaustiveMatch classes, else greedily by the closest remaining pair.
inline constexpr int64_t kExhaustiveMatch = 8;
std::vector<int64_t> match_classes(const double* reference, const double* candidate,
                                   int64_t inner, int64_t nclass, int64_t outer);

// `values` (laid out as for match_classes) with class c taking the values of class order[c].
std::vector<double> relabel_classes(const double* values, const std::vector<int64_t>& order,
                                    int64_t inner, int64_t outer);

// The body of an align hook for item-response probabilities of rank R (items, classes, then
// the rest): the values of the screened start (`get`) relabelled to match the full model's
// (`full`, of these extents), put back (`put`) after start k is loaded afresh.
template <int R>
int32_t align_to_full_model(
    int32_t (*get)(dynamic_array<double, R>&, const pm::param_type&, error_type&),
    int32_t (*put)(const array_view<const double, R>&, pm::param_type&, error_type&),
    const refit_start_hooks& hooks, int32_t track, int64_t k, const double* full,
    const std::array<int64_t, static_cast<size_t>(R)>& extents, pm::param_type& p,
    error_type& err) {
  dynamic_array<double, R> now;
  if (get(now, p, err) != 0) return -1;
  int64_t outer = 1;
  for (size_t d = 2; d < extents.size(); ++d) outer *= extents[d];
  const std::vector<double> relabelled = relabel_classes(
      now.data(), match_classes(full, now.data(), extents[0], extents[1], outer), extents[0],
      outer);
  if (hooks.load(track, k) != 0) return -1;
  return put({relabelled.data(), extents}, p, err);
}

// Log-likelihoods closer than this count as one maximum (as for the ranking of the starts).
inline constexpr double kSameMaximum = 0.01;

struct refit_outcome {
  int32_t fit_rc = 0;  // the kept fit's result; on -1 its lines are in objects.test_err
  // 0 when the full model's estimates led to the kept maximum (or to one within kSameMaximum
  // of it), else the random start (1-based) that did.
  int64_t best = 0;
  // On fit_rc -1: the EM iteration that failed, counted from the start `best` (so across its
  // screen and the runs that continued it).
  int32_t failed_at = 0;
  int64_t starts = 1;  // the full model's estimates and the random starts
  // On fit_rc -1: no start ran on without failing (best is then 0, and failed_at its failure).
  bool every_start = false;
};

// Runs starts 0..random_starts for at most kRefitScreenIterations iterations each (a start that
// fails is dropped), side by side on the tracks whose objects `tracks` holds as `plan` says, and
// continues the one with the highest log-likelihood (the first in order of the highest) on track
// 0 with every core for the iterations left of `em.maxiter`; where that run fails, the start is
// one start lost and the next highest is continued instead. When the kept start is a random one
// ending clearly above where the full model's estimates got, those are continued as well, so that
// a start that is merely slower is not reported as beaten. Track 0's result record then holds the
// kept fit. When every start fails, fit_rc is -1, every_start is set and track 0's test_err holds
// the failure of start 0. Returns -1 (lines in track 0's main_err, an exception reported at
// `where`) only when a hook or a result getter fails.
int32_t fit_from_starts(const std::vector<driver_objects*>& tracks, int64_t random_starts,
                        const em_settings& em, int32_t track_cores,
                        const refit_start_hooks& hooks, refit_outcome& outcome,
                        std::string_view where);

// The columns of a column-major matrix of `rows` rows and `columns` columns other than column
// `skip` (0-based), in their order, into `to`: the covariates of a reduced model.
void copy_columns_without(const double* from, int64_t rows, int64_t columns, int64_t skip,
                          double* to);

// `count` values whose first index (of extent `rows`) runs fastest, without those of row `row`
// (0-based) of that index: the full model's coefficients without a covariate's row.
std::vector<double> without_row(const double* values, int64_t rows, int64_t count, int64_t row);

// Records which start test k's kept refit came from (test_seed: 0 for the full model's
// estimates). When the refit failed as a whole, also the test's zero values and its status, -1
// when it failed inside a logistic regression (as the first message_length characters of its
// text tell) else 1, adds to objects.refit_notes which start failed at which iteration and why
// (see refit_failure_note), and empties the test record. Returns whether the refit failed.
bool record_refit(driver_objects& objects, int32_t message_length, const test_outputs& tests,
                  int64_t k, const refit_outcome& outcome, const std::vector<int32_t>& seeds);

// The lines that tell why refit k failed: "Test k failed from all of its m starts; from the full
// model's estimates at iteration n." (or, where the kept start failed after the others had been
// passed over, "Test k failed at iteration n (start: random, seed s)."), then the lines of its
// failure `err` without their locations and without the EM driver's own report (whose iteration
// counts from the run that failed, not from the start).
std::vector<std::string> refit_failure_note(const error_type& err, int64_t k,
                                            const refit_outcome& outcome,
                                            const std::vector<int32_t>& seeds);

// The p-value of a test statistic on df degrees of freedom: the upper tail of the chi-square
// distribution, or 1 for a statistic that is not above 0.
int32_t chi_square_p(double g2, double df, double& p, error_type& err);

// The statistic of a test: twice the drop in log-likelihood, never below 0. A refit above the
// full model means the full fit stopped short of its maximum (the reduced model is nested in
// it); its statistic is 0 and the listing says so.
inline double likelihood_ratio(double full_loglik, double reduced_loglik) {
  const double g2 = 2.0 * (full_loglik - reduced_loglik);
  return g2 < 0.0 ? 0.0 : g2;
}

}  // namespace zoq::api

#include "core/api/refit_starts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "core/api/start_tracks.h"
#include "core/estimation/em.h"
#include "core/estimation/team.h"
#include "core/numerics/cdf.h"

namespace zoq::api {

namespace {

namespace rg = zoq::random_generator;

// The largest seed the generator accepts, and the last seed a start may get.
constexpr double kSeedDrawHigh = 2147483399.0;
constexpr int32_t kLargestStartSeed = 2147483398;

constexpr std::string_view kLogitFailure = "Could not fit logit model";
constexpr std::string_view kLocated = "OCCURRED IN: ";
constexpr std::string_view kEmDriver = "run_em_modelfit ";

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

std::vector<int64_t> match_classes(const double* reference, const double* candidate,
                                   int64_t inner, int64_t nclass, int64_t outer) {
  const auto n = static_cast<size_t>(nclass);
  std::vector<double> cost(n * n, 0.0);  // cost[c * n + d]: reference class c, start class d
  for (int64_t c = 0; c < nclass; ++c)
    for (int64_t d = 0; d < nclass; ++d) {
      double s = 0.0;
      for (int64_t o = 0; o < outer; ++o)
        for (int64_t i = 0; i < inner; ++i) {
          const double e = reference[i + inner * (c + nclass * o)] -
                           candidate[i + inner * (d + nclass * o)];
          s += e * e;
        }
      cost[static_cast<size_t>(c) * n + static_cast<size_t>(d)] = s;
    }
  std::vector<int64_t> order(n);
  for (size_t c = 0; c < n; ++c) order[c] = static_cast<int64_t>(c);
  if (nclass <= kExhaustiveMatch) {
    std::vector<int64_t> trial = order;
    double best = std::numeric_limits<double>::infinity();
    do {
      double s = 0.0;
      for (size_t c = 0; c < n; ++c) s += cost[c * n + static_cast<size_t>(trial[c])];
      if (s < best) {
        best = s;
        order = trial;
      }
    } while (std::next_permutation(trial.begin(), trial.end()));
    return order;
  }
  std::vector<bool> ref_done(n, false), cand_done(n, false);
  for (size_t step = 0; step < n; ++step) {
    size_t bc = 0, bd = 0;
    double best = std::numeric_limits<double>::infinity();
    for (size_t c = 0; c < n; ++c)
      for (size_t d = 0; d < n; ++d)
        if (!ref_done[c] && !cand_done[d] && !(cost[c * n + d] >= best)) {
          best = cost[c * n + d];
          bc = c;
          bd = d;
        }
    ref_done[bc] = cand_done[bd] = true;
    order[bc] = static_cast<int64_t>(bd);
  }
  return order;
}

std::vector<double> relabel_classes(const double* values, const std::vector<int64_t>& order,
                                    int64_t inner, int64_t outer) {
  const auto nclass = static_cast<int64_t>(order.size());
  std::vector<double> out(static_cast<size_t>(inner * nclass * outer));
  for (int64_t o = 0; o < outer; ++o)
    for (int64_t c = 0; c < nclass; ++c)
      for (int64_t i = 0; i < inner; ++i)
        out[static_cast<size_t>(i + inner * (c + nclass * o))] =
            values[i + inner * (order[static_cast<size_t>(c)] + nclass * o)];
  return out;
}

namespace {

// Places of the kept estimates: start 0 screened, the best start's maximum, then each track's
// best screened start.
constexpr int kGiven = 0, kBestEnd = 1, kTrackBest = 2;

// What a start's screen reached; a start that failed keeps -infinity and no track.
struct screened {
  double ll;
  int32_t used = 0;
  int32_t track = -1;
};

// The starts of one refit: their screens side by side, then the continuation of the best that
// goes on without failing.
class refit_run {
 public:
  refit_run(const std::vector<driver_objects*>& tracks, int64_t random_starts,
            const em_settings& em, int32_t track_cores, const refit_start_hooks& hooks)
      : tracks_(tracks),
        em_(em),
        hooks_(hooks),
        screen_(std::min(em.maxiter, kRefitScreenIterations)),
        team_(es::start_cores(tracks.size(), em.cores, track_cores)),
        starts_(static_cast<size_t>(random_starts + 1), screened{kNone}),
        track_best_(tracks.size(), kNone),
        track_best_start_(tracks.size(), -1) {}

  int32_t screen_all(std::string_view where) {
    return run_starts(static_cast<int64_t>(starts_.size()), tracks_,
                      [this](int32_t track, int64_t k) { return screen_and_keep(track, k); },
                      where);
  }

  // Continues the screened starts from the highest down (the first in order of the highest
  // first) on track 0 until one runs on without failing: `best` that start, -1 when none does
  // (track 0's test_err then holds the failure of start 0, which every refit has).
  int32_t continue_best(int64_t& best, refit_outcome& outcome) {
    std::vector<int64_t> order;
    for (size_t k = 0; k < starts_.size(); ++k)
      if (starts_[k].track >= 0) order.push_back(static_cast<int64_t>(k));
    std::stable_sort(order.begin(), order.end(),
                     [this](int64_t a, int64_t b) { return at(a).ll > at(b).ll; });
    driver_objects& o = *tracks_[0];
    best = -1;
    for (const int64_t k : order) {
      bool failed = false;
      kept_used_ = at(k).used;
      if (resume(k, failed) != 0) return -1;
      // A start that converged while screened stops after one iteration here; the fit is
      // repeated so that the result record and workspace hold the kept start.
      if (!failed && fit(o, std::max(1, em_.maxiter - kept_used_), em_.cores, outcome) != 0)
        return -1;
      if ((failed || outcome.fit_rc != 0) && run_through(k, outcome) != 0) return -1;
      if (outcome.fit_rc == 0) {
        best = k;
        return 0;
      }
      if (k == 0) {
        adopt_error_lines(o.test_err, first_failure_);
        given_failed_at_ = kept_used_ + o.work.iter;
        starts_[0].track = -1;  // no longer a maximum to compare with
      }
      clear_error(o.test_err);
    }
    adopt_error_lines(first_failure_, o.test_err);
    outcome.fit_rc = -1;
    outcome.failed_at = given_failed_at_;
    outcome.every_start = true;
    return 0;
  }

  // From `k`, the kept fit that continue_best made, on to what fit_from_starts promises.
  int32_t compare_with_given(int64_t k, refit_outcome& outcome) {
    driver_objects& o = *tracks_[0];
    outcome.best = k;
    if (k == 0) return 0;
    const int32_t best_used = kept_used_;
    const double given_ll = at(0).track >= 0 ? at(0).ll : kNone;
    double end_ll = 0.0;
    int32_t best_more = 0;
    if (read(o, end_ll, best_more) != 0) return -1;
    if (!(given_ll > kNone) || end_ll - given_ll < kSameMaximum) {
      outcome.best = 0;
      return 0;
    }
    // Whether the full model's estimates end at the same maximum, only slower.
    if (hooks_.keep(0, kBestEnd) != 0 || hooks_.restore(0, kGiven) != 0) return -1;
    bool failed = false;
    if (fit(o, std::max(1, em_.maxiter - at(0).used), em_.cores, failed) != 0) return -1;
    if (!failed) {
      double given_end = 0.0;
      int32_t iter = 0;
      if (read(o, given_end, iter) != 0) return -1;
      if (given_end >= end_ll) {
        outcome.best = 0;
        return 0;  // the result record holds this fit
      }
      if (end_ll - given_end < kSameMaximum) outcome.best = 0;
    } else {
      clear_error(o.test_err);
    }
    // Back to the kept maximum: from there the fit stops after an iteration.
    if (hooks_.restore(0, kBestEnd) != 0) return -1;
    if (fit(o, std::max(1, em_.maxiter - best_used - best_more), em_.cores, outcome) != 0)
      return -1;
    if (outcome.fit_rc != 0 && run_through(k, outcome) != 0) return -1;
    if (outcome.fit_rc != 0) outcome.failed_at = kept_used_ + o.work.iter;
    return 0;
  }

 private:
  static constexpr double kNone = -std::numeric_limits<double>::infinity();

  const screened& at(int64_t k) const { return starts_[static_cast<size_t>(k)]; }

  // A fit of `iterations`: `failed` where it failed, its lines then in test_err. Storage that ran
  // short fails the refit, and the call with it (-1, the lines in main_err): taken for a start
  // that failed, it would leave the test another maximum than a run with the storage.
  int32_t fit(driver_objects& on, int32_t iterations, int32_t team, bool& failed) const {
    // The tests read the refits' class posteriors in the workspace only, and no status posteriors;
    // and their log-likelihood alone, which a regression without a maximum has at its supremum.
    failed = es::run_em_modelfit(on.work, on.result, on.test_err, iterations, em_.criterion, team,
                                 {.result = false, .pairs = false, .statuses = false},
                                 es::fit_end::supremum) != 0;
    if (!failed || !storage_ran_short(on.test_err)) return 0;
    adopt_error_lines(on.test_err, on.main_err);
    clear_error(on.test_err);
    return -1;
  }
  int32_t fit(driver_objects& on, int32_t iterations, int32_t team, refit_outcome& outcome) const {
    bool failed = false;
    if (fit(on, iterations, team, failed) != 0) return -1;
    outcome.fit_rc = failed ? -1 : 0;
    return 0;
  }

  static int32_t read(driver_objects& on, double& ll, int32_t& iter) {
    return es::get_loglik(ll, on.result, on.main_err) != 0 ||
                   es::get_iter(iter, on.result, on.main_err) != 0
               ? -1
               : 0;
  }

  // Start k loaded and fitted on `track` for `iterations` (a random start screened, relabelled
  // and fitted again under binary coding); `failed` when a fit failed (its lines then in
  // test_err).
  int32_t screen(int32_t track, int64_t k, int32_t team, bool& failed, int32_t iterations) {
    driver_objects& on = *tracks_[static_cast<size_t>(track)];
    if (hooks_.load(track, k) != 0) return -1;
    const bool align = k >= 1 && static_cast<bool>(hooks_.align);
    if (fit(on, align ? screen_ : iterations, team, failed) != 0) return -1;
    if (failed || !align) return 0;
    if (hooks_.align(track, k) != 0) return -1;
    return fit(on, iterations, team, failed);
  }

  // Start k run on track 0 from its beginning to the end of its iterations, after a run that took
  // it up again failed: taken up again, the regressions start from coefficients that may lie far
  // out on a ridge, where a Newton step overflows though the fit was climbing it.
  int32_t run_through(int64_t k, refit_outcome& outcome) {
    clear_error(tracks_[0]->test_err);
    kept_used_ = hooks_.align && k >= 1 ? screen_ : 0;
    bool failed = false;
    if (screen(0, k, em_.cores, failed, std::max(1, em_.maxiter - kept_used_)) != 0) return -1;
    outcome.fit_rc = failed ? -1 : 0;
    return 0;
  }

  int32_t screen_and_keep(int32_t track, int64_t k) {
    driver_objects& on = *tracks_[static_cast<size_t>(track)];
    bool failed = false;
    if (screen(track, k, team_, failed, screen_) != 0) return -1;
    if (failed) {
      if (k == 0) {
        adopt_error_lines(on.test_err, first_failure_);
        given_failed_at_ = on.work.iter;
      }
      clear_error(on.test_err);
      return 0;
    }
    double ll = 0.0;
    int32_t iter = 0;
    if (read(on, ll, iter) != 0) return -1;
    if (k == 0 && hooks_.keep(track, kGiven) != 0) return -1;
    // A track takes its starts in order, so its best is the first of its highest.
    const auto t = static_cast<size_t>(track);
    if (ll > track_best_[t]) {
      track_best_[t] = ll;
      track_best_start_[t] = k;
      if (hooks_.keep(track, kTrackBest + track) != 0) return -1;
    }
    starts_[static_cast<size_t>(k)] = {ll, iter, track};
    return 0;
  }

  // Start k's screened estimates back on track 0: kept where they are a track's best or the
  // full model's, else screened again there (the same fit, at any number of cores).
  int32_t resume(int64_t k, bool& failed) {
    failed = false;
    const int32_t track = at(k).track;
    if (track_best_start_[static_cast<size_t>(track)] == k)
      return hooks_.restore(0, kTrackBest + track);
    if (k == 0) return hooks_.restore(0, kGiven);
    return screen(0, k, em_.cores, failed, screen_);
  }

  const std::vector<driver_objects*>& tracks_;
  const em_settings& em_;
  const refit_start_hooks& hooks_;
  int32_t screen_;
  int32_t team_;
  std::vector<screened> starts_;
  std::vector<double> track_best_;
  std::vector<int64_t> track_best_start_;
  error_type first_failure_;  // start 0's, where it failed
  int32_t given_failed_at_ = 0;
  int32_t kept_used_ = 0;  // iterations of the kept start before its last run
};

}  // namespace

int32_t fit_from_starts(const std::vector<driver_objects*>& tracks, int64_t random_starts,
                        const em_settings& em, int32_t track_cores,
                        const refit_start_hooks& hooks, refit_outcome& outcome,
                        std::string_view where) {
  refit_run run(tracks, random_starts, em, track_cores, hooks);
  outcome.best = 0;
  outcome.starts = random_starts + 1;
  if (run.screen_all(where) != 0) return -1;
  int64_t best = -1;
  if (run.continue_best(best, outcome) != 0) return -1;
  return best < 0 ? 0 : run.compare_with_given(best, outcome);
}

void copy_columns_without(const double* from, int64_t rows, int64_t columns, int64_t skip,
                          double* to) {
  for (int64_t c = 0; c < columns; ++c)
    if (c != skip) to = std::copy_n(from + c * rows, rows, to);
}

std::vector<double> without_row(const double* values, int64_t rows, int64_t count, int64_t row) {
  std::vector<double> kept;
  for (int64_t cell = 0; cell < count; ++cell)
    if (cell % rows != row) kept.push_back(values[cell]);
  return kept;
}

bool record_refit(driver_objects& objects, int32_t message_length, const test_outputs& tests,
                  int64_t k, const refit_outcome& outcome, const std::vector<int32_t>& seeds) {
  tests.seed[k] = outcome.best == 0 ? 0 : seeds[static_cast<size_t>(outcome.best - 1)];
  if (outcome.fit_rc == 0) return false;
  tests.loglik[k] = tests.g2[k] = tests.p[k] = 0.0;
  tests.status[k] = message_text_contains(objects.test_err, message_length, kLogitFailure) ? -1 : 1;
  // The note only explains the test: without room for it the test still stands as recorded.
  try {
    for (const std::string& line : refit_failure_note(objects.test_err, k, outcome, seeds))
      add_error_line(line, objects.refit_notes);
  } catch (const std::bad_alloc&) {
  }
  clear_error(objects.test_err);
  return true;
}

std::vector<std::string> refit_failure_note(const error_type& err, int64_t k,
                                            const refit_outcome& outcome,
                                            const std::vector<int32_t>& seeds) {
  const std::string test = "Test " + std::to_string(k + 1) + " failed ";
  const std::string iteration = "at iteration " + std::to_string(outcome.failed_at);
  const std::string start =
      outcome.best == 0
          ? std::string("the full model's estimates")
          : "random, seed " + std::to_string(seeds[static_cast<size_t>(outcome.best - 1)]);
  std::vector<std::string> note{
      outcome.every_start ? test + "from all of its " + std::to_string(outcome.starts) +
                                " starts; from the full model's estimates " + iteration + "."
                          : test + iteration + " (start: " + start + ")."};
  // Lines come in reports, each closed by its location.
  std::vector<std::string> report;
  auto add = [&note](const std::string& line) {
    if (std::find(note.begin() + 1, note.end(), line) == note.end()) note.push_back(line);
  };
  for (const error_line* l = err.first_line; l != nullptr; l = l->next_line) {
    std::string_view text = l->text();
    text = text.substr(0, text.find_last_not_of(' ') + 1);
    if (text.rfind(kLocated, 0) != 0) {
      report.emplace_back(text);
      continue;
    }
    if (text.substr(kLocated.size()).rfind(kEmDriver, 0) != 0)
      for (const std::string& line : report) add(line);
    report.clear();
  }
  for (const std::string& line : report) add(line);
  return note;
}

int32_t chi_square_p(double g2, double df, double& p, error_type& err) {
  if (!(g2 > 0.0)) {
    p = 1.0;
    return 0;
  }
  double x = g2, lower = 0.0, upper = 0.0;
  if (cdf::cdf_chi(err, 1, lower, upper, x, df) != 0) return -1;
  p = upper;
  return 0;
}

}  // namespace zoq::api

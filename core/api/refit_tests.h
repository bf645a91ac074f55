// The driver of both procedures' covariate tests: each test refits the model without one
// covariate from several starts, on the call and the tracks beside it, and its statistic follows
// from the kept fit. What a procedure brings: how a call takes the reduced model, what a start
// puts into the parameter set, which estimates are kept between starts, and how a test ends.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/api/refit_starts.h"
#include "core/api/start_tracks.h"
#include "core/estimation/results.h"
#include "core/estimation/team.h"

namespace zoq::api {

// Fits the reduced model from the starts: `reduce(call)` puts it into a call's records (the call
// itself first; a track that cannot take it sits the test out), `load(p, err, k)` puts start k
// (0 the full model's estimates) into a parameter set, Kept holds a track's estimates between
// starts through get(p, err) and put(p, err), and with `binary`, align(hooks, track, k, p, err)
// relabels a random start's classes (see refit_start_hooks).
template <class Kept, class Call, class Args, class Reduce, class Load, class Align>
int32_t refit_reduced_model(Call& z, const call_tracks<Call, Args>& tracks, int32_t track_cores,
                            const std::vector<int32_t>& seeds, Reduce reduce, Load load,
                            bool binary, Align align, refit_outcome& outcome,
                            std::string_view where) {
  const Args& a = z.args;
  if (reduce(z) != 0) return -1;
  std::vector<Call*> ready{&z};
  for (int32_t l = 1; l < tracks.size(); ++l) {
    if (reduce(tracks[l]) == 0)
      ready.push_back(&tracks[l]);
    else
      clear_error(tracks[l].obj.main_err);
  }
  std::vector<driver_objects*> objects;
  for (Call* c : ready) objects.push_back(&c->obj);

  std::vector<Kept> slots(static_cast<size_t>(refit_slots(static_cast<int32_t>(ready.size()))));
  auto param = [&](int32_t track) -> pm::param_type& { return *ready[size_t(track)]->obj.param; };
  auto err = [&](int32_t track) -> error_type& { return ready[size_t(track)]->obj.main_err; };
  refit_start_hooks hooks;
  hooks.load = [&](int32_t track, int64_t k) { return load(param(track), err(track), k); };
  hooks.keep = [&](int32_t track, int slot) {
    return slots[static_cast<size_t>(slot)].get(param(track), err(track));
  };
  hooks.restore = [&](int32_t track, int slot) {
    return slots[static_cast<size_t>(slot)].put(param(track), err(track));
  };
  if (binary) {
    hooks.align = [&](int32_t track, int64_t k) {
      return align(hooks, track, k, param(track), err(track));
    };
  }
  return fit_from_starts(objects, static_cast<int64_t>(seeds.size()), a.em, track_cores, hooks,
                         outcome, where);
}

// The tests one after another on the tracks `plan` asks for (each set up by `set_up_track`):
// refit(tracks, cores, k, outcome) fits test k's reduced model (k from 0), its start is
// recorded, and finish(k) ends the test unless the refit failed as a whole.
template <class Call, class Args, class SetUp, class Refit, class Finish>
int32_t run_refit_tests(Call& z, void (*release)(release_sequence&, Call&),
                        const es::track_plan& plan, int64_t count,
                        const std::vector<int32_t>& seeds, SetUp set_up_track, Refit refit,
                        Finish finish) {
  const Args& a = z.args;
  call_tracks<Call, Args> tracks(z, release);
  tracks.add(plan.tracks, a, set_up_track);
  for (int64_t k = 0; k < count; ++k) {
    refit_outcome outcome;
    if (refit(tracks, plan.cores, k, outcome) != 0) return -1;
    if (record_refit(z.obj, a.message_length, a.tests, k, outcome, seeds)) continue;
    if (finish(k) != 0) return -1;
  }
  return 0;
}

// Statistic and status of test k after a successful refit, before any correction: status 2 when
// the kept fit did not converge, its log-likelihood, and the likelihood ratio.
template <class Args>
int32_t refit_statistic(const Args& a, const estimation::mlresult_type& result, int64_t k,
                        error_type& err) {
  logical converged;
  if (estimation::get_converged(converged, result, err) != 0) return -1;
  if (!static_cast<bool>(converged)) a.tests.status[k] = 2;
  if (estimation::get_loglik(a.tests.loglik[k], result, err) != 0) return -1;
  a.tests.g2[k] = likelihood_ratio(*a.fit.loglik, a.tests.loglik[k]);
  return 0;
}

}  // namespace zoq::api

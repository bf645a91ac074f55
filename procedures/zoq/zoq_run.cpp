// One step of PROC ZOQ: options, data, starting values and restrictions, the call into zoqcore,
// diagnostics, listing and output data sets.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "core/api/zoqcore.h"
#include "procedures/common/collinear_covariates.h"
#include "procedures/common/frame.h"
#include "procedures/common/impossible_answers.h"
#include "procedures/common/messages.h"
#include "procedures/common/regression_from_start.h"
#include "procedures/common/saturated_memo.h"
#include "procedures/zoq/zoq.h"
#include "procedures/zoq/zoq_start.h"

namespace zoq::zoq {
namespace {

using proc::allocate;
using proc::int_value;
using proc::log;

uint8_t flag(bool b) { return b ? 1 : 0; }

// Stops the step when an item's response probabilities would rest on no answer at all.
void check_items_answered(const option_record& opt, const model_settings& settings,
                          const analysis_data& data) {
  // Item i of time t is column (t - 1) ni + i; equal across times, the times share a pool.
  auto* pool = allocate<int32_t>(int64_t{data.ni} * data.nt);
  for (int32_t q = 0; q < data.ni * data.nt; ++q)
    pool[q] = settings.rho_equal_across_time ? q % data.ni : q;
  proc::answered_items answered;
  answered.answers = data.items;
  answered.rows = data.npatterns;
  answered.columns = data.ni * data.nt;
  if (opt.groups_given && !settings.rho_equal_across_strata) {
    answered.groups = data.group;
    answered.ngroups = data.nstr;
  }
  answered.pool = pool;
  answered.data = opt.data;
  answered.variables = opt.read_list;  // the items come first, in ITEMS order
  proc::stop_unless_items_answered(answered);
  proc::chosen_categories chosen;
  chosen.answers = data.items;
  chosen.rows = data.npatterns;
  chosen.columns = data.ni * data.nt;
  chosen.items = data.ni;
  chosen.categories = data.nrs;
  chosen.data = opt.data;
  chosen.variables = opt.read_list;
  proc::warn_unchosen_categories(chosen);
}

// Covariates that the intercept and the others of their regression determine stop the step: the
// initial-status regression's, and each transition's where some row of it has a regression.
void check_covariate_columns(const option_record& opt, const model_settings& settings,
                             const analysis_data& data, int32_t ns) {
  if (data.ncov1 == 0 && data.ncov2 == 0) return;
  const int32_t first = data.ni * data.nt;  // the covariates follow the items in the read list
  auto regression = [&](const char* statement, int32_t transition, int32_t from, int32_t count) {
    proc::covariate_regression fit;
    fit.statement = statement;
    fit.transition = transition;
    for (int32_t c = from; c < from + count; ++c) {
      fit.column.push_back(c);
      fit.name.emplace_back(proc::data_variable_name(opt.data, opt.read_list[first + c]));
    }
    return fit;
  };
  std::vector<proc::covariate_regression> fits;
  if (data.ncov1 > 0) fits.push_back(regression("COVARIATES1", 0, 0, data.ncov1));
  for (int32_t t = 1; t < data.nt && data.ncov2 > 0; ++t) {
    bool predicted = false;
    for (int32_t s = 1; s <= ns; ++s) predicted |= tau_reference(settings, ns, s, t) != 0;
    if (predicted)
      fits.push_back(regression("COVARIATES2", t, data.ncov1 + (t - 1) * data.ncov2, data.ncov2));
  }
  proc::covariate_rows rows;
  rows.covariates = data.covariates;
  rows.rows = data.npatterns;
  rows.freq = data.use_freq ? data.freq : nullptr;
  rows.group = opt.groups_given ? data.group : nullptr;
  rows.ngroups = data.nstr;
  proc::stop_on_collinear_covariates(rows, fits);
}

// A probability by its family and 1-based indices as the library's notes give them: an initial
// status (kind 3: status, -, group), a transition (kind 4: to, from, time, -, group), or an item's
// category in a status (kind 5: item, status, category, time, -, group; the item's variable at
// that time).
std::string probability_name(const option_record& opt, const model_settings& settings,
                             const analysis_data& data, const proc::rising_note& n) {
  auto number = [](int32_t v) { return std::to_string(v); };
  const int32_t g = n.kind == 3 ? n.index[2] : n.kind == 4 ? n.index[4] : n.index[5];
  const bool groups = data.nstr > 1 && (n.kind != 5 || !settings.rho_equal_across_strata);
  const std::string group = groups ? " in group " + number(g) : "";
  if (n.kind == 3) return "the probability of status " + number(n.index[0]) + " at time 1" + group;
  if (n.kind == 4)
    return "the probability of a move from status " + number(n.index[1]) + " to status " +
           number(n.index[0]) + " from time " + number(n.index[2]) + " to time " +
           number(n.index[2] + 1) + group;
  const std::string_view item = proc::data_variable_name(
      opt.data, opt.read_list[(n.index[3] - 1) * data.ni + (n.index[0] - 1)]);
  return "the probability of category " + number(n.index[2]) + " of " + std::string(item) +
         " in status " + number(n.index[1]) + group;
}

// The first value RESTRICT= fixes (code 0), in the order of its rows (DELTA, TAU, then RHO by
// group, time, category and item), named as the library's notes index it; kind 0 when none is.
proc::rising_note first_fixed_cell(const analysis_data& data, int32_t ns, const zoq_arrays& a) {
  proc::rising_note n;
  for (int32_t g = 1; g <= data.nstr && n.kind == 0; ++g)
    for (int32_t s = 1; s <= ns && n.kind == 0; ++s)
      if (a.delta_restrictions[delta_index(s, g, ns)] == 0) n = {3, {s, 0, g}, 0, 0};
  for (int32_t g = 1; g <= data.nstr && n.kind == 0; ++g)
    for (int32_t t = 1; t < data.nt && n.kind == 0; ++t)
      for (int32_t from = 1; from <= ns && n.kind == 0; ++from)
        for (int32_t to = 1; to <= ns && n.kind == 0; ++to)
          if (a.tau_restrictions[tau_index(to, from, t, g, ns, data.nt)] == 0)
            n = {4, {to, from, t, 0, g}, 0, 0};
  for (int32_t g = 1; g <= data.nstr && n.kind == 0; ++g)
    for (int32_t t = 1; t <= data.nt && n.kind == 0; ++t)
      for (int32_t r = 1; r <= data.nrsmax && n.kind == 0; ++r)
        for (int32_t i = 1; i <= data.ni && n.kind == 0; ++i)
          for (int32_t s = 1; s <= ns && n.kind == 0 && r <= data.nrs[i - 1]; ++s)
            if (a.rho_restrictions[rho_index(i, s, r, t, g, data.ni, ns, data.nrsmax, data.nt)] ==
                0)
              n = {5, {i, s, r, t, 0, g}, 0, 0};
  return n;
}

// A regression starts from the probabilities START= gives its row: a free value at 0 there is a
// coefficient of minus infinity, from which the fit can only run along a ridge. Such values
// start at proc::kLiftedStart of their row's free mass instead, with a note naming the first;
// RESTRICT= code 0 holds a value at 0. The row's coefficients of START= belong to the value at 0, far from
// the responses the first E-step gives the lifted row: its first regression starts at 0, as one
// START= gives no coefficients for does, from where its Newton steps reach their maximum.
void lift_start_zeros_of_regressions(const option_record& opt, const model_settings& settings,
                                     const analysis_data& data, int32_t ns, zoq_arrays& a) {
  if (!opt.start_given) return;
  proc::rising_note first;
  bool first_exact = true;  // the named value is 0 itself, not a value below the threshold
  int64_t lifted = 0;
  std::vector<int64_t> at(static_cast<size_t>(ns));
  auto take = [&](double* start, const int32_t* codes, double* coef, int64_t nk,
                  const proc::rising_note& name) {
    int32_t zero = 0;  // the row's first free value at 0, from 1
    for (int32_t k = ns; k >= 1; --k) {
      const int64_t c = at[static_cast<size_t>(k - 1)];
      if (codes[c] != 0 && proc::starts_at_zero_where_predicted(start[c])) zero = k;
    }
    const double zero_value = zero > 0 ? start[at[static_cast<size_t>(zero - 1)]] : 0.0;
    const int32_t n = proc::lift_row_zeros(start, codes, at);
    if (n == 0) return;
    std::fill(coef, coef + nk * ns, 0.0);
    if (lifted == 0) {
      first = name;
      first.index[0] = zero;
      first_exact = zero_value == 0.0;
    }
    lifted += n;
  };
  const int64_t nk1 = int64_t{data.ncov1} + 1, nk2 = int64_t{data.ncov2} + 1;
  for (int32_t g = 1; g <= data.nstr && data.ncov1 > 0; ++g) {
    for (int32_t s = 1; s <= ns; ++s) at[static_cast<size_t>(s - 1)] = delta_index(s, g, ns);
    take(a.delta_start, a.delta_restrictions, a.delta_beta_start + nk1 * delta_index(1, g, ns), nk1,
         {3, {0, 0, g}, 0, 0});
  }
  for (int32_t g = 1; g <= data.nstr && data.ncov2 > 0; ++g)
    for (int32_t t = 1; t < data.nt; ++t)
      for (int32_t from = 1; from <= ns; ++from) {
        if (tau_reference(settings, ns, from, t) == 0) continue;
        for (int32_t to = 1; to <= ns; ++to)
          at[static_cast<size_t>(to - 1)] = tau_index(to, from, t, g, ns, data.nt);
        take(a.tau_start, a.tau_restrictions,
             a.tau_beta_start + nk2 * tau_index(1, from, t, g, ns, data.nt), nk2,
             {4, {0, from, t, 0, g}, 0, 0});
      }
  if (lifted == 0) return;
  proc::note_lifted_start_zeros(probability_name(opt, settings, data, first), first_exact, lifted);
}

// DELTA_BETA and TAU_BETA rows of a fit with other references are the same model written against
// other statuses: taken against the step's, as the estimation requires, with a note.
void rebase_start_coefficients(const model_settings& settings, const analysis_data& data,
                               int32_t ns, zoq_arrays& arrays) {
  if (data.ncov1 > 0 && !settings.use_binary_delta) {
    const int64_t nk = int64_t{data.ncov1} + 1;
    bool rebased = false;
    for (int32_t g = 1; g <= data.nstr; ++g)
      rebased |= proc::rebase_on_reference(arrays.delta_beta_start + nk * delta_index(1, g, ns), nk,
                                           nk, ns, settings.baseline_delta);
    if (rebased) proc::note_start_rebased("DELTA_BETA", "status", settings.baseline_delta);
  }
  if (data.ncov2 > 0 && !settings.use_binary_tau) {
    const int64_t nk = int64_t{data.ncov2} + 1;
    bool rebased = false;
    for (int32_t g = 1; g <= data.nstr; ++g)
      for (int32_t t = 1; t < data.nt; ++t)
        for (int32_t from = 1; from <= ns; ++from)
          rebased |= proc::rebase_on_reference(
              arrays.tau_beta_start + nk * tau_index(1, from, t, g, ns, data.nt), nk, nk, ns,
              settings.baseline_tau[(from - 1) + int64_t{ns} * (t - 1)]);
    if (rebased) proc::note_start_rebased("TAU_BETA", "status", 0);
  }
}

// Reads START= and RESTRICT= when given and places their rows in the arrays.
void read_starts_and_restrictions(option_record& opt, const model_settings& settings,
                                  const analysis_data& data, int32_t nclass, int32_t ns,
                                  zoq_arrays& arrays) {
  if (opt.start_given) {
    opt.start_mode = proc::kReadStart;
    read_zoq_start_file(opt, data, nclass, ns);
    place_start_values(opt, data, ns, arrays);
    rebase_start_coefficients(settings, data, ns, arrays);
  }
  if (opt.restrict_given) {
    opt.start_mode = proc::kReadRestrict;
    read_zoq_start_file(opt, data, nclass, ns);
    place_restrictions(opt, data, ns, arrays);
    proc::note_coefficient_codes_unused("DELTA_BETA", opt.start_rows[kDeltaBeta].rows);
    proc::note_coefficient_codes_unused("TAU_BETA", opt.start_rows[kTauBeta].rows);
    proc::item_codes rho;
    rho.codes = arrays.rho_restrictions;
    rho.items = data.ni;
    rho.latent = ns;
    rho.nrcmax = data.nrsmax;
    rho.blocks = data.nt * data.nstr;
    rho.nrc = data.nrs;
    rho.latent_word = "status";
    // Block b is time b % nt of group b / nt; the items of each time head the read list.
    rho.name = [&](int32_t i, int32_t b) {
      return std::string(
          proc::data_variable_name(opt.data, opt.read_list[(b % data.nt) * data.ni + i]));
    };
    rho.group = [&](int32_t b) {
      return data.nstr > 1 ? " of group " + std::to_string(b / data.nt + 1) : std::string();
    };
    proc::stop_items_fixed_whole(rho);
    // Without START= a fixed value would be held wherever its start happened to be.
    const proc::rising_note fixed =
        opt.start_given ? proc::rising_note{} : first_fixed_cell(data, ns, arrays);
    if (fixed.kind != 0)
      proc::stop_fixed_without_start(probability_name(opt, settings, data, fixed));
  }
}

// The arrays runzoq fills besides the per-group estimates.
void allocate_results(const option_record& opt, const analysis_data& data, int32_t ns,
                      zoq_results& res) {
  // Only VERBOSE_OUTPUT prints the iteration history, which needs room for MAXITER iterations.
  if (opt.verbose) {
    const int32_t history = proc::history_length(opt.maxiter);
    res.llvec = allocate<double>(history);
    res.madvec = allocate<double>(history);
  }
  // Only OUTPOST= shows the posteriors, the largest array of the call.
  if (opt.outpost != nullptr) res.post_cls_sta = allocate<double>(int64_t{data.npatterns} * ns * data.nt);
  proc::allocate_test_results(res, data.ncov1);
}

// What the step asks of the saturated model of an incomplete table: nothing unless its listing or
// OUTEST= shows what rests on it, and what an earlier step kept when it was fitted from the same
// arrays (those the library reads for it: the answers, categories, groups and frequencies).
proc::saturated_plan plan_saturated_model(const option_record& opt, const analysis_data& data,
                                          zoq_results& res) {
  if (data.ncov1 > 0 || data.ncov2 > 0 || !data.has_missing) return {};
  if (opt.noprint && opt.outest == nullptr) return proc::skip_saturated();
  proc::table_digest d;
  d.add("ZOQ", 3);
  d.add_count(data.nt);
  d.add_array(data.nrs, data.ni);
  d.add_count(data.nstr);
  d.add_small_values(data.items, int64_t{data.npatterns} * data.items_per_row());
  if (data.nstr >= 2) d.add_array(data.group, data.npatterns);
  d.add_count(data.use_freq);
  if (data.use_freq) d.add_whole_numbers(data.freq, data.npatterns);
  return proc::plan_saturated(d.finish(), res.cat_loglik, res.cat_g2, res.cat_df);
}

// A subject whose answers the probabilities START= puts at 0 rule out is named with them.
void stop_on_impossible_answers(const proc::library_handoff& handoff, const option_record& opt,
                                const analysis_data& data, int32_t ns, const zoq_arrays& a,
                                const proc::failure_words& words) {
  // 1 fixed at 0 by RESTRICT=, 0 otherwise: a free probability at 0 is probed from the start
  // and leaves 0 where a subject needs it.
  auto zero = [](double start, const int32_t* codes, int64_t at) {
    return start == 0.0 && codes != nullptr && codes[at] == 0 ? 1 : 0;
  };
  proc::zero_model m;
  m.states = ns;
  m.times = data.nt;
  m.items = data.ni;
  m.patterns = data.npatterns;
  m.status = true;
  m.answers = data.items;
  m.groups = opt.groups_given ? data.group : nullptr;
  m.first_rows = data.first_row;
  m.item_name = [&](int32_t i, int32_t t) { return words.item_name(i + 1, t + 1); };
  if (data.ncov1 == 0)
    m.initial = [&](int32_t s, int32_t g) {
      const int64_t at = delta_index(s + 1, g + 1, ns);
      return zero(a.delta_start[at], a.delta_restrictions, at);
    };
  if (data.ncov2 == 0)
    m.transition = [&](int32_t to, int32_t from, int32_t t, int32_t g) {
      const int64_t at = tau_index(to + 1, from + 1, t + 1, g + 1, ns, data.nt);
      return zero(a.tau_start[at], a.tau_restrictions, at);
    };
  m.answer = [&](int32_t i, int32_t s, int32_t r, int32_t t, int32_t g) {
    const int64_t at = rho_index(i + 1, s + 1, r + 1, t + 1, g + 1, data.ni, ns, data.nrsmax, data.nt);
    return zero(a.rho_start[at], a.rho_restrictions, at);
  };
  proc::stop_on_impossible_answers(handoff, m);
}

// The free probabilities START= puts at 0 that the fit moved off 0; those covariates predict
// take no START= probability (a transition row that REFERENCE2 or BINARY2 0 leaves without a
// regression does).
void note_start_zeros_moved(const option_record& opt, const model_settings& settings,
                            const analysis_data& data, int32_t ns, const zoq_arrays& a) {
  std::vector<std::string> moved;
  const auto left = [](const double* start, const int32_t* codes, const double* fit, int64_t at) {
    return proc::left_zero(start[at], codes != nullptr ? codes[at] : 1, fit[at]);
  };
  for (int32_t g = 1; g <= data.nstr; ++g) {
    for (int32_t s = 1; s <= ns && data.ncov1 == 0; ++s)
      if (left(a.delta_start, a.delta_restrictions, a.delta, delta_index(s, g, ns)))
        moved.push_back(probability_name(opt, settings, data, {3, {s, 0, g}, 0, 0}));
    for (int32_t t = 1; t < data.nt; ++t)
      for (int32_t from = 1; from <= ns; ++from) {
        if (data.ncov2 > 0 && tau_reference(settings, ns, from, t) != 0) continue;
        for (int32_t to = 1; to <= ns; ++to)
          if (left(a.tau_start, a.tau_restrictions, a.tau, tau_index(to, from, t, g, ns, data.nt)))
            moved.push_back(probability_name(opt, settings, data, {4, {to, from, t, 0, g}, 0, 0}));
      }
    for (int32_t t = 1; t <= data.nt; ++t)
      for (int32_t s = 1; s <= ns; ++s)
        for (int32_t i = 1; i <= data.ni; ++i)
          for (int32_t r = 1; r <= data.nrs[i - 1]; ++r)
            if (left(a.rho_start, a.rho_restrictions, a.rho,
                     rho_index(i, s, r, t, g, data.ni, ns, data.nrsmax, data.nt)))
              moved.push_back(probability_name(opt, settings, data, {5, {i, s, r, t, 0, g}, 0, 0}));
  }
  proc::note_start_zeros_moved(moved);
}

// The transition rows of a status that no one is in at that time rest on no subject's answers:
// the fit keeps them as they stood, as PROC ZAB keeps and names the rows of an empty class.
void note_empty_status_rows(const analysis_data& data, int32_t ns, const zoq_arrays& a) {
  std::vector<std::string> rows;
  std::vector<double> shares(static_cast<size_t>(ns) * static_cast<size_t>(data.nt));
  for (int32_t g = 1; g <= data.nstr; ++g) {
    status_shares(a.delta, a.tau, g, ns, data.nt, shares.data());
    const std::string group = data.nstr > 1 ? " in group " + std::to_string(g) : "";
    for (int32_t t = 1; t < data.nt; ++t)
      for (int32_t s = 1; s <= ns; ++s)
        // Below the normal range the fit's expected counts of the row are none.
        if (!(shares[static_cast<size_t>(s - 1) + static_cast<size_t>(ns) * (t - 1)] >= DBL_MIN))
          rows.push_back("the transition probabilities from status " + std::to_string(s) +
                         " at time " + std::to_string(t) + group);
  }
  if (rows.empty()) return;
  log("%3z Some statuses have no members at some times (a probability of 0 of being in them");
  log("%7h      then): the transition probabilities from such a status to the next time rest on");
  log("%7h      no subject's answers, and are kept as they stood when it emptied (as the start");
  log("%7h      gives them where it starts empty):");
  for (const std::string& r : rows) log("%7h        %s", {proc::text_value(r.c_str())});
}

// The call into zoqcore with the patterns column by column; a failure ends the step.
void run_library(proc::library_handoff& handoff, const option_record& opt,
                 const model_settings& settings, const analysis_data& data, int32_t ns,
                 zoq_arrays& arrays, zoq_results& res) {
  const int32_t nkase = data.npatterns;
  const int32_t* y = data.items;
  const double* cov = data.covariates;
  // Spare estimates: the library's own working copies.
  auto* spare_delta = allocate<double>(arrays.n_delta);
  auto* spare_tau = allocate<double>(arrays.n_tau);
  auto* spare_rho = allocate<double>(arrays.n_rho);
  auto* spare_delta_beta = allocate<double>(arrays.n_delta_beta);
  auto* spare_tau_beta = allocate<double>(arrays.n_tau_beta);

  const proc::saturated_plan saturated = plan_saturated_model(opt, data, res);
  res.saturated_mode = saturated.mode;
  if (saturated.mode == ZOQCORE_SATURATED_FIT && data.ncov1 == 0 && data.ncov2 == 0 &&
      data.has_missing)
    proc::note_long_saturated_model(data.items, data.npatterns, data.items_per_row(), data.nrs,
                                    data.ni, true);
  proc::check_library_version(handoff,
                              "%1zThe computational library has an incorrect version number.");
  uint8_t converged = 0, overflow = 0, fit_stats_valid = 0;
  runzoq(handoff.version, data.ni, data.nrs, data.nrsmax, nkase, data.nt, data.ncov1, data.ncov2,
         data.nstr, y, flag(data.has_missing), flag(data.use_freq), data.group, cov, data.freq, ns,
         flag(settings.rho_equal_across_strata), flag(settings.rho_equal_across_time),
         flag(settings.use_binary_delta), flag(settings.use_binary_tau), settings.baseline_delta,
         settings.baseline_tau, settings.binary_delta, settings.binary_tau, arrays.delta_start,
         arrays.tau_start, arrays.rho_start, arrays.delta_beta_start, arrays.tau_beta_start,
         arrays.delta, arrays.tau, arrays.rho, arrays.delta_beta, arrays.tau_beta, spare_delta,
         spare_tau, spare_rho, spare_delta_beta, spare_tau_beta, flag(settings.random_starts),
         arrays.delta_restrictions, arrays.tau_restrictions, arrays.rho_restrictions, settings.seed,
         settings.beta_prior, opt.maxiter, opt.criterion, opt.cores, &converged, &res.iterations,
         res.llvec, res.madvec, res.post_cls_sta, &res.loglik, &overflow, &res.apparent_df,
         &fit_stats_valid, &res.g2, &res.aic, &res.bic, &res.cat_loglik, &res.cat_g2, &res.cat_df,
         res.n_params_counts, flag(opt.nobetatest), saturated.mode, res.test_loglik, res.test_g2, res.test_p,
         res.test_status, res.test_seed, &handoff.error_flag, proc::kMessageLength,
         handoff.message_codes);
  proc::failure_words words;
  words.start_given = opt.start_given;
  words.subjects = data.subjects;
  words.statuses = true;
  // Item i of time t is the variable of the read list's block t (the items of time 1 stand for
  // every time with MEASUREMENT TIME).
  words.item_name = [&](int32_t item, int32_t time) {
    if (item < 1 || item > data.ni || time < 1 || time > data.nt) return std::string();
    return std::string(
        proc::data_variable_name(opt.data, opt.read_list[(time - 1) * data.ni + item - 1]));
  };
  if (data.ncov2 > 0) {
    words.binary2 = settings.use_binary_tau;
    words.transition_codes = words.binary2 ? settings.binary_tau : settings.baseline_tau;
    words.transitions = data.nt - 1;
    words.ns = ns;
  }
  if (opt.start_given) stop_on_impossible_answers(handoff, opt, data, ns, arrays, words);
  proc::finish_library_call(handoff, words);
  if (opt.start_given) note_start_zeros_moved(opt, settings, data, ns, arrays);
  proc::rising_note rising;
  if (proc::read_rising_note(handoff, rising)) {
    proc::warn_still_rising(probability_name(opt, settings, data, rising), rising);
    res.held = proc::held_back::rising;
  }
  proc::rising_note approaching;
  if (proc::read_approaching_note(handoff, approaching)) {
    proc::warn_still_approaching(probability_name(opt, settings, data, approaching), approaching);
    if (res.held == proc::held_back::change) res.held = proc::held_back::approaching;
  }
  proc::short_note held_short;
  if (proc::read_short_note(handoff, held_short)) {
    proc::warn_sets_short(held_short, res.iterations);
    if (res.held == proc::held_back::change) res.held = proc::held_back::sets_short;
  }
  res.converged = converged != 0;
  res.overflow = overflow != 0;
  res.fit_stats_valid = fit_stats_valid != 0;
  proc::keep_saturated(saturated, res.fit_stats_valid, res.overflow, res.cat_loglik, res.cat_g2,
                       res.cat_df);
  if (res.fit_stats_valid && res.saturated_converged())
    res.statistics_left_out = proc::leave_out_infinite_statistics(
        {{"G-squared", &res.g2}, {"AIC", &res.aic}, {"BIC", &res.bic}}, opt.freq_given != 0);
  res.df = proc::fit_degrees_of_freedom(res.apparent_df, data.nstr);
}

void report_test_status(const analysis_data& data, const zoq_results& res,
                        const option_record& opt, const char* library_text) {
  auto explain = [&](int32_t i) {
    std::string_view name(opt.cov_names + static_cast<int64_t>(i - 1) * kNameLength, kNameLength);
    name = name.substr(0, name.find_last_not_of(' ') + 1);
    proc::explain_failed_refit(library_text, proc::kMessageLength, i, name);
  };
  for (int32_t i = 1; i <= data.ncov1; ++i) {
    switch (res.test_status[i - 1]) {
      case -1:
        proc::warn_test_problem(i);
        proc::warn_sparse_data();
        explain(i);
        break;
      case 1:
        proc::warn_test_problem(i);
        explain(i);
        break;
      case 2:
        log("%2zSignificance test %d did not converge.", {int_value(i)});
        log("%7h          Consider increasing the maximum number of iterations via the MAXITER statement.");
        break;
      default:
        break;
    }
  }
}

void report_diagnostics(const analysis_data& data, const zoq_results& res,
                        const option_record& opt, const char* library_text) {
  report_test_status(data, res, opt, library_text);
  const bool covariates = data.ncov1 > 0 || data.ncov2 > 0;
  if (!covariates && !res.fit_stats_valid) proc::warn_saturated_model();
  if (!covariates && res.fit_stats_valid && !res.saturated_converged() &&
      res.saturated_mode != ZOQCORE_SATURATED_SKIP)
    proc::warn_saturated_not_converged();
  // Without covariates the data are the table of response patterns.
  if (!covariates && !res.overflow && res.df < 0)
    proc::warn_not_identified(int64_t{res.n_rho_estimated()} + res.n_delta_estimated() +
                                  res.n_tau_estimated(),
                              res.df, "statuses", false);
}

// The library counts the initial and transition probabilities; covariates add their
// regressions' slopes.
void count_regression_slopes(const model_settings& settings, const analysis_data& data, int32_t ns,
                             const zoq_arrays& arrays, zoq_results& res) {
  for (int32_t g = 1; g <= data.nstr && data.ncov1 > 0; ++g)
    res.delta_slopes += proc::regression_slopes(arrays.delta_restrictions + delta_index(1, g, ns),
                                                ns, data.ncov1, settings.use_binary_delta);
  for (int32_t g = 1; g <= data.nstr && data.ncov2 > 0; ++g)
    for (int32_t t = 1; t < data.nt; ++t)
      for (int32_t s = 1; s <= ns; ++s)
        if (tau_reference(settings, ns, s, t) != 0)
          res.tau_slopes += proc::regression_slopes(
              arrays.tau_restrictions + tau_index(1, s, t, g, ns, data.nt), ns, data.ncov2,
              settings.use_binary_tau);
}

// The odds of every coefficient.
void derive_outputs(const analysis_data& data, zoq_arrays& arrays) {
  if (data.ncov1 > 0)
    for (int64_t c = 0; c < arrays.n_delta_beta; ++c)
      arrays.delta_beta_odds[c] = std::exp(arrays.delta_beta[c]);
  if (data.ncov2 > 0)
    for (int64_t c = 0; c < arrays.n_tau_beta; ++c)
      arrays.tau_beta_odds[c] = std::exp(arrays.tau_beta[c]);
}

}  // namespace

void zoq_procedure_main() {
  option_record opt;
  model_settings settings;
  analysis_data data;
  zoq_results res;
  int32_t nclass = 1, ns = 0;

  opt.options = proc::parse_statements(zoq_grammar());
  proc::library_handoff& handoff = *proc::begin_handoff();
  proc::write_banner("ZOQ");
  read_zoq_options(opt, settings, data, nclass, ns);
  read_zoq_data(opt, data);
  check_items_answered(opt, settings, data);
  check_covariate_columns(opt, settings, data, ns);

  zoq_arrays arrays = allocate_zoq_arrays(data, ns);
  read_starts_and_restrictions(opt, settings, data, nclass, ns, arrays);
  lift_start_zeros_of_regressions(opt, settings, data, ns, arrays);
  allocate_results(opt, data, ns, res);
  // The tests can take far longer than the fit itself; PROC ZOQ has no starts of its own.
  if (data.ncov1 >= 1 && !opt.nobetatest) proc::note_covariate_refits(data.ncov1, 0);
  run_library(handoff, opt, settings, data, ns, arrays, res);
  if (!res.converged) proc::warn_not_converged(opt.maxiter, opt.criterion, res.held);
  note_empty_status_rows(data, ns, arrays);
  report_diagnostics(data, res, opt, handoff.message_text);
  count_regression_slopes(settings, data, ns, arrays, res);
  derive_outputs(data, arrays);

  if (!opt.noprint)
    print_zoq_results(data, opt, arrays, settings, res, nclass, ns, opt.maxiter, opt.criterion);
  else
    proc::note_fit_without_listing(res.loglik, res.iterations);
  write_zoq_output_data_sets(opt, nclass, ns, data, arrays, settings, res);
  proc::end_step(proc::kReturnOk);
}

}  // namespace zoq::zoq

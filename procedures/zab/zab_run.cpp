// One step of PROC ZAB: options, data, starting values and restrictions, the call into
// zoqcore, diagnostics, odds ratios, then the listing and the output data sets.
#include <algorithm>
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
#include "procedures/zab/zab.h"
#include "procedures/zab/zab_codes.h"
#include "procedures/zab/zab_start.h"

namespace zoq::zab {
namespace {

using proc::allocate;
using proc::int_value;
using proc::log;

struct shape {
  int32_t nc, nstr, ncov, nci, nrcmax;
  int64_t gamma_cells() const { return static_cast<int64_t>(nc) * nstr; }
  int64_t beta_cells() const { return static_cast<int64_t>(ncov + 1) * nc * nstr; }
  int64_t rho_cells() const { return static_cast<int64_t>(nci) * nc * nrcmax * nstr; }
};

void allocate_arrays(const shape& s, int32_t ncovb, zab_arrays& a) {
  a.gamma_start = allocate<double>(s.gamma_cells());
  a.gamma = allocate<double>(s.gamma_cells());
  a.gamma_se = allocate<double>(s.gamma_cells());
  a.gamma_restrictions = allocate<int32_t>(s.gamma_cells());
  for (int64_t i = 0; i < s.gamma_cells(); ++i) {
    a.gamma_start[i] = 1.0 / s.nc;
    a.gamma_restrictions[i] = 1;
  }
  a.beta_start = allocate<double>(s.beta_cells());
  a.beta = allocate<double>(s.beta_cells());
  a.beta_se = allocate<double>(s.beta_cells());
  a.odds_ratio = allocate<double>(s.beta_cells());
  a.odds_lower = allocate<double>(s.beta_cells());
  a.odds_upper = allocate<double>(s.beta_cells());
  a.upper_too_large = allocate<uint8_t>(s.beta_cells());
  a.rho_start = allocate<double>(s.rho_cells());
  a.rho = allocate<double>(s.rho_cells());
  a.rho_se = allocate<double>(s.rho_cells());
  a.rho_restrictions = allocate<int32_t>(s.rho_cells());
  for (int64_t i = 0; i < s.rho_cells(); ++i) a.rho_restrictions[i] = 1;
  a.covb = allocate<double>(static_cast<int64_t>(s.nstr) * ncovb * ncovb);
}

// Reads START= or RESTRICT= into the row tables of opt.
void read_layout_rows(option_record& opt, int32_t mode, const zab_start_shape& shape) {
  opt.start_mode = mode;
  host_data_set* data = mode == kModeStart ? opt.start : opt.restrict_data;
  const int32_t option = mode == kModeStart ? kOptStart : kOptRestrict;
  opt.beta_rows_read = static_cast<int32_t>(read_zab_start_rows(
      proc::host(), data, proc::host().option_entry(opt.options, option), mode, shape,
      opt.start_rows));
}

// Name of item j (from 0), whole: the listing's columns cut names, a message need not.
std::string item_name(const option_record& opt, int32_t j) {
  return std::string(proc::data_variable_name(opt.data, opt.read_list[j]));
}

// A parameter that RESTRICT= fixes has no standard error: the library gives it its rounding
// tolerance, which as a number would invite a ratio to its estimate. Fixed are a fixed value, a
// row of an item with all its values fixed but one (which takes what they leave) or one label
// over all its categories (each then 1 / categories), and a group's class probabilities under
// one label. The free values beside a fixed one keep theirs where the information was taken in
// the directions the codes allow; with BINARY or clusters it is taken in the logistic
// parameters, which cannot hold a value fixed, and the row has none.
struct fixed_values {
  std::vector<char> gamma, rho;  // the layout of gamma_se and rho_se
};

fixed_values fixed_by_codes(const shape& s, const analysis_data& data,
                            const model_settings& settings, const zab_arrays& a) {
  const bool by_directions = !settings.use_binary_gamma && data.use_clusters == 0;
  fixed_values f{std::vector<char>(static_cast<size_t>(s.gamma_cells()), 0),
                 std::vector<char>(static_cast<size_t>(s.rho_cells()), 0)};
  for (int32_t g = 0; g < s.nstr; ++g) {
    bool one_label = s.nc >= 2;
    for (int32_t c = 0; c < s.nc; ++c) {
      const int32_t code = a.gamma_restrictions[gamma_index(c, g, s.nc)];
      one_label = one_label && code > 1 && code == a.gamma_restrictions[gamma_index(0, g, s.nc)];
    }
    for (int32_t c = 0; c < s.nc && one_label; ++c) f.gamma[static_cast<size_t>(gamma_index(c, g, s.nc))] = 1;
    for (int32_t j = 0; j < s.nci; ++j)
      for (int32_t c = 0; c < s.nc; ++c) {
        auto at = [&](int32_t r) {
          return static_cast<size_t>(rho_index(j, c, r, g, s.nci, s.nc, s.nrcmax));
        };
        int32_t fixed = 0;
        bool same = true;
        for (int32_t r = 0; r < data.categories[j]; ++r) {
          const int32_t code = a.rho_restrictions[at(r)];
          fixed += code < 1;
          same = same && code > 1 && code == a.rho_restrictions[at(0)];
        }
        const bool whole = same || fixed >= data.categories[j] - 1 || (fixed > 0 && !by_directions);
        for (int32_t r = 0; r < data.categories[j]; ++r)
          if (whole || a.rho_restrictions[at(r)] < 1) f.rho[at(r)] = 1;
      }
  }
  return f;
}

// Estimates without a standard error for one reason (the library's negative codes), as the log
// names them: a row none of whose values has one is named whole, otherwise each value.
class withheld_list {
 public:
  withheld_list(const shape& s, const option_record& opt, const model_settings& settings)
      : s_(s), opt_(opt), shared_rows_(settings.rho_equal_across_strata != 0 && s.nstr > 1) {}

  void membership(int32_t c, int32_t g) { lines_.push_back("the membership probability" + where(c, g)); }

  // Row (j, c, g) whose categories `cats` (from 1) of `ncat` carry this reason.
  void row(int32_t j, int32_t c, int32_t g, const std::vector<int32_t>& cats, int32_t ncat) {
    // With rho equal across groups every group repeats the first group's rows.
    if (cats.empty() || (g > 0 && shared_rows_)) return;
    const std::string place =
        item_name(opt_, j) + (shared_rows_ ? " in class " + std::to_string(c + 1) : where(c, g));
    if (static_cast<int32_t>(cats.size()) == ncat) {
      lines_.push_back("the item-response probabilities of " + place);
      return;
    }
    for (int32_t r : cats)
      lines_.push_back("the item-response probability of category " + std::to_string(r) + " of " +
                       place);
  }

  bool empty() const { return lines_.empty(); }
  void log_lines() const {
    for (const std::string& h : lines_) log("%7h        %s", {proc::text_value(h.c_str())});
  }

 private:
  std::string where(int32_t c, int32_t g) const {
    std::string w = " in class " + std::to_string(c + 1);
    if (s_.nstr > 1) w += ", group " + std::to_string(g + 1);
    return w;
  }

  const shape& s_;
  const option_record& opt_;
  bool shared_rows_;
  std::vector<std::string> lines_;
};

// The library's reasons for a missing standard error (zoqcore.h).
constexpr double kSeHeld = -1.0, kSeDetermined = -2.0, kSeNoMembers = -3.0;
constexpr double kReasons[] = {kSeHeld, kSeDetermined, kSeNoMembers};

void log_withheld(const withheld_list (&lists)[3], bool converged, bool unsettled) {
  if (!lists[0].empty()) {
    if (converged) {
      log("%3z Some estimates lie on the boundary of the parameter space (a probability of 0 or 1");
      log("%7h      at the maximum). They were held fixed in computing the standard errors of the");
      log("%7h      other parameters, and their own standard errors are missing:");
    } else {
      log("%3z Some estimates lie on the boundary of the parameter space (a probability within");
      log("%7h      1e-6 of 0 or 1 where the EM stopped at MAXITER, short of a maximum). They were held");
      log("%7h      fixed in computing the standard errors of the other parameters, and their own");
      log("%7h      standard errors are missing:");
    }
    lists[0].log_lines();
    if (unsettled) {
      log("%2zThe search for the estimates on the boundary ran out at MAXITER before it settled.");
      log("%7h          Whether those named above lie on the boundary is uncertain, and so are the");
      log("%7h          standard errors, computed where it stopped: most of all those of the other");
      log("%7h          item-response probabilities of their rows, and of the class sizes.");
      log("%7h          Raise MAXITER.");
    }
  }
  if (!lists[1].empty()) {
    log("%3z Some estimates are determined by the restrictions of RESTRICT= (with the estimates");
    log("%7h      held on the boundary): no free parameter moves them, so they were held fixed");
    log("%7h      as well, and their standard errors are missing:");
    lists[1].log_lines();
  }
  if (!lists[2].empty()) {
    log("%3z Some classes have no members (a membership probability below 1e-6): the");
    log("%7h      item-response probabilities of such a class rest on no subject's answers (with");
    log("%7h      RHO PRIOR, on the prior alone), and their standard errors are missing:");
    lists[2].log_lines();
  }
}

// The library gives a negative standard error to an estimate without one, its value saying why
// (held on the boundary, determined by the restrictions, a row of a class without members): such
// errors become missing values, and the log names the estimates under each reason; values that
// RESTRICT= fixes are not named. Where the library's search for the boundary ran out
// (`unsettled`), a warning says which standard errors are uncertain.
void report_withheld_estimates(const shape& s, const option_record& opt,
                               const analysis_data& data, const model_settings& settings,
                               zab_arrays& a, const zab_results& res, bool unsettled) {
  if (!res.se_valid) return;
  const double na = proc::host().host_missing_value(46);
  const fixed_values fixed = fixed_by_codes(s, data, settings, a);
  withheld_list lists[3] = {{s, opt, settings}, {s, opt, settings}, {s, opt, settings}};
  for (int32_t g = 0; g < s.nstr; ++g) {
    for (int32_t c = 0; c < s.nc; ++c) {
      const int64_t at = gamma_index(c, g, s.nc);
      double& se = a.gamma_se[at];
      for (int k = 0; k < 2 && !fixed.gamma[static_cast<size_t>(at)]; ++k)
        if (se == kReasons[k]) lists[k].membership(c, g);
      if (se < 0) se = na;
      const bool own = settings.use_binary_gamma ? c + 1 == settings.binary_class
                                                 : c + 1 != settings.reference_class;
      for (int32_t k = 0; k <= s.ncov && own; ++k) {
        double& b = a.beta_se[beta_index(k, c, g, s.ncov, s.nc)];
        if (b < 0) b = na;
      }
    }
    for (int32_t j = 0; j < s.nci; ++j)
      for (int32_t c = 0; c < s.nc; ++c) {
        std::vector<int32_t> cats[3];
        for (int32_t r = 0; r < data.categories[j]; ++r) {
          const int64_t at = rho_index(j, c, r, g, s.nci, s.nc, s.nrcmax);
          double& se = a.rho_se[at];
          for (int k = 0; k < 3 && !fixed.rho[static_cast<size_t>(at)]; ++k)
            if (se == kReasons[k]) cats[k].push_back(r + 1);
          if (se < 0) se = na;
        }
        for (int k = 0; k < 3; ++k) lists[k].row(j, c, g, cats[k], data.categories[j]);
      }
  }
  log_withheld(lists, res.converged != 0, unsettled);
}

void blank_fixed_estimates(const shape& s, const analysis_data& data,
                           const model_settings& settings, zab_arrays& a,
                           const zab_results& res) {
  if (!res.se_valid) return;
  const double na = proc::host().host_missing_value(46);
  const fixed_values fixed = fixed_by_codes(s, data, settings, a);
  for (size_t k = 0; k < fixed.gamma.size(); ++k)
    if (fixed.gamma[k]) a.gamma_se[k] = na;
  for (size_t k = 0; k < fixed.rho.size(); ++k)
    if (fixed.rho[k]) a.rho_se[k] = na;
}

// A probability estimated from one subject's answer has a standard error of at most 0.5; a
// larger one says the data do not determine the estimate.
constexpr double kWeakSe = 0.5;

void warn_weak_identification(const shape& s, const analysis_data& data, const zab_arrays& a,
                              zab_results& res) {
  if (!res.se_valid || not_identified(res, s.ncov)) return;
  bool weak = false;
  for (int32_t g = 0; g < s.nstr; ++g)
    for (int32_t c = 0; c < s.nc; ++c) {
      weak = weak || a.gamma_se[gamma_index(c, g, s.nc)] > kWeakSe;
      for (int32_t j = 0; j < s.nci; ++j)
        for (int32_t r = 0; r < data.categories[j]; ++r)
          weak = weak || a.rho_se[rho_index(j, c, r, g, s.nci, s.nc, s.nrcmax)] > kWeakSe;
    }
  if (!weak) return;
  res.not_identified = 1;
  log("%2zThe model is not identified, or only weakly, by these data: the standard error");
  log("%7h          of at least one probability is above 0.5, more than the answer of a");
  log("%7h          single subject would leave. Such estimates are not determined by the data.");
  log("%7h          Consider fewer classes, restrictions (RESTRICT=) or a prior (RHO PRIOR).");
  log("%7h          Please see docs/messages.md in the users' guide for details.");
}

// Stops the step when an item's response probabilities would rest on no answer at all.
// Covariates that the intercept and the others determine stop the step, within each group.
void check_covariate_columns(const option_record& opt, const analysis_data& data) {
  if (data.ncov == 0) return;
  proc::covariate_regression fit;
  fit.statement = "COVARIATES";
  for (int32_t c = 0; c < data.ncov; ++c) {
    fit.column.push_back(c);
    fit.name.emplace_back(proc::data_variable_name(opt.data, opt.read_list[data.nitems + c]));
  }
  proc::covariate_rows rows;
  rows.covariates = data.covariates;
  rows.rows = data.npatterns;
  rows.freq = data.use_freq ? data.freq : nullptr;
  rows.weight = opt.weight_given ? data.weight : nullptr;
  rows.group = opt.groups_given ? data.group : nullptr;
  rows.ngroups = data.nstr;
  proc::stop_on_collinear_covariates(rows, {fit});
}

void check_items_answered(const option_record& opt, const model_settings& settings,
                          const analysis_data& data) {
  proc::answered_items answered;
  answered.answers = data.items;
  answered.rows = data.npatterns;
  answered.columns = data.nitems;
  if (opt.groups_given && !settings.rho_equal_across_strata) {
    answered.groups = data.group;
    answered.ngroups = data.nstr;
  }
  answered.data = opt.data;
  answered.variables = opt.read_list;  // the items come first
  proc::stop_unless_items_answered(answered);
  proc::chosen_categories chosen;
  chosen.answers = data.items;
  chosen.rows = data.npatterns;
  chosen.columns = chosen.items = data.nitems;
  chosen.categories = data.categories;
  chosen.data = opt.data;
  chosen.variables = opt.read_list;
  proc::warn_unchosen_categories(chosen);
}

// A probability by its family and 1-based indices as the library's notes give them: the size of
// a class (kind 1: class, group), or an item's category in a class (kind 2: item, class,
// category, group).
std::string probability_name(const option_record& opt, const model_settings& settings,
                             const shape& s, const proc::rising_note& n) {
  const bool size = n.kind == 1;
  const bool groups = s.nstr > 1 && (size || settings.rho_equal_across_strata == 0);
  const std::string group = groups ? " in group " + std::to_string(n.index[size ? 1 : 3]) : "";
  if (size) return "the size of class " + std::to_string(n.index[0]) + group;
  return "the probability of category " + std::to_string(n.index[2]) + " of " +
         item_name(opt, n.index[0] - 1) + " in class " + std::to_string(n.index[1]) + group;
}

// The first value RESTRICT= fixes (code 0), in the order of its rows (GAMMA, then RHO by group,
// category and item), named as the library's notes index it; kind 0 when none is fixed.
proc::rising_note first_fixed_cell(const analysis_data& data, const shape& s,
                                   const zab_arrays& a) {
  proc::rising_note n;
  for (int32_t g = 0; g < s.nstr && n.kind == 0; ++g)
    for (int32_t c = 0; c < s.nc && n.kind == 0; ++c)
      if (a.gamma_restrictions[gamma_index(c, g, s.nc)] == 0) n = {1, {c + 1, g + 1}, 0, 0};
  for (int32_t g = 0; g < s.nstr && n.kind == 0; ++g)
    for (int32_t r = 0; r < s.nrcmax && n.kind == 0; ++r)
      for (int32_t j = 0; j < s.nci && n.kind == 0; ++j)
        for (int32_t c = 0; c < s.nc && n.kind == 0 && r < data.categories[j]; ++c)
          if (a.rho_restrictions[rho_index(j, c, r, g, s.nci, s.nc, s.nrcmax)] == 0)
            n = {2, {j + 1, c + 1, r + 1, g + 1}, 0, 0};
  return n;
}

// BETA rows of a fit with another REFERENCE are the same model written against another class:
// taken against the step's, as the estimation requires, with a note.
void rebase_start_beta(const model_settings& settings, const shape& s, zab_arrays& arrays) {
  if (settings.use_binary_gamma) return;
  const int64_t ncoef = int64_t{s.ncov} + 1;
  bool rebased = false;
  for (int32_t g = 0; g < s.nstr; ++g)
    rebased |= proc::rebase_on_reference(arrays.beta_start + ncoef * s.nc * g, ncoef, ncoef, s.nc,
                                         settings.reference_class);
  if (rebased) proc::note_start_rebased("BETA", "class", settings.reference_class);
}

// With covariates a class size is a regression's: a START= size at 0 (or below what the
// regression reads as heading to 0) would be a coefficient of minus infinity, and its class would
// stay empty. Such sizes start at proc::kLiftedStart of their group's free mass instead, with a
// note naming the first, and the group's coefficients at 0 (those of START= belong to the empty
// class), as in a PROC ZOQ row; without covariates a size at 0 is a start on the boundary, probed
// as any free value at 0.
void lift_start_zeros_of_class_sizes(const option_record& opt, const model_settings& settings,
                                     const shape& s, zab_arrays& a) {
  if (!opt.start_given || !opt.covariates_given) return;
  std::string first;
  bool first_exact = true;
  int64_t lifted = 0;
  const int64_t ncoef = int64_t{s.ncov} + 1;
  std::vector<int64_t> at(static_cast<size_t>(s.nc));
  for (int32_t g = 0; g < s.nstr; ++g) {
    int32_t zero = -1;  // the group's first free size at 0
    for (int32_t c = s.nc - 1; c >= 0; --c) {
      at[static_cast<size_t>(c)] = gamma_index(c, g, s.nc);
      if (a.gamma_restrictions[at[static_cast<size_t>(c)]] != 0 &&
          proc::starts_at_zero_where_predicted(a.gamma_start[at[static_cast<size_t>(c)]]))
        zero = c;
    }
    const double zero_value = zero >= 0 ? a.gamma_start[at[static_cast<size_t>(zero)]] : 0.0;
    const int32_t n = proc::lift_row_zeros(a.gamma_start, a.gamma_restrictions, at);
    if (n == 0) continue;
    std::fill(a.beta_start + ncoef * s.nc * g, a.beta_start + ncoef * s.nc * (g + 1), 0.0);
    if (lifted == 0) {
      first = probability_name(opt, settings, s, {1, {zero + 1, g + 1}, 0, 0});
      first_exact = zero_value == 0.0;
    }
    lifted += n;
  }
  if (lifted > 0) proc::note_lifted_start_zeros(first, first_exact, lifted);
}

// Reads START= and RESTRICT= when given and places their rows in the arrays.
void read_starts_and_restrictions(option_record& opt, const model_settings& settings,
                                  const analysis_data& data, const shape& s, zab_arrays& arrays) {
  zab_start_shape start_shape;
  start_shape.nc = s.nc;
  start_shape.nstr = s.nstr;
  start_shape.ncov = s.ncov;
  start_shape.nci = s.nci;
  start_shape.nrcmax = s.nrcmax;
  start_shape.nrc = data.categories;
  // Items, then covariates, head the read list.
  auto* names = allocate<std::string_view>(int64_t{s.nci} + s.ncov);
  for (int32_t i = 0; i < s.nci + s.ncov; ++i)
    names[i] = proc::data_variable_name(opt.data, opt.read_list[i]);
  start_shape.item_names = names;
  start_shape.cov_names = names + s.nci;
  if (opt.start_given) {
    read_layout_rows(opt, kModeStart, start_shape);
    place_zab_start_values(opt.start_rows, start_shape, arrays.gamma_start, arrays.beta_start,
                           arrays.rho_start);
    rebase_start_beta(settings, s, arrays);
  }
  if (opt.restrict_given) {
    read_layout_rows(opt, kModeRestrict, start_shape);
    place_zab_restrictions(opt.start_rows, start_shape, arrays.gamma_restrictions,
                           arrays.rho_restrictions);
    proc::note_coefficient_codes_unused("BETA", opt.start_rows[kBetaRows].rows);
    proc::item_codes rho;
    rho.codes = arrays.rho_restrictions;
    rho.items = s.nci;
    rho.latent = s.nc;
    rho.nrcmax = s.nrcmax;
    rho.blocks = s.nstr;
    rho.nrc = data.categories;
    rho.latent_word = "class";
    rho.name = [&](int32_t j, int32_t) { return std::string(names[j]); };
    rho.group = [&](int32_t g) {
      return s.nstr > 1 ? " of group " + std::to_string(g + 1) : std::string();
    };
    proc::stop_items_fixed_whole(rho);
    bool equality = false;
    for (int64_t i = 0; i < s.gamma_cells(); ++i) equality |= arrays.gamma_restrictions[i] > 1;
    if (equality && opt.covariates_given) {
      log("%1zGamma parameter equality restrictions are not allowed when covariates");
      proc::stop("%7h          are specified in the model.");
    }
    // Without START= a fixed value would be held wherever its start happened to be.
    const proc::rising_note fixed =
        opt.start_given ? proc::rising_note{} : first_fixed_cell(data, s, arrays);
    if (fixed.kind != 0)
      proc::stop_fixed_without_start(probability_name(opt, settings, s, fixed));
  }
}

// The arrays runzab fills besides the per-group estimates.
void allocate_results(const option_record& opt, const model_settings& settings,
                      const analysis_data& data, const shape& s, zab_results& res,
                      result_buffers& buffers) {
  const int32_t nstarts = settings.nstarts;
  res.start_seeds = allocate<int32_t>(nstarts);
  res.start_loglik = allocate<double>(nstarts);
  res.start_gamma = allocate<double>(static_cast<int64_t>(nstarts) * s.gamma_cells());
  // Only VERBOSE_OUTPUT prints the iteration history, which needs room for MAXITER iterations.
  if (opt.verbose) {
    const int32_t history = proc::history_length(opt.maxiter);
    res.llvec = allocate<double>(history);
    res.madvec = allocate<double>(history);
  }
  // Only OUTPOST= shows the posteriors and the draws, the largest arrays of the call.
  const bool outpost = opt.outpost != nullptr;
  const int64_t n = data.npatterns;
  buffers.posterior = outpost ? allocate<double>(n * s.nc) : nullptr;
  buffers.draws = outpost && settings.seed_draws > 0 ? allocate<int32_t>(n * kDraws) : nullptr;
  proc::allocate_test_results(res, s.ncov);
}

// The rho codes the library gets: RESTRICT='s, with labels on one category of binary items
// completed on the other (the same model, one that has standard errors).
const int32_t* library_rho_codes(const option_record& opt, const analysis_data& data,
                                 const shape& s, const zab_arrays& arrays) {
  if (!opt.restrict_given) return arrays.rho_restrictions;
  int32_t* codes = allocate<int32_t>(s.rho_cells());
  std::copy(arrays.rho_restrictions, arrays.rho_restrictions + s.rho_cells(), codes);
  complete_binary_labels({codes, s.nci, s.nc, s.nrcmax, s.nstr, data.categories});
  return codes;
}

// What the step asks of the saturated model of an incomplete table: nothing unless its listing or
// OUTEST= shows what rests on it, and what an earlier step kept when it was fitted from the same
// arrays (those the library reads for it: the answers, categories, groups, frequencies and
// weights).
proc::saturated_plan plan_saturated_model(const option_record& opt, const analysis_data& data,
                                          const shape& s, zab_results& res) {
  if (s.ncov > 0 || !data.has_missing) return {};
  if (opt.noprint && opt.outest == nullptr) return proc::skip_saturated();
  proc::table_digest d;
  d.add("ZAB", 3);
  d.add_array(data.categories, s.nci);
  d.add_count(s.nstr);
  d.add_small_values(data.items, int64_t{data.npatterns} * s.nci);
  if (s.nstr >= 2) d.add_array(data.group, data.npatterns);
  d.add_count(data.use_freq);
  if (data.use_freq) d.add_whole_numbers(data.freq, data.npatterns);
  d.add_count(data.use_weight);
  if (data.use_weight) {
    d.add_array(data.weight, data.npatterns);
    d.add_count(opt.orig_weights);
  }
  return proc::plan_saturated(d.finish(), res.cat_loglik, res.cat_g2, res.cat_df);
}

// A subject whose answers the probabilities START= puts at 0 rule out is named with them.
void stop_on_impossible_answers(const proc::library_handoff& handoff, const option_record& opt,
                                const analysis_data& data, const shape& s, const zab_arrays& a,
                                const proc::failure_words& words) {
  // 1 fixed at 0 by RESTRICT=, 0 otherwise: a free probability at 0 is probed from the start
  // and leaves 0 where a subject needs it.
  auto zero = [](double start, const int32_t* codes, int64_t at) {
    return start == 0.0 && codes[at] == 0 ? 1 : 0;
  };
  proc::zero_model m;
  m.states = s.nc;
  m.items = s.nci;
  m.patterns = data.npatterns;
  m.answers = data.items;
  m.groups = opt.groups_given ? data.group : nullptr;
  m.first_rows = data.first_row;
  m.item_name = [&](int32_t j, int32_t) { return words.item_name(j + 1, 1); };
  if (s.ncov == 0)
    m.initial = [&](int32_t c, int32_t g) {
      const int64_t at = gamma_index(c, g, s.nc);
      return zero(a.gamma_start[at], a.gamma_restrictions, at);
    };
  m.answer = [&](int32_t j, int32_t c, int32_t r, int32_t, int32_t g) {
    const int64_t at = rho_index(j, c, r, g, s.nci, s.nc, s.nrcmax);
    return zero(a.rho_start[at], a.rho_restrictions, at);
  };
  proc::stop_on_impossible_answers(handoff, m);
}

// The free probabilities START= puts at 0 that the fit moved off 0, class sizes first (as the
// GAMMA rows come first); covariates give no class a size of 0 at the start.
void note_start_zeros_moved(const option_record& opt, const model_settings& settings,
                            const analysis_data& data, const shape& s, const zab_arrays& a) {
  std::vector<std::string> moved;
  for (int32_t g = 0; g < s.nstr && s.ncov == 0; ++g)
    for (int32_t c = 0; c < s.nc; ++c) {
      const int64_t at = gamma_index(c, g, s.nc);
      if (proc::left_zero(a.gamma_start[at], a.gamma_restrictions[at], a.gamma[at]))
        moved.push_back(probability_name(opt, settings, s, {1, {c + 1, g + 1}, 0, 0}));
    }
  for (int32_t g = 0; g < s.nstr; ++g)
    for (int32_t c = 0; c < s.nc; ++c)
      for (int32_t j = 0; j < s.nci; ++j)
        for (int32_t r = 0; r < data.categories[j]; ++r) {
          const int64_t at = rho_index(j, c, r, g, s.nci, s.nc, s.nrcmax);
          if (proc::left_zero(a.rho_start[at], a.rho_restrictions[at], a.rho[at]))
            moved.push_back(probability_name(opt, settings, s, {2, {j + 1, c + 1, r + 1, g + 1}, 0, 0}));
        }
  proc::note_start_zeros_moved(moved);
}

// The call into zoqcore; a failure ends the step.
void run_library(proc::library_handoff& handoff, const option_record& opt,
                 model_settings& settings, const analysis_data& data, const shape& s,
                 zab_arrays& arrays, zab_results& res,
                 const result_buffers& buffers) {
  const int32_t* rho_codes = library_rho_codes(opt, data, s, arrays);
  const proc::saturated_plan saturated = plan_saturated_model(opt, data, s, res);
  res.saturated_mode = saturated.mode;
  if (saturated.mode == ZOQCORE_SATURATED_FIT && s.ncov == 0 && data.has_missing)
    proc::note_long_saturated_model(data.items, data.npatterns, data.nitems, data.categories,
                                    data.nitems, false);
  proc::check_library_version(handoff, "%1zThe ZOQ library has an incorrect version number.");
  runzab(handoff.version, s.nci, data.categories, s.nrcmax, data.npatterns, s.ncov, s.nstr, data.items,
         data.has_missing, data.use_freq, data.use_weight, data.group, data.cluster, data.covariates,
         data.freq, data.weight, s.nc, settings.rho_equal_across_strata,
         settings.use_binary_gamma, &settings.reference_class, &settings.binary_class,
         arrays.gamma_start, arrays.rho_start, arrays.beta_start, arrays.gamma, arrays.rho,
         arrays.beta, &res.se_valid, &res.info_matrix_singular, arrays.gamma_se, arrays.rho_se,
         arrays.beta_se, data.ncovb, arrays.covb, settings.random_starts,
         arrays.gamma_restrictions, rho_codes, settings.nstarts, settings.seed,
         settings.seed_draws, res.start_seeds, res.start_loglik, res.start_gamma,
         &res.best_fit_percent, settings.beta_prior, settings.gamma_prior, settings.rho_prior,
         opt.maxiter, opt.criterion, opt.cores, &res.converged, &res.iterations, res.llvec,
         res.madvec, buffers.posterior, buffers.draws, &res.loglik, &res.overflow,
         &res.apparent_df, &res.fit_stats_valid, &res.g2, &res.aic, &res.bic, &res.caic,
         &res.abic, &res.entropy_raw, &res.entropy, &res.mean_deff, &res.cat_loglik,
         &res.cat_g2, &res.cat_df, res.n_params_counts, &res.nclusters, &res.cluster_size_min,
         &res.cluster_size_max, static_cast<uint8_t>(opt.nobetatest),
         static_cast<uint8_t>(opt.orig_weights), static_cast<uint8_t>(opt.sort ? 0 : 1),
         saturated.mode, res.test_loglik, res.test_g2, res.test_p, res.test_status, res.test_seed,
         &handoff.error_flag, proc::kMessageLength, handoff.message_codes);
  proc::failure_words words;
  words.start_given = opt.start_given != 0;
  words.subjects = data.subjects;
  words.item_name = [&](int32_t item, int32_t) {
    return item >= 1 && item <= s.nci ? item_name(opt, item - 1) : std::string();
  };
  if (opt.start_given) stop_on_impossible_answers(handoff, opt, data, s, arrays, words);
  proc::finish_library_call(handoff, words);
  res.se_withheld = proc::read_se_withheld(handoff);
  res.not_a_maximum = proc::read_not_a_maximum(handoff);
  proc::keep_saturated(saturated, res.fit_stats_valid, res.overflow, res.cat_loglik, res.cat_g2,
                       res.cat_df);
  if (res.fit_stats_valid && res.saturated_converged())
    res.statistics_left_out = proc::leave_out_infinite_statistics(
        {{"G-squared", &res.g2}, {"AIC", &res.aic}, {"BIC", &res.bic}, {"CAIC", &res.caic},
         {"Adjusted BIC", &res.abic}},
        opt.freq_given != 0);
  if (opt.start_given) note_start_zeros_moved(opt, settings, data, s, arrays);
  proc::rising_note rising;
  if (proc::read_rising_note(handoff, rising)) {
    proc::warn_still_rising(probability_name(opt, settings, s, rising), rising);
    res.held = proc::held_back::rising;
  }
  if (proc::read_moving_note(handoff, rising)) {
    proc::warn_still_moving(probability_name(opt, settings, s, rising), rising);
    res.held = proc::held_back::moving;
  }
  proc::short_note held_short;
  if (proc::read_short_note(handoff, held_short)) {
    proc::warn_sets_short(held_short, res.iterations);
    if (res.held == proc::held_back::change) res.held = proc::held_back::sets_short;
  }
  if (settings.nstarts > 1) settings.reported_seed = res.start_seeds[0];
  res.df = proc::fit_degrees_of_freedom(res.apparent_df, s.nstr);
}

// Parameter counts, odds ratios and the log-likelihood of every start, as the listing and the
// output data sets show them.
void derive_outputs(const model_settings& settings, const shape& s, zab_arrays& arrays,
                    zab_results& res, result_buffers& buffers) {
  res.n_rho_params = res.n_params_counts[0];
  res.n_gamma_params = res.n_params_counts[2];
  // The library counts class probabilities; covariates add their regressions' slopes.
  for (int32_t g = 0; g < s.nstr && s.ncov > 0; ++g) {
    const int32_t* codes = arrays.gamma_restrictions + gamma_index(0, g, s.nc);
    res.n_gamma_params +=
        proc::regression_slopes(codes, s.nc, s.ncov, settings.use_binary_gamma != 0);
  }
  if (s.ncov > 0)
    compute_odds_ratios(arrays.beta, arrays.beta_se, s.beta_cells(), arrays.odds_ratio,
                        arrays.odds_lower, arrays.odds_upper, arrays.upper_too_large);
  for (int32_t k = 0; k < settings.nstarts; ++k) buffers.start_values[k] = res.start_loglik[k];
}

// Parameters from which on the standard errors take minutes: forming the information matrix
// costs the square of the parameters per response pattern, inverting it their cube (37 s of one
// core at 3,000 parameters and 3,000 patterns, some 20 minutes at 6,400 with many patterns).
constexpr int64_t kManyParameters = 2500;

// Before the fit: the free parameters the model has unless RESTRICT= takes some, and a note when
// their standard errors will be long in coming.
void note_long_standard_errors(const model_settings& settings, const analysis_data& data,
                               const shape& s) {
  const int64_t rho_groups = settings.rho_equal_across_strata ? 1 : s.nstr;
  int64_t n = int64_t{s.ncov + 1} * (s.nc - 1) * s.nstr;
  for (int32_t j = 0; j < s.nci; ++j) n += int64_t{data.categories[j] - 1} * s.nc * rho_groups;
  if (n < kManyParameters) return;
  log("%3zThe model has about %ld free parameters: after the fit, their standard errors take an",
      {proc::int_value(n)});
  log("%6h      information matrix of %ld x %ld, which may take many minutes.",
      {proc::int_value(n), proc::int_value(n)});
}

// Starts whose log-likelihood is within the library's 0.01 of the best, the best among them.
int32_t starts_at_best(const zab_results& res, int32_t nstarts) {
  return static_cast<int32_t>(std::lround(res.best_fit_percent * nstarts / 100.0));
}

// One class holds every subject with certainty: its size is 1 by definition, not an estimate,
// and the entropy, 1 - E / (N ln C), divides by ln 1 = 0. Both are missing.
void blank_one_class(const shape& s, zab_arrays& a, zab_results& res) {
  if (s.nc != 1) return;
  const double na = proc::host().host_missing_value(46);
  res.entropy = na;
  if (!res.se_valid) return;
  for (int32_t g = 0; g < s.nstr; ++g) a.gamma_se[gamma_index(0, g, s.nc)] = na;
}

// With the weights as given, the variance ratio that the design effect averages is the design
// effect times the mean weight, so OUTEST= goes without; the tests' correction is a ratio of two
// such sums, in which the mean weight cancels.
void note_no_design_effect(const option_record& opt, const analysis_data& data,
                           const zab_results& res) {
  if (opt.outest == nullptr || !data.use_weight || !opt.orig_weights || !res.se_valid)
    return;
  log("%3zOUTEST= holds no DESIGNEFFECT with ORIG_WEIGHTS: with the weights as given, the variance");
  log("%6h      ratio it averages is the design effect times the mean weight. Without ORIG_WEIGHTS");
  log("%6h      it is written; the covariate tests are corrected alike either way.");
}

}  // namespace

void zab_procedure_main() {
  option_record opt;
  model_settings settings;
  analysis_data data;
  result_buffers buffers;
  zab_arrays arrays;
  zab_results res;
  int32_t nc = 0;

  opt.options = proc::parse_statements(zab_grammar());
  proc::library_handoff& handoff = *proc::begin_handoff();
  proc::write_banner("ZAB");
  read_zab_options(opt, settings, data, nc, buffers);
  read_zab_data(opt, data);
  check_items_answered(opt, settings, data);
  check_covariate_columns(opt, data);

  const shape s{nc, data.nstr, data.ncov, data.nitems, data.nrcmax};
  allocate_arrays(s, data.ncovb, arrays);
  read_starts_and_restrictions(opt, settings, data, s, arrays);
  lift_start_zeros_of_class_sizes(opt, settings, s, arrays);
  allocate_results(opt, settings, data, s, res, buffers);
  // The tests can take far longer than the fit itself.
  if (s.ncov >= 1 && !opt.nobetatest) proc::note_covariate_refits(s.ncov, settings.nstarts);
  note_long_standard_errors(settings, data, s);
  run_library(handoff, opt, settings, data, s, arrays, res, buffers);
  // Newton steps that ran out still moving an estimate have their own warning.
  if (!res.converged && res.held != proc::held_back::moving)
    proc::warn_not_converged(opt.maxiter, opt.criterion, res.held);
  proc::note_few_best_starts(starts_at_best(res, settings.nstarts), settings.nstarts);
  report_diagnostics(res, settings, s.ncov, opt, handoff.message_text);
  blank_one_class(s, arrays, res);
  report_withheld_estimates(s, opt, data, settings, arrays, res,
                            proc::read_boundary_unsettled(handoff));
  blank_fixed_estimates(s, data, settings, arrays, res);
  warn_weak_identification(s, data, arrays, res);
  derive_outputs(settings, s, arrays, res, buffers);

  if (!opt.noprint)
    print_zab_results(data, opt, arrays, settings, res, nc, opt.maxiter, opt.criterion);
  else
    proc::note_fit_without_listing(res.loglik, res.iterations);
  note_no_design_effect(opt, data, res);
  write_zab_output_data_sets(opt, nc, data, arrays, settings, res, buffers);
  proc::end_step(proc::kReturnOk);
}

}  // namespace zoq::zab

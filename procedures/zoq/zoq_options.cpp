// Statement options of PROC ZOQ: defaults, the rules between options, names, the read list and
// the sizes of every buffer of the step.
#include <algorithm>
#include <cstring>
#include <string>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/zoq/zoq.h"

namespace zoq::zoq {
namespace {

using proc::allocate;
using proc::host;
using proc::int_value;
using proc::log;
using proc::stop;

bool starts_with(const char* text, const char* word) {
  return host().host_compare_text(text, word, static_cast<int64_t>(std::strlen(word))) == 0;
}

bool given(const host_options* o, int32_t option) { return host().option_given(o, option) != 0; }

// What the statements gave that the record does not keep: which options were given, values the
// rules still have to pass, and the variable lists the read list is built from.
struct given_options {
  bool items = false, ntimes = false, nstatus = false, categories = false, seed = false;
  bool reference1 = false, reference2 = false, binary1 = false, binary2 = false;
  bool weight = false, clusters = false, stabilize = false, beta_prior = false, nstarts = false;
  bool measurement_invalid = false;  // a MEASUREMENT value other than GROUP or TIME
  int32_t seed_value = 0;
  int32_t items_listed = 0;
  const int32_t* item_list = nullptr;
  const int32_t* cov1_list = nullptr;
  const int32_t* cov2_list = nullptr;
  int32_t group_variable = 0, freq_variable = 0;
  char estimation[8] = {};
};

// MEASUREMENT: GROUP holds rho equal across groups, TIME across times; any other value breaks a
// rule (checked with the others).
void read_measurement(const host_options* o, model_settings& settings, given_options& g) {
  settings.rho_equal_across_strata = false;
  settings.rho_equal_across_time = false;
  if (!given(o, kOptMeasurement)) return;
  const int32_t n = host().option_count(o, kOptMeasurement);
  const auto* names = static_cast<const char*>(host().option_list(o, kOptMeasurement));
  for (int32_t k = 0; k < n && !g.measurement_invalid; ++k) {
    const char* name = names + 8 * k;
    if (starts_with(name, "GROUP"))
      settings.rho_equal_across_strata = true;
    else if (starts_with(name, "TIME"))
      settings.rho_equal_across_time = true;
    else
      g.measurement_invalid = true;
  }
}

// The data sets of the step and the numbers, flags and lists of the statements, as given; the
// counts per time are left at 0 without NTIMES.
void read_option_values(option_record& opt, model_settings& settings, analysis_data& data,
                        int32_t& nstatus, given_options& g) {
  const host_options* o = opt.options;
  const host_services& h = host();
  opt.data = h.option_pointer(o, kOptData);
  proc::read_data_set_size(opt.data, opt.nobs, opt.nvars);
  // Before any variable list is read: a step without data may have lists that name nothing.
  if (opt.nobs < 1) proc::stop_no_data(opt.nvars);
  opt.outpost = h.option_pointer(o, kOptOutpost);
  opt.outest = h.option_pointer(o, kOptOutest);
  opt.outparam = h.option_pointer(o, kOptOutparam);
  opt.start = h.option_pointer(o, kOptStart);
  opt.restrict_data = h.option_pointer(o, kOptRestrict);
  opt.start_entry = h.option_entry(o, kOptStart);
  opt.restrict_entry = h.option_entry(o, kOptRestrict);

  opt.noprint = h.option_flag(o, kFlagNoprint) != 0;
  opt.verbose = h.option_flag(o, kFlagVerbose) != 0;
  opt.nobetatest = h.option_flag(o, kFlagNobetatest) != 0;
  g.stabilize = h.option_flag(o, kFlagStabilize) != 0;

  opt.nid = h.option_count(o, kOptId);
  opt.id_vars = static_cast<const int32_t*>(h.option_list(o, kOptId));
  opt.ncategories = h.option_count(o, kOptCategories);
  opt.categories = static_cast<const double*>(h.option_list(o, kOptCategories));
  opt.ngroupnames = h.option_count(o, kOptGroupnames);
  opt.n_reference2 = h.option_count(o, kOptReference2);
  opt.reference2 = static_cast<const double*>(h.option_list(o, kOptReference2));
  opt.n_binary2 = h.option_count(o, kOptBinary2);
  opt.binary2 = static_cast<const double*>(h.option_list(o, kOptBinary2));
  opt.maxiter = proc::truncated_int32(h.option_number_or_default(o, kOptMaxiter, 5000));
  opt.criterion = h.option_number_or_default(o, kOptCriterion, 1e-6);
  opt.cores = proc::truncated_int32(h.option_number_or_default(o, kOptCores, 1));
  g.seed_value = proc::truncated_int32(h.option_number(o, kOptSeed));
  settings.baseline_delta = proc::truncated_int32(h.option_number_or_default(o, kOptReference1, 1));
  settings.binary_delta = proc::truncated_int32(h.option_number_or_default(o, kOptBinary1, 0));
  data.nt = proc::truncated_int32(h.option_number(o, kOptNtimes));
  nstatus = proc::truncated_int32(h.option_number(o, kOptNstatus));

  g.items = given(o, kOptItems);
  g.ntimes = given(o, kOptNtimes);
  opt.cov1_given = given(o, kOptCovariates1);
  opt.cov2_given = given(o, kOptCovariates2);
  g.nstatus = given(o, kOptNstatus);
  g.categories = given(o, kOptCategories);
  opt.groups_given = given(o, kOptGroups);
  g.seed = given(o, kOptSeed);
  opt.groupnames_given = given(o, kOptGroupnames);
  g.reference1 = given(o, kOptReference1);
  g.reference2 = given(o, kOptReference2);
  opt.freq_given = given(o, kOptFreq);
  g.weight = given(o, kOptWeight);
  g.binary1 = given(o, kOptBinary1);
  g.binary2 = given(o, kOptBinary2);
  g.clusters = given(o, kOptClusters);
  g.beta_prior = given(o, kOptBetaPrior);
  g.nstarts = given(o, kOptNstarts);
  opt.start_given = given(o, kOptStart);
  opt.restrict_given = given(o, kOptRestrict);
  read_measurement(o, settings, g);

  g.items_listed = h.option_count(o, kOptItems);
  g.item_list = static_cast<const int32_t*>(h.option_list(o, kOptItems));
  g.cov1_list = static_cast<const int32_t*>(h.option_list(o, kOptCovariates1));
  g.cov2_list = static_cast<const int32_t*>(h.option_list(o, kOptCovariates2));
  if (data.nt > 0) data.ni = g.items_listed / data.nt;
  if (opt.cov1_given) data.ncov1 = h.option_count(o, kOptCovariates1);
  if (opt.cov2_given && data.nt > 1)
    data.ncov2 = h.option_count(o, kOptCovariates2) / (data.nt - 1);
  if (opt.groups_given)
    g.group_variable = static_cast<const int32_t*>(h.option_list(o, kOptGroups))[0];
  if (opt.freq_given) g.freq_variable = static_cast<const int32_t*>(h.option_list(o, kOptFreq))[0];
  h.option_text_or_default(o, kOptEstimation, "EM      ", 8, g.estimation, 8);
  if (opt.start_given) proc::read_data_set_size(opt.start, opt.start_nobs, opt.start_nvars);
  if (opt.restrict_given)
    proc::read_data_set_size(opt.restrict_data, opt.restrict_nobs, opt.restrict_nvars);
}

// The REFERENCE2 or BINARY2 value of a (transition, status) cell: one value for all, or one each.
double tau_coding_value(int32_t n, const double* values, int64_t cell) {
  return n == 1 ? values[0] : values[cell];
}

// The REFERENCE2 or BINARY2 values, cell by cell in (transition, status) order.
void check_tau_coding(const option_record& opt, const analysis_data& data, int32_t ns,
                      const given_options& g) {
  if (data.ncov2 <= 0) return;
  for (int64_t cell = 0; cell < static_cast<int64_t>(data.nt - 1) * ns; ++cell) {
    if (g.binary2) {
      const double v = tau_coding_value(opt.n_binary2, opt.binary2, cell);
      if (!proc::whole_number(v) || v < 0 || v > ns)
        stop("%1zBINARY2 must have integer values from 0 through %d.", {proc::int_value(ns)});
    } else if (g.reference2) {
      const double v = tau_coding_value(opt.n_reference2, opt.reference2, cell);
      if (!proc::whole_number(v) || v < 0 || v > ns)
        stop("%1zREFERENCE2 must have integer values from 0 through %d.", {proc::int_value(ns)});
    }
  }
}

// The regression options of the initial status and the transitions.
void check_regression_rules(const option_record& opt, const analysis_data& data, int32_t ns,
                            const given_options& g) {
  if (data.ncov1 < 1) {
    if (g.reference1) stop("%1zREFERENCE1 is only valid when COVARIATES1 is specified.");
    if (g.binary1) stop("%1zBINARY1 is only valid when COVARIATES1 is specified.");
  }
  if (g.reference1 && g.binary1) stop("%1zBINARY1 is not valid when REFERENCE1 is specified.");
  // Fewer variables than transitions leave every transition without a covariate: fitted anyway,
  // the step would be the model without COVARIATES2.
  if (opt.cov2_given && data.ncov2 < 1) {
    const int32_t listed = host().option_count(opt.options, kOptCovariates2), times = data.nt - 1;
    log("%1zCOVARIATES2 lists %d variable%s for %d transitions and needs %d, or a multiple of %d:",
        {int_value(listed), proc::text_value(listed == 1 ? "" : "s"), int_value(times),
         int_value(times), int_value(times)});
    log("%6h       the same number of covariates for each transition, in the order of the");
    stop("%6h       transitions (repeat a covariate that does not change).");
  }
  if (data.ncov2 < 1) {
    if (g.reference2) stop("%1zREFERENCE2 is only valid when COVARIATES2 is specified.");
    if (g.binary2) stop("%1zBINARY2 is only valid when COVARIATES2 is specified.");
  }
  if (g.reference2 && g.binary2) stop("%1zBINARY2 is not valid when REFERENCE2 is specified.");
  const int64_t per_table = static_cast<int64_t>(data.nt - 1) * ns;
  if (g.reference2 && opt.n_reference2 != 1 && opt.n_reference2 != per_table)
    stop("%1zThe number of values in REFERENCE2 was incorrect.");
  if (g.binary2 && opt.n_binary2 != 1 && opt.n_binary2 != per_table)
    stop("%1zThe number of values in BINARY2 was incorrect.");
  // The host lets COVARIATES2 repeat a variable, for another transition; within one transition's
  // regression two identical covariates have no unique solution.
  for (int32_t t = 0; t < data.nt - 1; ++t) {
    const int32_t* block = g.cov2_list + static_cast<int64_t>(t) * data.ncov2;
    for (int32_t k = 1; k < data.ncov2; ++k) {
      if (std::find(block, block + k, block[k]) == block + k) continue;
      const std::string_view name = proc::data_variable_name(opt.data, block[k]);
      stop("%1zCOVARIATES2 names %s twice for transition %d; each transition's variables must "
           "differ.",
           {proc::text_value(name.data(), static_cast<int64_t>(name.size())), int_value(t + 1)});
    }
  }
}

// The rules between the options, in the order the step reports them; the first broken one ends
// the step.
void check_option_rules(const option_record& opt, const model_settings& settings,
                        const analysis_data& data, int32_t ns, const given_options& g) {
  if (g.stabilize) proc::stop_stabilize_replaced();
  if (g.nstarts) {
    log("%1zPROC ZOQ fits one start and has no NSTARTS statement. To guard against a local maximum,");
    log("%6h       run the step with several SEED values and keep the fit with the best");
    stop("%6h       log-likelihood, or start from a latent class fit (START=).");
  }
  if (!g.ntimes) stop("%1zNTIMES must be specified.");
  if (!g.items) stop("%1zITEMS must be specified.");
  if (!g.nstatus) stop("%1zNSTATUS must be specified.");
  if (g.measurement_invalid) stop("%1zMEASUREMENT is not 'GROUP' or 'TIME'.");
  if (g.beta_prior && !opt.cov1_given && !opt.cov2_given)
    stop("%1zBETA PRIOR statement can't be present when COVARIATES1 and COVARIATES2 are not specified.");
  if (!opt.groups_given && settings.rho_equal_across_strata)
    stop("%1zMEASUREMENT is only valid when GROUPS are specified.");
  check_regression_rules(opt, data, ns, g);
  // A status beyond NSTATUS would reach the estimation, whose refusal does not name the statement.
  if (g.reference1 && settings.baseline_delta > ns)
    stop("%1zREFERENCE1 must have an integer value from 1 through %d.", {int_value(ns)});
  if (g.binary1 && settings.binary_delta > ns)
    stop("%1zBINARY1 must have an integer value from 1 through %d.", {int_value(ns)});
  if (!g.categories) stop("%1zCATEGORIES must be specified.");
  if (g.items_listed != static_cast<int64_t>(data.nt) * opt.ncategories) {
    log("%1zThe number of ITEMS must be equal to");
    log("%6h        the number specified in NTIMES multiplied by");
    stop("%6h        the number of values specified in CATEGORIES.");
  }
  const char* named = "PARAM, GROUP, VARIABLE, TIME, STATUS, RESPCAT";
  if (opt.start_given && opt.start_nvars != ns + 6)
    proc::stop_layout_width(false, ns + 6, named, "status");
  if (opt.restrict_given && opt.restrict_nvars != ns + 6)
    proc::stop_layout_width(true, ns + 6, named, "status");
  if (g.seed && opt.start_given) stop("%1zUsing both SEED and START is not valid.");
  if (!g.seed && !opt.start_given) stop("%1zSEED or START must be specified.");
  // The one start's values come from the seed: below 1 the estimation would refuse it or, below
  // 0, draw it from the clock, a run no other could repeat.
  if (g.seed && g.seed_value < 1)
    stop("%1zThe SEED provided for PROC ZOQ must be a positive integer.");
  if (g.weight)
    stop("%1zSampling weights are not supported in the current version of PROC ZOQ.");
  if (g.clusters)
    stop("%1zClustered samples are not supported in the current version of PROC ZOQ.");
  for (int32_t i = 0; i < opt.ncategories; ++i) {
    const double v = opt.categories[i];
    if (!proc::whole_number(v) || v < 2 || v > 99)
      stop("%1zCATEGORIES must have integer values between 2 and 99.");
  }
  if (host().host_compare_text(g.estimation, "EM", 2) != 0)
    stop("%1zESTIMATION must be EM for the current version of PROC ZOQ.");
  check_tau_coding(opt, data, ns, g);
}

// Each transition's regression takes the same number of COVARIATES2 variables, so a list whose
// length is no multiple of the transitions leaves its last variables out: say which.
void warn_unused_covariates2(const option_record& opt, const analysis_data& data,
                             const given_options& g) {
  if (!opt.cov2_given || data.nt < 2) return;
  const int32_t listed = host().option_count(opt.options, kOptCovariates2);
  const int32_t used = (data.nt - 1) * data.ncov2;
  if (listed == used) return;
  std::string names;
  for (int32_t k = used; k < listed; ++k)
    names.append(" ").append(proc::data_variable_name(opt.data, g.cov2_list[k]));
  log("%2zCOVARIATES2 lists %d variables for %d transitions, %d for each transition;",
      {proc::int_value(listed), proc::int_value(data.nt - 1), proc::int_value(data.ncov2)});
  log("%7h          Not used:%s.", {proc::text_value(names.c_str())});
}

// ITEMS is read time by time, NTIMES blocks of one time's items: a list typed item by item
// (a1-a3 b1-b3) is taken as another model without a word, so the note shows the blocks of the
// first two times and the last.
void note_items_by_time(const option_record& opt, const analysis_data& data,
                        const given_options& g) {
  log("%3zITEMS is read time by time, %d item%s a time:",
      {int_value(data.ni), proc::text_value(data.ni == 1 ? "" : "s")});
  for (int32_t t = 1; t <= data.nt; ++t) {
    if (t > 2 && t < data.nt) {
      if (t == 3) log("%6h        ...");
      continue;
    }
    std::string names;
    for (int32_t i = 0; i < data.ni; ++i)
      names.append(" ").append(
          proc::data_variable_name(opt.data, g.item_list[(t - 1) * data.ni + i]));
    log("%6h        time %d:%s", {int_value(t), proc::text_value(names.c_str())});
  }
}

// The model settings that follow from options that passed the rules: priors, seed and the
// reference or comparison status of every transition's regression.
void settle_model(const option_record& opt, model_settings& settings, analysis_data& data,
                  int32_t ns, const given_options& g) {
  const host_options* o = opt.options;
  settings.beta_prior = g.beta_prior ? host().option_number(o, kOptBetaPrior) : 0;
  settings.use_binary_delta = g.binary1;
  if (g.seed) {
    settings.random_starts = true;
    settings.seed = g.seed_value;
  }
  data.use_freq = opt.freq_given;
  // Rows folded into patterns would change what is counted row by row: the prior of BETA PRIOR
  // is shared out among the rows of each covariate value, and BINARY1 and BINARY2 share the
  // other statuses' part by their posteriors added up row by row.
  data.fold_rows = !g.beta_prior && !g.binary1 && !g.binary2;

  const int64_t cells = static_cast<int64_t>(ns) * (data.nt - 1);
  settings.baseline_tau = allocate<int32_t>(cells);
  settings.binary_tau = allocate<int32_t>(cells);
  if (data.ncov2 <= 0) return;
  settings.use_binary_tau = g.binary2;
  for (int64_t cell = 0; cell < cells; ++cell) {
    if (g.binary2)
      settings.binary_tau[cell] =
          static_cast<int32_t>(tau_coding_value(opt.n_binary2, opt.binary2, cell));
    else if (g.reference2)
      settings.baseline_tau[cell] =
          static_cast<int32_t>(tau_coding_value(opt.n_reference2, opt.reference2, cell));
    else
      settings.baseline_tau[cell] = static_cast<int32_t>(cell % ns) + 1;
  }
}

// Names of the items, covariates and groups in 12-character fields.
void store_option_names(option_record& opt, const analysis_data& data, const given_options& g) {
  const int32_t nitems = data.items_per_row(), ncov = data.ncov_total();
  opt.item_names = allocate<char>(static_cast<int64_t>(nitems) * kNameLength);
  proc::store_variable_names(opt.data, g.item_list, nitems, opt.item_names, kNameLength);
  if (opt.cov1_given || opt.cov2_given) {
    opt.cov_names = allocate<char>(static_cast<int64_t>(ncov) * kNameLength);
    proc::store_variable_names(opt.data, g.cov1_list, data.ncov1, opt.cov_names, kNameLength);
    proc::store_variable_names(opt.data, g.cov2_list, ncov - data.ncov1,
                               opt.cov_names + static_cast<int64_t>(data.ncov1) * kNameLength,
                               kNameLength);
  }
  if (opt.groupnames_given) {
    opt.group_names = allocate<char>(static_cast<int64_t>(opt.ngroupnames) * kNameLength);
    proc::store_list_names(
        static_cast<const char*>(host().option_list(opt.options, kOptGroupnames)), opt.ngroupnames,
        kListNameLength, opt.group_names, kNameLength);
  }
}

// The START=/RESTRICT= tables, the category counts, the pairing of observations with patterns
// for OUTPOST= and the read list: items, COVARIATES1, COVARIATES2, then GROUPS and FREQ.
void size_buffers(option_record& opt, analysis_data& data, int32_t ns, const given_options& g) {
  const int32_t nitems = data.items_per_row(), ncov = data.ncov_total();
  opt.start_capacity = opt.start_given ? opt.start_nobs : 0;
  if (opt.restrict_given && opt.restrict_nobs > opt.start_capacity)
    opt.start_capacity = opt.restrict_nobs;
  if (opt.start_given || opt.restrict_given)
    for (proc::row_table& t : opt.start_rows)
      proc::allocate_row_table(host(), t, ns, opt.start_capacity);

  data.nrs = allocate<int32_t>(data.ni);
  data.nrsmax = 1;
  for (int32_t i = 0; i < opt.ncategories; ++i) {
    const auto c = static_cast<int32_t>(opt.categories[i]);
    if (i < data.ni) data.nrs[i] = c;
    if (c > data.nrsmax) data.nrsmax = c;
  }

  if (opt.outpost != nullptr) data.row_pattern = allocate<int32_t>(opt.nobs);

  opt.nread = nitems + ncov + (opt.groups_given ? 1 : 0) + (opt.freq_given ? 1 : 0);
  opt.read_buffer = allocate<double>(opt.nread);
  opt.read_list = allocate<int32_t>(opt.nread);
  int32_t r = 0;
  for (int32_t q = 0; q < nitems; ++q) opt.read_list[r++] = g.item_list[q];
  for (int32_t k = 0; k < data.ncov1; ++k) opt.read_list[r++] = g.cov1_list[k];
  for (int32_t k = 0; k < (data.nt - 1) * data.ncov2; ++k) opt.read_list[r++] = g.cov2_list[k];
  if (opt.groups_given) opt.read_list[r++] = g.group_variable;
  if (opt.freq_given) opt.read_list[r++] = g.freq_variable;
}

}  // namespace

int32_t read_zoq_options(option_record& opt, model_settings& settings, analysis_data& data,
                         int32_t& nclass, int32_t& nstatus) {
  nclass = 1;
  given_options g;
  read_option_values(opt, settings, data, nstatus, g);
  check_option_rules(opt, settings, data, nstatus, g);
  note_items_by_time(opt, data, g);
  warn_unused_covariates2(opt, data, g);
  settle_model(opt, settings, data, nstatus, g);
  store_option_names(opt, data, g);
  size_buffers(opt, data, nstatus, g);
  return 0;
}

}  // namespace zoq::zoq

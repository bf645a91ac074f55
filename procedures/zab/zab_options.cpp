// Statement options of PROC ZAB: defaults, the rules between options, names, the read list and
// the sizes of every buffer of the step.
#include <algorithm>
#include <cmath>

#include "procedures/common/frame.h"
#include "procedures/common/messages.h"
#include "procedures/common/start_layout.h"
#include "procedures/zab/zab.h"

namespace zoq::zab {
namespace {

using proc::host;
using proc::int_value;
using proc::log;
using proc::stop;

int32_t given(const host_options* o, int32_t option) { return host().option_given(o, option) ? 1 : 0; }

const int32_t* variable_list(const host_options* o, int32_t option) {
  return static_cast<const int32_t*>(host().option_list(o, option));
}

// The name of a variable in a 70-character field; its type is left in `type`.
void store_long_name(host_data_set* data, int32_t number, char* field, int32_t& type) {
  host_attribute_record a{};
  host().host_variable_attributes(data, number, &a);
  type = a.type;
  proc::store_variable_names(data, &number, 1, field, kLongNameLength);
}

// What the statements gave that the record does not keep: which options were given, values the
// rules still have to pass, and the variable lists the read list is built from.
struct given_options {
  int32_t items = 0, nclass = 0, categories = 0, seed = 0, seed_draws = 0, reference = 0;
  int32_t measurement = 0, binary = 0, nstarts = 0, stabilize = 0;
  int32_t seed_value = 0, seed_draws_value = 0;
  int32_t beta_prior = 0, gamma_prior = 0;
  char measurement_name[8] = {};
  char estimation[8] = {};
  const int32_t* item_list = nullptr;
  const int32_t* covariate_list = nullptr;
  int32_t groups_variable = 0, freq_variable = 0, weight_variable = 0, cluster_variable = 0;
  int32_t weight_type = HOST_NUMERIC, cluster_type = HOST_NUMERIC;
};

// The data sets of the step and the numbers, flags and lists of the statements, as given.
void read_option_values(option_record& opt, model_settings& settings, analysis_data& data,
                        int32_t& nclass, given_options& g) {
  const host_options* o = opt.options;
  opt.data = host().option_pointer(o, kOptData);
  proc::read_data_set_size(opt.data, opt.nobs, opt.nvars);
  // Before any variable list is read: a step without data may have lists that name nothing.
  if (opt.nobs < 1) proc::stop_no_data(opt.nvars);
  opt.outpost = host().option_pointer(o, kOptOutpost);
  opt.outest = host().option_pointer(o, kOptOutest);
  opt.outparam = host().option_pointer(o, kOptOutparam);
  opt.outstderr = host().option_pointer(o, kOptOutstderr);
  opt.outseeds = host().option_pointer(o, kOptOutseeds);
  opt.outcovb = host().option_pointer(o, kOptOutcovb);
  opt.start = host().option_pointer(o, kOptStart);
  opt.restrict_data = host().option_pointer(o, kOptRestrict);

  opt.noprint = host().option_flag(o, kFlagNoprint) ? 1 : 0;
  opt.verbose = host().option_flag(o, kFlagVerbose) ? 1 : 0;
  opt.nobetatest = host().option_flag(o, kFlagNobetatest) ? 1 : 0;
  opt.sort = host().option_flag(o, kFlagSort) ? 1 : 0;
  opt.orig_weights = host().option_flag(o, kFlagOrigWeights) ? 1 : 0;
  g.stabilize = host().option_flag(o, kFlagStabilize) ? 1 : 0;

  opt.nid = host().option_count(o, kOptId);
  opt.id_vars = variable_list(o, kOptId);
  opt.ncategories = host().option_count(o, kOptCategories);
  opt.categories = static_cast<const double*>(host().option_list(o, kOptCategories));
  opt.ngroupnames = host().option_count(o, kOptGroupnames);
  opt.maxiter = proc::truncated_int32(host().option_number_or_default(o, kOptMaxiter, 5000));
  opt.criterion = host().option_number_or_default(o, kOptCriterion, 1e-6);
  opt.cores = proc::truncated_int32(host().option_number_or_default(o, kOptCores, 1));
  g.seed_value = proc::truncated_int32(host().option_number(o, kOptSeed));
  g.seed_draws_value = proc::truncated_int32(host().option_number(o, kOptSeedDraws));
  settings.nstarts = std::max(1, proc::truncated_int32(host().option_number_or_default(o, kOptNstarts, 1)));
  settings.reference_class = proc::truncated_int32(host().option_number_or_default(o, kOptReference, 1));
  settings.binary_class = proc::truncated_int32(host().option_number_or_default(o, kOptBinary, 0));
  nclass = proc::truncated_int32(host().option_number(o, kOptNclass));

  g.items = given(o, kOptItems);
  opt.covariates_given = given(o, kOptCovariates);
  g.nclass = given(o, kOptNclass);
  g.categories = given(o, kOptCategories);
  opt.groups_given = given(o, kOptGroups);
  g.seed = given(o, kOptSeed);
  g.seed_draws = given(o, kOptSeedDraws);
  opt.groupnames_given = given(o, kOptGroupnames);
  g.reference = given(o, kOptReference);
  opt.freq_given = given(o, kOptFreq);
  opt.weight_given = given(o, kOptWeight);
  g.measurement = given(o, kOptMeasurement);
  g.binary = given(o, kOptBinary);
  g.nstarts = given(o, kOptNstarts);
  opt.clusters_given = given(o, kOptClusters);
  g.beta_prior = given(o, kOptBetaPrior);
  g.gamma_prior = given(o, kOptGammaPrior);
  opt.start_given = opt.start != nullptr ? 1 : 0;
  opt.restrict_given = opt.restrict_data != nullptr ? 1 : 0;

  g.item_list = variable_list(o, kOptItems);
  data.nitems = host().option_count(o, kOptItems);
  g.covariate_list = variable_list(o, kOptCovariates);
  data.ncov = opt.covariates_given ? host().option_count(o, kOptCovariates) : 0;
  if (opt.groups_given) g.groups_variable = variable_list(o, kOptGroups)[0];
  if (opt.freq_given) g.freq_variable = variable_list(o, kOptFreq)[0];
  if (opt.weight_given) {
    g.weight_variable = variable_list(o, kOptWeight)[0];
    store_long_name(opt.data, g.weight_variable, opt.weight_name, g.weight_type);
  }
  if (opt.clusters_given) {
    g.cluster_variable = variable_list(o, kOptClusters)[0];
    store_long_name(opt.data, g.cluster_variable, opt.cluster_name, g.cluster_type);
  }
  if (g.measurement) host().option_inline_text(o, kOptMeasurement, g.measurement_name, 8);
  host().option_text_or_default(o, kOptEstimation, "EM      ", 8, g.estimation, 8);
  if (opt.start_given) proc::read_data_set_size(opt.start, opt.start_nobs, opt.start_nvars);
  if (opt.restrict_given)
    proc::read_data_set_size(opt.restrict_data, opt.restrict_nobs, opt.restrict_nvars);
}

// The rules between the options, in the order the step reports them; the first broken one ends
// the step.
void check_option_rules(const option_record& opt, const model_settings& settings,
                        const analysis_data& data, int32_t nclass, const given_options& g) {
  if (g.seed_draws && g.seed_draws_value < 1) stop("%1zSEED_DRAWS must be positive.");
  if (g.stabilize) proc::stop_stabilize_replaced();
  if (opt.outpost != nullptr && opt.nid < 1)
    stop("%1zID statement must be specified when OUTPOST option is present.");
  if (opt.outseeds != nullptr && !g.nstarts)
    stop("%1zOUTSEEDS option can't be specified when NSTARTS is not present.");
  if (!g.items) stop("%1zITEMS must be specified.");
  if (!g.nclass) stop("%1zNCLASS must be specified.");
  if (nclass == 1 && opt.covariates_given)
    stop("%1zNCLASS must be greater than 1 when COVARIATES is specified.");
  if (g.measurement && host().host_compare_text(g.measurement_name, "GROUP", 5) != 0)
    stop("%1zMEASUREMENT is not 'GROUP'.");
  if (g.beta_prior && !opt.covariates_given)
    stop("%1zBETA PRIOR statement can't be present when COVARIATES is not specified.");
  if (g.gamma_prior && opt.covariates_given)
    stop("%1zGAMMA PRIOR statement can't be present when COVARIATES is specified.");
  if (!opt.groups_given && g.measurement)
    stop("%1zMEASUREMENT is only valid when GROUPS are specified.");
  if (data.ncov == 0) {
    if (g.reference) stop("%1zREFERENCE is only valid when COVARIATES is specified.");
    if (g.binary) stop("%1zBINARY is only valid when COVARIATES is specified.");
  }
  if (g.reference && g.binary) stop("%1zBINARY is not valid when REFERENCE is specified.");
  // A class beyond NCLASS would reach the estimation, whose refusal does not name the statement.
  if (g.reference && settings.reference_class > nclass)
    stop("%1zREFERENCE must have an integer value from 1 through %d.", {int_value(nclass)});
  if (g.binary && settings.binary_class > nclass)
    stop("%1zBINARY must have an integer value from 1 through %d.", {int_value(nclass)});
  if (!g.categories) stop("%1zCATEGORIES must be specified.");
  if (data.nitems != opt.ncategories) stop("%1zThe number of ITEMS and CATEGORIES must be equal.");
  if (opt.start_given && g.nstarts)
    stop("%1zNSTARTS should not be used when start value file is provided.");

  const int32_t layout_variables = nclass + 4;
  const char* named = "PARAM, GROUP, VARIABLE, RESPCAT";
  if (opt.start_given && opt.start_nvars != layout_variables)
    proc::stop_layout_width(false, layout_variables, named, "class");
  if (opt.restrict_given && opt.restrict_nvars != layout_variables)
    proc::stop_layout_width(true, layout_variables, named, "class");
  if (g.seed && opt.start_given) stop("%1zUsing both SEED and START is not valid.");
  if (!g.seed && !opt.start_given) stop("%1zSEED or START must be specified.");
  // Only several starts can take their seeds from the clock.
  if (g.seed && g.seed_value < 1 && settings.nstarts < 2)
    stop("%1zSEED must be a positive integer unless NSTARTS is 2 or more.");

  if (opt.weight_given && g.weight_type != HOST_NUMERIC)
    stop("%1zThe WEIGHT variable contents must be all numeric, not text.");
  if (opt.clusters_given && g.cluster_type != HOST_NUMERIC)
    stop("%1zThe CLUSTER variable contents must be all numeric, not text.");
  for (int32_t j = 0; j < data.nitems; ++j) {
    const double v = opt.categories[j];
    if (!(proc::whole_number(v) && v > 1 && v < 100))
      stop("%1zCATEGORIES must have integer values between 2 and 99.");
  }
  if (host().host_compare_text(g.estimation, "EM", 2) != 0)
    stop("%1zESTIMATION must be EM for the current version of PROC ZAB.");
  if (opt.clusters_given && opt.groups_given && !g.measurement)
    stop("%1zPROC ZAB currently requires measurement invariance when the data are clustered.");
  if (opt.restrict_given && opt.clusters_given)
    stop("%1zThe RESTRICT option cannot be used with the CLUSTERS statement in the current "
         "version of PROC ZAB.");
}

// The model settings that follow from options that passed the rules.
void settle_model(option_record& opt, model_settings& settings, analysis_data& data,
                  int32_t nclass, const given_options& g) {
  const host_options* o = opt.options;
  settings.rho_equal_across_strata = g.measurement ? 1 : 0;
  settings.beta_prior = g.beta_prior ? host().option_number(o, kOptBetaPrior) : 0;
  settings.gamma_prior = g.gamma_prior ? host().option_number(o, kOptGammaPrior) : 0;
  settings.rho_prior = given(o, kOptRhoPrior) ? host().option_number(o, kOptRhoPrior) : 0;
  settings.use_binary_gamma = g.binary ? 1 : 0;
  // Each of these names classes by number; RESTRICT= codes are given class by class.
  if (g.reference || g.binary || opt.start_given || opt.restrict_given) opt.sort = 0;
  settings.random_starts = g.seed ? 1 : 0;
  settings.seed_draws = g.seed_draws ? g.seed_draws_value : 0;
  if (opt.start_given) settings.seed = 1;
  if (g.seed) {
    settings.seed = g.seed_value;
    settings.reported_seed = g.seed_value;
  }
  data.use_freq = opt.freq_given ? 1 : 0;
  data.use_weight = opt.weight_given ? 1 : 0;
  data.use_clusters = opt.clusters_given ? 1 : 0;
  // Rows are folded only where a pattern counts exactly as its rows would: clustered data is
  // described by its rows (the clusters' sizes, the design effect), the prior of BETA PRIOR is
  // shared out among the rows of each covariate value as they are counted, BINARY shares the
  // other classes' part by their posteriors added up row by row, and each row's draws are its
  // own.
  data.fold_rows = !opt.clusters_given && !g.beta_prior && !g.binary &&
                   !(opt.outpost != nullptr && settings.seed_draws > 0);
  data.ncovb = settings.use_binary_gamma ? data.ncov + 1 : (data.ncov + 1) * (nclass - 1);
}

// Names of the items, covariates and groups in 12-character fields.
void store_option_names(option_record& opt, const analysis_data& data, const given_options& g) {
  opt.item_names = proc::allocate<char>(static_cast<int64_t>(data.nitems) * kNameLength);
  proc::store_variable_names(opt.data, g.item_list, data.nitems, opt.item_names, kNameLength);
  if (opt.covariates_given) {
    opt.cov_names = proc::allocate<char>(static_cast<int64_t>(data.ncov) * kNameLength);
    proc::store_variable_names(opt.data, g.covariate_list, data.ncov, opt.cov_names, kNameLength);
  }
  if (opt.groupnames_given) {
    opt.group_names = proc::allocate<char>(static_cast<int64_t>(opt.ngroupnames) * kNameLength);
    proc::store_list_names(
        static_cast<const char*>(host().option_list(opt.options, kOptGroupnames)), opt.ngroupnames,
        kListNameLength, opt.group_names, kNameLength);
  }
}

// The START=/RESTRICT= tables, the per-start values, the category counts, the pairing of
// observations with patterns for OUTPOST= and the read list: items, covariates, then GROUPS,
// FREQ, WEIGHT, CLUSTERS.
void size_buffers(option_record& opt, const model_settings& settings, analysis_data& data,
                  int32_t nclass, result_buffers& buffers, const given_options& g) {
  int64_t capacity = opt.start_given ? opt.start_nobs : 0;
  if (opt.restrict_given) capacity = std::max(capacity, opt.restrict_nobs);
  // A table row count beyond 32 bits could never be read; the host cannot hold such a set.
  opt.row_capacity = static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX));
  if (opt.start_given || opt.restrict_given) {
    for (auto& table : opt.start_rows)
      proc::allocate_row_table(host(), table, nclass, opt.row_capacity);
  }
  buffers.start_values = proc::allocate<double>(settings.nstarts);

  data.categories = proc::allocate<int32_t>(data.nitems);
  data.nrcmax = 1;
  for (int32_t j = 0; j < data.nitems; ++j) {
    data.categories[j] = static_cast<int32_t>(opt.categories[j]);
    data.nrcmax = std::max(data.nrcmax, data.categories[j]);
  }

  if (opt.outpost != nullptr) data.row_pattern = proc::allocate<int32_t>(opt.nobs);

  opt.nread = data.nitems + data.ncov + opt.groups_given + opt.freq_given + opt.weight_given +
              opt.clusters_given;
  opt.read_list = proc::allocate<int32_t>(opt.nread);
  opt.read_buffer = proc::allocate<double>(opt.nread);
  int32_t n = 0;
  for (int32_t j = 0; j < data.nitems; ++j) opt.read_list[n++] = g.item_list[j];
  for (int32_t k = 0; k < data.ncov; ++k) opt.read_list[n++] = g.covariate_list[k];
  if (opt.groups_given) opt.read_list[n++] = g.groups_variable;
  if (opt.freq_given) opt.read_list[n++] = g.freq_variable;
  if (opt.weight_given) opt.read_list[n++] = g.weight_variable;
  if (opt.clusters_given) opt.read_list[n++] = g.cluster_variable;
}

}  // namespace

int32_t read_zab_options(option_record& opt, model_settings& settings, analysis_data& data,
                         int32_t& nclass, result_buffers& buffers) {
  given_options g;
  read_option_values(opt, settings, data, nclass, g);
  check_option_rules(opt, settings, data, nclass, g);
  settle_model(opt, settings, data, nclass, g);
  store_option_names(opt, data, g);
  size_buffers(opt, settings, data, nclass, buffers, g);
  return 0;
}

}  // namespace zoq::zab

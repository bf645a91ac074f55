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

void attributes(host_data_set* data, int32_t number, host_attribute_record& a) {
  host().host_variable_attributes(data, number, &a);
}

// Names longer than the field are cut to it; the host keeps the full name for output variables.
void store_names(host_data_set* data, const int32_t* numbers, int32_t n, char* names) {
  for (int32_t k = 0; k < n; ++k) {
    host_attribute_record a{};
    attributes(data, numbers[k], a);
    proc::pad_text(names + static_cast<int64_t>(k) * kNameLength, kNameLength,
                   proc::trimmed(a.name, std::clamp(a.name_length, 0, HOST_NAME_CAPACITY)));
  }
}

int64_t attribute(host_data_set* data, int32_t code) {
  int64_t value = 0;
  host().host_data_set_attribute(data, code, &value);
  return value;
}

}  // namespace

int32_t read_zab_options(option_record& opt, model_settings& settings, analysis_data& data,
                         int32_t& nclass, result_buffers& buffers) {
  const host_options* o = opt.options;
  data.nitems = 0;
  nclass = 0;
  data.ncov = 0;

  opt.data = host().option_pointer(o, kOptData);
  opt.nvars = static_cast<int32_t>(attribute(opt.data, HOST_ATTR_VARIABLES));
  opt.nobs = attribute(opt.data, HOST_ATTR_OBSERVATIONS);
  if (opt.nobs < 1) proc::stop_no_data();

  opt.outpost = host().option_pointer(o, kOptOutpost);
  opt.outest = host().option_pointer(o, kOptOutest);
  opt.outparam = host().option_pointer(o, kOptOutparam);
  opt.outstderr = host().option_pointer(o, kOptOutstderr);
  opt.outseeds = host().option_pointer(o, kOptOutseeds);
  opt.outcovb = host().option_pointer(o, kOptOutcovb);
  opt.noprint = host().option_flag(o, kFlagNoprint) ? 1 : 0;
  opt.verbose = host().option_flag(o, kFlagVerbose) ? 1 : 0;
  opt.nid = host().option_count(o, kOptId);
  opt.id_vars = variable_list(o, kOptId);
  opt.ncategories = host().option_count(o, kOptCategories);
  opt.maxiter = proc::truncated_int32(host().option_number_or_default(o, kOptMaxiter, 5000));
  opt.criterion = host().option_number_or_default(o, kOptCriterion, 1e-6);
  const int32_t seed_value = proc::truncated_int32(host().option_number(o, kOptSeed));
  const int32_t seed_draws_value = proc::truncated_int32(host().option_number(o, kOptSeedDraws));
  settings.nstarts = std::max(1, proc::truncated_int32(host().option_number_or_default(o, kOptNstarts, 1)));
  opt.ngroupnames = host().option_count(o, kOptGroupnames);
  settings.reference_class = proc::truncated_int32(host().option_number_or_default(o, kOptReference, 1));
  settings.binary_class = proc::truncated_int32(host().option_number_or_default(o, kOptBinary, 0));
  const int32_t items_given = given(o, kOptItems);
  opt.covariates_given = given(o, kOptCovariates);
  const int32_t nclass_given = given(o, kOptNclass);
  const int32_t categories_given = given(o, kOptCategories);
  opt.groups_given = given(o, kOptGroups);
  const int32_t seed_given = given(o, kOptSeed);
  const int32_t seed_draws_given = given(o, kOptSeedDraws);
  opt.groupnames_given = given(o, kOptGroupnames);
  const int32_t reference_given = given(o, kOptReference);
  opt.freq_given = given(o, kOptFreq);
  opt.weight_given = given(o, kOptWeight);
  const int32_t measurement_given = given(o, kOptMeasurement);
  const int32_t binary_given = given(o, kOptBinary);
  const int32_t nstarts_given = given(o, kOptNstarts);
  opt.clusters_given = given(o, kOptClusters);
  const int32_t stabilize = host().option_flag(o, kFlagStabilize) ? 1 : 0;
  opt.cores = proc::truncated_int32(host().option_number_or_default(o, kOptCores, 1));

  if (seed_draws_given && seed_draws_value < 1) stop("%1zSEED_DRAWS must be positive.");
  if (stabilize) proc::stop_stabilize_replaced();
  if (opt.outpost != nullptr && opt.nid < 1)
    stop("%1zID statement must be specified when OUTPOST option is present.");
  if (opt.outseeds != nullptr && !nstarts_given)
    stop("%1zOUTSEEDS option can't be specified when NSTARTS is not present.");

  const int32_t* items = variable_list(o, kOptItems);
  if (!items_given) stop("%1zITEMS must be specified.");
  data.nitems = host().option_count(o, kOptItems);
  opt.item_names = proc::allocate<char>(static_cast<int64_t>(data.nitems) * kNameLength);
  store_names(opt.data, items, data.nitems, opt.item_names);

  const int32_t* covariates = variable_list(o, kOptCovariates);
  if (opt.covariates_given) {
    data.ncov = host().option_count(o, kOptCovariates);
    opt.cov_names = proc::allocate<char>(static_cast<int64_t>(data.ncov) * kNameLength);
    store_names(opt.data, covariates, data.ncov, opt.cov_names);
  }

  if (!nclass_given) stop("%1zNCLASS must be specified.");
  nclass = proc::truncated_int32(host().option_number(o, kOptNclass));
  if (nclass == 1 && opt.covariates_given)
    stop("%1zNCLASS must be greater than 1 when COVARIATES is specified.");

  settings.rho_equal_across_strata = 0;
  opt.nobetatest = host().option_flag(o, kFlagNobetatest) ? 1 : 0;
  opt.sort = host().option_flag(o, kFlagSort) ? 1 : 0;
  opt.orig_weights = host().option_flag(o, kFlagOrigWeights) ? 1 : 0;

  if (measurement_given) {
    char name[8];
    host().option_inline_text(o, kOptMeasurement, name, 8);
    if (host().host_compare_text(name, "GROUP", 5) != 0) stop("%1zMEASUREMENT is not 'GROUP'.");
    settings.rho_equal_across_strata = 1;
  }

  settings.beta_prior = settings.gamma_prior = settings.rho_prior = 0;
  if (given(o, kOptBetaPrior)) {
    if (!opt.covariates_given)
      stop("%1zBETA PRIOR statement can't be present when COVARIATES is not specified.");
    settings.beta_prior = host().option_number(o, kOptBetaPrior);
  }
  if (given(o, kOptRhoPrior)) settings.rho_prior = host().option_number(o, kOptRhoPrior);
  if (given(o, kOptGammaPrior)) {
    if (opt.covariates_given)
      stop("%1zGAMMA PRIOR statement can't be present when COVARIATES is specified.");
    settings.gamma_prior = host().option_number(o, kOptGammaPrior);
  }

  int32_t groups_variable = 0;
  if (opt.groups_given) {
    groups_variable = variable_list(o, kOptGroups)[0];
  } else if (measurement_given) {
    stop("%1zMEASUREMENT is only valid when GROUPS are specified.");
  }

  if (data.ncov == 0) {
    if (reference_given) stop("%1zREFERENCE is only valid when COVARIATES is specified.");
    if (binary_given) stop("%1zBINARY is only valid when COVARIATES is specified.");
  }
  if (reference_given && binary_given) stop("%1zBINARY is not valid when REFERENCE is specified.");
  settings.use_binary_gamma = binary_given ? 1 : 0;

  if (!categories_given) stop("%1zCATEGORIES must be specified.");
  if (data.nitems != opt.ncategories) stop("%1zThe number of ITEMS and CATEGORIES must be equal.");
  opt.categories = static_cast<const double*>(host().option_list(o, kOptCategories));

  opt.start = host().option_pointer(o, kOptStart);
  opt.restrict_data = host().option_pointer(o, kOptRestrict);
  opt.start_given = opt.start != nullptr ? 1 : 0;
  opt.restrict_given = opt.restrict_data != nullptr ? 1 : 0;
  if (opt.start_given) {
    opt.start_nobs = attribute(opt.start, HOST_ATTR_OBSERVATIONS);
    opt.start_nvars = static_cast<int32_t>(attribute(opt.start, HOST_ATTR_VARIABLES));
    settings.seed = 1;
    if (nstarts_given) stop("%1zNSTARTS should not be used when start value file is provided.");
  }
  if (opt.restrict_given) {
    opt.restrict_nobs = attribute(opt.restrict_data, HOST_ATTR_OBSERVATIONS);
    opt.restrict_nvars = static_cast<int32_t>(attribute(opt.restrict_data, HOST_ATTR_VARIABLES));
  }
  if (reference_given || binary_given || opt.start_given) opt.sort = 0;

  int64_t capacity = opt.start_given ? opt.start_nobs : 0;
  if (opt.restrict_given) capacity = std::max(capacity, opt.restrict_nobs);
  // A table row count beyond 32 bits could never be read; the host cannot hold such a set.
  opt.row_capacity = static_cast<int32_t>(std::min<int64_t>(capacity, INT32_MAX));

  const int32_t layout_variables = nclass + 4;
  if (opt.start_given && opt.start_nvars != layout_variables)
    stop("%1zSTART FILE should have %d variables.", {int_value(layout_variables)});
  if (opt.restrict_given && opt.restrict_nvars != layout_variables)
    stop("%1zRESTRICT FILE should have %d variables.", {int_value(layout_variables)});

  if (seed_given && opt.start_given) stop("%1zUsing both SEED and START is not valid.");
  if (!seed_given && !opt.start_given) stop("%1zSEED or START must be specified.");

  if (opt.start_given || opt.restrict_given) {
    for (auto& table : opt.start_rows)
      proc::allocate_row_table(host(), table, nclass, opt.row_capacity);
  }

  buffers.start_values = proc::allocate<double>(settings.nstarts);

  settings.random_starts = 0;
  settings.seed_draws = seed_draws_given ? seed_draws_value : 0;
  if (seed_given) {
    settings.random_starts = 1;
    settings.seed = seed_value;
    settings.reported_seed = seed_value;
  }

  int32_t freq_variable = 0, weight_variable = 0, cluster_variable = 0;
  if (opt.freq_given) {
    freq_variable = variable_list(o, kOptFreq)[0];
    data.use_freq = 1;
  }
  if (opt.weight_given) {
    weight_variable = variable_list(o, kOptWeight)[0];
    data.use_weight = 1;
    host_attribute_record a{};
    attributes(opt.data, weight_variable, a);
    if (a.type != HOST_NUMERIC) stop("%1zThe WEIGHT variable contents must be all numeric, not text.");
    proc::pad_text(opt.weight_name, kLongNameLength,
                   proc::trimmed(a.name, std::clamp(a.name_length, 0, HOST_NAME_CAPACITY)));
  }
  if (opt.clusters_given) {
    cluster_variable = variable_list(o, kOptClusters)[0];
    host_attribute_record a{};
    attributes(opt.data, cluster_variable, a);
    if (a.type != HOST_NUMERIC) stop("%1zThe CLUSTER variable contents must be all numeric, not text.");
    proc::pad_text(opt.cluster_name, kLongNameLength,
                   proc::trimmed(a.name, std::clamp(a.name_length, 0, HOST_NAME_CAPACITY)));
    data.use_clusters = 1;
  }
  if (opt.groupnames_given) {
    const auto* names = static_cast<const char*>(host().option_list(o, kOptGroupnames));
    opt.group_names = proc::allocate<char>(static_cast<int64_t>(opt.ngroupnames) * kNameLength);
    for (int32_t k = 0; k < opt.ngroupnames; ++k)
      proc::pad_text(opt.group_names + static_cast<int64_t>(k) * kNameLength, kNameLength,
                     std::string_view(names + static_cast<int64_t>(k) * kListNameLength,
                                      kListNameLength));
  }

  data.categories = proc::allocate<int32_t>(data.nitems);
  data.nrcmax = 1;
  for (int32_t j = 0; j < data.nitems; ++j) {
    const double v = opt.categories[j];
    if (!(proc::whole_number(v) && v > 1 && v < 100))
      stop("%1zCATEGORIES must have integer values between 2 and 99.");
    data.categories[j] = static_cast<int32_t>(v);
    data.nrcmax = std::max(data.nrcmax, data.categories[j]);
  }

  char estimation[8];
  host().option_text_or_default(o, kOptEstimation, "EM      ", 8, estimation, 8);
  if (host().host_compare_text(estimation, "EM", 2) != 0)
    stop("%1zESTIMATION must be EM for the current version of PROC ZAB.");

  if (opt.clusters_given && opt.groups_given && !settings.rho_equal_across_strata)
    stop("%1zPROC ZAB currently requires measurement invariance when the data are clustered.");
  if (opt.restrict_given && opt.clusters_given)
    stop("%1zThe RESTRICT option cannot be used with the CLUSTERS statement in the current "
         "version of PROC ZAB.");

  data.capacity = opt.nobs;
  data.group = proc::allocate<int32_t>(opt.nobs);
  data.cluster = proc::allocate<int32_t>(opt.nobs);
  data.freq = proc::allocate<double>(opt.nobs);
  data.weight = proc::allocate<double>(opt.nobs);
  data.items = proc::allocate<int32_t>(opt.nobs * data.nitems);
  data.covariates = proc::allocate<double>(opt.nobs * data.ncov);
  opt.skip_flags = proc::allocate<int32_t>(opt.nobs);

  opt.nread = data.nitems + data.ncov + opt.groups_given + opt.freq_given + opt.weight_given +
              opt.clusters_given;
  opt.read_list = proc::allocate<int32_t>(opt.nread);
  opt.read_buffer = proc::allocate<double>(opt.nread);
  int32_t n = 0;
  for (int32_t j = 0; j < data.nitems; ++j) opt.read_list[n++] = items[j];
  for (int32_t k = 0; k < data.ncov; ++k) opt.read_list[n++] = covariates[k];
  if (opt.groups_given) opt.read_list[n++] = groups_variable;
  if (opt.freq_given) opt.read_list[n++] = freq_variable;
  if (opt.weight_given) opt.read_list[n++] = weight_variable;
  if (opt.clusters_given) opt.read_list[n++] = cluster_variable;

  data.ncovb = settings.use_binary_gamma ? data.ncov + 1 : (data.ncov + 1) * (nclass - 1);
  return 0;
}

}  // namespace zoq::zab

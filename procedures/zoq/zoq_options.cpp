// Statements and options of PROC ZOQ.
#include <cstring>

#include "procedures/common/messages.h"
#include "procedures/zoq/zoq_host.h"
#include "procedures/zoq/zoq_procedure.h"

namespace zoq::zoq_proc {
namespace {

// Option numbers and flag bits of the grammar.
enum : int32_t {
  kData = 1,
  kOutpost = 2,
  kOutest = 3,
  kId = 4,
  kItems = 5,
  kCovariates1 = 6,
  kNstatus = 7,
  kCategories = 8,
  kGroups = 9,
  kMaxiter = 10,
  kCriterion = 11,
  kSeed = 12,
  kEstimation = 13,
  kStart = 14,
  kRestrict = 15,
  kGroupnames = 16,
  kReference1 = 17,
  kFreq = 18,
  kOutparam = 19,
  kMeasurement = 20,
  kNtimes = 21,
  kCovariates2 = 22,
  kReference2 = 23,
  kBinary1 = 24,
  kBinary2 = 25,
  kStabilizeBit = 26,
  kCores = 27,
  kBetaPrior = 28,
  kClusters = 29,
  kWeight = 30,
};
enum : int32_t { kNoprintBit = 1, kNobetatestBit = 2, kVerboseBit = 3 };

const char* const kKeywords[] = {
    "ALT",         "BETA",        "BINARY1",  "BINARY2",     "BY",       "CATEGORIES",
    "CHAR",        "CHARACTER",   "CLUSTERS", "CORES",       "COVARIATES1", "COVARIATES2",
    "CRITERION",   "DATA",        "ESTIMATION", "FREQ",      "GROUPNAMES", "GROUPS",
    "ID",          "ITEMS",       "ZOQ",      "MAXITER",     "MEASUREMENT", "NOBETATEST",
    "NOPRINT",     "NSTATUS",     "NTIMES",   "NUMERIC",     "OUTEST",   "OUTPARAM",
    "OUTPOST",     "PRIOR",       "REFERENCE1", "REFERENCE2", "RESTRICT", "SEED",
    "STABILIZE",   "START",       "TO",       "VERBOSE_OUTPUT", "WEIGHT", "_ALL_",
    "_CHARACTER_", "_CHAR_",      "_NUMERIC_"};

const host_proc_option kProcOptions[] = {
    {"DATA", HOST_PROC_INPUT_DEFAULT, kData},
    {"OUTPOST", HOST_PROC_OUTPUT, kOutpost},
    {"OUTEST", HOST_PROC_OUTPUT, kOutest},
    {"START", HOST_PROC_INPUT, kStart},
    {"RESTRICT", HOST_PROC_INPUT, kRestrict},
    {"OUTPARAM", HOST_PROC_OUTPUT, kOutparam},
    {"NOPRINT", HOST_PROC_FLAG, kNoprintBit},
    {"NOBETATEST", HOST_PROC_FLAG, kNobetatestBit},
    {"VERBOSE_OUTPUT", HOST_PROC_FLAG, kVerboseBit},
};

// words, form, option, numeric only, has range, low, high
const host_statement_rule kStatements[] = {
    {"ID", HOST_FORM_VARIABLE_LIST, kId, 0, 0, 0, 0},
    {"ITEMS", HOST_FORM_VARIABLE_LIST, kItems, 1, 0, 0, 0},
    {"COVARIATES1", HOST_FORM_VARIABLE_LIST, kCovariates1, 1, 0, 0, 0},
    {"NSTATUS", HOST_FORM_INTEGER, kNstatus, 0, 1, 2, 99},
    {"CATEGORIES", HOST_FORM_NUMBER_LIST, kCategories, 0, 0, 0, 0},
    {"GROUPS", HOST_FORM_VARIABLE, kGroups, 1, 0, 0, 0},
    {"MAXITER", HOST_FORM_INTEGER, kMaxiter, 0, 0, 0, 0},
    {"CRITERION", HOST_FORM_NUMBER, kCriterion, 0, 0, 0, 0},
    {"SEED", HOST_FORM_INTEGER, kSeed, 0, 0, 0, 0},
    {"ESTIMATION", HOST_FORM_NAME, kEstimation, 0, 0, 0, 0},
    {"GROUPNAMES", HOST_FORM_NAME_LIST, kGroupnames, 0, 0, 0, 0},
    {"REFERENCE1", HOST_FORM_INTEGER, kReference1, 0, 1, 1, 99},
    {"FREQ", HOST_FORM_VARIABLE, kFreq, 1, 0, 0, 0},
    {"MEASUREMENT", HOST_FORM_NAME_LIST, kMeasurement, 0, 0, 0, 0},
    {"NTIMES", HOST_FORM_INTEGER, kNtimes, 0, 1, 2, 99},
    {"COVARIATES2", HOST_FORM_VARIABLE_LIST, kCovariates2, 1, 0, 0, 0},
    {"REFERENCE2", HOST_FORM_NUMBER_LIST, kReference2, 0, 0, 0, 0},
    {"BINARY1", HOST_FORM_INTEGER, kBinary1, 0, 1, 1, 99},
    {"BINARY2", HOST_FORM_NUMBER_LIST, kBinary2, 0, 0, 0, 0},
    {"STABILIZE", HOST_FORM_FLAG, kStabilizeBit, 0, 0, 0, 0},
    {"CORES", HOST_FORM_INTEGER, kCores, 0, 1, 1, 1024},
    {"BETA PRIOR =", HOST_FORM_NUMBER, kBetaPrior, 0, 0, 0, 0},
    {"CLUSTERS", HOST_FORM_VARIABLE, kClusters, 1, 0, 0, 0},
    {"WEIGHT", HOST_FORM_VARIABLE, kWeight, 1, 0, 0, 0},
};

const host_grammar kGrammar = {
    "ZOQ",        kKeywords,   static_cast<int32_t>(sizeof kKeywords / sizeof *kKeywords),
    kProcOptions, static_cast<int32_t>(sizeof kProcOptions / sizeof *kProcOptions),
    kStatements,  static_cast<int32_t>(sizeof kStatements / sizeof *kStatements)};

// Copies a variable's name into a 12-character blank-padded field (longer names are cut).
void store_name(host_data_set* data, int32_t number, name12& out) {
  host_attribute_record a;
  host().host_variable_attributes(data, number, &a);
  std::memset(out.text, ' ', sizeof out.text);
  const int32_t n = a.name_length < 12 ? a.name_length : 12;
  if (n > 0) std::memcpy(out.text, a.name, static_cast<size_t>(n));
}

bool starts_with(const char* text, const char* word) {
  return host().host_compare_text(text, word, static_cast<int64_t>(std::strlen(word))) == 0;
}

}  // namespace

const host_grammar& zoq_grammar() { return kGrammar; }

int32_t read_zoq_options(const host_options* o, option_record& opt, model_settings& ms,
                         analysis_data& ad, int32_t& nclass, int32_t& nstatus,
                         result_buffers& rb) {
  const host_services& h = host();
  nclass = 1;
  ad.ncov1 = 0;
  ad.ncov2 = 0;
  ad.ni = 0;

  opt.data = h.option_pointer(o, kData);
  int64_t count = 0;
  h.host_data_set_attribute(opt.data, HOST_ATTR_VARIABLES, &count);
  opt.nvars = static_cast<int32_t>(count);
  h.host_data_set_attribute(opt.data, HOST_ATTR_OBSERVATIONS, &opt.nobs);
  if (opt.nobs < 1) proc::stop_no_data();

  opt.outpost = h.option_pointer(o, kOutpost);
  opt.outest = h.option_pointer(o, kOutest);
  opt.outparam = h.option_pointer(o, kOutparam);
  opt.noprint = h.option_flag(o, kNoprintBit) != 0;
  opt.verbose = h.option_flag(o, kVerboseBit) != 0;
  opt.n_id = h.option_count(o, kId);
  opt.id_vars = static_cast<const int32_t*>(h.option_list(o, kId));
  opt.n_categories = h.option_count(o, kCategories);
  opt.categories = static_cast<const double*>(h.option_list(o, kCategories));
  opt.maxiter = proc::truncated_int32(h.option_number_or_default(o, kMaxiter, 5000));
  opt.criterion = h.option_number_or_default(o, kCriterion, 1e-6);
  const int32_t seed = proc::truncated_int32(h.option_number(o, kSeed));
  opt.n_groupnames = h.option_count(o, kGroupnames);
  ms.baseline_delta = proc::truncated_int32(h.option_number_or_default(o, kReference1, 1));
  ms.binary_delta = proc::truncated_int32(h.option_number_or_default(o, kBinary1, 0));
  const bool items_given = h.option_given(o, kItems) != 0;
  const bool ntimes_given = h.option_given(o, kNtimes) != 0;
  opt.cov1_given = h.option_given(o, kCovariates1) != 0;
  opt.cov2_given = h.option_given(o, kCovariates2) != 0;
  const bool nstatus_given = h.option_given(o, kNstatus) != 0;
  const bool categories_given = h.option_given(o, kCategories) != 0;
  opt.groups_given = h.option_given(o, kGroups) != 0;
  const bool seed_given = h.option_given(o, kSeed) != 0;
  opt.groupnames_given = h.option_given(o, kGroupnames) != 0;
  const bool reference1_given = h.option_given(o, kReference1) != 0;
  const bool reference2_given = h.option_given(o, kReference2) != 0;
  opt.freq_given = h.option_given(o, kFreq) != 0;
  const bool weight_given = h.option_given(o, kWeight) != 0;
  const bool measurement_given = h.option_given(o, kMeasurement) != 0;
  const bool binary1_given = h.option_given(o, kBinary1) != 0;
  const bool binary2_given = h.option_given(o, kBinary2) != 0;
  const bool clusters_given = h.option_given(o, kClusters) != 0;
  opt.n_reference2 = h.option_count(o, kReference2);
  opt.reference2 = static_cast<const double*>(h.option_list(o, kReference2));
  const int32_t n_measurement = h.option_count(o, kMeasurement);
  opt.n_binary2 = h.option_count(o, kBinary2);
  opt.binary2 = static_cast<const double*>(h.option_list(o, kBinary2));
  const bool stabilize = h.option_flag(o, kStabilizeBit) != 0;
  opt.cores = proc::truncated_int32(h.option_number_or_default(o, kCores, 1));

  if (stabilize) proc::stop_stabilize_replaced();

  if (!ntimes_given) stop("%1zNTIMES must be specified.");
  ad.nt = proc::truncated_int32(h.option_number(o, kNtimes));
  const int32_t nt = ad.nt;

  if (!items_given) stop("%1zITEMS must be specified.");
  const int32_t n_items_listed = h.option_count(o, kItems);
  const auto* items = static_cast<const int32_t*>(h.option_list(o, kItems));
  ad.ni = n_items_listed / nt;
  opt.item_names = allocate<name12>(static_cast<int64_t>(ad.ni) * nt);
  for (int32_t q = 0; q < ad.ni * nt; ++q) store_name(opt.data, items[q], opt.item_names[q]);

  const auto* cov1 = static_cast<const int32_t*>(h.option_list(o, kCovariates1));
  const auto* cov2 = static_cast<const int32_t*>(h.option_list(o, kCovariates2));
  if (opt.cov1_given) ad.ncov1 = h.option_count(o, kCovariates1);
  if (opt.cov2_given) ad.ncov2 = h.option_count(o, kCovariates2) / (nt - 1);
  const int32_t ncov = ad.ncov_total();
  if (opt.cov1_given || opt.cov2_given) {
    opt.covariate_names = allocate<name12>(ncov);
    for (int32_t k = 0; k < ad.ncov1; ++k) store_name(opt.data, cov1[k], opt.covariate_names[k]);
    for (int32_t k = ad.ncov1; k < ncov; ++k)
      store_name(opt.data, cov2[k - ad.ncov1], opt.covariate_names[k]);
  }

  if (!nstatus_given) stop("%1zNSTATUS must be specified.");
  nstatus = proc::truncated_int32(h.option_number(o, kNstatus));
  const int32_t ns = nstatus;

  ms.big_rho_equal_across_strata = false;
  ms.big_rho_equal_across_time = false;
  opt.nobetatest = h.option_flag(o, kNobetatestBit) != 0;

  if (measurement_given) {
    const auto* names = static_cast<const char*>(h.option_list(o, kMeasurement));
    for (int32_t k = 0; k < n_measurement; ++k) {
      const char* name = names + 8 * k;
      if (starts_with(name, "GROUP"))
        ms.big_rho_equal_across_strata = true;
      else if (starts_with(name, "TIME"))
        ms.big_rho_equal_across_time = true;
      else
        stop("%1zMEASUREMENT is not 'GROUP' or 'TIME'.");
    }
  }

  ms.beta_prior = 0;
  if (h.option_given(o, kBetaPrior)) {
    if (!opt.cov1_given && !opt.cov2_given)
      stop("%1zBETA PRIOR statement can't be present when COVARIATES1 and COVARIATES2 are not specified.");
    ms.beta_prior = h.option_number(o, kBetaPrior);
  }

  int32_t group_variable = 0;
  if (opt.groups_given) {
    group_variable = static_cast<const int32_t*>(h.option_list(o, kGroups))[0];
  } else if (ms.big_rho_equal_across_strata) {
    stop("%1zMEASUREMENT is only valid when GROUPS are specified.");
  }

  if (ad.ncov1 < 1) {
    if (reference1_given) stop("%1zREFERENCE1 is only valid when COVARIATES1 is specified.");
    if (binary1_given) stop("%1zBINARY1 is only valid when COVARIATES1 is specified.");
  }
  if (reference1_given && binary1_given) stop("%1zBINARY1 is not valid when REFERENCE1 is specified.");
  if (ad.ncov2 < 1) {
    if (reference2_given) stop("%1zREFERENCE2 is only valid when COVARIATES2 is specified.");
    if (binary2_given) stop("%1zBINARY2 is only valid when COVARIATES2 is specified.");
  }
  if (reference2_given && binary2_given) stop("%1zBINARY2 is not valid when REFERENCE2 is specified.");

  ms.use_binary_delta = binary1_given;

  const int64_t per_table = static_cast<int64_t>(nt - 1) * ns;
  if (reference2_given && opt.n_reference2 != 1 && opt.n_reference2 != per_table)
    stop("%1zThe number of values in REFERENCE2 was incorrect.");
  if (binary2_given && opt.n_binary2 != 1 && opt.n_binary2 != per_table)
    stop("%1zThe number of values in BINARY2 was incorrect.");

  if (!categories_given) stop("%1zCATEGORIES must be specified.");
  if (n_items_listed != static_cast<int64_t>(nt) * opt.n_categories) {
    log("%1zThe number of ITEMS must be equal to");
    log("%6h        the number specified in NTIMES multiplied by");
    stop("%6h        the number of values specified in CATEGORIES.");
  }

  opt.start = h.option_pointer(o, kStart);
  opt.restrict_set = h.option_pointer(o, kRestrict);
  opt.start_entry = h.option_entry(o, kStart);
  opt.restrict_entry = h.option_entry(o, kRestrict);
  opt.start_given = h.option_given(o, kStart) != 0;
  opt.restrict_given = h.option_given(o, kRestrict) != 0;
  if (opt.start_given) {
    h.host_data_set_attribute(opt.start, HOST_ATTR_OBSERVATIONS, &opt.start_nobs);
    h.host_data_set_attribute(opt.start, HOST_ATTR_VARIABLES, &count);
    opt.start_nvars = static_cast<int32_t>(count);
    opt.start_capacity = opt.start_nobs;
  }
  if (opt.restrict_given) {
    h.host_data_set_attribute(opt.restrict_set, HOST_ATTR_OBSERVATIONS, &opt.restrict_nobs);
    h.host_data_set_attribute(opt.restrict_set, HOST_ATTR_VARIABLES, &count);
    opt.restrict_nvars = static_cast<int32_t>(count);
    if (opt.restrict_nobs > opt.start_capacity) opt.start_capacity = opt.restrict_nobs;
  }
  if (opt.start_given && opt.start_nvars != ns + 6)
    stop("%1zSTART FILE should have %d variables.", {iv(ns + 6)});
  if (opt.restrict_given && opt.restrict_nvars != ns + 6)
    stop("%1zRESTRICT FILE should have %d variables.", {iv(ns + 6)});

  if (seed_given && opt.start_given) stop("%1zUsing both SEED and START is not valid.");
  if (!seed_given && !opt.start_given) stop("%1zSEED or START must be specified.");

  if (opt.start_given || opt.restrict_given)
    for (proc::row_table& t : opt.start_tables)
      proc::allocate_row_table(h, t, ns, opt.start_capacity);
  rb.posterior = allocate<double>(opt.nobs * ns * nt);

  if (seed_given) {
    ms.random_starts = true;
    ms.seed = seed;
  }

  int32_t freq_variable = 0;
  if (opt.freq_given) {
    freq_variable = static_cast<const int32_t*>(h.option_list(o, kFreq))[0];
    ad.use_freq = true;
  }

  if (weight_given)
    stop("%1zSampling weights are not supported in the current version of PROC ZOQ.");
  if (clusters_given)
    stop("%1zClustered samples are not supported in the current version of PROC ZOQ.");

  if (opt.groupnames_given) {
    const auto* names = static_cast<const char*>(h.option_list(o, kGroupnames));
    opt.group_names = allocate<name12>(opt.n_groupnames);
    for (int32_t k = 0; k < opt.n_groupnames; ++k) {
      std::memset(opt.group_names[k].text, ' ', 12);
      std::memcpy(opt.group_names[k].text, names + 8 * k, 8);
    }
  }

  ad.nrs = allocate<int32_t>(ad.ni);
  ad.nrsmax = 1;
  for (int32_t i = 0; i < opt.n_categories; ++i) {
    const double v = opt.categories[i];
    if (!whole_number(v) || v < 2 || v > 99)
      stop("%1zCATEGORIES must have integer values between 2 and 99.");
    const auto c = static_cast<int32_t>(v);
    if (i < ad.ni) ad.nrs[i] = c;
    if (c > ad.nrsmax) ad.nrsmax = c;
  }

  char estimation[8];
  h.option_text_or_default(o, kEstimation, "EM      ", 8, estimation, 8);
  if (h.host_compare_text(estimation, "EM", 2) != 0)
    stop("%1zESTIMATION must be EM for the current version of PROC ZOQ.");

  const int64_t nobs = opt.nobs;
  ad.groups = allocate<int32_t>(nobs);
  ad.freq = allocate<double>(nobs);
  opt.n_read = ad.ni * nt + ncov + (opt.groups_given ? 1 : 0) + (opt.freq_given ? 1 : 0);
  opt.read_buffer = allocate<double>(opt.n_read);
  opt.read_list = allocate<int32_t>(opt.n_read);
  int32_t r = 0;
  for (int32_t q = 0; q < ad.ni * nt; ++q) opt.read_list[r++] = items[q];
  for (int32_t k = 0; k < ad.ncov1; ++k) opt.read_list[r++] = cov1[k];
  for (int32_t k = 0; k < (nt - 1) * ad.ncov2; ++k) opt.read_list[r++] = cov2[k];
  if (opt.groups_given) opt.read_list[r++] = group_variable;
  if (opt.freq_given) opt.read_list[r++] = freq_variable;

  const int64_t cells = static_cast<int64_t>(ns) * (nt - 1);
  ms.baseline_tau = allocate<int32_t>(cells);
  ms.binary_tau = allocate<int32_t>(cells);
  if (ad.ncov2 > 0) {
    for (int32_t t = 1; t <= nt - 1; ++t)
      for (int32_t s = 1; s <= ns; ++s) {
        const int64_t cell = static_cast<int64_t>(t - 1) * ns + (s - 1);
        if (binary2_given) {
          ms.use_binary_tau = true;
          const double v = opt.n_binary2 == 1 ? opt.binary2[0] : opt.binary2[cell];
          if (!whole_number(v) || v < 0 || v > ns)
            stop("%1zBINARY2 must have integer values from 0 through %d.", {iv(ns)});
          ms.binary_tau[cell] = static_cast<int32_t>(v);
        } else if (reference2_given) {
          const double v = opt.n_reference2 == 1 ? opt.reference2[0] : opt.reference2[cell];
          if (!whole_number(v) || v < 0 || v > ns)
            stop("%1zREFERENCE2 must have integer values from 0 through %d.", {iv(ns)});
          ms.baseline_tau[cell] = static_cast<int32_t>(v);
        } else {
          ms.baseline_tau[cell] = s;
        }
      }
  }

  const int64_t rows = nobs;
  ad.items = allocate<int32_t>(rows * ad.ni * nt);
  ad.covariates = allocate<double>(rows * ncov);
  opt.skip_flags = allocate<int32_t>(rows);
  return 0;
}

}  // namespace zoq::zoq_proc

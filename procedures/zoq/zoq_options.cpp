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

bool given(const host_options* o, int32_t option) { return host().option_given(o, option) != 0; }

// What the statements gave that the record does not keep: which options were given, values the
// rules still have to pass, and the variable lists the read list is built from.
struct given_options {
  bool items = false, ntimes = false, nstatus = false, categories = false, seed = false;
  bool reference1 = false, reference2 = false, binary1 = false, binary2 = false;
  bool weight = false, clusters = false, stabilize = false, beta_prior = false;
  bool measurement_invalid = false;  // a MEASUREMENT value other than GROUP or TIME
  int32_t seed_value = 0;
  int32_t items_listed = 0;
  const int32_t* item_list = nullptr;
  const int32_t* cov1_list = nullptr;
  const int32_t* cov2_list = nullptr;
  int32_t group_variable = 0, freq_variable = 0;
  char estimation[8] = {};
};

// MEASUREMENT GROUP and TIME, each at most once in the list.
void read_measurement(const host_options* o, model_settings& ms, given_options& g) {
  ms.big_rho_equal_across_strata = false;
  ms.big_rho_equal_across_time = false;
  if (!given(o, kMeasurement)) return;
  const int32_t n = host().option_count(o, kMeasurement);
  const auto* names = static_cast<const char*>(host().option_list(o, kMeasurement));
  for (int32_t k = 0; k < n && !g.measurement_invalid; ++k) {
    const char* name = names + 8 * k;
    if (starts_with(name, "GROUP"))
      ms.big_rho_equal_across_strata = true;
    else if (starts_with(name, "TIME"))
      ms.big_rho_equal_across_time = true;
    else
      g.measurement_invalid = true;
  }
}

// The data sets of the step and the numbers, flags and lists of the statements, as given; the
// counts per time are left at 0 without NTIMES.
void read_option_values(const host_options* o, option_record& opt, model_settings& ms,
                        analysis_data& ad, int32_t& nstatus, given_options& g) {
  const host_services& h = host();
  opt.data = h.option_pointer(o, kData);
  proc::read_data_set_size(opt.data, opt.nobs, opt.nvars);
  opt.outpost = h.option_pointer(o, kOutpost);
  opt.outest = h.option_pointer(o, kOutest);
  opt.outparam = h.option_pointer(o, kOutparam);
  opt.start = h.option_pointer(o, kStart);
  opt.restrict_set = h.option_pointer(o, kRestrict);
  opt.start_entry = h.option_entry(o, kStart);
  opt.restrict_entry = h.option_entry(o, kRestrict);

  opt.noprint = h.option_flag(o, kNoprintBit) != 0;
  opt.verbose = h.option_flag(o, kVerboseBit) != 0;
  opt.nobetatest = h.option_flag(o, kNobetatestBit) != 0;
  g.stabilize = h.option_flag(o, kStabilizeBit) != 0;

  opt.n_id = h.option_count(o, kId);
  opt.id_vars = static_cast<const int32_t*>(h.option_list(o, kId));
  opt.n_categories = h.option_count(o, kCategories);
  opt.categories = static_cast<const double*>(h.option_list(o, kCategories));
  opt.n_groupnames = h.option_count(o, kGroupnames);
  opt.n_reference2 = h.option_count(o, kReference2);
  opt.reference2 = static_cast<const double*>(h.option_list(o, kReference2));
  opt.n_binary2 = h.option_count(o, kBinary2);
  opt.binary2 = static_cast<const double*>(h.option_list(o, kBinary2));
  opt.maxiter = proc::truncated_int32(h.option_number_or_default(o, kMaxiter, 5000));
  opt.criterion = h.option_number_or_default(o, kCriterion, 1e-6);
  opt.cores = proc::truncated_int32(h.option_number_or_default(o, kCores, 1));
  g.seed_value = proc::truncated_int32(h.option_number(o, kSeed));
  ms.baseline_delta = proc::truncated_int32(h.option_number_or_default(o, kReference1, 1));
  ms.binary_delta = proc::truncated_int32(h.option_number_or_default(o, kBinary1, 0));
  ad.nt = proc::truncated_int32(h.option_number(o, kNtimes));
  nstatus = proc::truncated_int32(h.option_number(o, kNstatus));

  g.items = given(o, kItems);
  g.ntimes = given(o, kNtimes);
  opt.cov1_given = given(o, kCovariates1);
  opt.cov2_given = given(o, kCovariates2);
  g.nstatus = given(o, kNstatus);
  g.categories = given(o, kCategories);
  opt.groups_given = given(o, kGroups);
  g.seed = given(o, kSeed);
  opt.groupnames_given = given(o, kGroupnames);
  g.reference1 = given(o, kReference1);
  g.reference2 = given(o, kReference2);
  opt.freq_given = given(o, kFreq);
  g.weight = given(o, kWeight);
  g.binary1 = given(o, kBinary1);
  g.binary2 = given(o, kBinary2);
  g.clusters = given(o, kClusters);
  g.beta_prior = given(o, kBetaPrior);
  opt.start_given = given(o, kStart);
  opt.restrict_given = given(o, kRestrict);
  read_measurement(o, ms, g);

  g.items_listed = h.option_count(o, kItems);
  g.item_list = static_cast<const int32_t*>(h.option_list(o, kItems));
  g.cov1_list = static_cast<const int32_t*>(h.option_list(o, kCovariates1));
  g.cov2_list = static_cast<const int32_t*>(h.option_list(o, kCovariates2));
  if (ad.nt > 0) ad.ni = g.items_listed / ad.nt;
  if (opt.cov1_given) ad.ncov1 = h.option_count(o, kCovariates1);
  if (opt.cov2_given && ad.nt > 1) ad.ncov2 = h.option_count(o, kCovariates2) / (ad.nt - 1);
  if (opt.groups_given) g.group_variable = static_cast<const int32_t*>(h.option_list(o, kGroups))[0];
  if (opt.freq_given) g.freq_variable = static_cast<const int32_t*>(h.option_list(o, kFreq))[0];
  h.option_text_or_default(o, kEstimation, "EM      ", 8, g.estimation, 8);
  if (opt.start_given) proc::read_data_set_size(opt.start, opt.start_nobs, opt.start_nvars);
  if (opt.restrict_given)
    proc::read_data_set_size(opt.restrict_set, opt.restrict_nobs, opt.restrict_nvars);
}

// The REFERENCE2 or BINARY2 value of a (transition, status) cell: one value for all, or one each.
double tau_coding_value(int32_t n, const double* values, int64_t cell) {
  return n == 1 ? values[0] : values[cell];
}

// The REFERENCE2 or BINARY2 values, cell by cell in (transition, status) order.
void check_tau_coding(const option_record& opt, const analysis_data& ad, int32_t ns,
                      const given_options& g) {
  if (ad.ncov2 <= 0) return;
  for (int64_t cell = 0; cell < static_cast<int64_t>(ad.nt - 1) * ns; ++cell) {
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
void check_regression_rules(const option_record& opt, const analysis_data& ad, int32_t ns,
                            const given_options& g) {
  if (ad.ncov1 < 1) {
    if (g.reference1) stop("%1zREFERENCE1 is only valid when COVARIATES1 is specified.");
    if (g.binary1) stop("%1zBINARY1 is only valid when COVARIATES1 is specified.");
  }
  if (g.reference1 && g.binary1) stop("%1zBINARY1 is not valid when REFERENCE1 is specified.");
  if (ad.ncov2 < 1) {
    if (g.reference2) stop("%1zREFERENCE2 is only valid when COVARIATES2 is specified.");
    if (g.binary2) stop("%1zBINARY2 is only valid when COVARIATES2 is specified.");
  }
  if (g.reference2 && g.binary2) stop("%1zBINARY2 is not valid when REFERENCE2 is specified.");
  const int64_t per_table = static_cast<int64_t>(ad.nt - 1) * ns;
  if (g.reference2 && opt.n_reference2 != 1 && opt.n_reference2 != per_table)
    stop("%1zThe number of values in REFERENCE2 was incorrect.");
  if (g.binary2 && opt.n_binary2 != 1 && opt.n_binary2 != per_table)
    stop("%1zThe number of values in BINARY2 was incorrect.");
}

// The rules between the options, in the order the step reports them; the first broken one ends
// the step.
void check_option_rules(const option_record& opt, const model_settings& ms,
                        const analysis_data& ad, int32_t ns, const given_options& g) {
  if (opt.nobs < 1) proc::stop_no_data();
  if (g.stabilize) proc::stop_stabilize_replaced();
  if (!g.ntimes) stop("%1zNTIMES must be specified.");
  if (!g.items) stop("%1zITEMS must be specified.");
  if (!g.nstatus) stop("%1zNSTATUS must be specified.");
  if (g.measurement_invalid) stop("%1zMEASUREMENT is not 'GROUP' or 'TIME'.");
  if (g.beta_prior && !opt.cov1_given && !opt.cov2_given)
    stop("%1zBETA PRIOR statement can't be present when COVARIATES1 and COVARIATES2 are not specified.");
  if (!opt.groups_given && ms.big_rho_equal_across_strata)
    stop("%1zMEASUREMENT is only valid when GROUPS are specified.");
  check_regression_rules(opt, ad, ns, g);
  if (!g.categories) stop("%1zCATEGORIES must be specified.");
  if (g.items_listed != static_cast<int64_t>(ad.nt) * opt.n_categories) {
    log("%1zThe number of ITEMS must be equal to");
    log("%6h        the number specified in NTIMES multiplied by");
    stop("%6h        the number of values specified in CATEGORIES.");
  }
  if (opt.start_given && opt.start_nvars != ns + 6)
    stop("%1zSTART FILE should have %d variables.", {proc::int_value(ns + 6)});
  if (opt.restrict_given && opt.restrict_nvars != ns + 6)
    stop("%1zRESTRICT FILE should have %d variables.", {proc::int_value(ns + 6)});
  if (g.seed && opt.start_given) stop("%1zUsing both SEED and START is not valid.");
  if (!g.seed && !opt.start_given) stop("%1zSEED or START must be specified.");
  if (g.weight)
    stop("%1zSampling weights are not supported in the current version of PROC ZOQ.");
  if (g.clusters)
    stop("%1zClustered samples are not supported in the current version of PROC ZOQ.");
  for (int32_t i = 0; i < opt.n_categories; ++i) {
    const double v = opt.categories[i];
    if (!proc::whole_number(v) || v < 2 || v > 99)
      stop("%1zCATEGORIES must have integer values between 2 and 99.");
  }
  if (host().host_compare_text(g.estimation, "EM", 2) != 0)
    stop("%1zESTIMATION must be EM for the current version of PROC ZOQ.");
  check_tau_coding(opt, ad, ns, g);
}

// The model settings that follow from options that passed the rules: priors, seed and the
// reference or comparison status of every transition's regression.
void settle_model(const host_options* o, const option_record& opt, model_settings& ms,
                  analysis_data& ad, int32_t ns, const given_options& g) {
  ms.beta_prior = g.beta_prior ? host().option_number(o, kBetaPrior) : 0;
  ms.use_binary_delta = g.binary1;
  if (g.seed) {
    ms.random_starts = true;
    ms.seed = g.seed_value;
  }
  ad.use_freq = opt.freq_given;

  const int64_t cells = static_cast<int64_t>(ns) * (ad.nt - 1);
  ms.baseline_tau = allocate<int32_t>(cells);
  ms.binary_tau = allocate<int32_t>(cells);
  if (ad.ncov2 <= 0) return;
  ms.use_binary_tau = g.binary2;
  for (int64_t cell = 0; cell < cells; ++cell) {
    if (g.binary2)
      ms.binary_tau[cell] = static_cast<int32_t>(tau_coding_value(opt.n_binary2, opt.binary2, cell));
    else if (g.reference2)
      ms.baseline_tau[cell] =
          static_cast<int32_t>(tau_coding_value(opt.n_reference2, opt.reference2, cell));
    else
      ms.baseline_tau[cell] = static_cast<int32_t>(cell % ns) + 1;
  }
}

// Names of the items, covariates and groups in 12-character fields.
void store_option_names(const host_options* o, option_record& opt, const analysis_data& ad,
                        const given_options& g) {
  const int32_t nitems = ad.items_per_row(), ncov = ad.ncov_total();
  opt.item_names = allocate<name12>(nitems);
  for (int32_t q = 0; q < nitems; ++q) store_name(opt.data, g.item_list[q], opt.item_names[q]);
  if (opt.cov1_given || opt.cov2_given) {
    opt.covariate_names = allocate<name12>(ncov);
    for (int32_t k = 0; k < ad.ncov1; ++k)
      store_name(opt.data, g.cov1_list[k], opt.covariate_names[k]);
    for (int32_t k = ad.ncov1; k < ncov; ++k)
      store_name(opt.data, g.cov2_list[k - ad.ncov1], opt.covariate_names[k]);
  }
  if (opt.groupnames_given) {
    const auto* names = static_cast<const char*>(host().option_list(o, kGroupnames));
    opt.group_names = allocate<name12>(opt.n_groupnames);
    for (int32_t k = 0; k < opt.n_groupnames; ++k) {
      std::memset(opt.group_names[k].text, ' ', 12);
      std::memcpy(opt.group_names[k].text, names + 8 * k, 8);
    }
  }
}

// The START=/RESTRICT= tables, the category counts, the per-observation arrays of the reader and
// the run, and the read list: items, COVARIATES1, COVARIATES2, then GROUPS and FREQ.
void size_buffers(option_record& opt, analysis_data& ad, int32_t ns, result_buffers& rb,
                  const given_options& g) {
  const int32_t nitems = ad.items_per_row(), ncov = ad.ncov_total();
  opt.start_capacity = opt.start_given ? opt.start_nobs : 0;
  if (opt.restrict_given && opt.restrict_nobs > opt.start_capacity)
    opt.start_capacity = opt.restrict_nobs;
  if (opt.start_given || opt.restrict_given)
    for (proc::row_table& t : opt.start_tables)
      proc::allocate_row_table(host(), t, ns, opt.start_capacity);
  rb.posterior = allocate<double>(opt.nobs * ns * ad.nt);

  ad.nrs = allocate<int32_t>(ad.ni);
  ad.nrsmax = 1;
  for (int32_t i = 0; i < opt.n_categories; ++i) {
    const auto c = static_cast<int32_t>(opt.categories[i]);
    if (i < ad.ni) ad.nrs[i] = c;
    if (c > ad.nrsmax) ad.nrsmax = c;
  }

  const int64_t nobs = opt.nobs;
  ad.groups = allocate<int32_t>(nobs);
  ad.freq = allocate<double>(nobs);
  ad.items = allocate<int32_t>(nobs * nitems);
  ad.covariates = allocate<double>(nobs * ncov);
  opt.skip_flags = allocate<int32_t>(nobs);

  opt.n_read = nitems + ncov + (opt.groups_given ? 1 : 0) + (opt.freq_given ? 1 : 0);
  opt.read_buffer = allocate<double>(opt.n_read);
  opt.read_list = allocate<int32_t>(opt.n_read);
  int32_t r = 0;
  for (int32_t q = 0; q < nitems; ++q) opt.read_list[r++] = g.item_list[q];
  for (int32_t k = 0; k < ad.ncov1; ++k) opt.read_list[r++] = g.cov1_list[k];
  for (int32_t k = 0; k < (ad.nt - 1) * ad.ncov2; ++k) opt.read_list[r++] = g.cov2_list[k];
  if (opt.groups_given) opt.read_list[r++] = g.group_variable;
  if (opt.freq_given) opt.read_list[r++] = g.freq_variable;
}

}  // namespace

const host_grammar& zoq_grammar() { return kGrammar; }

int32_t read_zoq_options(const host_options* o, option_record& opt, model_settings& ms,
                         analysis_data& ad, int32_t& nclass, int32_t& nstatus,
                         result_buffers& rb) {
  nclass = 1;
  given_options g;
  read_option_values(o, opt, ms, ad, nstatus, g);
  check_option_rules(opt, ms, ad, nstatus, g);
  settle_model(o, opt, ms, ad, nstatus, g);
  store_option_names(o, opt, ad, g);
  size_buffers(opt, ad, nstatus, rb, g);
  return 0;
}

}  // namespace zoq::zoq_proc

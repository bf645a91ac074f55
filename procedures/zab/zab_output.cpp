/*
 * Writes the step's output data sets: OUTPOST, OUTPARAM, OUTSTDERR, OUTCOVB, OUTSEEDS and OUTEST.
 * define_zab_output_data_sets opens each set and binds every variable to a slot of a row buffer
 * held in zab_output_sets. write_zab_output_data_sets calls it, fills those slots and writes rows.
 * Since each variable is bound to a buffer slot, a row's values must be stored into exactly the
 * slots the definitions pointed at before that row is written. OUTPARAM and OUTSTDERR share the
 * START layout. OUTPOST comes from a second pass over DATA=, which pairs each observation with its
 * pattern through data.row_pattern.
 */
#include "procedures/zab/zab_output.h"

#include <cstring>
#include <initializer_list>

#include "procedures/common/frame.h"

namespace zoq::zab {
namespace {

using proc::allocate;
using proc::host;
using proc::int_value;

// Width of the PARAM text of the layout sets and of OUTEST's _TYPE_.
constexpr int32_t kParamLength = 8;
constexpr int32_t kDrawBlock = 1 + kDraws;  // BEST, then the draws

// One variable: its attributes, then the binding to `buffer`. A name or label given as a format
// is formatted with the values.
struct variable_spec {
  const char* name;
  // The same values feed both the name format and the label format; an empty list means nothing is
  // substituted.
  std::initializer_list<host_value> values = {};
  int32_t type = HOST_NUMERIC;
  int32_t length = 8;
  const char* label = nullptr;   // a format with the same values; null: none
  // Exactly 8 bytes are copied, so a given format name must be padded to 8 characters.
  const char* format = nullptr;  // 8-character format name; null: the plain w.d
  int32_t width = 0;
  int32_t decimals = 0;
};

// A numeric variable always binds 8 bytes (one double); a character variable binds its length, so
// `buffer` must hold that many bytes for as long as rows are written.
void define(host_output* handle, const variable_spec& v, void* buffer) {
  host_attribute_record a;
  host().host_init_variable_attributes(&a);
  a.type = v.type;
  a.length = v.length;
  const host_value* values = v.values.size() ? v.values.begin() : nullptr;
  const auto count = static_cast<int32_t>(v.values.size());
  // For example, the name "POSTLC%d" with the value 3 becomes POSTLC3, and the label format
  // receives the same 3.
  a.name_length = host().host_format_text(a.name, HOST_NAME_CAPACITY, v.name, values, count);
  if (v.label != nullptr)
    a.label_length = host().host_format_text(a.label, HOST_LABEL_CAPACITY, v.label, values, count);
  if (v.format != nullptr) std::memcpy(a.format, v.format, 8);
  a.format_width = v.width;
  a.format_decimals = v.decimals;
  host().host_define_variable(handle, &a, 0, buffer, v.type == HOST_NUMERIC ? 8 : v.length);
}

// Callers count variables in 64 bits; the count is narrowed to 32 here. The handle starts null, so
// it stays null if the host stores nothing into it.
host_output* open(host_data_set* data, int64_t variables) {
  host_output* handle = nullptr;
  host().host_open_output_data_set(data, static_cast<int32_t>(variables), &handle);
  return handle;
}

double missing() { return host().host_missing_value(46); }

// Whether class c (from 0) has no coefficient of its own: the reference class with multinomial
// coding, every class but the comparison class with binary coding.
bool beta_absent(const model_settings& s, int32_t c) {
  // With multinomial coding and REFERENCE=2, only c=1 is absent. With binary coding and BINARY=3,
  // c=0 and c=1 are absent and c=2 is present.
  return s.use_binary_gamma ? c + 1 != s.binary_class : c + 1 == s.reference_class;
}

// Opens a data set of the START layout: PARAM, GROUP, VARIABLE, RESPCAT, then one column per
// class named and labelled from the two formats.
zab_layout_set open_layout(host_data_set* data, int32_t nc, const char* value_name,
                           const char* value_label) {
  // For nc=3: numbers holds 5 doubles (GROUP, RESPCAT, three classes) and the set has 7 variables,
  // the two text fields having their own buffers.
  zab_layout_set set;
  set.text = allocate<char>(kParamLength);
  set.variable = allocate<char>(kStartVariableLength);
  set.numbers = allocate<double>(int64_t{nc} + 2);
  set.handle = open(data, int64_t{nc} + 4);
  define(set.handle, {"PARAM", {}, HOST_CHARACTER, kParamLength, "Parameter Type"}, set.text);
  define(set.handle, {"GROUP", {}, HOST_NUMERIC, 8, "Group Number", nullptr, 2, 0},
         &set.numbers[0]);
  define(set.handle, {"VARIABLE", {}, HOST_CHARACTER, kStartVariableLength, "Variable Name"},
         set.variable);
  define(set.handle, {"RESPCAT", {}, HOST_NUMERIC, 8, "Response Category", nullptr, 2, 0},
         &set.numbers[1]);
  // Class c is bound to numbers[1+c], so class 1 lands at index 2, just after RESPCAT.
  for (int32_t c = 1; c <= nc; ++c)
    define(set.handle, {value_name, {int_value(c)}, HOST_NUMERIC, 8, value_label, nullptr, 8, 6},
           &set.numbers[1 + c]);
  host().host_finish_definitions(set.handle);
  return set;
}

// The name of variable `number` of DATA= as the data set gives it, into the VARIABLE field.
void variable_name(const option_record& opt, int32_t number, char* field) {
  proc::store_variable_names(opt.data, &number, 1, field, kStartVariableLength);
}

// Rows of the START layout in the order the START= reader takes them: GAMMA per group, BETA per
// group and coefficient (with covariates), RHO per group, category and item that has it.
void write_layout_rows(const zab_layout_set& out, host_data_set* descriptor,
                       const option_record& opt, int32_t nc, const analysis_data& data,
                       const model_settings& settings, const double* gamma, const double* beta,
                       const double* rho, bool all_missing) {
  const double na = missing();
  // With all_missing the rows keep their GROUP, VARIABLE and RESPCAT, so OUTSTDERR has the same
  // rows as OUTPARAM even when no value is written.
  auto value = [&](double v) { return all_missing ? na : v; };
  double* n = out.numbers;

  proc::pad_text(out.text, kParamLength, "GAMMA");
  // VARIABLE is blank and RESPCAT missing on every GAMMA row; inside the loop only GROUP and the
  // class values change.
  proc::pad_text(out.variable, kStartVariableLength, "");
  n[1] = na;
  for (int32_t g = 0; g < data.nstr; ++g) {
    n[0] = g + 1;
    for (int32_t c = 0; c < nc; ++c) n[2 + c] = value(gamma[gamma_index(c, g, nc)]);
    proc::write_output_row(out.handle, descriptor);
  }

  // BETA rows appear only with covariates. k=0 has a blank VARIABLE; k of 1 or more names
  // covariate k, which follows the items in the read list (with 4 items, covariate 1 is
  // read_list[4]).
  if (data.ncov > 0) {
    proc::pad_text(out.text, kParamLength, "BETA");
    for (int32_t g = 0; g < data.nstr; ++g)
      for (int32_t k = 0; k <= data.ncov; ++k) {
        n[0] = g + 1;
        n[1] = na;
        if (k == 0)
          proc::pad_text(out.variable, kStartVariableLength, "");
        else
          variable_name(opt, opt.read_list[data.nitems + k - 1], out.variable);
        // Classes without a coefficient of their own are missing even in OUTPARAM.
        for (int32_t c = 0; c < nc; ++c)
          n[2 + c] =
              beta_absent(settings, c) ? na : value(beta[beta_index(k, c, g, data.ncov, nc)]);
        proc::write_output_row(out.handle, descriptor);
      }
  }

  // Category is the outer loop and item the inner one, and an item is skipped once r reaches its
  // count. With categories {2,3}, r=0 and r=1 write both items and r=2 writes only item 2.
  proc::pad_text(out.text, kParamLength, "RHO");
  for (int32_t g = 0; g < data.nstr; ++g)
    for (int32_t r = 0; r < data.nrcmax; ++r)
      for (int32_t j = 0; j < data.nitems; ++j) {
        if (data.categories[j] <= r) continue;
        n[0] = g + 1;
        n[1] = r + 1;
        variable_name(opt, opt.read_list[j], out.variable);
        for (int32_t c = 0; c < nc; ++c)
          n[2 + c] = value(rho[rho_index(j, c, r, g, data.nitems, nc, data.nrcmax)]);
        proc::write_output_row(out.handle, descriptor);
      }
}

// OUTEST: _TYPE_, then every value under a generated name with the format BEST12.
void define_outest(zab_output_sets& out, const option_record& opt, int32_t nc,
                   const analysis_data& data, const zab_arrays& arrays,
                   const model_settings& settings, const zab_results& res) {
  const int64_t nstr = data.nstr;
  // Gammas plus rho cells for every one of nrcmax categories (unlike the RHO layout rows, no item
  // is skipped), plus the 9 statistics from LOG_LIKELIHOOD to ENTROPY. For nc=2, nstr=1, nitems=3,
  // nrcmax=2 that is 2*(6+1)+9=23; one covariate adds 4.
  int64_t count = nc * nstr * (int64_t{data.nitems} * data.nrcmax + 1) + 9;
  if (data.ncov > 0) count += (int64_t{data.ncov} + 1) * nstr * nc;
  if (res.mean_deff > 0) ++count;
  out.est_count = static_cast<int32_t>(count);
  out.est_values = allocate<double>(count);
  out.est_names = allocate<char>(count * kOutestNameLength);
  out.type_text = allocate<char>(kParamLength);
  // One more variable than count, for _TYPE_.
  out.outest = open(opt.outest, count + 1);

  host_attribute_record a;
  host().host_init_variable_attributes(&a);
  a.type = HOST_CHARACTER;
  a.length = kParamLength;
  std::memcpy(a.name, "_TYPE_", 6);
  a.name_length = 6;
  a.label_length = 8;  // eight blanks
  host().host_define_variable(out.outest, &a, 0, out.type_text, kParamLength);

  int32_t next = 0;
  // Each call refills the next name slot, formats the name into it, stores the value at
  // est_values[next] and binds the variable there. The one OUTEST row therefore carries every
  // value, and the add calls must match the terms of count one for one.
  auto add = [&](const char* format, std::initializer_list<host_value> values, double value) {
    char* name = out.est_names + int64_t{next} * kOutestNameLength;
    host().host_fill_bytes(32, name, kOutestNameLength);
    host().host_format_text(name, kOutestNameLength, format,
                            values.size() ? values.begin() : nullptr,
                            static_cast<int32_t>(values.size()));
    host_attribute_record v;
    host().host_init_variable_attributes(&v);
    v.name_length = host().host_prepare_name(name, kOutestNameLength);
    std::memcpy(v.name, name, static_cast<size_t>(v.name_length));
    v.label_length = 0;
    std::memcpy(v.format, "BEST    ", 8);
    v.format_width = 12;
    out.est_values[next] = value;
    host().host_define_variable(out.outest, &v, 0, &out.est_values[next], 8);
    ++next;
  };

  for (int32_t g = 0; g < data.nstr; ++g)
    for (int32_t c = 0; c < nc; ++c)
      add("GAMMAGROUP%-dCLASS%-d", {int_value(g + 1), int_value(c + 1)},
          arrays.gamma[gamma_index(c, g, nc)]);
  for (int32_t g = 0; g < data.nstr; ++g)
    for (int32_t r = 0; r < data.nrcmax; ++r)
      for (int32_t c = 0; c < nc; ++c)
        for (int32_t j = 0; j < data.nitems; ++j)
          add("RHOGROUP%-dCAT%-dCLASS%-dITEM%-d",
              {int_value(g + 1), int_value(r + 1), int_value(c + 1), int_value(j + 1)},
              arrays.rho[rho_index(j, c, r, g, data.nitems, nc, data.nrcmax)]);
  if (data.ncov > 0)
    for (int32_t g = 0; g < data.nstr; ++g)
      for (int32_t c = 0; c < nc; ++c)
        for (int32_t k = 0; k <= data.ncov; ++k)
          add("BETAGROUP%-dCLASS%-dCOV%-d", {int_value(g + 1), int_value(c + 1), int_value(k + 1)},
              beta_absent(settings, c) ? missing()
                                       : arrays.beta[beta_index(k, c, g, data.ncov, nc)]);
  const double na = missing();
  // Fit statistics need fit_stats_valid. G_SQUARED and the information criteria also need the
  // saturated fit to have converged, and DEGREES_OF_FREEDOM needs no overflow. The log-likelihood
  // and the entropies are always written.
  const bool fit = res.fit_stats_valid != 0;
  const bool saturated = fit && res.saturated_converged();
  add("LOG_LIKELIHOOD", {}, res.loglik);
  add("DEGREES_OF_FREEDOM", {}, fit && !res.overflow ? static_cast<double>(res.df) : na);
  add("G_SQUARED", {}, saturated ? res.g2 : na);
  add("AIC", {}, saturated ? res.aic : na);
  add("BIC", {}, saturated ? res.bic : na);
  add("CAIC", {}, saturated ? res.caic : na);
  add("ABIC", {}, saturated ? res.abic : na);
  add("ENTROPYRAW", {}, res.entropy_raw);
  add("ENTROPY", {}, res.entropy);
  if (res.mean_deff > 0) add("DESIGNEFFECT", {}, res.mean_deff);
  host().host_finish_definitions(out.outest);
}

}  // namespace

int32_t define_zab_output_data_sets(zab_output_sets& out, const option_record& opt, int32_t nclass,
                                    const analysis_data& data, const zab_arrays& arrays,
                                    const model_settings& settings, const zab_results& res) {
  const int32_t nc = nclass;
  const bool draws = settings.seed_draws > 0;

  // OUTPOST: ID variables, the variables read, the posteriors, BEST and the draws.
  out.post_row = allocate<double>(int64_t{nc} + kDrawBlock);
  // Copies of the ID and read variables, nc posteriors, then BEST alone or BEST with the draws.
  out.outpost = open(opt.outpost, int64_t{opt.nread} + opt.nid + nc + (draws ? kDrawBlock : 1));
  proc::define_outpost_copies(out.outpost, opt.data, opt.id_vars, opt.nid, opt.read_list,
                              opt.read_buffer, opt.nread);
  for (int32_t c = 1; c <= nc; ++c)
    define(out.outpost,
           {"POSTLC%d",
            {int_value(c)},
            HOST_NUMERIC,
            8,
            "Latent Class %d Posterior Prob",
            nullptr,
            8,
            6},
           &out.post_row[c - 1]);
  define(out.outpost, {"BEST", {}, HOST_NUMERIC, 8, "BEST", nullptr, 8, 0}, &out.post_row[nc]);
  if (draws)
    for (int32_t d = 1; d <= kDraws; ++d)
      define(out.outpost, {"DRAW%d", {int_value(d)}, HOST_NUMERIC, 8, "DRAW_%d", nullptr, 2, 0},
             &out.post_row[nc + d]);
  host().host_finish_definitions(out.outpost);

  // OUTPARAM and OUTSTDERR: the START layout.
  out.outparam = open_layout(opt.outparam, nc, "ESTLC%d", "Estimate - Latent Class %d");
  out.outstderr = open_layout(opt.outstderr, nc, "SERRLC%d", "Std. Err - Latent Class %d");

  // OUTCOVB: one column per regression coefficient of a group.
  const int32_t m = data.ncovb;
  // At least one slot is allocated even when there are no coefficients, while the set itself is
  // opened with m variables.
  out.covb_row = allocate<double>(m > 0 ? m : 1);
  out.outcovb = open(opt.outcovb, m);
  for (int32_t j = 1; j <= m; ++j)
    define(out.outcovb, {"Col_%d", {int_value(j)}, HOST_NUMERIC, 8, "Col_%d", nullptr, 10, 4},
           &out.covb_row[j - 1]);
  host().host_finish_definitions(out.outcovb);

  // OUTSEEDS: the seed, log-likelihood and gamma estimates of every start.
  const int64_t gammas = int64_t{data.nstr} * nc;
  out.seeds_row = allocate<double>(gammas + 2);
  // Seed and LOG_LIKELIHOOD, then nstr*nc gammas at 2+(g-1)*nc+(c-1). With nc=3, group 2 class 1
  // is slot 5.
  out.outseeds = open(opt.outseeds, gammas + 2);
  define(out.outseeds, {"Seed", {}, HOST_NUMERIC, 8, "Seed", nullptr, 12, 0}, &out.seeds_row[0]);
  define(out.outseeds, {"LOG_LIKELIHOOD", {}, HOST_NUMERIC, 8, "LOG_LIKELIHOOD", nullptr, 13, 4},
         &out.seeds_row[1]);
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t c = 1; c <= nc; ++c)
      define(out.outseeds,
             {"GAMMAGROUP%dCLASS%d",
              {int_value(g), int_value(c)},
              HOST_NUMERIC,
              8,
              "Gamma - Group %d - Latent Class %d",
              nullptr,
              10,
              4},
             &out.seeds_row[2 + (g - 1) * int64_t{nc} + (c - 1)]);
  host().host_finish_definitions(out.outseeds);

  define_outest(out, opt, nc, data, arrays, settings, res);
  return 0;
}

int32_t write_zab_output_data_sets(option_record& opt, int32_t nclass, const analysis_data& data,
                                   const zab_arrays& arrays, const model_settings& settings,
                                   const zab_results& res, const result_buffers& buffers) {
  const int32_t nc = nclass;
  zab_output_sets out;
  define_zab_output_data_sets(out, opt, nc, data, arrays, settings, res);
  const double na = missing();

  // OUTEST gets exactly one row, typed PARAMS; its values were stored when they were defined.
  proc::pad_text(out.type_text, kParamLength, "PARAMS");
  proc::write_output_row(out.outest, opt.outest);

  write_layout_rows(out.outparam, opt.outparam, opt, nc, data, settings, arrays.gamma, arrays.beta,
                    arrays.rho, false);
  write_layout_rows(out.outstderr, opt.outstderr, opt, nc, data, settings, arrays.gamma_se,
                    arrays.beta_se, arrays.rho_se, res.se_valid == 0);

  const int32_t m = data.ncovb;
  // Rows are grouped by group, m rows of m columns each. The whole matrix is written as missing
  // without valid standard errors or whenever RESTRICT= was given.
  const bool covb_missing = res.se_valid == 0 || opt.restrict_given;
  for (int32_t g = 0; g < data.nstr; ++g)
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < m; ++j)
        out.covb_row[j] = covb_missing ? na : arrays.covb[covb_index(g, i, j, data.nstr, m)];
      proc::write_output_row(out.outcovb, opt.outcovb);
    }

  // OUTPOST: a second pass over DATA=, each kept observation with its pattern's posteriors.
  host().host_restart_reading(opt.data, 70);
  int64_t k = 0;
  // k counts every observation read. Pattern 0, and any observation beyond the nobs entries of
  // row_pattern, is not written.
  while (opt.outpost != nullptr && host().host_read_next_observation(opt.data) != 0) {
    const int32_t pattern = k < opt.nobs ? data.row_pattern[k] : 0;
    ++k;
    if (pattern == 0) continue;
    // Copies the observation into the bound ID and read-variable buffers before the row is
    // written.
    host().host_transfer_observation(opt.data_record, 0);
    const int64_t n = data.npatterns, p = pattern - 1;
    // Posteriors are stored pattern-fastest: with n=10 patterns, pattern index 4 of class 3 (c=2)
    // is at 4+10*2=24.
    for (int32_t c = 0; c < nc; ++c) out.post_row[c] = buffers.posterior[p + n * c];
    // BEST is the 1-based class with the largest posterior; a tie goes to the lower class because
    // the comparison is strict.
    out.post_row[nc] = index_of_largest(out.post_row, nc);
    // Draw values are filled only when a draws buffer exists.
    for (int32_t d = 0; d < kDraws && buffers.draws != nullptr; ++d)
      out.post_row[nc + 1 + d] = buffers.draws[p + n * d];
    proc::write_output_row(out.outpost, opt.outpost);
  }

  const int64_t gammas = int64_t{data.nstr} * nc;
  for (int32_t s = 0; s < settings.nstarts; ++s) {
    out.seeds_row[0] = res.start_seeds[s];
    out.seeds_row[1] = res.start_loglik[s];
    for (int64_t i = 0; i < gammas; ++i)
      out.seeds_row[2 + i] = res.start_gamma[s + int64_t{settings.nstarts} * i];
    proc::write_output_row(out.outseeds, opt.outseeds);
  }

  host().host_close_output_data_set(out.outparam.handle);
  host().host_close_output_data_set(out.outstderr.handle);
  host().host_close_output_data_set(out.outcovb);
  host().host_close_output_data_set(out.outpost);
  host().host_close_output_data_set(out.outest);
  host().host_close_output_data_set(out.outseeds);
  // After the six sets are closed, reading of DATA= ends.
  host().host_end_reading(opt.data_record);
  return 0;
}

}  // namespace zoq::zab

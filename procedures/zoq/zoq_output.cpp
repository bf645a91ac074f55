/*
 * Defines and fills the step's three output data sets: OUTPOST=, OUTPARAM= and OUTEST=.
 * define_zoq_output_data_sets opens each set and binds every variable to a field or buffer of
 * zoq_output_sets, so writing a row only means setting those fields and calling write_output_row.
 * write_zoq_output_data_sets then writes the single OUTEST row, the OUTPARAM rows in the START=
 * layout and one OUTPOST row per kept observation from a second pass over DATA=, and closes the
 * sets. walk_outest runs twice with the same arguments, once to count the OUTEST variables and
 * once to define them, so both passes yield the same count.
 */
#include "procedures/zoq/zoq_output.h"

#include <cstring>
#include <initializer_list>

#include "procedures/common/frame.h"

namespace zoq::zoq {
namespace {

using proc::allocate;
using proc::host;
using proc::int_value;

// Describes a numeric variable with a generated name; a format name of blanks is plain w.d.
void define_numeric(host_output* handle, double* buffer, const char* name_format,
                    std::initializer_list<host_value> name_values, const char* label_format,
                    std::initializer_list<host_value> label_values, const char* format_name,
                    int32_t width, int32_t decimals) {
  // The variable is bound to `buffer` by address with length 8, so the double stored there when a
  // row is written becomes the value; the name is built from name_format and its values, and
  // host_prepare_name supplies its length.
  const host_services& h = host();
  host_attribute_record a;
  h.host_init_variable_attributes(&a);
  h.host_format_text(a.name, HOST_NAME_CAPACITY, name_format, name_values.begin(),
                     static_cast<int32_t>(name_values.size()));
  a.name_length = h.host_prepare_name(a.name, HOST_NAME_CAPACITY);
  if (label_format != nullptr)
    a.label_length = h.host_format_text(a.label, HOST_LABEL_CAPACITY, label_format,
                                        label_values.begin(),
                                        static_cast<int32_t>(label_values.size()));
  // Exactly 8 bytes are copied, so a format name must hold at least 8 characters, as "BEST    "
  // does; nullptr keeps the format set by host_init_variable_attributes.
  if (format_name != nullptr) std::memcpy(a.format, format_name, 8);
  a.format_width = width;
  a.format_decimals = decimals;
  h.host_define_variable(handle, &a, 0, buffer, 8);
}

// The label is copied as label_length raw bytes with no terminator, so callers pass the exact
// length: "Parameter Type" is 14, "Variable Name" 13.
void define_text(host_output* handle, char* buffer, int32_t length, const char* name,
                 const char* label, int32_t label_length) {
  const host_services& h = host();
  host_attribute_record a;
  h.host_init_variable_attributes(&a);
  a.type = HOST_CHARACTER;
  a.length = length;
  proc::pad_text(a.name, HOST_NAME_CAPACITY, name);
  a.name_length = static_cast<int32_t>(std::strlen(name));
  std::memcpy(a.label, label, static_cast<size_t>(label_length));
  a.label_length = label_length;
  h.host_define_variable(handle, &a, 0, buffer, length);
}

// The name of variable `number` of DATA=, blank-padded into the VARIABLE field.
void data_name(const option_record& opt, int32_t number, char* field) {
  // The list routine is reused with a one-entry list, the single variable number.
  proc::store_variable_names(opt.data, &number, 1, field, kStartVariableLength);
}

// The OUTEST values in order, each handed with its name to `f`.
template <class F>
void walk_outest(int32_t ns, const analysis_data& data, const zoq_arrays& arrays,
                 const model_settings& settings, const zoq_results& res, F&& f) {
  // Order is the OUTEST column order; for group 1, status 2 the first block passes arguments 1 and
  // 2 to DELTAGROUP%-dSTATUS%-d.
  const double missing = host().host_missing_value('.');
  const int32_t nstr = data.nstr, nt = data.nt;
  for (int32_t g = 1; g <= nstr; ++g)
    for (int32_t s = 1; s <= ns; ++s)
      f(arrays.delta[delta_index(s, g, ns)], "DELTAGROUP%-dSTATUS%-d",
        {int_value(g), int_value(s)});
  if (data.ncov1 > 0) {
    // nk counts the coefficient with no covariate (k = 1, a blank VARIABLE in OUTPARAM) plus one
    // per COVARIATES1 variable; a (status, group) cell's coefficients sit together, e.g. ncov1 =
    // 2, delta_index 4 gives elements 12, 13 and 14.
    const int32_t nk = data.ncov1 + 1;
    for (int32_t g = 1; g <= nstr; ++g)
      for (int32_t s = 1; s <= ns; ++s)
        for (int32_t k = 1; k <= nk; ++k)
          f(delta_beta_absent(settings, s)
                ? missing
                : arrays.delta_beta[(k - 1) + nk * delta_index(s, g, ns)],
            "DELTABETAGROUP%-dSTATUS%-dCOV%-d", {int_value(g), int_value(s), int_value(k)});
  }
  // Transitions run 1 to nt - 1, each a full ns by ns table from status s to status j, so a group
  // has (nt - 1) * ns * ns TAU columns.
  for (int32_t g = 1; g <= nstr; ++g)
    for (int32_t t = 1; t <= nt - 1; ++t)
      for (int32_t s = 1; s <= ns; ++s)
        for (int32_t j = 1; j <= ns; ++j)
          f(arrays.tau[tau_index(j, s, t, g, ns, nt)], "TAUGROUP%-dTIME%-dSTATUS%-dSTATUS%-d",
            {int_value(g), int_value(t), int_value(s), int_value(j)});
  if (data.ncov2 > 0) {
    const int32_t nk = data.ncov2 + 1;
    for (int32_t g = 1; g <= nstr; ++g)
      for (int32_t t = 1; t <= nt - 1; ++t)
        for (int32_t s = 1; s <= ns; ++s)
          for (int32_t j = 1; j <= ns; ++j)
            for (int32_t k = 1; k <= nk; ++k)
              f(tau_beta_absent(settings, ns, s, t, j)
                    ? missing
                    : arrays.tau_beta[(k - 1) + nk * tau_index(j, s, t, g, ns, nt)],
                "TAUBETAGROUP%-dTIME%-dSTAT%-dSTAT%-dCOV%-d",
                {int_value(g), int_value(t), int_value(s), int_value(j), int_value(k)});
  }
  // Every response category up to nrsmax is listed for every item, even for items with fewer
  // categories, which OUTPARAM skips.
  for (int32_t g = 1; g <= nstr; ++g)
    for (int32_t t = 1; t <= nt; ++t)
      for (int32_t r = 1; r <= data.nrsmax; ++r)
        for (int32_t i = 1; i <= data.ni; ++i)
          for (int32_t s = 1; s <= ns; ++s)
            f(arrays.rho[rho_index(i, s, r, t, g, data.ni, ns, data.nrsmax, nt)],
              "RHOGROUP%-dTIME%-dCAT%-dITEM%-dSTATUS%-d",
              {int_value(g), int_value(t), int_value(r), int_value(i), int_value(s)});
  // The log-likelihood is always written; degrees of freedom need valid fit statistics without
  // overflow, and G-squared, AIC and BIC also need the saturated model to have converged,
  // otherwise they are missing.
  const bool df = res.fit_stats_valid && !res.overflow;
  const bool saturated = res.fit_stats_valid && res.saturated_converged();
  f(res.loglik, "LOG_LIKELIHOOD", {});
  f(df ? static_cast<double>(res.df) : missing, "DEGREES_OF_FREEDOM", {});
  f(saturated ? res.g2 : missing, "G_SQUARED", {});
  f(saturated ? res.aic : missing, "AIC", {});
  f(saturated ? res.bic : missing, "BIC", {});
}

}  // namespace

// Each variable is bound to storage in `out`, so `out` must stay alive until the sets are closed.
int32_t define_zoq_output_data_sets(zoq_output_sets& out, const option_record& opt, int32_t,
                                    int32_t nstatus, const analysis_data& data,
                                    const zoq_arrays& arrays, const model_settings& settings,
                                    const zoq_results& res) {
  const host_services& h = host();
  const int32_t ns = nstatus, nt = data.nt;

  // OUTPOST: ID variables, the variables read, then the posterior of each status at each time.
  out.posterior = allocate<double>(int64_t{ns} * nt);
  // Width is the variables read, the ID variables and one posterior per status and time: ns = 2,
  // nt = 3 add 6.
  h.host_open_output_data_set(opt.outpost, opt.nread + opt.nid + ns * nt, &out.outpost);
  proc::define_outpost_copies(out.outpost, opt.data, opt.id_vars, opt.nid, opt.read_list,
                              opt.read_buffer, opt.nread);
  // Posteriors are stored time by time with status varying fastest, index (t - 1) * ns + (s - 1),
  // the layout write_posterior_rows copies into.
  for (int32_t t = 1; t <= nt; ++t)
    for (int32_t s = 1; s <= ns; ++s)
      define_numeric(out.outpost, &out.posterior[(t - 1) * ns + (s - 1)], "POSTPROBSTATUS%dT%d",
                     {int_value(s), int_value(t)}, "STATUS%dT%d Post Prob",
                     {int_value(s), int_value(t)}, nullptr, 8, 6);
  h.host_finish_definitions(out.outpost);

  // OUTPARAM: the START= layout.
  out.estimates = allocate<double>(ns);
  // ns + 6 columns, the same width the START= and RESTRICT= checks require, so an OUTPARAM set can
  // be read back as START=.
  h.host_open_output_data_set(opt.outparam, ns + 6, &out.outparam);
  define_text(out.outparam, out.param, 8, "PARAM", "Parameter Type", 14);
  define_numeric(out.outparam, &out.group, "GROUP", {}, "Group Number", {}, nullptr, 2, 0);
  define_text(out.outparam, out.variable, kStartVariableLength, "VARIABLE", "Variable Name", 13);
  define_numeric(out.outparam, &out.time, "TIME", {}, "Time", {}, nullptr, 2, 0);
  define_numeric(out.outparam, &out.status, "STATUS", {}, "Status", {}, nullptr, 2, 0);
  define_numeric(out.outparam, &out.respcat, "RESPCAT", {}, "Response Category", {}, nullptr, 2, 0);
  for (int32_t s = 1; s <= ns; ++s)
    define_numeric(out.outparam, &out.estimates[s - 1], "ESTLS%d", {int_value(s)},
                   "Estimate - Status %d", {int_value(s)}, nullptr, 8, 6);
  h.host_finish_definitions(out.outparam);

  // OUTEST: _TYPE_ and every value in one row.
  out.n_values = 0;
  // The first pass only counts; the values and names it is handed are ignored.
  walk_outest(ns, data, arrays, settings, res,
              [&](double, const char*, std::initializer_list<host_value>) { ++out.n_values; });
  out.values = allocate<double>(out.n_values);
  // One more variable than values for _TYPE_.
  h.host_open_output_data_set(opt.outest, static_cast<int32_t>(out.n_values + 1), &out.outest);
  define_text(out.outest, out.type, 8, "_TYPE_", "        ", 8);
  int64_t v = 0;
  walk_outest(ns, data, arrays, settings, res,
              [&](double value, const char* name, std::initializer_list<host_value> values) {
                // The value is stored now; the OUTEST row itself is written once, after _TYPE_ is
                // set.
                out.values[v] = value;
                define_numeric(out.outest, &out.values[v], name, values, nullptr, {}, "BEST    ",
                               12, 0);
                ++v;
              });
  h.host_finish_definitions(out.outest);
  return 0;
}

namespace {

// OUTPARAM: the START layout, kind by kind in the order the START= reader takes them.
void write_layout_rows(const option_record& opt, int32_t ns, const analysis_data& data,
                       const zoq_arrays& arrays, const model_settings& settings,
                       zoq_output_sets& out) {
  const int32_t nt = data.nt, nstr = data.nstr, ni = data.ni;
  const double missing = host().host_missing_value('.');
  const int32_t nitems = data.items_per_row();
  double* est = out.estimates;
  auto set_param = [&](const char* text) { std::memcpy(out.param, text, 10); };
  auto blank_variable = [&]() { std::memset(out.variable, ' ', kStartVariableLength); };
  auto row = [&]() { proc::write_output_row(out.outparam, opt.outparam); };

  // One DELTA row per group with TIME 1, STATUS and RESPCAT missing and the estimates running
  // across statuses.
  set_param("DELTA     ");
  out.respcat = missing;
  out.status = missing;
  blank_variable();
  for (int32_t g = 1; g <= nstr; ++g) {
    out.group = g;
    out.time = 1;
    for (int32_t s = 1; s <= ns; ++s) est[s - 1] = arrays.delta[delta_index(s, g, ns)];
    row();
  }

  // TIME is not reset here, so DELTA_BETA rows keep TIME 1 from the DELTA rows, and STATUS stays
  // missing.
  if (data.ncov1 > 0) {
    set_param("DELTA_BETA");
    out.respcat = missing;
    const int32_t nk = data.ncov1 + 1;
    for (int32_t g = 1; g <= nstr; ++g)
      for (int32_t k = 1; k <= nk; ++k) {
        out.group = g;
        // COVARIATES1 follow the items in the read list, so coefficient k = 2 names the variable
        // at nitems.
        if (k == 1)
          blank_variable();
        else
          data_name(opt, opt.read_list[nitems + k - 2], out.variable);
        for (int32_t s = 1; s <= ns; ++s)
          est[s - 1] = delta_beta_absent(settings, s)
                           ? missing
                           : arrays.delta_beta[(k - 1) + nk * delta_index(s, g, ns)];
        row();
      }
  }

  // One TAU row per group, transition and from-status s, its estimates the to-statuses j.
  set_param("TAU       ");
  out.respcat = missing;
  blank_variable();
  for (int32_t g = 1; g <= nstr; ++g)
    for (int32_t t = 1; t <= nt - 1; ++t)
      for (int32_t s = 1; s <= ns; ++s) {
        out.group = g;
        out.time = t;
        out.status = s;
        for (int32_t j = 1; j <= ns; ++j) est[j - 1] = arrays.tau[tau_index(j, s, t, g, ns, nt)];
        row();
      }
  // STATUS is cleared so later kinds do not carry the last TAU status.
  out.status = missing;

  if (data.ncov2 > 0) {
    set_param("TAU_BETA  ");
    out.respcat = missing;
    const int32_t nk = data.ncov2 + 1;
    for (int32_t g = 1; g <= nstr; ++g)
      for (int32_t t = 1; t <= nt - 1; ++t)
        for (int32_t k = 1; k <= nk; ++k)
          for (int32_t s = 1; s <= ns; ++s) {
            out.group = g;
            out.time = t;
            // Transition t's COVARIATES2 block starts after the items, COVARIATES1 and the earlier
            // transitions: ncov1 = 1, ncov2 = 2, t = 2, k = 3 reads read_list[nitems + 1 + 2 + 1].
            if (k == 1)
              blank_variable();
            else
              data_name(opt, opt.read_list[nitems + data.ncov1 + (t - 1) * data.ncov2 + k - 2],
                        out.variable);
            out.status = s;
            for (int32_t j = 1; j <= ns; ++j)
              est[j - 1] = tau_beta_absent(settings, ns, s, t, j)
                               ? missing
                               : arrays.tau_beta[(k - 1) + nk * tau_index(j, s, t, g, ns, nt)];
            row();
          }
    out.status = missing;
  }

  // RHO rows carry RESPCAT and the item name; TIME runs over all nt times, not transitions.
  set_param("RHO       ");
  out.status = missing;
  for (int32_t g = 1; g <= nstr; ++g)
    for (int32_t t = 1; t <= nt; ++t)
      for (int32_t r = 1; r <= data.nrsmax; ++r)
        for (int32_t i = 1; i <= ni; ++i) {
          // Categories beyond the item's own count have no row.
          if (data.nrs[i - 1] < r) continue;
          out.group = g;
          out.time = t;
          out.respcat = r;
          // Items are first in the read list, time by time, so item i of time t sits at (t - 1) *
          // ni + i - 1.
          data_name(opt, opt.read_list[(t - 1) * ni + i - 1], out.variable);
          for (int32_t s = 1; s <= ns; ++s)
            est[s - 1] = arrays.rho[rho_index(i, s, r, t, g, ni, ns, data.nrsmax, nt)];
          row();
        }
}

// OUTPOST: a second pass over DATA=, one row per observation that was kept, with the
// posteriors of its pattern from the library's (npatterns, ns, nt) array (held only for
// OUTPOST=).
void write_posterior_rows(const option_record& opt, int32_t ns, const analysis_data& data,
                          const zoq_results& res, zoq_output_sets& out) {
  if (opt.outpost == nullptr) return;  // the posteriors are held only for OUTPOST=
  const host_services& h = host();
  const int64_t n = data.npatterns, block = int64_t{ns} * data.nt;
  h.host_restart_reading(opt.data, 70);
  int64_t k = 0;
  // k < nobs keeps the index inside row_pattern, which holds one entry per observation.
  while (h.host_read_next_observation(opt.data) != 0 && k < opt.nobs) {
    h.host_transfer_observation(opt.data_record, 0);
    // row_pattern is 1-based; an entry of 0 or less marks an observation that was not kept, which
    // gets no row.
    const int64_t p = int64_t{data.row_pattern[k++]} - 1;
    if (p < 0) continue;
    // The library array has the pattern fastest, then status, then time, so stepping c by n walks
    // one pattern's posteriors in OUTPOST order.
    for (int64_t c = 0; c < block; ++c) out.posterior[c] = res.post_cls_sta[p + n * c];
    proc::write_output_row(out.outpost, opt.outpost);
  }
}

}  // namespace

int32_t write_zoq_output_data_sets(option_record& opt, int32_t nclass, int32_t nstatus,
                                   const analysis_data& data, const zoq_arrays& arrays,
                                   const model_settings& settings, const zoq_results& res) {
  const host_services& h = host();
  zoq_output_sets out;
  // Definitions must come first: every write below only fills the buffers they bound.
  define_zoq_output_data_sets(out, opt, nclass, nstatus, data, arrays, settings, res);
  // OUTEST has one row, its values already stored during definition, so it is written as soon as
  // _TYPE_ is set.
  std::memcpy(out.type, "PARAMS  ", 8);
  proc::write_output_row(out.outest, opt.outest);
  write_layout_rows(opt, nstatus, data, arrays, settings, out);
  write_posterior_rows(opt, nstatus, data, res, out);

  // Closing comes after all three kinds of rows; reading of DATA=, restarted for OUTPOST, ends
  // last.
  h.host_close_output_data_set(out.outparam);
  h.host_close_output_data_set(out.outpost);
  h.host_close_output_data_set(out.outest);
  h.host_end_reading(opt.data_record);
  return 0;
}

}  // namespace zoq::zoq

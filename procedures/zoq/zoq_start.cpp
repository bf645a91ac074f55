// START= and RESTRICT= data sets of PROC ZOQ: the parameter layout PARAM, GROUP, VARIABLE, TIME,
// STATUS, RESPCAT, ESTLS1 .. ESTLSn.
#include "procedures/zoq/zoq_start.h"

#include "procedures/common/frame.h"
#include "procedures/common/start_layout.h"

namespace zoq::zoq {
namespace {

using proc::allocate;
using proc::host;

// Column positions counted from 1 within the START= layout, with PARAM first and VARIABLE third,
// so ESTLS1 lands at position 7.
constexpr int32_t kGroupPosition = 2;
constexpr int32_t kTimePosition = 4;
constexpr int32_t kStatusPosition = 5;
constexpr int32_t kRespcatPosition = 6;
constexpr int32_t kNamedColumns = 6;  // ESTLSk sits at position kNamedColumns + k

// Each entry gives the column name padded to eight characters, a flag set only for PARAM and
// VARIABLE, the message when the column is absent, and the message when it is out of its place.
const proc::start_named_column kColumns[] = {
    {"PARAM   ", true, "%1zVariable 'PARAM' was not found in the %s data set.",
     "%1z'PARAM' was not the first variable in the %s data set."},
    {"GROUP   ", false, "%1zVariable GROUP was not found in the %s data set.",
     "%1z'GROUP' was not the second variable in the %s data set."},
    {"VARIABLE", true, "%1z'VARIABLE' not found in the %s data set.",
     "%1z'VARIABLE' was not the third variable in the %s data set."},
    {"TIME    ", false, "%1z'TIME' not found in the %s data set.",
     "%1z'TIME' was not the fourth variable in the %s data set."},
    {"STATUS  ", false, "%1z'STATUS' not found in the %s data set.",
     "%1z'STATUS' was not the fifth variable in the %s data set."},
    {"RESPCAT ", false, "%1zVariable 'RESPCAT' not found in the %s data set.",
     "%1z'RESPCAT' was not the sixth variable in the %s data set."},
};

// In start_kind order: DELTA_BETA before DELTA and TAU_BETA before TAU, as their prefixes overlap.
const proc::start_row_kind kKinds[] = {
    {"DELTA_BE", "%1zThere should be either zero or %d delta_beta row(s) in the %s data set.", true,
     true, "%1zThe model has no COVARIATES1: remove the DELTA_BETA rows from the %s data set."},
    {"DELTA", "%1zThere should be %d delta row(s) in the %s data set.", false, false},
    {"TAU_BETA", "%1zThere should be either zero or %d tau_beta row(s) in the %s data set.", true,
     true, "%1zThe model has no COVARIATES2: remove the TAU_BETA rows from the %s data set."},
    {"TAU", "%1zThere should be %d tau row(s) in the %s data set.", false, false},
    {"RHO", "%1zThere should be %d rho rows in the %s data set.", false, false},
};

// Unlike kKinds, this order puts each base kind before its _BETA kind, and the layout receives it
// as its count order.
const int32_t kCountOrder[] = {kDelta, kDeltaBeta, kTau, kTauBeta, kRho};

// STATUS is checked only on tau and tau_beta rows and RESPCAT only on rho rows, while GROUP and
// TIME are checked on rows of every kind.
constexpr uint32_t kTauKinds = (1U << kTau) | (1U << kTauBeta);
// For STATUS and RESPCAT the message is split over two strings, with the observation number
// carried by the second.
const proc::start_value_test kTests[] = {
    {kGroupPosition, proc::kAllRowKinds, "%1zGroup is missing in %s data set for observation %d.",
     nullptr},
    {kTimePosition, proc::kAllRowKinds, "%1zTime is missing in %s data set for observation %d.",
     nullptr},
    {kStatusPosition, kTauKinds, "%1zStatus is missing in %s data set for",
     "%1ztau or tau_beta (observation %d)."},
    {kRespcatPosition, 1U << kRho, "%1zResponse category is missing in %s data set for",
     "%1zrho (observation %d)."},
};

// The place of every row, kind by kind, as OUTPARAM= writes them. VARIABLE is compared when the
// names of DATA= are at hand: the items, then the covariates, head its read list.
void build_places(const option_record& opt, const analysis_data& data, int32_t ns,
                  const int64_t* expected, proc::start_place* places[kStartKinds]) {
  // One array per kind, sized to the row count read_zoq_start_file expects; the caller frees them
  // once the data set has been read.
  for (int32_t k = 0; k < kStartKinds; ++k) places[k] = proc::allocate_places(host(), expected[k]);
  // Without DATA= or its read list, no row gets a VARIABLE to match, and variable_checked stays
  // false.
  const bool named = opt.data != nullptr && opt.read_list != nullptr;
  // The read list opens with ni items for each of nt times, so with ni=3 and nt=2 the first
  // covariate sits at read index 6.
  const int32_t nitems = data.ni * data.nt;
  auto name = [&](int32_t read_index) {
    return proc::data_variable_name(opt.data, opt.read_list[read_index]);
  };
  // A coefficient row: the intercept (VARIABLE blank) or the covariate at read_index.
  auto coefficient = [&](proc::start_place& p, int32_t c, int32_t read_index) {
    p.variable_checked = named;
    // Coefficient c=1 is the intercept and keeps VARIABLE blank; covariate c sits c-2 past the
    // items, so c=2 takes the first covariate.
    if (named && c > 1) p.variable = name(read_index);
  };

  int64_t row = 0;
  // A delta row names only its group, one row per group.
  for (int32_t g = 1; g <= data.nstr; ++g) places[kDelta][g - 1].group = g;
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t c = 1; c <= data.ncov1 + 1; ++c) {
      proc::start_place& p = places[kDeltaBeta][row++];
      p.group = g;
      // With nitems=6, c=3 reads index 7, the second COVARIATES1 variable.
      coefficient(p, c, nitems + c - 2);
    }
  row = 0;
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t t = 1; t <= data.nt - 1; ++t)
      for (int32_t s = 1; s <= ns; ++s) places[kTau][row++] = {g, t, s, 0, false, {}};
  row = 0;
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t t = 1; t <= data.nt - 1; ++t)
      for (int32_t c = 1; c <= data.ncov2 + 1; ++c)
        for (int32_t s = 1; s <= ns; ++s) {
          proc::start_place& p = places[kTauBeta][row++];
          p = {g, t, s, 0, false, {}};
          // Each transition has its own block of ncov2 covariates after the ncov1 block; nitems=6,
          // ncov1=2, ncov2=3, t=2, c=2 gives 6+2+3+0 = 11.
          coefficient(p, c, nitems + data.ncov1 + (t - 1) * data.ncov2 + c - 2);
        }
  row = 0;
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t t = 1; t <= data.nt; ++t)
      for (int32_t r = 1; r <= data.nrsmax; ++r)
        for (int32_t i = 1; i <= data.ni; ++i) {
          // An item with fewer categories than r gets no row, which keeps the row count at the sum
          // of nrs times nt times nstr, as expected[kRho] counts it.
          if (data.nrs[i - 1] < r) continue;
          proc::start_place& p = places[kRho][row++];
          p = {g, t, 0, r, named, {}};
          // The item of time t is (t-1)*ni + i-1 in the read list, since the items are listed time
          // by time.
          if (named) p.variable = name((t - 1) * data.ni + i - 1);
        }
}

}  // namespace

// The steps are: build the layout, set the expected row count of each kind, record where each row
// belongs, read the chosen data set into opt.start_rows, then free the place arrays; the result is
// always 0.
int32_t read_zoq_start_file(option_record& opt, const analysis_data& data, int32_t,
                            int32_t nstatus) {
  const int32_t ns = nstatus;
  // Total columns: the six named ones plus one ESTLS column for each status.
  proc::start_layout layout = {
      ns + kNamedColumns,
      kColumns,
      kNamedColumns,
      kKinds,
      kStartKinds,
      "%1zPARAM is invalid for %s data set observation %d.",
      "%1zPARAM should be 'delta', 'delta_beta', 'tau', 'tau_beta', or 'rho'.",
      kTests,
      static_cast<int32_t>(sizeof kTests / sizeof *kTests),
      "%1zESTLS%d is missing in %s data set for observation %d.",
      kCountOrder,
      kGroupPosition,
      kTimePosition,
      kStatusPosition,
      kRespcatPosition};
  // Marking a kind as having no parameters pairs with the "model has no COVARIATES" messages in
  // kKinds for DELTA_BETA and TAU_BETA rows.
  if (data.ncov1 == 0) layout.kinds_without_parameters |= 1U << kDeltaBeta;
  if (data.ncov2 == 0) layout.kinds_without_parameters |= 1U << kTauBeta;

  const int64_t nstr = data.nstr;
  const int64_t transitions = data.nt - 1;
  int64_t categories = 0;
  // Response categories summed over items; nrs = {2, 3} gives 5.
  for (int32_t i = 0; i < data.ni; ++i) categories += data.nrs[i];
  int64_t expected[kStartKinds];
  expected[kDelta] = nstr;
  // One row per coefficient, the intercept included; ncov1=2 with nstr=2 gives 6 rows.
  expected[kDeltaBeta] = (data.ncov1 + 1) * nstr;
  // One row per transition and status before it; nt=3, ns=2, nstr=1 gives 2*2*1 = 4 rows.
  expected[kTau] = transitions * ns * nstr;
  expected[kTauBeta] = transitions * nstr * ns * (data.ncov2 + 1);
  // One row per item category and time; 5 categories with nt=3 and nstr=1 give 15 rows.
  expected[kRho] = categories * data.nt * nstr;

  proc::start_place* places[kStartKinds];
  build_places(opt, data, ns, expected, places);
  // Both modes fill the same opt.start_rows; only the source data set and its entry differ.
  const bool restrict_mode = opt.start_mode == proc::kReadRestrict;
  proc::read_start_data_set(host(), layout, restrict_mode ? opt.restrict_data : opt.start,
                            restrict_mode ? opt.restrict_entry : opt.start_entry, opt.start_mode,
                            opt.start_rows, expected, places);
  // The places serve only the checks made during reading.
  for (proc::start_place* p : places) host().host_free(p);
  return 0;
}

namespace {

// Row counted from 1, status column from 1.
double estimate(const proc::row_table& table, int64_t row, int32_t s) {
  // Rows and status columns are counted from 1 by the walkers, so both drop by one to reach the
  // table's own indices.
  return table.at(static_cast<int32_t>(row - 1), s - 1);
}

// The walkers below visit the rows of one kind in layout order (rows counted from 1) and hand
// over, per status column s of the row, the offset of the cell it fills.

template <class F>
void walk_delta(const analysis_data& data, int32_t ns, F&& f) {
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t s = 1; s <= ns; ++s) f(g, s, delta_index(s, g, ns));
}

// Group by group, coefficient within group.
template <class F>
void walk_delta_beta(const analysis_data& data, int32_t ns, F&& f) {
  // nk counts the coefficients of one status, the intercept plus ncov1.
  const int32_t nk = data.ncov1 + 1;
  int64_t row = 0;
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t c = 1; c <= nk; ++c) {
      ++row;
      // Coefficients vary fastest within a status cell: nk=3, delta_index=4, c=2 gives offset 1 +
      // 3*4 = 13.
      for (int32_t s = 1; s <= ns; ++s) f(row, s, (c - 1) + nk * delta_index(s, g, ns));
    }
}

// One row per group, transition and status before it; the columns are the statuses after it.
template <class F>
void walk_tau(const analysis_data& data, int32_t ns, F&& f) {
  int64_t row = 0;
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t t = 1; t <= data.nt - 1; ++t)
      for (int32_t s = 1; s <= ns; ++s) {
        ++row;
        // The row holds the status before the transition and column k the status after it, so each
        // row fills ns cells of tau.
        for (int32_t k = 1; k <= ns; ++k) f(row, k, tau_index(k, s, t, g, ns, data.nt));
      }
}

// As OUTPARAM= writes them: group, transition, coefficient, status before the transition.
template <class F>
void walk_tau_beta(const analysis_data& data, int32_t ns, F&& f) {
  const int32_t nk = data.ncov2 + 1;
  int64_t row = 0;
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t t = 1; t <= data.nt - 1; ++t)
      for (int32_t c = 1; c <= nk; ++c)
        for (int32_t s = 1; s <= ns; ++s) {
          ++row;
          // Same interleaving as delta_beta, with nk = ncov2+1 coefficients per tau cell.
          for (int32_t j = 1; j <= ns; ++j)
            f(row, j, (c - 1) + nk * tau_index(j, s, t, g, ns, data.nt));
        }
}

// Groups outermost, then times, categories, and the items of one time that have the category.
template <class F>
void walk_rho(const analysis_data& data, int32_t ns, F&& f) {
  int64_t row = 0;
  for (int32_t g = 1; g <= data.nstr; ++g)
    for (int32_t t = 1; t <= data.nt; ++t)
      for (int32_t r = 1; r <= data.nrsmax; ++r)
        for (int32_t i = 1; i <= data.ni; ++i) {
          // The same skip as build_places, so row numbers here match the rows checked there.
          if (data.nrs[i - 1] < r) continue;
          ++row;
          for (int32_t s = 1; s <= ns; ++s)
            f(row, s, rho_index(i, s, r, t, g, data.ni, ns, data.nrsmax, data.nt));
        }
}

}  // namespace

// The per-group arrays with their defaults.
zoq_arrays allocate_zoq_arrays(const analysis_data& data, int32_t ns) {
  zoq_arrays arrays;
  const int64_t nstr = data.nstr, nt = data.nt;
  arrays.n_delta = ns * nstr;
  // Widening ns to int64_t first keeps ns*ns from overflowing 32 bits before the 64-bit factors
  // join in.
  arrays.n_tau = int64_t{ns} * ns * (nt - 1) * nstr;
  // Rho is sized with nrsmax for every item, so items with fewer categories own cells that no row
  // fills.
  arrays.n_rho = int64_t{data.ni} * ns * data.nrsmax * nt * nstr;
  arrays.n_delta_beta = int64_t{data.ncov1 + 1} * ns * nstr;
  arrays.n_tau_beta = int64_t{data.ncov2 + 1} * ns * ns * (nt - 1) * nstr;

  arrays.delta_start = allocate<double>(arrays.n_delta);
  arrays.delta = allocate<double>(arrays.n_delta);
  arrays.delta_restrictions = allocate<int32_t>(arrays.n_delta);
  arrays.tau_start = allocate<double>(arrays.n_tau);
  arrays.tau = allocate<double>(arrays.n_tau);
  arrays.tau_restrictions = allocate<int32_t>(arrays.n_tau);
  arrays.rho_start = allocate<double>(arrays.n_rho);
  arrays.rho = allocate<double>(arrays.n_rho);
  arrays.rho_restrictions = allocate<int32_t>(arrays.n_rho);
  arrays.delta_beta_start = allocate<double>(arrays.n_delta_beta);
  arrays.delta_beta = allocate<double>(arrays.n_delta_beta);
  arrays.delta_beta_odds = allocate<double>(arrays.n_delta_beta);
  arrays.tau_beta_start = allocate<double>(arrays.n_tau_beta);
  arrays.tau_beta = allocate<double>(arrays.n_tau_beta);
  arrays.tau_beta_odds = allocate<double>(arrays.n_tau_beta);

  // Every status gets an equal share at the start; ns=4 gives 0.25.
  const double share = 1.0 / ns;
  for (int64_t c = 0; c < arrays.n_delta; ++c) {
    arrays.delta_start[c] = share;
    arrays.delta_restrictions[c] = 1;
  }
  for (int64_t c = 0; c < arrays.n_tau; ++c) {
    arrays.tau_start[c] = share;
    arrays.tau_restrictions[c] = 1;
  }
  // Rho starting values are left as allocated; only the restriction codes get a default here.
  for (int64_t c = 0; c < arrays.n_rho; ++c) arrays.rho_restrictions[c] = 1;
  return arrays;
}

void place_start_values(const option_record& opt, const analysis_data& data, int32_t ns,
                        zoq_arrays& arrays) {
  const proc::row_table* tables = opt.start_rows;
  walk_delta(data, ns, [&](int64_t row, int32_t s, int64_t cell) {
    arrays.delta_start[cell] = estimate(tables[kDelta], row, s);
  });
  // The _BETA kinds may have zero rows, in which case their allocated starting values stay in
  // place.
  if (tables[kDeltaBeta].rows > 0)
    walk_delta_beta(data, ns, [&](int64_t row, int32_t s, int64_t cell) {
      arrays.delta_beta_start[cell] = estimate(tables[kDeltaBeta], row, s);
    });
  walk_tau(data, ns, [&](int64_t row, int32_t s, int64_t cell) {
    arrays.tau_start[cell] = estimate(tables[kTau], row, s);
  });
  if (tables[kTauBeta].rows > 0)
    walk_tau_beta(data, ns, [&](int64_t row, int32_t s, int64_t cell) {
      arrays.tau_beta_start[cell] = estimate(tables[kTauBeta], row, s);
    });
  walk_rho(data, ns, [&](int64_t row, int32_t s, int64_t cell) {
    arrays.rho_start[cell] = estimate(tables[kRho], row, s);
  });
}

void place_restrictions(const option_record& opt, const analysis_data& data, int32_t ns,
                        zoq_arrays& arrays) {
  const proc::row_table* tables = opt.start_rows;
  walk_delta(data, ns, [&](int64_t row, int32_t s, int64_t cell) {
    // Each ESTLS value read from RESTRICT= becomes a code through proc::restriction_code.
    arrays.delta_restrictions[cell] = proc::restriction_code(estimate(tables[kDelta], row, s));
  });
  walk_tau(data, ns, [&](int64_t row, int32_t s, int64_t cell) {
    arrays.tau_restrictions[cell] = proc::restriction_code(estimate(tables[kTau], row, s));
  });
  // Cells of an item beyond its own category count are fixed; the rows give the others.
  for (int64_t c = 0; c < arrays.n_rho; ++c) arrays.rho_restrictions[c] = 0;
  // Only cells with a row are overwritten, so the zeros set just above remain for categories an
  // item lacks.
  walk_rho(data, ns, [&](int64_t row, int32_t s, int64_t cell) {
    arrays.rho_restrictions[cell] = proc::restriction_code(estimate(tables[kRho], row, s));
  });
}

}  // namespace zoq::zoq

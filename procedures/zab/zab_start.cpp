/*
 * Describes the ZAB START=/RESTRICT= layout, works out how many GAMMA, BETA and RHO rows each data
 * set must hold, and records the group, response category and variable name each row must show.
 * read_zab_start_rows hands those places to the shared reader, which fills one row table per kind.
 * place_zab_start_values or place_zab_restrictions then scatter those tables into the column-major
 * model arrays. Both walk RHO rows with the same group, category, item order used to build the
 * places, so the two sides stay in step.
 */
#include "procedures/zab/zab_start.h"

namespace zoq::zab {
namespace {

using proc::row_table;

// Entry order gives the expected column positions 1 to 4, which group_position and
// respcat_position below rely on.
constexpr proc::start_named_column kNamed[] = {
    {"PARAM   ", true, "%1zVariable 'PARAM' was not found in the %s data set.",
     "%1z'PARAM' was not the first variable in the %s data set."},
    {"GROUP   ", false, "%1zVariable 'GROUP' was not found in the %s data set.",
     "%1z'GROUP' was not the second variable in the %s data set."},
    {"VARIABLE", true, "%1z'VARIABLE' not found in the %s data set.",
     "%1z'VARIABLE' was not the third variable in the %s data set."},
    {"RESPCAT ", false, "%1zVariable 'RESPCAT' not found in the %s data set.",
     "%1z'RESPCAT' was not the fourth variable in the %s data set."},
};
// Must equal the length of kNamed; the layout adds it to nc for the total column count.
constexpr int32_t kNamedCount = 4;

// Order matters: the first matching prefix decides the kind.
constexpr proc::start_row_kind kKinds[kZabRowKinds] = {
    {"GAMMA", "%1zThere should be %d gamma row(s) in the %s data set.", false, false},
    {"BETA", "%1zThere should be %d beta row(s) in the %s data set.", true, true,
     "%1zThe model has no covariates: remove the BETA rows from the %s data set."},
    {"RHO", "%1zThere should be %d rho rows in the %s data set.", false, false},
};

// Each test names a 1-based column and a mask of the row kinds it applies to. GROUP is tested on
// every kind, RESPCAT only on RHO rows.
constexpr proc::start_value_test kTests[] = {
    {2, proc::kAllRowKinds, "%1zGroup is missing in %s data set for observation %d.", nullptr},
    {4, 1U << kRhoRows, "%1zResponse category is missing in %s data set for",
     "%1zrho (observation %d)."},
};

// Estimate of class c (from 1) in row `row` (from 1) of a table.
double estimate(const row_table& t, int64_t row, int32_t c) {
  // Turns 1-based row and class numbers into the table's 0-based indices.
  return t.at(static_cast<int32_t>(row - 1), c - 1);
}

// Visits the RHO rows in their order: group, category, item (items with fewer categories left
// out); `f` gets the row number, group, category and item, all from 0 but the row.
template <class F>
void for_each_rho_place(const zab_start_shape& s, F f) {
  // Pre-incremented, so the first row is numbered 1. Example: nci=2, nrc={2,1}, nstr=1 gives rows
  // 1 (r0,j0), 2 (r0,j1), 3 (r1,j0).
  int64_t row = 0;
  for (int32_t g = 0; g < s.nstr; ++g)
    for (int32_t r = 0; r < s.nrcmax; ++r)
      for (int32_t j = 0; j < s.nci; ++j)
        if (s.nrc[j] > r) f(++row, g, r, j);
}

// The same, handing `cell` the row number and the offset of class 1 of the row's cell.
template <class F>
void for_each_rho_row(const zab_start_shape& s, F cell) {
  for_each_rho_place(s, [&](int64_t row, int32_t g, int32_t r, int32_t j) {
    // Offset into rho laid out (nci, nc, nrcmax, nstr), with classes nci apart. Example: nci=2,
    // nc=3, nrcmax=2, g=0, r=1, j=0 gives 0 + 6·1 = 6.
    cell(row, j + int64_t{s.nci} * int64_t{s.nc} * (r + int64_t{s.nrcmax} * g));
  });
}

// Every rho cell beyond its item's category count, as the offset of its class-1 entry.
template <class F>
void for_each_empty_rho_cell(const zab_start_shape& s, F cell) {
  // Covers exactly the cells for_each_rho_place skips, so together they reach every rho cell.
  for (int32_t g = 0; g < s.nstr; ++g)
    for (int32_t r = 0; r < s.nrcmax; ++r)
      for (int32_t j = 0; j < s.nci; ++j)
        if (s.nrc[j] <= r) cell(j + int64_t{s.nci} * int64_t{s.nc} * (r + int64_t{s.nrcmax} * g));
}

}  // namespace

proc::start_layout zab_start_layout(int32_t nc) {
  // Columns: the four named ones, then nc estimate columns.
  proc::start_layout layout = {nc + kNamedCount,
          kNamed,
          kNamedCount,
          kKinds,
          kZabRowKinds,
          "%1zPARAM is invalid for %s data set observation %d.",
          "%1zPARAM should be 'gamma', 'beta' or 'rho'.",
          kTests,
          static_cast<int32_t>(sizeof kTests / sizeof kTests[0]),
          "%1zESTLC%d is missing in %s data set for observation %d."};
  // 1-based positions, matching the order of kNamed.
  layout.group_position = 2;
  layout.respcat_position = 4;
  return layout;
}

void zab_expected_rows(const zab_start_shape& s, int64_t expected[kZabRowKinds]) {
  int64_t categories = 0;
  // Example: nrc={2,1} with nstr=2 expects 3·2 = 6 RHO rows.
  for (int32_t j = 0; j < s.nci; ++j) categories += s.nrc[j];
  expected[kGammaRows] = s.nstr;
  // The extra coefficient per group is the intercept row.
  expected[kBetaRows] = (int64_t{s.ncov} + 1) * s.nstr;
  expected[kRhoRows] = categories * s.nstr;
}

int64_t read_zab_start_rows(const host_services& host, host_data_set* data,
                            const host_option_entry* entry, int32_t mode,
                            const zab_start_shape& shape, row_table tables[kZabRowKinds]) {
  int64_t expected[kZabRowKinds];
  zab_expected_rows(shape, expected);
  proc::start_layout layout = zab_start_layout(shape.nc);
  // With no covariates, BETA rows are flagged as a kind without parameters, which the BETA entry
  // of kKinds has its own message for.
  if (shape.ncov == 0) layout.kinds_without_parameters = 1U << kBetaRows;

  // The place of every row, kind by kind, in the order OUTPARAM= writes them.
  proc::start_place* places[kZabRowKinds];
  // One place per expected row; all are freed once the reader returns.
  for (int32_t k = 0; k < kZabRowKinds; ++k) places[k] = proc::allocate_places(host, expected[k]);
  for (int32_t g = 0; g < shape.nstr; ++g) places[kGammaRows][g].group = g + 1;
  int64_t row = 0;
  for (int32_t g = 0; g < shape.nstr; ++g)
    for (int32_t k = 0; k <= shape.ncov; ++k) {
      proc::start_place& p = places[kBetaRows][row++];
      p.group = g + 1;
      // Row k=0 of each group is the intercept, so its variable is left unset even when names
      // exist.
      p.variable_checked = shape.cov_names != nullptr;
      if (k > 0 && p.variable_checked) p.variable = shape.cov_names[k - 1];
    }
  for_each_rho_place(shape, [&](int64_t rho_row, int32_t g, int32_t r, int32_t j) {
    // rho_row counts from 1, the place array from 0.
    proc::start_place& p = places[kRhoRows][rho_row - 1];
    p.group = g + 1;
    p.respcat = r + 1;
    p.variable_checked = shape.item_names != nullptr;
    if (p.variable_checked) p.variable = shape.item_names[j];
  });

  proc::read_start_data_set(host, layout, data, entry, mode, tables, expected, places);
  for (proc::start_place* p : places) host.host_free(p);
  // The BETA row count lets callers tell whether any beta values were supplied.
  return tables[kBetaRows].rows;
}

void place_zab_start_values(const row_table tables[kZabRowKinds], const zab_start_shape& s,
                            double* gamma, double* beta, double* rho) {
  const int64_t nc = s.nc;
  // Stops at the smaller of the group count and the rows read, so a short table never reads past
  // its end.
  for (int64_t g = 0; g < s.nstr && g < tables[kGammaRows].rows; ++g)
    for (int32_t c = 1; c <= s.nc; ++c)
      gamma[(c - 1) + nc * g] = estimate(tables[kGammaRows], g + 1, c);

  const int64_t ncoef = int64_t{s.ncov} + 1;
  const row_table& b = tables[kBetaRows];
  // With no BETA rows, beta keeps whatever values it already held.
  if (b.rows > 0)
    for (int64_t row = 1; row <= b.rows && row <= ncoef * s.nstr; ++row) {
      // Example: ncov=2 (ncoef=3), row 5 gives k=1, g=1.
      const int64_t k = (row - 1) % ncoef, g = (row - 1) / ncoef;
      for (int32_t c = 1; c <= s.nc; ++c)
        beta[k + ncoef * ((c - 1) + nc * g)] = estimate(b, row, c);
    }

  const int64_t class_stride = s.nci;
  const row_table& t = tables[kRhoRows];
  for_each_rho_row(s, [&](int64_t row, int64_t cell) {
    // RHO rows beyond those read leave their cells unchanged.
    if (row > t.rows) return;
    for (int32_t c = 1; c <= s.nc; ++c) rho[cell + class_stride * (c - 1)] = estimate(t, row, c);
  });
  // Cells past an item's category count are zeroed so every rho entry has a defined value.
  for_each_empty_rho_cell(s, [&](int64_t cell) {
    for (int32_t c = 1; c <= s.nc; ++c) rho[cell + class_stride * (c - 1)] = 0.0;
  });
}

void place_zab_restrictions(const row_table tables[kZabRowKinds], const zab_start_shape& s,
                            int32_t* gamma_codes, int32_t* rho_codes) {
  const int64_t nc = s.nc;
  // Same walk as the gamma starting values, with each estimate turned into a code by
  // restriction_code.
  for (int64_t g = 0; g < s.nstr && g < tables[kGammaRows].rows; ++g)
    for (int32_t c = 1; c <= s.nc; ++c)
      gamma_codes[(c - 1) + nc * g] =
          proc::restriction_code(estimate(tables[kGammaRows], g + 1, c));

  const int64_t class_stride = s.nci;
  const row_table& t = tables[kRhoRows];
  for_each_rho_row(s, [&](int64_t row, int64_t cell) {
    if (row > t.rows) return;
    for (int32_t c = 1; c <= s.nc; ++c)
      rho_codes[cell + class_stride * (c - 1)] = proc::restriction_code(estimate(t, row, c));
  });
  // Cells past an item's category count always get code 0, whatever the table holds.
  for_each_empty_rho_cell(s, [&](int64_t cell) {
    for (int32_t c = 1; c <= s.nc; ++c) rho_codes[cell + class_stride * (c - 1)] = 0;
  });
}

}  // namespace zoq::zab

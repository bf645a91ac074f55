#pragma once
// The parameter layout of START= and RESTRICT= data sets (also that of OUTPARAM=): a character
// PARAM, numeric GROUP, a character VARIABLE, further named numeric columns, then one estimate
// column per class or status. Each procedure describes its own layout with the tables below; the
// reader checks structure, types and rows and sorts the rows by kind, in data set order.
#include <cstdint>
#include <string_view>

#include "procedures/common/host_api.h"
#include "procedures/common/row_table.h"

namespace zoq::proc {

// Which data set a reading serves; picks the descriptor, the option entry and the message word.
enum start_reading_mode : int32_t { kReadStart = 0, kReadRestrict = 1 };

constexpr int32_t kStartOptionEntry = 14;
constexpr int32_t kRestrictOptionEntry = 15;
// Field length of the character columns (PARAM, VARIABLE) of the layout.
constexpr int32_t kLayoutTextLength = 32;

// "START" or "RESTRICT".
const char* start_mode_word(int32_t mode);

// Gives the table room for `capacity` rows of `columns` values (at least one of each); no rows
// yet. Host memory.
void allocate_row_table(const host_services& host, row_table& table, int32_t columns,
                        int64_t capacity);

// A named column at position (index + 1) of the layout, with the step's two messages for it.
struct start_named_column {
  const char* name;       // 8 characters, blank-padded
  bool character;         // PARAM and VARIABLE
  const char* absent;     // one %s: the word
  const char* misplaced;  // one %s: the word
};

// A kind of row, recognised by the leading characters of PARAM.
struct start_row_kind {
  const char* prefix;             // compared over its own length, in table order
  const char* count_message;      // %d expected rows, %s word
  bool zero_rows_allowed;         // the kind may be absent altogether
  // A missing estimate reads as 0: the rows of regression coefficients, which OUTPARAM= writes
  // with the reference column missing and from which RESTRICT= takes no codes.
  bool missing_estimate_is_zero;
  // With a wrong count or a row out of place where the model has no such parameters: what to do
  // instead (%s word).
  const char* without_parameters = nullptr;
};

// A value that must be present in the rows of the kinds in `kinds` (bit k for kind k). With one
// line it shows the word and the observation; with two, the first shows the word and the second
// the observation.
struct start_value_test {
  int32_t position;
  uint32_t kinds;
  const char* first;
  const char* second;  // or null
};

constexpr uint32_t kAllRowKinds = ~0U;

// The place that a row of a kind fills, as its identifying columns show it. A number of 0 is
// not compared; nor is VARIABLE unless variable_checked, where an empty name is the intercept
// of a regression (VARIABLE blank).
struct start_place {
  int32_t group = 0;
  int32_t time = 0;
  int32_t status = 0;
  int32_t respcat = 0;
  bool variable_checked = false;
  std::string_view variable;
};

struct start_layout {
  int32_t variables;  // named columns plus one estimate column per class or status
  const start_named_column* named;
  int32_t named_count;  // estimates follow at positions named_count + 1 .. variables
  const start_row_kind* kinds;
  int32_t kind_count;
  const char* invalid_param;       // %s word, %d observation
  const char* invalid_param_hint;  // no values
  const start_value_test* tests;
  int32_t test_count;
  const char* missing_estimate;  // %d estimate number, %s word, %d observation
  // The kinds in the order their row counts are checked; null: table order.
  const int32_t* count_order = nullptr;
  // Positions of the identifying numeric columns (0: not in the layout); VARIABLE is the third.
  int32_t group_position = 0;
  int32_t time_position = 0;
  int32_t status_position = 0;
  int32_t respcat_position = 0;
  // Kinds (bit k for kind k) whose parameters the model does not have.
  uint32_t kinds_without_parameters = 0;
};

// Room for the places of `count` rows (at least one), each not compared yet. Host memory.
start_place* allocate_places(const host_services& host, int64_t count);

// Reads a START= (mode kReadStart) or RESTRICT= (kReadRestrict) data set into tables[kind] (the
// estimate columns of each row, in data set order) and checks the row count of every kind
// against expected_rows[kind]. With `places`, row m of a kind (m up to its expected count) must
// show the place places[kind][m - 1] in those of its identifying columns that hold a value; a
// null places[kind] checks nothing. Every fault is logged and
// ends the step with return code 3000 through host_exit; the routine returns only on success.
// A table without storage (or with too few columns) is given room for the data set's
// observations; a table that fills up grows, so rows are never lost whatever the host reported.
void read_start_data_set(const host_services& host, const start_layout& layout, host_data_set* data,
                         const host_option_entry* entry, int32_t mode, row_table* tables,
                         const int64_t* expected_rows,
                         const start_place* const* places = nullptr);

// The restriction code of a value: truncated toward zero, held within the 32-bit range.
int32_t restriction_code(double value);

// The starting coefficients of one baseline-category regression, ncoef for each of ncat classes
// or statuses (`stride` apart), as START= gives them, perhaps against another reference than the
// step's: re-expressed against `reference` (from 1) by taking its coefficients from those of
// every category, which leaves each category's probability at every covariate value as it was.
// Returns whether the reference held a coefficient other than 0; values that are not finite are
// left for the estimation to refuse.
bool rebase_on_reference(double* coef, int64_t ncoef, int64_t stride, int32_t ncat,
                         int32_t reference);

}  // namespace zoq::proc

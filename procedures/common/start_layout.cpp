#include "procedures/common/start_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "procedures/common/frame.h"

namespace zoq::proc {
namespace {

// Grows a table to hold at least one more row, keeping its rows.
void make_room(const host_services& host, row_table& table) {
  if (table.rows < table.capacity) return;
  row_table bigger;
  allocate_row_table(host, bigger, table.columns,
                     table.capacity > 0 ? 2 * int64_t{table.capacity} : 16);
  for (int32_t c = 0; c < table.columns; ++c)
    for (int32_t r = 0; r < table.rows; ++r) bigger.at(r, c) = table.at(r, c);
  bigger.rows = table.rows;
  if (table.values != nullptr) host.host_free(table.values);
  table = bigger;
}

// Whether VARIABLE `variable` is the name of `place`: names are the host's, which ignores ASCII
// case, held only up to the field length, as OUTPARAM= writes them and as they are read here.
bool same_variable(const host_services& host, const start_place& place, std::string_view variable) {
  const std::string_view name = place.variable.substr(
      0, std::min(place.variable.size(), static_cast<size_t>(kLayoutTextLength)));
  return variable.size() == name.size() &&
         host.host_compare_text(variable.data(), name.data(),
                                static_cast<int64_t>(variable.size())) == 0;
}

// The identifying columns of a row against its place; on a difference the step ends with the
// observation, the place expected and what the row holds, or with `instead` alone: rows of
// coefficients of covariates the model does not have fit no place, whatever their order. A
// coefficient row that names none of its kind's covariates (`foreign`) is of another model, which
// no order fits: those rows are left out instead.
void check_place(const host_services& host, const start_layout& layout, const start_place& place,
                 const double* numbers, std::string_view variable, std::string_view param,
                 int64_t observation, const host_value& word, const char* instead, bool foreign) {
  auto present = [&](int32_t position) {
    return position > 0 && !host.host_is_missing(numbers[position]);
  };
  std::string expected, found;
  bool differs = false;
  auto field = [&](const char* name, const std::string& want, const std::string& have,
                   bool same) {
    for (std::string* text : {&expected, &found}) {
      if (!text->empty()) text->append(", ");
      text->append(name).append(" ").append(text == &expected ? want : have);
    }
    differs |= !same;
  };
  auto number = [&](const char* name, int32_t want, int32_t position) {
    if (want == 0 || !present(position)) return;
    field(name, std::to_string(want), value_text(numbers[position]),
          numbers[position] == want);
  };
  number("GROUP", place.group, layout.group_position);
  if (place.variable_checked && !variable.empty()) {
    const std::string want = place.variable.empty() ? "blank" : std::string(place.variable);
    field("VARIABLE", want, std::string(variable), same_variable(host, place, variable));
  }
  number("TIME", place.time, layout.time_position);
  number("STATUS", place.status, layout.status_position);
  number("RESPCAT", place.respcat, layout.respcat_position);
  if (!differs) return;
  if (instead != nullptr) {
    log(host, instead, {word});
    end_step(host, kReturnError);
  }
  const host_value kind = text_value(param.data(), static_cast<int64_t>(param.size()));
  log(host, "%1zThe %s row at observation %d of the %s data set is out of place.",
      {kind, int_value(observation), word});
  log(host, "%1zExpected %s; found %s.",
      {text_value(expected.c_str()), text_value(found.c_str())});
  if (foreign) {
    log(host, "%1z%s is none of the covariates of the model's %s rows: they are of another model.",
        {text_value(variable.data(), static_cast<int64_t>(variable.size())), kind});
    log(host, "%1zLeave the %s rows out of the %s data set.", {kind, word});
  } else {
    log(host, "%1zRows of each kind must be in the order in which OUTPARAM= writes them.", {});
  }
  end_step(host, kReturnError);
}

// Whether a row of a coefficient kind names a covariate that none of the kind's places has.
bool names_another_covariate(const host_services& host, const start_layout& layout, int32_t kind,
                             const start_place* places, int64_t count, std::string_view variable) {
  if (!layout.kinds[kind].missing_estimate_is_zero || variable.empty() || count < 1 ||
      !places[0].variable_checked)
    return false;
  for (int64_t k = 0; k < count; ++k)
    if (!places[k].variable.empty() && same_variable(host, places[k], variable)) return false;
  return true;
}

}  // namespace

const char* start_mode_word(int32_t mode) { return mode == kReadRestrict ? "RESTRICT" : "START"; }

void allocate_row_table(const host_services& host, row_table& table, int32_t columns,
                        int64_t capacity) {
  constexpr int64_t kMostRows = std::numeric_limits<int32_t>::max();
  table.columns = columns < 1 ? 1 : columns;
  table.capacity = static_cast<int32_t>(capacity < 1           ? 1
                                        : capacity > kMostRows ? kMostRows
                                                               : capacity);
  table.rows = 0;
  table.values = static_cast<double*>(host.host_allocate(int64_t{table.capacity} * table.columns *
                                                         static_cast<int64_t>(sizeof(double))));
}

start_place* allocate_places(const host_services& host, int64_t count) {
  const int64_t n = count > 0 ? count : 1;
  void* block = host.host_allocate(n * static_cast<int64_t>(sizeof(start_place)));
  auto* places = static_cast<start_place*>(block);
  for (int64_t i = 0; i < n; ++i) new (&places[i]) start_place();
  return places;
}

int32_t restriction_code(double value) {
  const double t = std::trunc(value);
  if (!(t >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(t <= std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

bool rebase_on_reference(double* coef, int64_t ncoef, int64_t stride, int32_t ncat,
                         int32_t reference) {
  if (reference < 1 || reference > ncat) return false;
  bool rebased = false;
  for (int64_t k = 0; k < ncoef; ++k) {
    const double shift = coef[k + stride * (reference - 1)];
    if (shift == 0.0 || !std::isfinite(shift)) continue;
    rebased = true;
    for (int32_t c = 0; c < ncat; ++c) coef[k + stride * c] -= shift;
  }
  return rebased;
}

namespace {

// Every named column present and in its place, before anything is read.
void check_named_columns(const host_services& host, const start_layout& layout, host_data_set* data,
                         const host_value& word) {
  for (int32_t i = 0; i < layout.named_count; ++i) {
    const start_named_column& c = layout.named[i];
    int32_t position = 0;
    if (host.host_find_variable(data, c.name, 8, &position) != 0) {
      log(host, c.absent, {word});
      end_step(host, kReturnError);
    }
    if (position != i + 1) {
      log(host, c.misplaced, {word});
      end_step(host, kReturnError);
    }
  }
}

// The type of each of the n columns, checked before anything is bound: exactly the character
// columns of the layout are character, and the estimates fit the columns the layout allows.
int32_t* column_types(const host_services& host, const start_layout& layout, host_data_set* data,
                      int32_t n, const host_value& word) {
  auto* types = static_cast<int32_t*>(host.host_allocate(int64_t{4} * n));
  int32_t characters = 0;
  for (int32_t p = 1; p <= n; ++p) {
    host_attribute_record a;
    host.host_variable_attributes(data, p, &a);
    types[p - 1] = a.type;
    if (a.type == HOST_CHARACTER) ++characters;
  }
  bool misplaced_text = false;
  for (int32_t i = 0; i < layout.named_count; ++i)
    if (layout.named[i].character != (types[i] == HOST_CHARACTER)) misplaced_text = true;
  const int32_t numeric_limit = n - 2;
  if (characters > 2 || (characters == 2 && misplaced_text)) {
    log(host, "%1zThere are extra character variables in the %s data set.", {word});
    log(host, "%1zOnly valid character variables are PARAM and VARIABLE.", {});
    end_step(host, kReturnError);
  }
  if (n - characters > numeric_limit) {
    log(host, "%1zThere are more than %d numeric variables in the %s data set.",
        {int_value(numeric_limit), word});
    end_step(host, kReturnError);
  }
  return types;
}

// Where a transferred observation lands: numbers by position (1-based), the two texts in fields
// that their values cannot overflow.
struct bound_row {
  double* numbers;
  char* param;
  char* variable;
};

bound_row bind_row(const host_services& host, host_read_record* record, const int32_t* types,
                   int32_t n) {
  bound_row row{static_cast<double*>(host.host_allocate(int64_t{8} * (n + 1))),
                static_cast<char*>(host.host_allocate(kLayoutTextLength)),
                static_cast<char*>(host.host_allocate(kLayoutTextLength))};
  for (int32_t p = 1; p <= n; ++p) {
    if (types[p - 1] == HOST_CHARACTER) {
      host.host_bind_variable(record, p, 0, p == 1 ? row.param : row.variable, kLayoutTextLength, 122);
    } else {
      host.host_bind_variable(record, p, 0, &row.numbers[p], 8, 122);
    }
  }
  host.host_finish_binding(record);
  return row;
}

// The kind of row that PARAM names; any other PARAM ends the step.
int32_t row_kind(const host_services& host, const start_layout& layout, const char* param,
                 const host_value& word, const host_value& observation) {
  int32_t kind = -1;
  for (int32_t k = 0; k < layout.kind_count && kind < 0; ++k) {
    const char* prefix = layout.kinds[k].prefix;
    if (host.host_compare_text(param, prefix, static_cast<int64_t>(std::strlen(prefix))) == 0)
      kind = k;
  }
  if (kind < 0) {
    log(host, layout.invalid_param, {word, observation});
    log(host, layout.invalid_param_hint, {});
    end_step(host, kReturnError);
  }
  return kind;
}

// The identifying numbers that a row of this kind must not leave missing.
void require_values(const host_services& host, const start_layout& layout, int32_t kind,
                    const double* numbers, const host_value& word, const host_value& observation) {
  for (int32_t t = 0; t < layout.test_count; ++t) {
    const start_value_test& test = layout.tests[t];
    if ((test.kinds >> kind & 1U) == 0 || !host.host_is_missing(numbers[test.position])) continue;
    if (test.second == nullptr) {
      log(host, test.first, {word, observation});
    } else {
      log(host, test.first, {word});
      log(host, test.second, {observation});
    }
    end_step(host, kReturnError);
  }
}

// A missing estimate reads as zero where the kind allows it and ends the step elsewhere.
void settle_missing_estimates(const host_services& host, const start_layout& layout, int32_t kind,
                              double* numbers, int32_t n, const host_value& word,
                              const host_value& observation) {
  for (int32_t p = layout.named_count + 1; p <= n; ++p) {
    if (!host.host_is_missing(numbers[p])) continue;
    if (layout.kinds[kind].missing_estimate_is_zero) {
      numbers[p] = 0.0;
      continue;
    }
    log(host, layout.missing_estimate, {int_value(p - layout.named_count), word, observation});
    end_step(host, kReturnError);
  }
}

// A RESTRICT= value is a code only as a whole number from 0 to the largest 32-bit integer once
// its fraction is cut: a negative value (-0.5 included) is refused rather than read as 0, which
// would fix the cell, and a larger one rather than held at that integer, which would merge
// distinct labels into one set. Regression rows give no codes.
void check_restriction_codes(const host_services& host, const start_layout& layout, int32_t kind,
                             const double* numbers, int32_t n, const char* param,
                             int64_t observation) {
  if (layout.kinds[kind].missing_estimate_is_zero) return;
  for (int32_t p = layout.named_count + 1; p <= n; ++p) {
    const double v = numbers[p];
    const bool negative = !(v >= 0.0);
    if (!negative && std::floor(v) <= std::numeric_limits<int32_t>::max()) continue;
    const std::string_view name = trimmed(param, kLayoutTextLength);
    log(host, "%1zThe %s row at observation %d of the RESTRICT data set holds %s in column %d.",
        {text_value(name.data(), static_cast<int64_t>(name.size())), int_value(observation),
         text_value(value_text(v).c_str()), int_value(p)});
    log(host, negative ? "%1zRestriction codes must be 0 or more."
                       : "%1zRestriction codes must be at most 2147483647.",
        {});
    end_step(host, kReturnError);
  }
}

// Row counts, once every row has passed its own tests, in the layout's order of messages.
void check_row_counts(const host_services& host, const start_layout& layout, const row_table* tables,
                      const int64_t* expected_rows, const host_value& word) {
  for (int32_t i = 0; i < layout.kind_count; ++i) {
    const int32_t k = layout.count_order != nullptr ? layout.count_order[i] : i;
    const int64_t rows = tables[k].rows;
    if (rows == expected_rows[k] || (rows == 0 && layout.kinds[k].zero_rows_allowed)) continue;
    if ((layout.kinds_without_parameters >> k & 1U) != 0 &&
        layout.kinds[k].without_parameters != nullptr)
      log(host, layout.kinds[k].without_parameters, {word});
    else
      log(host, layout.kinds[k].count_message, {int_value(expected_rows[k]), word});
    end_step(host, kReturnError);
  }
}

}  // namespace

void read_start_data_set(const host_services& host, const start_layout& layout, host_data_set* data,
                         const host_option_entry* entry, int32_t mode, row_table* tables,
                         const int64_t* expected_rows, const start_place* const* places) {
  const int32_t n = layout.variables;
  const int32_t estimates = n - layout.named_count;
  const host_value word = text_value(start_mode_word(mode));

  host.host_open_option_data_set(data, 3, entry, 0);
  auto* positions = static_cast<int32_t*>(host.host_allocate(int64_t{4} * n));
  for (int32_t p = 0; p < n; ++p) positions[p] = p + 1;
  host.host_select_variables(data, 70, positions, n);
  host_read_record* record = nullptr;
  host.host_create_read_record(data, n, &record);

  check_named_columns(host, layout, data, word);
  const int32_t* types = column_types(host, layout, data, n, word);
  const bound_row row = bind_row(host, record, types, n);

  // The same tables serve START= and then RESTRICT=: each reading starts them empty.
  for (int32_t k = 0; k < layout.kind_count; ++k) {
    if (tables[k].values == nullptr || tables[k].columns < estimates) {
      int64_t observations = 0;
      host.host_data_set_attribute(data, HOST_ATTR_OBSERVATIONS, &observations);
      allocate_row_table(host, tables[k], estimates, observations);
    }
    tables[k].rows = 0;
  }

  int64_t m = 0;
  while (host.host_read_next_observation(data) != 0) {
    ++m;
    host.host_transfer_observation(record, 0);
    const host_value observation = int_value(m);
    const int32_t kind = row_kind(host, layout, row.param, word, observation);
    require_values(host, layout, kind, row.numbers, word, observation);

    const int64_t row_of_kind = int64_t{tables[kind].rows} + 1;
    const char* instead = (layout.kinds_without_parameters >> kind & 1U) != 0
                              ? layout.kinds[kind].without_parameters
                              : nullptr;
    if (places != nullptr && places[kind] != nullptr && row_of_kind <= expected_rows[kind])
      check_place(host, layout, places[kind][row_of_kind - 1], row.numbers,
                  trimmed(row.variable, kLayoutTextLength), trimmed(row.param, kLayoutTextLength),
                  m, word, instead,
                  names_another_covariate(host, layout, kind, places[kind], expected_rows[kind],
                                          trimmed(row.variable, kLayoutTextLength)));
    settle_missing_estimates(host, layout, kind, row.numbers, n, word, observation);
    if (mode == kReadRestrict)
      check_restriction_codes(host, layout, kind, row.numbers, n, row.param, m);

    row_table& table = tables[kind];
    make_room(host, table);
    for (int32_t c = 0; c < estimates; ++c)
      table.at(table.rows, c) = row.numbers[layout.named_count + 1 + c];
    ++table.rows;
  }
  check_row_counts(host, layout, tables, expected_rows, word);
}

}  // namespace zoq::proc

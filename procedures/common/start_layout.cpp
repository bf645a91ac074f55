#include "procedures/common/start_layout.h"

#include <cmath>
#include <cstring>
#include <limits>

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

int32_t restriction_code(double value) {
  const double t = std::trunc(value);
  if (!(t >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (!(t <= std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(t);
}

void read_start_data_set(const host_services& host, const start_layout& layout, host_data_set* data,
                         const host_option_entry* entry, int32_t mode, row_table* tables,
                         const int64_t* expected_rows) {
  const int32_t n = layout.variables;
  const int32_t estimates = n - layout.named_count;
  const host_value word = text_value(start_mode_word(mode));

  host.host_open_option_data_set(data, 3, entry, 0);
  auto* positions = static_cast<int32_t*>(host.host_allocate(int64_t{4} * n));
  for (int32_t p = 0; p < n; ++p) positions[p] = p + 1;
  host.host_select_variables(data, 70, positions, n);
  host_read_record* record = nullptr;
  host.host_create_read_record(data, n, &record);

  // Structure: every named column present and in its place.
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

  // Types, before anything is bound: exactly the character columns of the layout are character.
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

  // Bind: numbers by position, the two texts into fields that their values cannot overflow.
  auto* numbers = static_cast<double*>(host.host_allocate(int64_t{8} * (n + 1)));
  char* param = static_cast<char*>(host.host_allocate(kLayoutTextLength));
  char* variable = static_cast<char*>(host.host_allocate(kLayoutTextLength));
  for (int32_t p = 1; p <= n; ++p) {
    if (types[p - 1] == HOST_CHARACTER) {
      host.host_bind_variable(record, p, 0, p == 1 ? param : variable, kLayoutTextLength, 122);
    } else {
      host.host_bind_variable(record, p, 0, &numbers[p], 8, 122);
    }
  }
  host.host_finish_binding(record);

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

    for (int32_t p = layout.named_count + 1; p <= n; ++p) {
      if (!host.host_is_missing(numbers[p])) continue;
      if (layout.kinds[kind].missing_estimate_is_zero) {
        numbers[p] = 0.0;
        continue;
      }
      log(host, layout.missing_estimate, {int_value(p - layout.named_count), word, observation});
      end_step(host, kReturnError);
    }

    row_table& table = tables[kind];
    make_room(host, table);
    for (int32_t c = 0; c < estimates; ++c)
      table.at(table.rows, c) = numbers[layout.named_count + 1 + c];
    ++table.rows;
  }

  // Counts, once every row has passed its own tests.
  for (int32_t i = 0; i < layout.kind_count; ++i) {
    const int32_t k = layout.count_order != nullptr ? layout.count_order[i] : i;
    const int64_t rows = tables[k].rows;
    if (rows == expected_rows[k] || (rows == 0 && layout.kinds[k].zero_rows_allowed)) continue;
    log(host, layout.kinds[k].count_message, {int_value(expected_rows[k]), word});
    end_step(host, kReturnError);
  }
}

}  // namespace zoq::proc

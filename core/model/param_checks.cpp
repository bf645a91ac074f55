/*
 * Message helpers shared by the setters and getters. They provide integer fields of fixed width, a
 * fixed-point field for sums, and refuse_ predicates that file one report in err and return true
 * when a value breaks its rule, or false otherwise. Callers test these predicates in sequence and
 * return at the first true, so a refused call stops after its first report.
 */
#include "core/model/param_checks.h"

#include "core/errors/message_format.h"

namespace zoq::param {

std::string w3(int64_t v) { return format_int(v, 3); }
std::string w4(int64_t v) { return format_int(v, 4); }
std::string w12(int64_t v) { return format_int(v, 12); }
std::string sum_field(double sum) { return format_fixed(sum, 18, 10); }

// A shaped set passes without a report; only a null set is refused.
bool refuse_unshaped(const param_type& param, error_type& err, std::string_view routine) {
  if (!param.is_null) return false;
  report_error(err, location(routine, kModule), {kUnshaped1, kUnshaped2, kUnshaped3});
  return true;
}

void report_missing_array(error_type& err, std::string_view routine, std::string_view name) {
  report_error(err, location(routine, kModule),
               {"The " + std::string(name) + " array has not yet been specified", kNotInSet});
}

bool refuse_extent(error_type& err, std::string_view routine, int64_t extent,
                   std::string_view line1, const extent_rule& rule) {
  if (extent == rule.required) return false;
  report_error(
      err, location(routine, kModule),
      {std::string(line1) + w4(extent) + ";", std::string(rule.line2) + w3(rule.required) + "."});
  return true;
}

bool refuse_extents(error_type& err, std::string_view routine, std::string_view name,
                    std::initializer_list<int64_t> extents,
                    std::initializer_list<extent_rule> rules) {
  // Extents and rules are walked in parallel, and a rule with no matching extent is compared
  // against 0. Example: beta extents (3, 4, 2) with required (3, 4, 1) pass dimensions 1 and 2 and
  // refuse dimension 3, which the first message line names.
  auto e = extents.begin();
  int dim = 1;
  for (const extent_rule& r : rules) {
    const int64_t ext = e != extents.end() ? *e++ : 0;
    if (ext != r.required) {
      const std::string line1 =
          "Dimension " + std::to_string(dim) + " of the " + std::string(name) + " array is ";
      return refuse_extent(err, routine, ext, line1, r);
    }
    ++dim;
  }
  return false;
}

bool refuse_rows_cols(error_type& err, std::string_view routine, std::string_view name,
                      int64_t rows, int64_t cols, int64_t required_rows, std::string_view row_word,
                      int64_t required_cols, std::string_view col_word) {
  const std::string head = "The " + std::string(name) + " array has ";
  // Rows are tested before columns, so a matrix that is wrong in both is reported only for its
  // rows.
  if (rows != required_rows) {
    report_error(
        err, location(routine, kModule),
        {head + w4(rows) + " rows;", "The number of rows must be equal to " +
                                         std::string(row_word) + " = " + w3(required_rows) + "."});
    return true;
  }
  if (cols != required_cols) {
    report_error(err, location(routine, kModule),
                 {head + w4(cols) + " columns;", "The number of columns must be equal to " +
                                                     std::string(col_word) + " = " +
                                                     w3(required_cols) + "."});
    return true;
  }
  return false;
}

bool refuse_index(error_type& err, std::string_view routine, std::string_view label,
                  int32_t value, int64_t upper) {
  // Both bounds are inclusive, so an upper of 0 refuses every value.
  if (value >= 1 && value <= upper) return false;
  report_error(
      err, location(routine, kModule),
      {"The value of the argument " + std::string(label) + "," + w4(value) + ", is out of range.",
       "The valid range is 1 to " + w4(upper) + "."});
  return true;
}

}  // namespace zoq::param

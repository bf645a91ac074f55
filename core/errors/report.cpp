/*
 * Turns a routine's report, or an exception it caught, into one set_error call on the record, and
 * always returns -1.
 */
#include "core/errors/report.h"

#include <array>
#include <new>
#include <optional>
#include <stdexcept>

namespace zoq {

int32_t report_error(error_type& err, std::optional<std::string_view> where,
                     std::initializer_list<std::string_view> lines, int32_t code,
                     std::optional<std::string_view> object) noexcept {
  error_args a{.where = where, .object_name = object};
  // The first four non-empty lines fill text1 to text4 in order and later ones are dropped, e.g.
  // lines {"a", "", "b"} give text1 "a" and text2 "b".
  const std::array<std::optional<std::string_view>*, 4> texts = {&a.text1, &a.text2, &a.text3,
                                                                 &a.text4};
  size_t k = 0;
  for (std::string_view l : lines)
    if (!l.empty() && k < texts.size()) *texts[k++] = l;
  set_error(err, code, a);
  return -1;
}

thrown_kind caught_kind() noexcept {
  try {
    // Rethrows the exception being handled so its type can be matched; called with no exception
    // active, this calls std::terminate.
    throw;
  } catch (const std::bad_alloc&) {
    return thrown_kind::storage;
  } catch (const std::length_error&) {
    return thrown_kind::storage;
  } catch (...) {
    return thrown_kind::other;
  }
}

int32_t report_thrown(error_type& err, std::string_view where, thrown_kind kind) noexcept {
  // A storage shortfall reports code 200 with no lines of its own; anything else takes the default
  // code 1000 with one line.
  if (kind == thrown_kind::storage) return report_error(err, where, {}, kErrAlloc);
  return report_error(err, where, {"Unexpected error."});
}

}  // namespace zoq

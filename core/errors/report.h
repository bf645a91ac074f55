// One way for the library's routines to report a failure: message lines built from literal
// pieces and fixed-width numbers without the heap, and one report of a code, where it occurred
// and the routine's own lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/errors/error.h"
#include "core/errors/message_format.h"

namespace zoq {

// Pieces joined with nothing between them in a fixed local buffer; what does not fit is cut.
class message_line {
 public:
  message_line() = default;
  explicit message_line(std::string_view s) { add(s); }

  message_line& add(std::string_view s) {
    const size_t n = s.size() < kCap - n_ ? s.size() : kCap - n_;
    if (n == 0) return *this;  // an empty view may carry no storage at all
    std::memcpy(buf_ + n_, s.data(), n);
    n_ += n;
    return *this;
  }
  // Right-aligned in `width` characters, asterisks when it does not fit.
  message_line& num(int64_t v, int width) { return add(format_int(v, width)); }
  // Numbers given no width take 12 characters.
  message_line& num(int64_t v) { return num(v, 12); }

  std::string_view view() const { return {buf_, n_}; }

 private:
  static constexpr size_t kCap = 160;
  char buf_[kCap];
  size_t n_ = 0;
};

// "routine in MOD module", the location of a report.
inline message_line location(std::string_view routine, std::string_view module) {
  message_line l(routine);
  l.add(" in MOD ").add(module);
  return l;
}

// The last two (or three) digits of 100 + i (or 1000 + i) in a field of three (or four):
// the numbering of default names. Overflow gives asterisks, as in the fields above.
inline message_line padded_number(int64_t i, int digits) {
  const int64_t base = digits == 2 ? 100 : 1000;
  message_line full;
  full.num(base + i, digits + 1);
  return message_line(full.view().substr(1));
}

// Sets the record to `code` with the routine's own lines (empty ones left out, at most four),
// the object it concerns (the array that could not be had, the denominator that vanished) and
// where it occurred, each when given; returns -1, the status of a routine that failed.
int32_t report_error(error_type& err, std::optional<std::string_view> where,
                     std::initializer_list<std::string_view> lines = {},
                     int32_t code = kErrOwnText,
                     std::optional<std::string_view> object = std::nullopt) noexcept;
inline int32_t report_error(error_type& err, const message_line& where,
                            std::initializer_list<std::string_view> lines = {},
                            int32_t code = kErrOwnText,
                            std::optional<std::string_view> object = std::nullopt) noexcept {
  return report_error(err, where.view(), lines, code, object);
}

// What a caught exception comes to in a report: storage that ran short (std::bad_alloc, or
// std::length_error for a size no storage could hold) or anything else.
enum class thrown_kind : uint8_t { none, storage, other };

// The kind of the exception being handled. To be called from inside a catch block.
thrown_kind caught_kind() noexcept;

// Reports an exception of `kind` (not none) caught at `where`: code 200 when storage ran short,
// "Unexpected error." otherwise. Returns -1. Neither report asks for storage but the lines', so
// either may be made inside a catch, where memory may have run short.
int32_t report_thrown(error_type& err, std::string_view where, thrown_kind kind) noexcept;

}  // namespace zoq

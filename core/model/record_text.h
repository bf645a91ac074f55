// Message lines of the record modules (model, dataset): literal pieces and fixed-width numbers
// joined with nothing between them, built in a fixed local buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/errors/error.h"
#include "core/errors/message_format.h"

namespace zoq::record_text {

class line {
 public:
  line() = default;
  explicit line(std::string_view s) { add(s); }

  line& add(std::string_view s) {
    const size_t n = s.size() < kCap - n_ ? s.size() : kCap - n_;
    std::memcpy(buf_ + n_, s.data(), n);
    n_ += n;
    return *this;
  }
  // Right-aligned in `width` characters, asterisks when it does not fit.
  line& num(int64_t v, int width) { return add(format_int(v, width)); }
  // Unwidthed numbers of these modules take 12 characters.
  line& num(int64_t v) { return num(v, 12); }

  std::string_view view() const { return {buf_, n_}; }

 private:
  static constexpr size_t kCap = 160;
  char buf_[kCap];
  size_t n_ = 0;
};

// "routine in MOD module" without touching the heap.
inline line location(std::string_view routine, std::string_view module) {
  line l(routine);
  l.add(" in MOD ").add(module);
  return l;
}

// One report of code `code` with up to two own lines.
inline void report(error_type& err, std::string_view routine, std::string_view module,
                   std::string_view text1 = {}, std::string_view text2 = {},
                   int32_t code = kErrOwnText) {
  const line where = location(routine, module);
  error_args a{.where = where.view()};
  if (!text1.empty()) a.text1 = text1;
  if (!text2.empty()) a.text2 = text2;
  set_error(err, code, a);
}

// The last two (or three) digits of 100 + i (or 1000 + i) in a field of three (or four):
// the numbering of default names. Overflow gives asterisks, as in the fields above.
inline line padded_number(int64_t i, int digits) {
  const int64_t base = digits == 2 ? 100 : 1000;
  line full;
  full.num(base + i, digits + 1);
  return line(full.view().substr(1));
}

}  // namespace zoq::record_text

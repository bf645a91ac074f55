#pragma once
// A numeric variable of an input data set, read where the host holds it (host_numeric_column)
// rather than copied into a row first.
#include <cstdint>
#include <cstring>
#include <limits>

namespace zoq::proc {

struct column_values {
  const unsigned char* bytes = nullptr;
  int32_t width = 8;  // 1, 2 or 4: integers, the smallest the missing value; 8: doubles

  // Observation `row` (from 0) as the double that host_transfer_observation gives, bit for bit.
  double value(int64_t row) const {
    const unsigned char* p = bytes + row * width;
    switch (width) {
      case 1: return integer<int8_t>(p);
      case 2: return integer<int16_t>(p);
      case 4: return integer<int32_t>(p);
      default: {
        double x;
        std::memcpy(&x, p, sizeof x);
        return x;
      }
    }
  }

  // Observation `row` when it is a whole number from 1 to `high`, else 0: an answer in range,
  // told without making a double of an integer.
  int32_t answer(int64_t row, int32_t high) const {
    // One byte a value, the width of most columns of answers, is tried first.
    if (width == 1) {
      const int32_t v = static_cast<int8_t>(bytes[row]);
      return v >= 1 && v <= high ? v : 0;
    }
    const unsigned char* p = bytes + row * width;
    int32_t v;
    switch (width) {
      case 2: v = stored<int16_t>(p); break;
      case 4: v = stored<int32_t>(p); break;
      default: {
        double x;
        std::memcpy(&x, p, sizeof x);
        return x >= 1 && x <= high && static_cast<double>(static_cast<int32_t>(x)) == x
                   ? static_cast<int32_t>(x)
                   : 0;
      }
    }
    return v >= 1 && v <= high ? v : 0;
  }

  template <class I>
  static I stored(const unsigned char* p) {
    I v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <class I>
  static double integer(const unsigned char* p) {
    const I v = stored<I>(p);
    return v == std::numeric_limits<I>::min() ? std::numeric_limits<double>::quiet_NaN()
                                               : static_cast<double>(v);
  }
};

}  // namespace zoq::proc

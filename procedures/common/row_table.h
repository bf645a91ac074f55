#pragma once
// Rows of one parameter kind read from a START= or RESTRICT= data set, in data set order.
#include <cstdint>

namespace zoq::proc {

struct row_table {
  int32_t columns = 0;   // numeric values kept per row
  int32_t capacity = 0;  // rows the table can hold
  int32_t rows = 0;      // rows stored so far
  double* values = nullptr;  // (capacity, columns), column-major; host memory

  // Row and column counted from 0.
  double& at(int32_t row, int32_t column) {
    return values[row + static_cast<int64_t>(capacity) * column];
  }
  double at(int32_t row, int32_t column) const {
    return values[row + static_cast<int64_t>(capacity) * column];
  }
};

}  // namespace zoq::proc

// The answers as both kernels read them: one byte each, case by case.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zoq::estimation::detail {

// Cases first..last-1 of the n cases' answers in `columns` columns (column j at y[n * j], one
// int32 a case) into out[j + columns * i], a byte each: an answer outside 1..top(j) becomes 0,
// missing, as the kernels' tables have no row for it. Cases go in blocks, so that the bytes of a
// block are written while they are still cached and every column is read in order.
template <class Top>
void case_major_answers(const int32_t* y, int64_t n, int64_t columns, Top top, uint8_t* out,
                        int64_t first_case, int64_t last_case) {
  constexpr int64_t kBlock = 256;
  for (int64_t first = first_case; first < last_case; first += kBlock) {
    const int64_t last = std::min(last_case, first + kBlock);
    for (int64_t j = 0; j < columns; ++j) {
      const int32_t most = top(j);
      const int32_t* col = y + n * j;
      for (int64_t i = first; i < last; ++i)
        out[j + columns * i] = static_cast<uint8_t>(col[i] >= 1 && col[i] <= most ? col[i] : 0);
    }
  }
}

// Every case's.
template <class Top>
void case_major_answers(const int32_t* y, int64_t n, int64_t columns, Top top, uint8_t* out) {
  case_major_answers(y, n, columns, top, out, 0, n);
}

}  // namespace zoq::estimation::detail

#include "procedures/common/sort_ints.h"

namespace zoq::proc {
namespace {

// Positions in 64 bits: 2p + 1 of a large heap would overflow 32.
void sift_down(int32_t* a, int32_t x, int64_t p, int64_t m) {
  int64_t c = 2 * p + 1;
  while (c < m) {
    if (c + 1 < m && a[c] < a[c + 1]) ++c;
    if (x >= a[c]) break;
    a[p] = a[c];
    p = c;
    c = 2 * c + 1;
  }
  a[p] = x;
}

}  // namespace

void sort_ints(int32_t* values, int32_t n) {
  if (values == nullptr || n < 2) return;
  for (int32_t i = n / 2 - 1; i >= 0; --i) sift_down(values, values[i], i, n);
  while (n > 1) {
    --n;
    const int32_t kept = values[n];
    values[n] = values[0];
    sift_down(values, kept, 0, n);
  }
}

}  // namespace zoq::proc

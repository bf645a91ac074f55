/*
 * Gives each restriction label that sits only on one category of two-category items, opposite a
 * free category (code 1), a fresh label on that opposite category, and counts the labels added.
 */
#include "procedures/zab/zab_codes.h"

#include <algorithm>
#include <limits>
#include <map>

namespace zoq::zab {
namespace {

int64_t cell(const rho_codes& rho, int32_t j, int32_t c, int32_t r, int32_t g) {
  // The item index runs fastest, then class, category and group: with nci 3, nc 2 and nrcmax 2,
  // cell(1, 1, 1, 0) = 1 + 3*(1 + 2*1) = 10.
  return j + int64_t{rho.nci} * (c + int64_t{rho.nc} * (r + int64_t{rho.nrcmax} * g));
}

}  // namespace

int32_t complete_binary_labels(const rho_codes& rho) {
  // Per label: whether every cell it holds lies in a binary item whose other category is free.
  std::map<int32_t, bool> fits;
  int32_t largest = 1;
  for (int32_t g = 0; g < rho.nstr; ++g)
    for (int32_t r = 0; r < rho.nrcmax; ++r)
      for (int32_t c = 0; c < rho.nc; ++c)
        for (int32_t j = 0; j < rho.nci; ++j) {
          if (r >= rho.nrc[j]) continue;
          const int32_t code = rho.codes[cell(rho, j, c, r, g)];
          largest = std::max(largest, code);
          if (code < 2) continue;
          const bool binary_free =
              rho.nrc[j] == 2 && rho.codes[cell(rho, j, c, 1 - r, g)] == 1;
          auto [at, added] = fits.emplace(code, binary_free);
          if (!added) at->second = at->second && binary_free;
        }
  // New labels start above the largest code, so none equals a label still to be scanned: with
  // largest 3 and labels 2 and 3 both fitting, the partners get 4 and 5 and the result is 2.
  int32_t next = largest;
  int32_t completed = 0;
  for (const auto& [label, fit] : fits) {
    if (!fit) continue;
    if (next == std::numeric_limits<int32_t>::max()) break;
    ++next;
    ++completed;
    for (int32_t g = 0; g < rho.nstr; ++g)
      for (int32_t r = 0; r < 2; ++r)
        for (int32_t c = 0; c < rho.nc; ++c)
          for (int32_t j = 0; j < rho.nci; ++j)
            if (rho.nrc[j] == 2 && rho.codes[cell(rho, j, c, r, g)] == label)
              rho.codes[cell(rho, j, c, 1 - r, g)] = next;
  }
  return completed;
}

}  // namespace zoq::zab

#pragma once
// Restriction codes of rho as RESTRICT= gives them, before the library sees them.
#include <cstdint>

namespace zoq::zab {

// The rho codes (nci, nc, nrcmax, nstr), column-major.
struct rho_codes {
  int32_t* codes = nullptr;
  int32_t nci = 0, nc = 0, nrcmax = 0, nstr = 0;
  const int32_t* nrc = nullptr;  // categories of each item
};

// A label (2 and above) on one category of binary items only, their other category free, ties
// the other categories just as well: each is 1 minus a labelled one. Gives those categories a
// label of their own: the same model, now with labels over whole items, which has standard
// errors. Returns the number of labels added.
int32_t complete_binary_labels(const rho_codes& rho);

}  // namespace zoq::zab

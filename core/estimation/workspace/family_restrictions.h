// What the load's analysis of one probability family's restriction codes leaves for its
// M-step. The analysis fills the record whole and the M-steps take it whole, so a field added
// here reaches every family without a line per family.
#pragma once

#include <cstdint>

#include "core/estimation/workspace/equality_sets.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation {

struct family_restrictions {
  // One row per cell, sorted by code: code, the cell's indices (by family), role, count.
  dynamic_array<int32_t, 2> loc;
  int32_t n_entries = 0;          // table entries (cells)
  int32_t n_codes = 0;            // distinct codes in use, 0 and 1 included
  int32_t n_fixfree_codes = 0;    // how many of the codes 0 and 1 occur
  int32_t n_fixfree_entries = 0;  // cells with code 0 or 1 (the leading entries)
  int32_t n_labels = 0;           // equality labels (codes of 2 and more)
  equality_sets sets;             // the sets that span rows (equality_sets.h)
  // Back to the state before any load, but for the table, which its owner releases.
  void clear_analysis() {
    n_entries = n_codes = n_fixfree_codes = n_fixfree_entries = n_labels = 0;
    sets.clear();
  }
};

}  // namespace zoq::estimation

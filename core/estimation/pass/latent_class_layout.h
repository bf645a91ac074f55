// What the latent class pass reads and where it writes (latent_class_kernel.cpp runs the cases
// of one chunk, latent_class.cpp lays out the tables and hands the chunks to the sink).
#pragma once

#include <cstdint>

#include "core/simd/isa.h"

namespace zoq::estimation::detail::latent_class {

constexpr int32_t kMaxClasses = 100;
constexpr int32_t kLanes = 4;
constexpr int32_t kMaxVectors = (kMaxClasses + kLanes - 1) / kLanes;
// Per case, after the answers: its first unanswered item (kNoItem: none), and kMoreMissing when
// other unanswered items follow it.
constexpr uint16_t kNoItem = 0x7FFF, kMoreMissing = 0x8000;
// Items after the real ones in the tables and the counts: a case without an unanswered item
// spreads its posteriors over one of them (in turn, so that no chain of additions forms).
constexpr int64_t kSpareItems = 4;

// Padded lanes per class row.
constexpr int64_t padded_classes(int32_t nc) { return (int64_t{nc} + kLanes - 1) / kLanes * kLanes; }

// What one pass reads and where it writes; every index 0-based.
struct lca_layout {
  int64_t n = 0;
  int32_t nci = 0, nc = 0;
  int64_t cp = 0;     // padded classes: a row of the tables and of the counts
  int64_t k1 = 0;     // answers per item in the tables: nrcmax + 1, missing first
  int64_t tab_g = 0;  // table doubles per group: (nci + kSpareItems) * k1 * cp
  const uint8_t* ans = nullptr;     // answer of case i to item j at ans[j + nci * i], 0 missing;
                                    // then two bytes per case: first unanswered item and flag
  const int32_t* nrc = nullptr;
  const double* tables = nullptr;     // (cp, k1, nci + kSpareItems, nstr)
  const double* gam_group = nullptr;  // (cp, nstr), or null: per case from gam_case
  const double* gam_case = nullptr;   // (n, nc)
  const double* cw = nullptr;         // weights, null when unweighted
  double* post = nullptr;             // (n, nc), null when not wanted
  // Posteriors an E-step left (n, nc): the counts of the separate M-step are made from them.
  const double* stored = nullptr;
  double* post_sta = nullptr;         // (n, nc), null when not wanted
  // Factors of the counts kept in registers: per group, for each unit of items a block for every
  // combination of their answers (see lay_out_tables).
  const double* factors = nullptr;
  int64_t fac_g = 0;  // factor doubles per group
  // The level of the kernel that runs the pass, whose lanes its factors are laid out for.
  simd::isa level = simd::isa::plain;
  int64_t counts = 0;  // offset of the counts in a chunk's slot
  bool sums = false;
  bool exact_log = true;  // the log-likelihood as a sum of the cases' logarithms in case order
};

// Items whose answer rows a kernel keeps in registers go in units: on vectors of eight, rows of
// twelve doubles (three answers, one vector of classes) pair up to fill whole vectors; otherwise
// (and on vectors of four, where the larger factors of pairs cost more than they save) items
// stand alone. A unit's factors hold a block for every combination of its items' answers.
constexpr int64_t unit_items(int64_t rows, int64_t cp, bool eight_lanes) {
  return eight_lanes && rows * cp % 8 != 0 ? 2 : 1;
}

// Combinations of answers of a unit of u items: k1^u.
constexpr int64_t unit_answers(int64_t k1, int64_t u) { return u == 1 ? k1 : k1 * k1; }

// Answer rows per item for which a kernel keeps the counts in registers (others: none).
constexpr bool counts_in_registers(int64_t cp, int64_t rows) { return cp <= 2 * kLanes && rows >= 2 && rows <= 4; }

// The cases cases[first..last) of group g (case m itself when `cases` is null) into a chunk's
// slot: its log-likelihood, with sums the class totals (cp), the size and the expected counts laid
// as the tables (the row of the missing answer and the spare items are scratch), all zeroed
// before. False when a case likelihood cannot be logged.
using case_runner = bool (*)(const lca_layout& a, int64_t g, const int32_t* cases, int64_t first,
                             int64_t last, double* slot);

// The kernel for class rows of cp doubles and items of at most `rows` answers, with or without
// weights, in its copy for `level`.
case_runner runner_for(int64_t cp, int64_t rows, bool weighted, simd::isa level);

// Whether the kernel's copy for `level` takes vectors of eight lanes.
constexpr bool eight_lanes_at(simd::isa level) { return level >= simd::isa::avx512; }

}  // namespace zoq::estimation::detail::latent_class

// The tables of the ZAB listing (zab_listing.h); the listing of a step's results that prints
// them is zab_results.cpp.
#include "procedures/zab/zab_listing.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "procedures/common/frame.h"
#include "procedures/zab/zab_listing_internal.h"

namespace zoq::zab {

using namespace detail;

namespace {

using namespace proc::listing_tools;
using proc::cell_format;

constexpr const char* kBlankLabel = "                 ";     // 17: the label column
constexpr const char* kBlankSeLabel = "                  ";  // 18: under a label
constexpr const char* kBlankCell = "           ";            // 11: one class column
constexpr const char* kValueCell = " %10.4f";
constexpr const char* kCodeCell = " %10ld";
constexpr const char* kSeCell = "%8h   (%6.4f)";
constexpr const char* kBoundCell = "%8h   [%6.4f]";
// Values beyond what those cells hold in fixed point (cell_format).
constexpr const char* kWideValueCell = " %10.3e";
constexpr const char* kWideBoundCell = "%8h   [%9.3e]";
constexpr const char* kStarsCell = "%8h   [%c%c%c%c%c%c]";
constexpr const char* kTooLargeNote =
    "%cUpper bound too large to display; corresponding odds ratio should be interpreted with "
    "caution.";
constexpr int64_t kAsterisk = 42;

void print_stars() {
  const host_value star = char_value(kAsterisk);
  print(kStarsCell, {star, star, star, star, star, star});
}

// Heads the class columns; kept with the row under it.
void heading_row(int32_t nc) {
  keep_lines(2);
  print("Class:           ");
  for (int32_t c = 1; c <= nc; ++c) print(" %10d", {int_value(c)});
  end_line();
}

// Label of group g (from 0) in the given forms.
void group_label(const listing_groups& groups, int32_t g, const char* named, const char* numbered) {
  if (groups.named)
    print(named, {name_value(groups.names, g)});
  else
    print(numbered, {int_value(g + 1)});
}

bool in_classes(int32_t c, int32_t nc) { return c >= 1 && c <= nc; }

// "Class c versus ..." of the binary tables.
void comparison_line(int32_t comparison, int32_t nc) {
  const std::string text = proc::comparison_text(comparison, nc, "class", "classes");
  heading_line("%s", {text_value(text.c_str())});
}

// The multinomial layout shared by the beta and odds-ratio tables: one row per coefficient with a
// cell per class (the reference class's column left to `reference_cell`), then `extra_rows`, the
// `rows_under` lines kept on its page.
template <class ValueCell, class ExtraRows>
void multinomial_blocks(const listing_groups& groups, const char* cov_names, int32_t ncov,
                        int32_t nc, int32_t reference, const char* intercept_label,
                        int32_t rows_under, ValueCell value_cell, ExtraRows extra_rows) {
  for (int32_t g = 0; g < groups.count; ++g) {
    keep_lines(2);
    if (groups.count >= 2) group_label(groups, g, "  %12s:  ", "  Group %6d: ");
    end_line();
    heading_row(nc);
    for (int32_t k = 0; k <= ncov; ++k) {
      keep_lines(1 + rows_under);
      if (k == 0)
        print(intercept_label);
      else
        print("  %12s:  ", {name_value(cov_names, k - 1)});
      for (int32_t c = 0; c < nc; ++c) {
        if (c + 1 == reference)
          print(k == 0 ? "  Reference" : kBlankCell);
        else
          value_cell(beta_index(k, c, g, ncov, nc));
      }
      end_line();
      extra_rows(k, g);
    }
    empty_line();
  }
}

// Shared by the rho tables: blocks of groups and response categories, a row per item that has
// the category. `row` prints the cells of item j, class set, category r, group g; `rows_below`
// any rows under it.
template <class Row, class Below>
void rho_blocks(const char* item_names, const listing_groups& groups, int32_t nci, int32_t nc,
                int32_t nrcmax, const int32_t* nrc, bool equal_across_groups,
                const char* named_group_label, Row row, Below rows_below) {
  const int32_t blocks = equal_across_groups ? (groups.count > 0 ? 1 : 0) : groups.count;
  for (int32_t g = 0; g < blocks; ++g) {
    if (groups.count >= 2) {
      keep_lines(2);
      if (equal_across_groups)
        print_line("  (All groups)");
      else {
        group_label(groups, g, named_group_label, "  Group %6d: ");
        end_line();
      }
    }
    for (int32_t r = 0; r < nrcmax; ++r) {
      heading_line("  Response category %2ld:", {int_value(r + 1)});
      heading_row(nc);
      for (int32_t j = 0; j < nci; ++j) {
        if (nrc[j] <= r) continue;
        print("  %12s:  ", {name_value(item_names, j)});
        row(j, r, g);
        end_line();
        rows_below(j, r, g);
      }
      empty_line();
    }
  }
}

}  // namespace

namespace {

// Rows of a gamma table: one per group, labelled unless there is one group; `cells` prints the
// class cells of group g and any rows under them.
template <class Cells>
void gamma_rows(const listing_groups& groups, int32_t nc, Cells cells) {
  heading_row(nc);
  for (int32_t g = 0; g < groups.count; ++g) {
    if (groups.count == 1)
      print(kBlankLabel);
    else
      group_label(groups, g, "  %12s:  ", "  Group %6d:  ");
    cells(g);
  }
}

}  // namespace

void zab_print_gamma_table(const double* values, const double* se, const listing_groups& groups,
                           int32_t nc, bool with_se) {
  gamma_rows(groups, nc, [&](int32_t g) {
    if (with_se) keep_lines(2);
    for (int32_t c = 0; c < nc; ++c)
      print(kValueCell, {double_value(values[gamma_index(c, g, nc)])});
    end_line();
    if (!with_se) return;
    print(kBlankSeLabel);
    for (int32_t c = 0; c < nc; ++c) print(kSeCell, {double_value(se[gamma_index(c, g, nc)])});
    end_line();
  });
}

void zab_print_gamma_restrictions_table(const int32_t* codes, const listing_groups& groups,
                                        int32_t nc) {
  gamma_rows(groups, nc, [&](int32_t g) {
    for (int32_t c = 0; c < nc; ++c) print(kCodeCell, {int_value(codes[gamma_index(c, g, nc)])});
    end_line();
  });
}

void zab_print_rho_table(const double* values, const double* se, const char* item_names,
                         const listing_groups& groups, int32_t nci, int32_t nc, int32_t nrcmax,
                         const int32_t* nrc, bool equal_across_groups, bool with_se) {
  rho_blocks(
      item_names, groups, nci, nc, nrcmax, nrc, equal_across_groups, "  %12s:  ",
      [&](int32_t j, int32_t r, int32_t g) {
        if (with_se) keep_lines(2);
        for (int32_t c = 0; c < nc; ++c)
          print(kValueCell, {double_value(values[rho_index(j, c, r, g, nci, nc, nrcmax)])});
      },
      [&](int32_t j, int32_t r, int32_t g) {
        if (!with_se) return;
        print(kBlankSeLabel);
        for (int32_t c = 0; c < nc; ++c)
          print(kSeCell, {double_value(se[rho_index(j, c, r, g, nci, nc, nrcmax)])});
        end_line();
      });
}

void zab_print_rho_restrictions_table(const int32_t* codes, const char* item_names,
                                      const listing_groups& groups, int32_t nci, int32_t nc,
                                      int32_t nrcmax, const int32_t* nrc,
                                      bool equal_across_groups) {
  rho_blocks(
      item_names, groups, nci, nc, nrcmax, nrc, equal_across_groups, "  %12s: ",
      [&](int32_t j, int32_t r, int32_t g) {
        for (int32_t c = 0; c < nc; ++c)
          print(kCodeCell, {int_value(codes[rho_index(j, c, r, g, nci, nc, nrcmax)])});
      },
      [](int32_t, int32_t, int32_t) {});
}

namespace {

// A row under coefficient k of group g in the multinomial layout: the label, then a cell per
// class, blank in the reference class's column.
template <class Cell>
void row_under(const char* label, int32_t k, int32_t g, int32_t ncov, int32_t nc, int32_t reference,
               Cell cell) {
  print(label);
  for (int32_t c = 0; c < nc; ++c) {
    if (c + 1 == reference)
      print(kBlankCell);
    else
      cell(beta_index(k, c, g, ncov, nc));
  }
  end_line();
}

}  // namespace

void zab_print_beta_multinomial_table(const double* values, const double* se,
                                      const listing_groups& groups, const char* cov_names,
                                      int32_t ncov, int32_t nc, int32_t reference, bool with_se) {
  multinomial_blocks(
      groups, cov_names, ncov, nc, reference, "  Intercept      ", with_se ? 1 : 0,
      [&](int64_t i) { print(kValueCell, {double_value(values[i])}); },
      [&](int32_t k, int32_t g) {
        if (!with_se) return;
        row_under(kBlankSeLabel, k, g, ncov, nc, reference,
                  [&](int64_t i) { print(kSeCell, {double_value(se[i])}); });
      });
}

void zab_print_odds_ratio_multinomial_table(const double* odds, const double* lower,
                                            const double* upper, const uint8_t* too_large,
                                            const listing_groups& groups, const char* cov_names,
                                            int32_t ncov, int32_t nc, int32_t reference,
                                            bool with_bounds) {
  bool stars = false;
  multinomial_blocks(
      groups, cov_names, ncov, nc, reference, " Intercept(odds):", with_bounds ? 2 : 0,
      [&](int64_t i) { print(cell_format(odds[i], kValueCell, kWideValueCell), {double_value(odds[i])}); },
      [&](int32_t k, int32_t g) {
        if (!with_bounds) return;
        row_under("    Lower bound   ", k, g, ncov, nc, reference, [&](int64_t i) {
          print(cell_format(lower[i], kBoundCell, kWideBoundCell), {double_value(lower[i])});
        });
        row_under("    Upper bound   ", k, g, ncov, nc, reference, [&](int64_t i) {
          if (too_large[i]) {
            print_stars();
            stars = true;
          } else {
            print(cell_format(upper[i], kBoundCell, kWideBoundCell), {double_value(upper[i])});
          }
        });
      });
  if (stars) print(kTooLargeNote, {char_value(kAsterisk)});
}

namespace {

// The binary layout shared by the beta and odds-ratio tables: the comparison line, then per group
// one row per coefficient showing the comparison class only; `rows` prints the value of
// coefficient k (flat index i) after its label, and whatever follows it.
template <class Rows>
void binary_blocks(const listing_groups& groups, const char* cov_names, int32_t ncov, int32_t nc,
                   int32_t comparison, const char* intercept_label, const char* cov_label,
                   Rows rows) {
  comparison_line(comparison, nc);
  const bool shown = in_classes(comparison, nc);
  for (int32_t g = 0; g < groups.count; ++g) {
    keep_lines(2);
    if (groups.count >= 2) group_label(groups, g, "%12.12s: ", "  Group %4d: ");
    end_line();
    for (int32_t k = 0; k <= ncov; ++k) {
      if (k == 0)
        print(intercept_label);
      else
        print(cov_label, {name_value(cov_names, k - 1)});
      rows(shown ? beta_index(k, comparison - 1, g, ncov, nc) : -1);
    }
  }
}

// The cell of flat index i, missing when the comparison class is not a class of the model.
double cell(const double* values, int64_t i) {
  return i >= 0 ? values[i] : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

void zab_print_beta_binary_table(const double* values, const double* se,
                                 const listing_groups& groups, const char* cov_names, int32_t ncov,
                                 int32_t nc, int32_t comparison, bool with_se) {
  binary_blocks(groups, cov_names, ncov, nc, comparison, "  Intercept    ", "  %12.12s ",
                [&](int64_t i) {
                  if (with_se) keep_lines(2);
                  print_line("  %10.4f ", {double_value(cell(values, i))});
                  if (with_se)
                    print_line("%4h                    (%6.4f) ", {double_value(cell(se, i))});
                });
}

void zab_print_odds_ratio_binary_table(const double* odds, const double* lower, const double* upper,
                                       const uint8_t* too_large, const listing_groups& groups,
                                       const char* cov_names, int32_t ncov, int32_t nc,
                                       int32_t comparison, bool with_bounds) {
  bool stars = false;
  binary_blocks(groups, cov_names, ncov, nc, comparison, "Intercept(odds)", "  %12s ",
                [&](int64_t i) {
                  if (with_bounds) keep_lines(3);
                  print_line(cell_format(cell(odds, i), "  %10.4f", "  %10.3e"),
                             {double_value(cell(odds, i))});
                  if (!with_bounds) return;
                  print("    Lower bound");
                  print_line(cell_format(cell(lower, i), "%4h     [%6.4f] ", "%4h     [%9.3e] "),
                             {double_value(cell(lower, i))});
                  print("    Upper bound");
                  if (i >= 0 && too_large[i]) {
                    const host_value star = char_value(kAsterisk);
                    print("%4h   [%c%c%c%c%c%c]", {star, star, star, star, star, star});
                    stars = true;
                  } else {
                    print(cell_format(cell(upper, i), "%4h     [%6.4f] ", "%4h     [%9.3e] "),
                          {double_value(cell(upper, i))});
                  }
                  end_line();
                });
  if (stars) print(kTooLargeNote, {char_value(kAsterisk)});
}

void zab_print_seed_table(const int32_t* seeds, const double* logliks, int32_t count) {
  heading_line("       Seeds  Loglikelihood:");
  for (int32_t s = 0; s < count; ++s)
    print_line("%12d  %13.4f", {int_value(seeds[s]), double_value(logliks[s])});
}

}  // namespace zoq::zab

// The saturated (CAT) model of one group's response patterns when answers are missing: an
// unrestricted multinomial over every complete response, fitted by EM to the complete and the
// incomplete patterns, with the likelihood-ratio test that the answers are missing completely at
// random.
//
// Vocabulary: items are the columns of the patterns (class items first, then the status items
// time by time); a cell is one complete response, numbered 1 + sum (y(j) - 1) * jmp(j) with
// item 1 fastest; a pattern's base cell puts its missing items at level 1 and its completions
// are the cells that agree with it on its observed items, enumerated with the first missing item
// turning fastest. Patterns with the same set of missing items form one missingness group;
// groups are ordered as the binary numbers whose digit j is 1 when item j is missing (item 1 the
// least significant digit), so the complete patterns come first.
//
// A table far larger than its patterns can fill (a few rows of items of many categories) is held
// sparse: only the cells that complete some pattern, for the others have probability 0 after the
// first iteration and are never read. Its fit gives the bits of the whole table's.
#pragma once

#include <cstdint>
#include <vector>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/huge_pages.h"
#include "core/storage/views.h"

namespace zoq::estimation {

struct mdinfo {
  logical is_null = true;
  dynamic_array<int32_t, 1> levs;         // (nitems) categories of each item
  dynamic_array<int32_t, 2> r;            // (npatt, nitems) rows 1..numdp: 1 observed, 0 missing;
                                          // the rest 0, as allocated (zeroed, mostly untouched)
  dynamic_array<int32_t, 1> mdp;          // (npatt) missingness code of each sorted pattern
  dynamic_array<int32_t, 1> jmp;          // (nitems) place values of the cell index
  dynamic_array<int32_t, 1> mobs;         // (npatt) base cell of each sorted pattern
  dynamic_array<int32_t, 1> ord;          // (npatt) reserved
  dynamic_array<int32_t, 1> mdpst;        // (npatt) first sorted pattern of each group
  dynamic_array<int32_t, 1> umdp;         // (npatt) missingness code of each group
  dynamic_array<int32_t, 1> nmdp;         // (npatt) patterns in each group
  dynamic_array<int32_t, 2> orig_obspat;  // (npatt, nitems) the sorted patterns, 0 = missing
  int32_t numdp = 0;                      // missingness groups
  int32_t ncells = 0;
  double ntotal = 0.0;                    // sum of the pattern counts
  dynamic_array<double, 1> orig_counts;   // (npatt) sorted counts
  dynamic_array<double, 1> x;             // (held cells) the EM's derivative of the log-likelihood
  dynamic_array<double, 1> theta;         // (held cells) fitted cell probabilities
  // A sparse table: the cells held, ascending (theta follows them); unallocated when every cell
  // is held. Each sorted pattern's completions, in odometer order, as places in cells (from 0):
  // those of pattern p at fills[fills_at[p - 1] .. fills_at[p]).
  dynamic_array<int32_t, 1> cells;
  dynamic_array<int32_t, 1> fills;
  std::vector<int64_t> fills_at;
  // Tables of at most this many cells are held whole (larger ones when their patterns fill them).
  int64_t whole_cells = int64_t{1} << 22;
  dynamic_array<double, 1> expect_sat;    // (npatt) expected count of each sorted pattern
  dynamic_array<double, 1> expected;      // (npatt) reserved
};

// Releases every array and zeroes the counts; safe on a record that holds nothing.
int32_t nullify_mdinfo(mdinfo& md, error_type& err);

// Prepares a reset record from one group's patterns obspat (npatt, nci + ni*nt; 0 = missing)
// and their counts. Sorts obspat and counts in place into the record's pattern order. Many
// patterns are sorted and laid out on up to nthreads threads, with the same result.
int32_t md_preliminaries(mdinfo& md, dynamic_array<int32_t, 2>& obspat,
                         dynamic_array<double, 1>& counts, int32_t nci, int32_t ni,
                         const dynamic_array<int32_t, 1>& nrc, const dynamic_array<int32_t, 1>& nrs,
                         int32_t nt, error_type& err, int32_t nthreads = 1);

// md_preliminaries of the patterns aggregate_items folds rows y (weights w) into, without them:
// one sort of the rows by missing set and base cell, which spell a row whole, gives those
// patterns, each row's weight summed in row order, already in the record's order, where the
// two sorts take two. The record's total, which sums the patterns' counts in aggregate_items'
// order, is the same in any order for whole weights whose magnitudes sum below 2^53. Only
// there, and for at most 32 items whose missing set and base cell fit 32 bits, answers within
// their categories and contiguous rows, and where the sort's storage can be had, is `taken`
// set; elsewhere the record is left as it was, and the rows are to be folded and prepared as
// before. 0, or -1 after err was written.
int32_t md_preliminaries_of_rows(mdinfo& md, matrix_view<const int32_t> y,
                                 const dynamic_array<double, 1>& w, int32_t nci, int32_t ni,
                                 const dynamic_array<int32_t, 1>& nrc,
                                 const dynamic_array<int32_t, 1>& nrs, int32_t nt, bool& taken,
                                 error_type& err, int32_t nthreads = 1);

// The work the EM of the saturated model may do over all its E-steps, in cells visited
// (md_estep_work), the same on every machine: about a nanosecond each, so some seconds, and a
// few thousand E-steps of sixteen binary items with a fifth of the rows incomplete (an E-step of
// 1.2 million). docs/messages.md and the procedures' warning give this figure.
inline constexpr double kSaturatedWork = 4e9;

// Fits the prepared record from equal cell probabilities by an accelerated EM (SQUAREM steps,
// each kept only where the log-likelihood does not fall), finished by projected Newton steps. It
// stops, converged, at the first E-step whose point is bound within tol of the maximum
// log-likelihood by concavity (an absolute figure), and nowhere else, keeping that point and its
// log-likelihood in theta and loglik, with iter the E-steps taken (a product by the curvature
// counting as one).
// Otherwise it stops after maxiter E-steps, or fewer where they would do more than the budget of
// work kSaturatedWork, with iter = maxiter + 1: not converged, theta and loglik the last point
// kept. Where one E-step alone exceeds the budget no
// E-step runs: iter = maxiter + 1, loglik, g2 and expect_sat NaN, theta not allocated. df, g2
// and overflow belong to the MCAR test. The E-steps run on a team of nthreads, with the same
// result for any team, and a sparse table gives the whole table's bits.
int32_t md_catmod(mdinfo& md, double tol, int32_t maxiter, int32_t& iter, double& loglik,
                  bool& overflow, int32_t& df, double& g2, error_type& err, int32_t nthreads = 1);

// Expected pattern counts under the fitted theta (each group spread by its own total) and the
// G-squared of the observed counts against them.
int32_t md_lr_catmod(mdinfo& md, double& g2, error_type& err);

// ---- Steps shared by the E-step and the test ----------------------------------------------

// The missing items of group k, ascending, in list(1..nmiss).
void md_missing_items(const dynamic_array<int32_t, 2>& r, int32_t k, int32_t nitems,
                      dynamic_array<int32_t, 1>& list, int32_t& nmiss);
// Product of levs over the listed items (1 for none).
int64_t md_cell_count(const dynamic_array<int32_t, 1>& levs, const dynamic_array<int32_t, 1>& list,
                      int32_t nmiss);
// One odometer step of c over the listed items, the first listed item fastest.
void md_next_combination(dynamic_array<int32_t, 1>& c, const dynamic_array<int32_t, 1>& levs,
                         const dynamic_array<int32_t, 1>& list, int32_t nmiss);
// Sum over the listed items of (c(j) - 1) * jmp(j).
int64_t md_cell_offset(const dynamic_array<int32_t, 1>& c, const dynamic_array<int32_t, 1>& list,
                       int32_t nmiss, const dynamic_array<int32_t, 1>& jmp);
// Sum of theta over the ncomb completions of the pattern with this base cell.
double md_pattern_marginal(dynamic_array<int32_t, 1>& c, const dynamic_array<int32_t, 1>& list,
                           int32_t nmiss, const dynamic_array<int32_t, 1>& levs,
                           const dynamic_array<int32_t, 1>& jmp, int64_t base, int64_t ncomb,
                           const dynamic_array<double, 1>& theta);
// Degrees of freedom of the MCAR test: the sum over the groups of the cells of their observed
// items, less ncells and numdp, plus 1. A figure outside the 32-bit range sets overflow and is
// held at the nearest bound.
int32_t md_mcar_df(int32_t ncells, int32_t numdp, int32_t nitems, const dynamic_array<int32_t, 2>& r,
                   const dynamic_array<int32_t, 1>& levs, bool& overflow);

// The completions of one missingness group as offsets from a pattern's base cell (saturated.cpp).
struct md_group_cells {
  int32_t group = 0;  // the group listed, 0 for none
  int32_t nmiss = 0;
  int64_t ncomb = 1;
  std::vector<int64_t> offsets;  // empty when walked
};

// The patterns from..to - 1 of group `group` that reach a block of cells, whose base cells less v
// are their places in the block.
struct md_block_run {
  int32_t group, from, to, v;
};

// The storage of the E-step, taken at the first E-step and kept to the last: fresh pages cost
// more than the step's own work (an E-step of sixteen binary items spent as long in the system,
// mapping and unmapping its lists, as in its sums). marg holds the patterns' probabilities at the
// last E-step, term the sums of the last product by the curvature (at an E-step, the terms of
// its log-likelihood), spread what the last pass spread of each pattern (two values side by
// side); then each thread's odometers and list of a group's completions (the first thread's
// odometers are the caller's), and the list of the passes in pattern order, each sized for the
// longest list a group keeps.
struct md_estep_scratch {
  storage::unfilled_vector<double> marg, term, spread;
  storage::unfilled_vector<int32_t> group_of;
  int64_t ways = 0;  // completions of the patterns with a count, which size the team
  std::vector<dynamic_array<int32_t, 1>> cs, mcs;
  std::vector<md_group_cells> groups;
  md_group_cells serial;
  int planned = 0;  // the team asked for when the threads' storage was taken, 0 before
  int team = 0;     // the team it serves (1 where an odometer could not be had)
  // The passes turned round, made at the first E-step where they fit in kGatheredMost: the
  // patterns with a count that reach held cell i (from 0) are by_cell[at_cell[i] ..
  // at_cell[i + 1]), ascending, so that each cell's sums are gathered in pattern order, on any
  // cut of the cells, instead of spread pattern by pattern. Empty where not made.
  std::vector<int64_t> at_cell;
  std::vector<int32_t> by_cell;
  // A whole table cut into blocks of cells by the values of its last `top` items (the slowest
  // digits of a cell's number), made at the first E-step where the lists fit in kGatheredMost:
  // a block's cells are summed by one thread, group by group, from the runs of patterns that
  // reach it, so that a thread writes only its own cells and reads the patterns' values in
  // order. Group k's completions, as offsets in odometer order, are listed[listed_at[k - 1] ..
  // listed_at[k]), the first low[k] of them those within a block (its missing items below the
  // cut), and it misses missing[k] items; the runs of block b (from 0) are runs[run_at[b] ..
  // run_at[b + 1]), by group, and order lists the blocks as a team takes them. run_at is empty
  // where not made.
  int32_t top = 0;
  int64_t block = 0, blocks = 0;  // cells in a block, and blocks
  std::vector<int64_t> listed_at, low, run_at, order;
  std::vector<int32_t> listed, missing;
  std::vector<md_block_run> runs;
  std::vector<double> pairs;  // each thread's sums of a block at an E-step, two a cell
  std::vector<double> block_most;  // each block's part of md_cell_extras::most
};
// What an E-step on a team may take on beside each held cell's sums, where it takes a cell's
// sums whole on one thread (a whole table cut into blocks), for the accelerated EM to find
// rather than pass over every cell again alone: the EM step theta s / total into em_step (when given), and the
// terms of the gain of a Newton step on each cell alone into gain, in the fit's own arithmetic
// (-0.0, which adds nothing, for a cell whose curvature is not positive), with the largest s of
// a cell whose curvature is positive, from 0, into most. done says whether they were taken.
struct md_cell_extras {
  double* em_step = nullptr;
  double* gain = nullptr;
  double total = 0.0, most = 0.0;
  bool done = false;
};
// One E-step at the held cells' probabilities theta (from 0): the log-likelihood and, for each
// held cell, its derivative s = sum of n / m and curvature h = sum of n / m^2 over the patterns
// the cell completes (n a pattern's count, m its probability); the EM step is then theta s / N.
// positive is false, and nothing is summed, when a pattern with a positive count has a
// probability that is not positive. The patterns' probabilities are shared by a team of at most
// nthreads (saturated_team), the sums taken in pattern order; extras, when given, as
// md_cell_extras says. 0, or -1 after err was written.
int32_t md_estep_sums(const mdinfo& md, const double* theta, dynamic_array<int32_t, 1>& c,
                      dynamic_array<int32_t, 1>& mc, double* s, double* h, double& loglik,
                      bool& positive, int32_t nthreads, md_estep_scratch& scratch,
                      error_type& err, md_cell_extras* extras = nullptr);
// The curvature of the log-likelihood at the last E-step's point times v (both over the held
// cells, from 0): out = sum over the patterns of n u / m^2 on each cell the pattern completes, u
// the pattern's sum of v and m its probability (kept in scratch by md_estep_sums, which must
// have run, positively, at that point). 0, or -1 after err was written.
int32_t md_curvature_times(const mdinfo& md, const double* v, dynamic_array<int32_t, 1>& c,
                           dynamic_array<int32_t, 1>& mc, double* out, int32_t nthreads,
                           md_estep_scratch& scratch, error_type& err);
// The work of one E-step in cells visited: each pattern's completions are visited twice (its
// probability, then its sums), a walked completion (a group of more than 65536) costing about
// four listed ones, and each held cell a few times over.
double md_estep_work(const mdinfo& md);

// ---- Sparse tables (saturated_sparse.cpp) ------------------------------------------------

// Holds the prepared record's table whole or sparse (more than whole_cells cells, and fewer
// completions of its patterns than cells) and allocates md.x; -1, as md_preliminaries reports,
// when the cells held are more than a quarter of the machine's memory holds at 80 bytes a cell.
int32_t md_hold_cells(mdinfo& md, error_type& err);
// Sum of theta over the completions of sorted pattern p of a sparse table, in odometer order.
double md_held_marginal(const mdinfo& md, const double* theta, int64_t p);

}  // namespace zoq::estimation

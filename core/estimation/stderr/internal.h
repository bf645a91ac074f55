// Shared pieces of the standard-error routines: parameter order and the clamped rho copy.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/error.h"
#include "core/estimation/boundary.h"
#include "core/estimation/stderr/stderr.h"
#include "core/estimation/workspace/equality_sets.h"
#include "core/estimation/workspace/workspace.h"
#include "core/storage/allocation.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::stderr_detail {

// Lines the drivers add after a callee's own.
inline constexpr const char* kUnexpectedSe = "Unexpected error in calculating standard errors";
inline constexpr const char* kDerivativesFailed = "Error in finding derivatives.";
inline constexpr const char* kInversionFailed = "Error in inverting information matrix.";
inline constexpr const char* kSeveralTimes = "Not able to get standard errors yet for ZOQ.";

// An answer's indicator of a category, kIndicator[answer == category]: read from a table, not
// taken by a branch, since which category was given follows no pattern.
inline constexpr double kIndicator[2] = {0.0, 1.0};

// One phi parameter: item, class, category.
struct phi_par {
  int32_t j, c, r;
};

// f(phi) for the phi parameters in order: category (outer), class, item (inner), r < nrc(j).
template <class F>
void for_each_phi(const mlworkspace& w, F&& f) {
  for (int32_t r = 1; r <= w.nrcmax - 1; ++r)
    for (int32_t c = 1; c <= w.nc; ++c)
      for (int32_t j = 1; j <= w.nci; ++j)
        if (r < w.nrc(j)) f(phi_par{j, c, r});
}

// Class c carries beta parameters under reference coding.
inline bool beta_class(const mlworkspace& w, int32_t c) { return c != w.baseline_gamma; }
// Class c has a log-share gammatilde under binary coding: all but the focal class and the base
// of the shares.
inline bool share_class(const mlworkspace& w, int32_t c) {
  const int32_t f = w.binary_gamma;
  return c != f && c != (f == 1 ? 2 : 1);
}

using phi_list = std::span<const phi_par>;
using class_list = std::span<const int32_t>;

// The order of the parameters of the sums: the classes of the class regression, ascending
// (beta_class, or share_class under binary coding), and the phi (for_each_phi).
struct param_order {
  class_list cls;
  phi_list phi;
};
// In the workspace's scratch until its next use; false with code 200 in `err` when the scratch
// cannot be had.
bool order_parameters(const mlworkspace& work, bool binary, param_order& out, error_type& err);

// Position of rho cell (j, c, r, g) in an array of rho's shape.
inline size_t rho_cell(const mlworkspace& w, int32_t j, int32_t c, int32_t r, int32_t g) {
  return static_cast<size_t>(j - 1) +
         static_cast<size_t>(w.nci) *
             ((c - 1) + static_cast<size_t>(w.nc) * ((r - 1) + static_cast<size_t>(w.nrcmax) * (g - 1)));
}

// A row with a restriction code other than free on one of its categories.
inline bool row_coded(const mlworkspace& w, int32_t j, int32_t c, int32_t g) {
  for (int32_t r = 1; r <= w.nrc(j); ++r)
    if (w.rho_restrictions(j, c, r, g) != 1) return true;
  return false;
}

// What the probe at 0 read on entry `at` of `verdicts` (a workspace's probed_gamma or
// probed_rho).
inline char probed(const std::vector<char>& verdicts, size_t at) {
  return at < verdicts.size() ? verdicts[at] : boundary::kUnprobed;
}

inline size_t gamma_cell(const mlworkspace& w, int32_t c, int32_t g) {
  return static_cast<size_t>(c - 1) + static_cast<size_t>(w.nc) * static_cast<size_t>(g - 1);
}

inline bool class_empty(const mlworkspace& w, int32_t c, int32_t g) {
  return boundary::held(w.new_gamma(c, g), probed(w.probed_gamma, gamma_cell(w, c, g)));
}

// The rho cells (shape of new_rho; with rows shared by the groups, the first group's) whose
// place on the boundary the settle decides: the cells of rows that fix no cell and are not one
// label over the whole row, in classes with members (in some group, when the rows are shared),
// and of those only the free ones and the labels all of whose cells are such.
std::vector<char> settled_cells(const mlworkspace& w);

// Parameters held fixed because their estimate lies on the boundary (see stderr.h). Only what
// lies there is held: a free cell at 0, or every cell of a label whose value is 0; the rest of
// its row keeps its free directions. A row is held whole where none is left, and the rows of a
// class without members carry no information: they get no standard errors but hold nothing,
// so the labels they share follow the rows with mass.
struct boundary_hold {
  int32_t nci = 0, nc = 0, nstr = 0, nrcmax = 0;
  bool class_regression = false;  // reference coding: classes can be held
  std::vector<char> row;    // rho row (j, c, g): every cell without a standard error
  std::vector<char> empty;  // rho row of a class without members
  std::vector<char> cell;   // rho cell (rho_cell's order): held at the boundary
  std::vector<char> cls;    // class regression of class c in group g
  // Per group, the class its class regression is taken against in the information: the
  // reference class, or where that has no members the group's largest class (see rebase_sets).
  std::vector<int32_t> ref;
  bool any = false;

  size_t row_at(int32_t j, int32_t c, int32_t g) const {
    return static_cast<size_t>(j - 1) + static_cast<size_t>(nci) * ((c - 1) + static_cast<size_t>(nc) * (g - 1));
  }
  size_t cell_at(int32_t j, int32_t c, int32_t r, int32_t g) const {
    return static_cast<size_t>(j - 1) +
           static_cast<size_t>(nci) *
               ((c - 1) + static_cast<size_t>(nc) * ((r - 1) + static_cast<size_t>(nrcmax) * (g - 1)));
  }
  size_t class_at(int32_t c, int32_t g) const {
    return static_cast<size_t>(c - 1) + static_cast<size_t>(nc) * (g - 1);
  }
  bool row_held(int32_t j, int32_t c, int32_t g) const { return row[row_at(j, c, g)] != 0; }
  bool row_empty(int32_t j, int32_t c, int32_t g) const { return empty[row_at(j, c, g)] != 0; }
  // A cell held on its own (its row may keep other directions) or with its row.
  bool cell_held(int32_t j, int32_t c, int32_t r, int32_t g) const {
    return row_held(j, c, g) || cell[cell_at(j, c, r, g)] != 0;
  }
  // Some cell of the row held, the row not held whole.
  bool row_in_part(int32_t j, int32_t c, int32_t g, int32_t nrc) const {
    if (row_held(j, c, g)) return false;
    for (int32_t r = 1; r <= nrc; ++r)
      if (cell[cell_at(j, c, r, g)] != 0) return true;
    return false;
  }
  // Binary coding has no reference class (0): nothing is held with it.
  bool class_held(int32_t c, int32_t g) const {
    return c >= 1 && c <= nc && cls[class_at(c, g)] != 0;
  }
  // The beta of class c in group g under reference coding: held with its class, and all of
  // the group's where the reference class is held (their estimates are then infinite).
  bool beta_held(const mlworkspace& w, int32_t c, int32_t g) const;
  int32_t reference(const mlworkspace& w, int32_t g) const {
    return ref.empty() ? w.baseline_gamma : ref[static_cast<size_t>(g - 1)];
  }
  // The class whose logit against reference(g) the information's class-regression slot of
  // class c carries: its own, but the reference class's in the slot of the working one.
  int32_t slot_class(const mlworkspace& w, int32_t c, int32_t g) const {
    return c == reference(w, g) ? w.baseline_gamma : c;
  }
  // The information's slot of class c in group g held: the class it carries has no members.
  bool slot_held(const mlworkspace& w, int32_t c, int32_t g) const {
    return class_regression && class_held(slot_class(w, c, g), g);
  }
};

// Holds of the fitted model in `w`; class-regression parameters only with reference coding.
boundary_hold find_boundary(const mlworkspace& w, bool class_regression);

// One family's rows as the standard errors see them, read from the load's record of the family
// (`family_restrictions`, record_rows): each row's cells (positions in an array of ncell) and its
// flat row in the record (the M-steps' denominator index), and per cell its restriction code as
// the record has it (0 fixed, 1 free, 2 and up a set) and whether the boundary holds it.
struct family_rows {
  size_t ncell = 0;
  std::vector<std::vector<size_t>> rows;
  std::vector<int64_t> id;
  std::vector<int32_t> code;
  std::vector<char> held;
  bool row_out(size_t a) const;  // no_free_direction of row a
};
// An entry of the record: its code, its flat row (-1: no entry), its place in that row (from 0),
// its cell, and whether the boundary holds that cell.
struct record_place {
  int32_t code = 0;
  int64_t row = -1;
  int32_t k = 0;
  size_t cell = 0;
  bool held = false;
};
// What a flat row is to the standard errors: none of their rows, a row that carries parameters,
// or a row of a class without members, which carries none.
enum class row_use { none, carries, without_members };
// The family's rows from the load's record: entries 1..n of its table as `entry` reads them, and
// its equality sets. The rows that carry parameters enter, and of those without members the ones
// the load found to hold sets spanning rows without a free cell of their own, which settle or
// link those sets for the M-steps whatever their class holds and so bind their directions too;
// rows in the order of their flat index, cells in row order. A workspace that no load analysed
// (one filled by hand) has no record: `entry` then reads its codes cell by cell, and no row
// without members enters.
family_rows record_rows(const equality_sets& sets, int64_t n, size_t ncell, int64_t nrows,
                        const std::function<record_place(int64_t)>& entry,
                        const std::function<row_use(int64_t)>& use);
// A row without a free direction of its own: its cells neither fixed nor held (none where
// `held` is empty) are one or none, or all under one label.
bool no_free_direction(std::span<const int32_t> codes, std::span<const char> held);
// A basis of the changes of the family's cells that keep every row's sum, move the cells of a
// label alike and leave fixed and held cells, the rows without a free direction of their own
// and the labels of these and of held cells where they stand: direction t (of n) at
// [t * ncell, (t + 1) * ncell).
std::vector<double> free_directions(const family_rows& f, int64_t& n);

// The item-response rows of groups 1..ngroups whose labels only make whole rows equal category
// by category (or tie nothing): every two rows that share a label have the same nrc and the
// same labels on all their categories but at most one, no label repeats in a row, no label of a
// held or fixed row appears in a row that moves, and no row fixes some values but not all but
// one. The logistic parameters of such rows are tied cell by cell.
bool labels_tie_whole_rows(const mlworkspace& w, const boundary_hold& hold, int32_t ngroups);
// free_directions of the item-response rows of groups 1..ngroups with members: cells at
// rho_cell.
std::vector<double> label_directions(const mlworkspace& w, const boundary_hold& hold,
                                     int32_t ngroups, int64_t& n);

// The vectors of `basis` (nu each) spread over cells: a cell takes its unknown's change, one
// without (-1) stays; n of them, each unknown.size() long, one after the other.
std::vector<double> in_cells(const std::vector<double>& basis, const std::vector<int64_t>& unknown,
                             size_t nu, int64_t& n);

// The groups' class sizes tied by labels only where two groups that share a label are alike on
// all their classes but at most one (or by labels within groups): the logistic parameters of
// the class regression are then tied cell by cell.
bool labels_tie_whole_groups(const mlworkspace& w);
// free_directions of the class sizes, a row per group: n directions of nc * nstr cells, (c, g)
// at c - 1 + nc (g - 1).
std::vector<double> class_size_directions(const mlworkspace& w, const boundary_hold& hold,
                                          int64_t& n);

// Where group g's reference class has no members, the logits against it are infinite and its
// own direction is the only one its size of 0 holds: the group's class regression is then taken
// in the information against reference(g), a class with members. The slot of that class carries
// the reference class's logit against it, the other slots their own classes' logits against it:
// beta = T theta, T its own inverse, whose column at the working slot of each column of x is -1
// in every slot of that column. Per column of x, the working slot followed by every slot of the
// group (one-based positions after `offset`); none where the group keeps its reference class.
using slot_sets = std::vector<std::vector<int64_t>>;
slot_sets rebase_sets(const mlworkspace& w, const boundary_hold& h, int32_t g, int64_t offset);
// a T on columns, T' a on rows, T' v on a one-based vector.
void rebase_columns(dynamic_array<double, 2>& a, const slot_sets& sets);
void rebase_rows(dynamic_array<double, 2>& a, const slot_sets& sets);
void rebase_vector(double* v, const slot_sets& sets);

// One-based positions of group g's held parameters in an information matrix whose group block
// of the class regression starts after class0 and whose phi start after phi0. A row held in
// part leaves out the phi of its held cells, and where its last category is held, the phi of
// its first free one as well: the others then move the row's free values among themselves.
std::vector<int32_t> held_positions(const mlworkspace& w, const boundary_hold& h, int32_t g,
                                    int64_t class0, int64_t phi0, bool binary);

// Standard errors of group g's held parameters to their reasons (stderr.h: a held cell or class
// kSeHeld, a row of a class without members kSeNoMembers, the other values of a row held whole by
// unmoved) and their cov_b rows and columns to NaN. Fixed values are left as they are.
void blank_held(const mlworkspace& w, const boundary_hold& h, mlresult_type& res, int32_t g);

// Why a probability that no free direction moves has no standard error: at 0 or 1 it lies on the
// boundary, elsewhere the restrictions (with what the boundary holds) determine it. Next to 0
// the probe decides where it read (`probed`); next to 1 the value does, as the rest of its row,
// not the value itself, is what a probe at 0 would read.
inline double unmoved(double estimate, char probed) {
  return boundary::held(estimate, probed) || boundary::held_next_to_one(estimate)
             ? kSeHeld
             : kSeDetermined;
}
inline double unmoved_rho(const mlworkspace& w, int32_t j, int32_t c, int32_t r, int32_t g) {
  return unmoved(w.new_rho(j, c, r, g), probed(w.probed_rho, rho_cell(w, j, c, r, g)));
}
inline double unmoved_gamma(const mlworkspace& w, int32_t c, int32_t g) {
  return unmoved(w.new_gamma(c, g), probed(w.probed_gamma, gamma_cell(w, c, g)));
}

// Copy of new_rho kept inside [1e-20, 1] for the likelihood terms, allocated under
// "<routine>: new_rho".
int32_t clamped_rho(const mlworkspace& work, dynamic_array<double, 4>& rho, const char* routine,
                    error_type& err);

// Runs fill(rho) on the clamped copy made under `routine`, marking deriv as being filled and
// releasing the copy on every way out.
template <class Fill>
int32_t with_clamped_rho(const mlworkspace& work, derivatives_type& deriv, const char* routine,
                         error_type& err, Fill&& fill) {
  deriv.is_empty = 0;
  dynamic_array<double, 4> rho;
  if (clamped_rho(work, rho, routine, err)) return -1;
  const int32_t status = fill(static_cast<const dynamic_array<double, 4>&>(rho));
  if (zoq::dynamic_allocation::dbl4dealloc(rho, err, std::string(routine) + ": new_rho"))
    return -1;
  return status;
}

// Curvature of the rho prior (e prior(r) log rho(r) per row) into slice g; with rho equal
// across groups the EM keeps the first group's row, prior included.
void add_rho_prior_information(const mlworkspace& work, phi_list phis, int32_t np,
                               dynamic_array<double, 3>& neg_phi, int32_t g);


// ---- Information sums ---------------------------------------------------------------------
//
// A case's observed information in (k, phi), k the nk class-regression parameters, is
//   v v' - sum_c p_c z_c z_c' + x  plus, within one item and class, p_c rho (I - rho'),
// with p the posteriors, u = I - rho the residuals of the phi (0 where the item is missing),
// v = (h, p_c(phi) u), z_c = (h_c, u restricted to the phi of class c), and h, h_c and the
// curvature x given by the coding. The sums over the cases are blocked rank-k updates.

// Terms of the coding for case i of the own group: fills head (nk) with h and zhead[c] (zk,
// c from 0) with h_c, and adds w times x into extra (nk x nk, column-major). Returns the text
// of a refusal, or null.
using class_terms = std::function<const char*(int32_t i, double w, double* head,
                                              double* const* zhead, double* extra)>;
// The slot (0 .. zk-1) of class-regression parameter a (0 .. nk-1) in h_c of class c (from 0),
// or -1 when h_c does not hold it.
using head_slots = std::function<int32_t(int32_t c, int32_t a)>;

// In the workspace's scratch, until its next use; the caller may add to them there.
struct information_sums {
  double* head = nullptr;   // nk x nk, column-major
  double* cross = nullptr;  // nk x np
  double* phi = nullptr;    // np x np
};

// Slice g's sums over its cases (every case's phi part when rho is equal across the groups),
// for the first np phi parameters. With threads and scratch from the workspace; the same sums
// for any team. `refused` gets the refusal of the first case that has one (the sums are then
// not made), or null. Returns -1 with code 200 in `err` when the scratch cannot be had.
int32_t sum_information(const mlworkspace& work, phi_list phis,
                        const dynamic_array<double, 4>& rho, int32_t g, int32_t np, int32_t nk,
                        int32_t zk, const head_slots& slot_of, const class_terms& terms,
                        information_sums& out, const char*& refused, error_type& err);

// ---- Scores -------------------------------------------------------------------------------

enum class score_units { group_cases, all_cases, clusters };

struct score_plan {
  const char* routine;
  score_units units;
  int32_t g;        // group of the per-group routine; 1 otherwise (the group whose rho is read)
  int32_t nblocks;  // class-regression blocks in the vector
  int32_t np;
  bool binary = false;
};

// `first` (total score) and `firstcrossprod` (middle matrix) over the plan's units, either
// coding.
int32_t compute_first(const mlworkspace& work, derivatives_type& deriv, const score_plan& plan,
                      error_type& err);

// Every standard error missing (-1) and no Newton step, before a driver fills them.
inline void clear_errors_and_step(mlresult_type& res) {
  res.std_gamma.fill(-1.0);
  res.std_beta.fill(-1.0);
  res.std_rho.fill(-1.0);
  res.step_gamma.clear();
  res.step_rho.clear();
  res.step_beta.clear();
  res.linear_step_gamma.clear();
  res.linear_step_rho.clear();
  res.damped_gamma.clear();
  res.damped_rho.clear();
  res.newton_rise = 0.0;
  res.ascent_gamma.clear();
  res.ascent_rho.clear();
  res.ascent_class.clear();
}

// The total score of the reference coding (the gradient of the penalised log-likelihood in its
// parameters) over every case, or group g's with per_group, into out in the order of `first`.
int32_t total_score(const mlworkspace& work, bool per_group, int32_t g, std::vector<double>& out,
                    error_type& err);

// Group g's share of the Newton step into the result's step arrays (sized and zeroed at the
// first group): the step dbeta of its class regression (nbeta, in the coordinates of
// rebase_sets) and dphi of its phi (nphi), carried to gamma, rho and beta.
// `kind` says which of the result's steps it is: Newton's in the logits, taken in them, or in
// the probabilities, taken along them; or a direction along which the objective curves up.
enum class step_kind { logits, probabilities, ascent };
int32_t add_group_step(const mlworkspace& work, const boundary_hold& hold, int32_t g,
                       const double* dbeta, const double* dphi, mlresult_type& res,
                       step_kind kind, error_type& err);
// Group g's phi step dphi (nphi) carried to its rho cells in `step_rho` (new_rho's layout).
int32_t add_rho_step(const mlworkspace& work, int32_t g, const double* dphi,
                     std::vector<double>& step_rho, error_type& err);
// Group g's share of a direction of negative curvature where the class sizes are a regression
// on covariates or binary coded: slot a of its class-regression part dclass is the logit of
// class slots[a].first per column slots[a].second of the design (into ascent_class), dphi goes
// to ascent_rho. The arrays are sized and zeroed at the first group.
int32_t add_class_ascent(const mlworkspace& work, int32_t g, const double* dclass,
                         const std::vector<std::pair<int32_t, int32_t>>& slots, const double* dphi,
                         mlresult_type& res, error_type& err);
// Whether a Newton step can be carried back from the information's coordinates: the
// reference coding without covariates, every class size taken against its reference class.
bool step_possible(const mlworkspace& work, const boundary_hold& hold);
// A direction along which the objective curves up, where the information `info` restricted to
// the columns `cols` (1-based) has one, as long as info's side (empty otherwise): Cholesky's
// factor column by column, a pivot within 1e-10 of 0 (relative to its diagonal) passed over as
// a direction the information does not see; the first pivot clearly below 0 is the Schur
// complement s < 0 of the columns before it, and v = (-A11^-1 a, 1, 0...) has v' I v = s.
// Whether the objective rises along it is for the caller to see.
std::vector<double> curving_up(const dynamic_array<double, 2>& info,
                               const std::vector<int64_t>& cols);

}  // namespace zoq::estimation::stderr_detail

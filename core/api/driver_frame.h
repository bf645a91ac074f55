// What both run routines share: the logical bytes of the C boundary, the records their outputs
// are named in, the objects of one call and the steps of a fit both take, the hand-back of the
// error text as character codes, one catch policy, the shape-checked copy of results to the
// caller, and the ordered release at the end of a call on both the success and failure path.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "core/api/zoqcore.h"
#include "core/errors/error.h"
#include "core/errors/report.h"
#include "core/estimation/fitstats/fitstats.h"
#include "core/estimation/results.h"
#include "core/estimation/workspace/workspace.h"
#include "core/model/dataset.h"
#include "core/model/model.h"
#include "core/model/param.h"
#include "core/storage/allocation.h"
#include "core/storage/dynamic_array.h"

namespace zoq::api {

// The libraries the drivers call, under the short names every driver file uses.
namespace da = zoq::dynamic_allocation;
namespace ds = zoq::dataset;
namespace es = zoq::estimation;
namespace pm = zoq::param;

// ---- Logical bytes of the boundary ---------------------------------------------------------
inline constexpr uint8_t kTrueByte = 0xFF;

// Only bit 0 counts, so any odd byte is true.
inline bool byte_is_true(uint8_t b) { return (b & 1u) != 0; }
inline uint8_t to_byte(bool b) { return b ? kTrueByte : 0; }
// A byte handed to a four-byte logical keeps its sign: 0xFF becomes -1.
inline logical widen_byte(uint8_t b) { return logical::from_raw(static_cast<int8_t>(b)); }

// The library's interface version, compared element by element by checkversion: the triple of
// the argument lists in zoqcore.h, one digit each, held as texts.
static_assert(ZOQCORE_INTERFACE_VERSION_MAJOR >= 0 && ZOQCORE_INTERFACE_VERSION_MAJOR <= 9 &&
              ZOQCORE_INTERFACE_VERSION_MINOR >= 0 && ZOQCORE_INTERFACE_VERSION_MINOR <= 9 &&
              ZOQCORE_INTERFACE_VERSION_PATCH >= 0 && ZOQCORE_INTERFACE_VERSION_PATCH <= 9);
inline constexpr char kInterfaceVersionText[3] = {
    static_cast<char>('0' + ZOQCORE_INTERFACE_VERSION_MAJOR),
    static_cast<char>('0' + ZOQCORE_INTERFACE_VERSION_MINOR),
    static_cast<char>('0' + ZOQCORE_INTERFACE_VERSION_PATCH)};
// The version texts name the same triple.
static_assert(estimation::kVersionText[0] == kInterfaceVersionText[0] &&
              estimation::kVersionText[2] == kInterfaceVersionText[1] &&
              estimation::kVersionText[4] == kInterfaceVersionText[2] &&
              estimation::kVersionText.substr(5, 1) == " ");

// ---- Settings and outputs both run routines share ------------------------------------------
// How every EM fit of a call runs.
struct em_settings {
  int32_t maxiter;
  double criterion;
  int32_t cores;
};

// The final fit's outputs, named after the exports' arguments.
struct fit_outputs {
  uint8_t* converged;
  int32_t* iterations;
  double* llvec;   // [maxiter]
  double* madvec;  // [maxiter]
  double* loglik;
  uint8_t* overflow;
  int32_t* apparent_df;
  uint8_t* fit_stats_valid;
  double* g2;
  double* aic;
  double* bic;
  double* cat_loglik;
  double* cat_g2;
  int32_t* cat_df;
  int32_t* n_params_counts;  // [5]
};

// The further criteria only the latent class routine returns.
struct class_criteria {
  double* caic;
  double* abic;
  double* entropy_raw;
  double* entropy;
};

// The outputs of the covariate tests, one element per tested covariate.
struct test_outputs {
  double* loglik;
  double* g2;
  double* p;
  int32_t* status;  // in/out
  int32_t* seed;
};

// ---- Objects of one call -------------------------------------------------------------------
// The workspace and result record start in their empty state; the three record pointers are set
// once obtained through the workspace (which owns them) and only then released by the frame.
struct driver_objects {
  estimation::mlworkspace work;
  estimation::mlresult_type result;
  dataset::dataset_type* dataset = nullptr;
  model::model_type* model = nullptr;
  param::param_type* param = nullptr;
  error_type main_err;  // every step reports here; the only record handed back
  error_type test_err;  // refits of the covariate tests only
  // Why refits of the covariate tests failed; handed back by a call that succeeds.
  error_type refit_notes;
  // The reported fit stopped at MAXITER with a probability near 0 still rising, or with the
  // M-step of sets that span rows short of its maximum: handed back as notes in the message (the
  // error flag clear), see write_fit_notes.
  estimation::rising_estimate rising;
  estimation::short_sets held_short;
  // The settle of the boundary ran out before the standard errors were computed: handed back
  // as a last line of the message (the error flag clear), see kBoundaryUnsettled.
  bool boundary_unsettled = false;
  // The point called converged is a saddle: the standard errors' information has a direction
  // along which what the fit maximises rises. Handed back as a last line, see kNotAMaximum.
  bool not_a_maximum = false;
  // The Newton steps after the EM's stop ended where their next would still move this value:
  // the fit is not called converged. Handed back as a last line, see kStillMoving.
  estimation::rising_estimate still_moving;
  // The reported fit stopped at MAXITER with a free value next to 0 still far from the limit
  // its EM steps were taking it to: handed back as a last line, see kStillApproaching.
  estimation::rising_estimate approaching;
  // Why a call that succeeded has no standard errors (ZOQCORE_SE_*, 0 none): handed back as a
  // last line of the message, see kSeWithheld.
  int32_t se_withheld = 0;
};

// get_dataset, get_model, get_param in this order, each counted as obtained once it succeeds.
int32_t obtain_records(driver_objects& objects);

// The flags and count a failed call leaves: not converged, no fit statistics, iterations -1.
void clear_fit_outputs(const fit_outputs& out);

// The shape vector handed to put_dims: the nine leading entries, then the category count of
// each item. Counts past the most items a data set takes are left out: the data set refuses
// such a number of items before the vector is used.
int32_t fill_shape_vector(dynamic_array<int32_t, 1>& dims, const std::array<int32_t, 9>& head,
                          const int32_t* counts, int32_t items, std::string_view object,
                          error_type& err);

// One EM fit of the loaded model into the result record, reporting into the main record; the
// posteriors kept as `kept` says.
int32_t fit_model(driver_objects& objects, const em_settings& em,
                  es::posteriors_kept kept = {});

// The result's convergence flag and iteration count into the caller's outputs.
int32_t read_convergence(driver_objects& objects, const fit_outputs& out, bool& converged);

// The convergence of the fit without covariates whose estimates become the stabilizing priors:
// 0 when it converged, else the call fails at `where` with the iteration count, `advice`
// running on after it and `advice_line` below (each left out when empty).
int32_t require_stabilization_converged(driver_objects& objects, const fit_outputs& out,
                                        std::string_view where, std::string_view advice = {},
                                        std::string_view advice_line = {});

// The start of that fit's class sizes or status probabilities: each row of `n` consecutive cells
// keeps the share its fixed cells (code 0) leave and spreads it evenly over its free cells. Its
// maximum can be flat along a probability heading to 0, where EM stops at a point that hangs on
// the start; started so, the prior, part of the model, does not hang on START=.
void spread_rows_evenly(double* x, const int32_t* codes, int64_t size, int64_t n);

// Convergence, log-likelihood, apparent degrees of freedom, parameter counts and histories of
// the final fit, through the driver's scratch arrays (which it releases).
int32_t copy_fit_summary(driver_objects& objects, const fit_outputs& out, int32_t maxiter,
                         dynamic_array<int32_t, 1>& n_params, dynamic_array<double, 1>& llvec,
                         dynamic_array<double, 1>& madvec);

// The fit statistics (when `with_statistics`: a model without covariates), with `more` when
// given and the category statistics when answers are missing, the saturated model of an
// incomplete table as `saturated` says; then the overflow flag. A failure of the statistics
// themselves does not end the call: its lines stay in the main record and head the text should a
// later step fail, and fit_stats_valid stays false.
int32_t copy_fit_statistics(driver_objects& objects, const fit_outputs& out, bool with_statistics,
                            bool has_missing, const class_criteria* more,
                            const es::saturated_source& saturated);

// The saturated model the caller asks for through the exports' `saturated` argument, with the
// values it gives in cat_loglik, cat_g2 and cat_df read on entry.
es::saturated_source saturated_request(int32_t saturated, const double* cat_loglik,
                                       const double* cat_g2, const int32_t* cat_df);

// ---- Error text ----------------------------------------------------------------------------
// Joins the lines of `err` (CR LF between lines) into message_codes, one code 0..255 per
// element and 32 after the text, cut to message_length - 1 characters so that the 0 written
// right after the last non-blank character always fits. With message_length < 1 nothing.
void write_message_text(const error_type& err, int32_t message_length, int32_t* message_codes);

// A call that succeeded with a fit stopped at MAXITER short of its maximum: the message holds a
// line for each reason, CR LF between them, the error flag clear. A probability near 0 still
// rising: "Still rising at MAXITER: K I1 I2 I3 I4 I5 I6 V F" (the family K, 1 gamma, 2 rho,
// 3 delta, 4 tau, 5 big_rho; its indices in the order of its array, 0 past its rank; its value V
// and the factor F of the last iteration). The M-step of sets that span rows short of its
// maximum in the last iteration: "Sets short at MAXITER: F N" (the families F, bit K - 1 for
// family K; N iterations fell short). Nothing is written otherwise.
void write_fit_notes(const estimation::rising_estimate& rising,
                     const estimation::short_sets& held_short, int32_t message_length,
                     int32_t* message_codes);

// The line a successful call adds at the end of its message when the settle of the boundary
// ran out (a line of its own after any other text, CR LF between them).
inline constexpr const char* kBoundaryUnsettled = "Boundary not settled at MAXITER";
void append_message_line(const char* line, int32_t message_length, int32_t* message_codes);
// The line a successful call adds when its converged point is a saddle, not a maximum.
inline constexpr const char* kNotAMaximum = "Converged point not a maximum";
// The line a successful call adds when the Newton steps after the EM ended where their next
// would still move a value: "Still moving after the Newton steps: K I1 I2 I3 I4 I5 I6 V D" (as the note of a value
// still rising, with the value V and the change D their next step would make).
inline constexpr const char* kStillMoving = "Still moving after the Newton steps:";
void append_still_moving(const estimation::rising_estimate& moving, int32_t message_length,
                         int32_t* message_codes);
// The line a successful call adds when the fit stopped at MAXITER with a free value next to 0
// still far from the limit its EM steps were taking it to: "Still approaching at MAXITER: K I1
// I2 I3 I4 I5 I6 V L" (as the note of a value still rising, with its value V and that limit L).
inline constexpr const char* kStillApproaching = "Still approaching at MAXITER:";
void append_still_approaching(const estimation::rising_estimate& approaching,
                              int32_t message_length, int32_t* message_codes);
// The line "Standard errors withheld: k" (k a ZOQCORE_SE_* reason), appended likewise.
inline constexpr const char* kSeWithheld = "Standard errors withheld:";
void append_se_withheld(int32_t reason, int32_t message_length, int32_t* message_codes);

// write_message_text, then raises the flag.
void write_error_text(const error_type& err, uint8_t* error_flag, int32_t message_length,
                      int32_t* message_codes);

// Whether the lines of `err`, joined into a message text of message_length characters as the
// error exit joins them, contain `phrase`.
bool message_text_contains(const error_type& err, int32_t message_length,
                           std::string_view phrase);

// Appends every line of `from` to `to` and marks `to` as failed.
void adopt_error_lines(const error_type& from, error_type& to);

// Whether a failed report says that storage ran short: the table's code line, or the saturated
// model's own line for its local storage; only the lines after `after` where it is given (one
// of err's lines, or null for all). A stage whose failure the call survives fails the call for
// this all the same: surviving it would hand back another result than a call with the storage,
// or name another cause.
bool storage_ran_short(const error_type& err, const error_line* after = nullptr);

// ---- Release at the end of a call ----------------------------------------------------------
// Runs releases in order. On the success path the first failing release turns the call into a
// failure carrying that release's lines; from then on, and on the failure path throughout,
// release failures are ignored and add nothing to the main record.
class release_sequence {
 public:
  release_sequence(error_type& main_err, bool failing) : main_err_(main_err), ignore_(failing) {}

  // `release` is called with an error record and returns 0 or -1.
  template <class Release>
  void run(Release&& release) {
    error_type scratch;
    if (release(scratch) != 0 && !ignore_) {
      adopt_lines(scratch);
      failed_ = true;
      ignore_ = true;
    }
  }
  // One working array of a driver, through the release routine of its kind and rank; `name`
  // names it in a failure.
  template <class T, int R>
  void release(dynamic_array<T, R>& array, std::string_view name) {
    run([&](error_type& e) { return da::release_array(array, e, name); });
  }
  bool failed() const { return failed_; }

 private:
  void adopt_lines(const error_type& scratch);
  error_type& main_err_;
  bool ignore_;
  bool failed_ = false;
};

// The parameter set, model and data set (each only when obtained), then the result record and
// the workspace.
void release_objects(release_sequence& seq, driver_objects& objects);

// Ends a call. On the failure path the main record's text goes to the caller first; then the
// driver's working arrays (release_arrays(seq), in the driver's order) and the objects are
// released, a failed release on the success path becoming the call's failure; finally the
// records are emptied. A successful call leaves error_flag untouched, and message_codes too
// unless a covariate test's refit failed: then they hold the refit notes.
template <class ReleaseArrays>
void finish_call(driver_objects& objects, bool failing, ReleaseArrays&& release_arrays,
                 uint8_t* error_flag, int32_t message_length, int32_t* message_codes) {
  if (failing) write_error_text(objects.main_err, error_flag, message_length, message_codes);
  else if (objects.refit_notes.first_line != nullptr)
    write_message_text(objects.refit_notes, message_length, message_codes);
  release_sequence seq(objects.main_err, failing);
  release_arrays(seq);
  release_objects(seq, objects);
  if (seq.failed()) write_error_text(objects.main_err, error_flag, message_length, message_codes);
  // Notes of covariate refits come only after a converged fit, this one only after another.
  if (!failing && !seq.failed() && objects.refit_notes.first_line == nullptr)
    write_fit_notes(objects.rising, objects.held_short, message_length, message_codes);
  if (!failing && !seq.failed() && objects.boundary_unsettled)
    append_message_line(kBoundaryUnsettled, message_length, message_codes);
  if (!failing && !seq.failed() && objects.not_a_maximum)
    append_message_line(kNotAMaximum, message_length, message_codes);
  if (!failing && !seq.failed() && objects.still_moving.kind != estimation::kRisingNone)
    append_still_moving(objects.still_moving, message_length, message_codes);
  if (!failing && !seq.failed() && objects.approaching.kind != estimation::kRisingNone)
    append_still_approaching(objects.approaching, message_length, message_codes);
  if (!failing && !seq.failed() && objects.se_withheld != 0)
    append_se_withheld(objects.se_withheld, message_length, message_codes);
  clear_error(objects.main_err);
  clear_error(objects.test_err);
  clear_error(objects.refit_notes);
}

// Reports an exception that reached the top of a call into the main record: storage the
// standard library could not get as an allocation failure (code 200), anything else as
// "Unexpected error.". To be called from inside a catch block.
void report_exception(error_type& err, std::string_view where);

// One call of a run routine: `analysis()` (0, or -1 with the trace in the main record) under
// one catch policy, so no exception crosses the C boundary; then finish_call.
template <class Analysis, class ReleaseArrays>
void run_call(driver_objects& objects, std::string_view where, Analysis&& analysis,
              ReleaseArrays&& release_arrays, uint8_t* error_flag, int32_t message_length,
              int32_t* message_codes) {
  bool failing = true;
  try {
    failing = analysis() != 0;
  } catch (...) {
    report_exception(objects.main_err, where);
  }
  finish_call(objects, failing, release_arrays, error_flag, message_length, message_codes);
}

// The body of an export: the driver's call state over its argument record, the fit outputs
// cleared before anything can fail, then `analysis(call)` under run_call, with
// `release_arrays(seq, call)` releasing the driver's working arrays at the end.
template <class Call, class Args>
void run_export(const Args& args, std::string_view where, int32_t (*analysis)(Call&),
                void (*release_arrays)(release_sequence&, Call&), uint8_t* error_flag,
                int32_t message_length, int32_t* message_codes) {
  Call call(args);
  run_call(
      call.obj, where,
      [&] {
        clear_fit_outputs(args.fit);
        return analysis(call);
      },
      [&](release_sequence& seq) { release_arrays(seq, call); }, error_flag, message_length,
      message_codes);
}

// ---- Results handed to the caller ----------------------------------------------------------
// The number of elements of an array of these extents (negative extents count as 0).
template <size_t N>
int64_t element_count(const std::array<int64_t, N>& extents) {
  int64_t n = 1;
  for (int64_t e : extents) n *= std::max<int64_t>(e, 0);
  return n;
}

// Copies a library array into the caller's array of the extents the arguments give. A shape
// that disagrees with the library's (an nrcmax that is not the largest category count) is
// refused with code 301 naming the argument, rather than clipped or written past the caller's
// storage.
template <class T, int R, size_t N>
int32_t copy_out(const dynamic_array<T, R>& from, T* to, const std::array<int64_t, N>& extents,
                 std::string_view name, std::string_view where, error_type& err) {
  static_assert(N == static_cast<size_t>(R));
  const int64_t n = element_count(extents);
  bool same = true;
  for (int k = 0; k < R; ++k) same = same && from.extent(k + 1) == extents[static_cast<size_t>(k)];
  if (n == 0 && from.size() == 0) return 0;
  if (!same) return report_error(err, where, {name}, kErrNonConformable);
  std::copy_n(from.data(), n, to);
  return 0;
}

// A result fetched by `get` (a getter of the parameter set or of the result record) from
// `source` into the driver's scratch array, then copied out as copy_out does.
template <class Source, class T, int R, size_t N>
int32_t fetch_out(int32_t (*get)(dynamic_array<T, R>&, const Source&, error_type&),
                  const Source& source, dynamic_array<T, R>& scratch, T* to,
                  const std::array<int64_t, N>& extents, std::string_view name,
                  std::string_view where, error_type& err) {
  if (get(scratch, source, err) != 0) return -1;
  return copy_out(scratch, to, extents, name, where, err);
}

// A history as long as the iterations ran, into the caller's array of `room` (maxiter)
// elements; elements beyond the iterations keep the caller's values. A caller that passes no
// array wants no history.
template <class T>
void copy_history(const dynamic_array<T, 1>& from, T* to, int32_t room) {
  if (to == nullptr) return;
  std::copy_n(from.data(), std::min<int64_t>(from.size(), std::max(room, 0)), to);
}

}  // namespace zoq::api

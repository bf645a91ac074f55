#include "core/api/driver_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/api/zoqcore.h"
#include "core/estimation/boundary.h"
#include "core/estimation/em.h"
#include "core/estimation/fitstats/fitstats.h"
#include "core/estimation/regression_limits.h"


// The procedures name the START= zeros the library probes: one threshold on both sides.
static_assert(zoq::estimation::boundary::kStartAtZero == ZOQCORE_START_AT_ZERO);
// The procedures lift START= values in rows that covariates predict below what the regressions
// read as heading to 0: one level on both sides.
static_assert(zoq::estimation::boundary::kVanishing == ZOQCORE_HEADING_TO_ZERO);
namespace zoq::api {

int32_t obtain_records(driver_objects& objects) {
  dataset::dataset_type* dataset = nullptr;
  if (estimation::get_dataset(dataset, objects.work, objects.main_err) != 0) return -1;
  objects.dataset = dataset;
  model::model_type* model = nullptr;
  if (estimation::get_model(model, objects.work, objects.main_err) != 0) return -1;
  objects.model = model;
  param::param_type* param = nullptr;
  if (estimation::get_param(param, objects.work, objects.main_err) != 0) return -1;
  objects.param = param;
  return 0;
}

int32_t fill_shape_vector(dynamic_array<int32_t, 1>& dims, const std::array<int32_t, 9>& head,
                          const int32_t* counts, int32_t items, std::string_view object,
                          error_type& err) {
  const int32_t kept = std::clamp(items, 0, ds::kMaxItems);
  if (da::int1_alloc(dims, kept + 9, err, {}, object) != 0) return -1;
  std::copy(head.begin(), head.end(), dims.data());
  std::copy_n(counts, kept, dims.data() + 9);
  return 0;
}

void clear_fit_outputs(const fit_outputs& out) {
  *out.converged = 0;
  *out.fit_stats_valid = 0;
  *out.iterations = -1;
}

int32_t fit_model(driver_objects& objects, const em_settings& em, es::posteriors_kept kept) {
  return es::run_em_modelfit(objects.work, objects.result, objects.main_err, em.maxiter,
                             em.criterion, em.cores, kept);
}

int32_t read_convergence(driver_objects& objects, const fit_outputs& out, bool& converged) {
  logical flag;
  if (es::get_converged(flag, objects.result, objects.main_err) != 0) return -1;
  converged = static_cast<bool>(flag);
  *out.converged = to_byte(converged);
  return es::get_iter(*out.iterations, objects.result, objects.main_err);
}

void spread_rows_evenly(double* x, const int32_t* codes, int64_t size, int64_t n) {
  for (int64_t r = 0; r + n <= size; r += n) {
    double free_mass = 0.0;
    int64_t n_free = 0;
    for (int64_t k = r; k < r + n; ++k)
      if (codes[k] != 0) {
        free_mass += x[k];
        ++n_free;
      }
    for (int64_t k = r; k < r + n; ++k)
      if (codes[k] != 0) x[k] = free_mass / static_cast<double>(n_free);
  }
}

namespace {

// The iterations over which a stop at MAXITER must have left the objective flat.
constexpr int32_t kFlatIterations = 10;

// A fit without covariates stopped at MAXITER only because a value next to 0 still creeps up
// (its factor a hair above 1, its row's slope above the boundary's kFlat) is at its maximum as
// the stabilizing priors read it: the change criterion met, no M-step short, and what the fit
// maximises no higher over the last iterations than the rounding of its sum (the boundary's
// kHigher). The creeping value moves the objective by less than the criterion can see, and the
// class sizes or status probabilities the priors take by less still. One whose objective
// still rises, or held by anything else, did not converge.
bool stabilization_settled(const es::mlresult_type& r) {
  if (r.rising.kind == es::kRisingNone || r.held_short.families != 0) return false;
  const int64_t n = std::min<int64_t>(r.iter, r.llvec.size());
  if (n <= kFlatIterations || r.madvec.size() < n) return false;
  const double last = r.llvec(n), before = r.llvec(n - kFlatIterations);
  return std::isfinite(last) && last - before <= es::boundary::rounding_of(last);
}

}  // namespace

int32_t require_stabilization_converged(driver_objects& objects, const fit_outputs& out,
                                        std::string_view where, std::string_view advice,
                                        std::string_view advice_line) {
  bool converged = false;
  if (read_convergence(objects, out, converged) != 0) return -1;
  if (converged || stabilization_settled(objects.result)) return 0;
  message_line after("after ");
  after.num(*out.iterations, 12).add(" iterations.").add(advice);
  return report_error(objects.main_err, where,
                      {"No-covariates model for stabilization did not converge", after.view(),
                       advice_line});
}

int32_t copy_fit_summary(driver_objects& objects, const fit_outputs& out, int32_t maxiter,
                         dynamic_array<int32_t, 1>& n_params, dynamic_array<double, 1>& llvec,
                         dynamic_array<double, 1>& madvec) {
  const es::mlresult_type& r = objects.result;
  error_type& err = objects.main_err;
  bool converged = false;
  if (read_convergence(objects, out, converged) != 0) return -1;
  objects.rising = converged ? es::rising_estimate{} : r.rising;
  objects.held_short = converged ? es::short_sets{} : r.held_short;
  objects.approaching = converged ? es::rising_estimate{} : r.approaching;
  if (es::get_loglik(*out.loglik, r, err) != 0) return -1;
  if (es::get_apparent_df(*out.apparent_df, r, err) != 0) return -1;
  if (es::n_params_estimated(n_params, objects.work, err) != 0) return -1;
  std::copy_n(n_params.data(), std::min<int64_t>(n_params.size(), 5), out.n_params_counts);
  if (es::get_llvec(llvec, r, err) != 0) return -1;
  copy_history(llvec, out.llvec, maxiter);
  if (es::get_madvec(madvec, r, err) != 0) return -1;
  copy_history(madvec, out.madvec, maxiter);
  return 0;
}

bool storage_ran_short(const error_type& err, const error_line* after) {
  const std::string_view code_line = error_code_text(kErrAlloc);
  constexpr std::string_view kLocals = "Could not allocate one or more of the local variables.";
  for (const error_line* line = after != nullptr ? after->next_line : err.first_line;
       line != nullptr; line = line->next_line) {
    const std::string_view text = line->text();
    if (text.substr(0, code_line.size()) == code_line || text.substr(0, kLocals.size()) == kLocals)
      return true;
  }
  return false;
}

int32_t copy_fit_statistics(driver_objects& objects, const fit_outputs& out, bool with_statistics,
                            bool has_missing, const class_criteria* more,
                            const es::saturated_source& saturated) {
  const es::mlresult_type& r = objects.result;
  error_type& err = objects.main_err;
  bool computed = false;
  if (with_statistics) {
    // Statistics that cannot be had are left out with a warning, but storage that runs short
    // fails the call as it does anywhere else: the warning would name another cause.
    error_type stats_err;
    computed = es::run_compute_fit_stats(objects.work, objects.result, stats_err, saturated) == 0;
    if (!computed) {
      adopt_error_lines(stats_err, err);
      if (storage_ran_short(stats_err)) return -1;
    }
  }
  if (computed) {
    if (es::get_G2(*out.g2, r, err) != 0 || es::get_aic(*out.aic, r, err) != 0 ||
        es::get_bic(*out.bic, r, err) != 0)
      return -1;
    if (more != nullptr &&
        (es::get_abic(*more->abic, r, err) != 0 || es::get_caic(*more->caic, r, err) != 0))
      return -1;
    if (has_missing &&
        (es::get_cat_loglik(*out.cat_loglik, r, err) != 0 ||
         es::get_cat_g2(*out.cat_g2, r, err) != 0 || es::get_cat_df(*out.cat_df, r, err) != 0))
      return -1;
    *out.fit_stats_valid = kTrueByte;
  }
  // The entropy needs the posteriors alone: with covariates, or where the statistics could not
  // be had, it is given all the same; where they were had, it is theirs.
  if (more != nullptr && computed) {
    *more->entropy_raw = r.entropyraw;
    *more->entropy = r.entropy;
  } else if (more != nullptr) {
    es::posterior_entropy(objects.work, r.post_cls, *more->entropy_raw, *more->entropy);
  }
  bool overflow = false;
  if (es::get_overflow(overflow, r, err) != 0) return -1;
  *out.overflow = to_byte(overflow);
  return 0;
}

es::saturated_source saturated_request(int32_t saturated, const double* cat_loglik,
                                       const double* cat_g2, const int32_t* cat_df) {
  es::saturated_source source;
  if (saturated == ZOQCORE_SATURATED_SKIP) source.what = es::saturated_source::kind::skip;
  if (saturated == ZOQCORE_SATURATED_GIVEN) {
    source.what = es::saturated_source::kind::given;
    source.loglik = *cat_loglik;
    source.mcar_g2 = *cat_g2;
    source.df = *cat_df;
  }
  return source;
}

// The notes come after the call's catch: they are written from fixed buffers, asking for no
// memory, so that nothing can throw there.
void write_fit_notes(const es::rising_estimate& rising, const es::short_sets& held_short,
                     int32_t message_length, int32_t* message_codes) {
  if (message_length < 1 || (rising.kind == es::kRisingNone && held_short.families == 0)) return;
  char text[400];
  int used = 0;
  if (rising.kind != es::kRisingNone)
    used = std::snprintf(text, sizeof text, "Still rising at MAXITER: %d %d %d %d %d %d %d %.17g %.17g",
                         rising.kind, rising.index[0], rising.index[1], rising.index[2],
                         rising.index[3], rising.index[4], rising.index[5], rising.value,
                         rising.factor);
  used = std::clamp(used, 0, static_cast<int>(sizeof text) - 1);
  if (held_short.families != 0)
    used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used),
                          "%sSets short at MAXITER: %u %d", used > 0 ? "\r\n" : "",
                          held_short.families, held_short.iterations);
  used = std::clamp(used, 0, static_cast<int>(sizeof text) - 1);
  const int64_t length = std::min<int64_t>(used, int64_t{message_length} - 1);
  for (int64_t i = 0; i < length; ++i) message_codes[i] = static_cast<unsigned char>(text[i]);
  message_codes[length] = 0;
  for (int64_t i = length + 1; i < message_length; ++i) message_codes[i] = 32;
}

namespace {

void append_estimate_line(const char* head, const es::rising_estimate& v, int32_t message_length,
                          int32_t* message_codes) {
  char text[200];
  std::snprintf(text, sizeof text, "%s %d %d %d %d %d %d %d %.17g %.17g", head, v.kind,
                v.index[0], v.index[1], v.index[2], v.index[3], v.index[4], v.index[5], v.value,
                v.factor);
  append_message_line(text, message_length, message_codes);
}

}  // namespace

void append_still_moving(const es::rising_estimate& moving, int32_t message_length,
                         int32_t* message_codes) {
  append_estimate_line(kStillMoving, moving, message_length, message_codes);
}

void append_still_approaching(const es::rising_estimate& approaching, int32_t message_length,
                              int32_t* message_codes) {
  append_estimate_line(kStillApproaching, approaching, message_length, message_codes);
}

void append_message_line(const char* line, int32_t message_length, int32_t* message_codes) {
  // The text so far ends at its 0; a message never written holds none.
  int64_t end = 0;
  while (end < message_length && message_codes[end] != 0) ++end;
  if (end == message_length) end = 0;
  const int64_t gap = end > 0 ? 2 : 0, size = static_cast<int64_t>(std::strlen(line));
  if (int64_t{message_length} - 1 - end < gap + size) return;
  if (gap > 0) message_codes[end] = '\r', message_codes[end + 1] = '\n';
  for (int64_t i = 0; i < size; ++i)
    message_codes[end + gap + i] = static_cast<unsigned char>(line[i]);
  message_codes[end + gap + size] = 0;
}

void append_se_withheld(int32_t reason, int32_t message_length, int32_t* message_codes) {
  char line[48];
  std::snprintf(line, sizeof line, "%s %d", kSeWithheld, static_cast<int>(reason));
  append_message_line(line, message_length, message_codes);
}

void write_message_text(const error_type& err, int32_t message_length, int32_t* message_codes) {
  if (message_length >= 1) {
    // One element is held back for the terminating 0, so a full buffer still ends.
    const int64_t text_length = int64_t{message_length} - 1;
    int64_t last_nonblank = 0;
    try {
      std::string text(static_cast<size_t>(text_length), ' ');
      get_error_message(err, text.data(), text_length);
      for (int64_t i = 0; i < text_length; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
        message_codes[i] = ch;
        if (ch != ' ') last_nonblank = i + 1;
      }
    } catch (const std::bad_alloc&) {
      last_nonblank = 0;  // no room for the text: an empty message
    }
    for (int64_t i = last_nonblank; i < message_length; ++i) message_codes[i] = 32;
    message_codes[last_nonblank] = 0;
  }
}

void write_error_text(const error_type& err, uint8_t* error_flag, int32_t message_length,
                      int32_t* message_codes) {
  write_message_text(err, message_length, message_codes);
  *error_flag = kTrueByte;
}

bool message_text_contains(const error_type& err, int32_t message_length,
                           std::string_view phrase) {
  if (message_length < 1) return false;
  try {
    std::string text(static_cast<size_t>(message_length), ' ');
    get_error_message(err, text.data(), message_length);
    return text.find(phrase) != std::string::npos;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void adopt_error_lines(const error_type& from, error_type& to) {
  for (const error_line* line = from.first_line; line != nullptr; line = line->next_line)
    add_error_line(line->text(), to);
  to.error_status = -1;
}

void release_sequence::adopt_lines(const error_type& scratch) {
  adopt_error_lines(scratch, main_err_);
}

void release_objects(release_sequence& seq, driver_objects& objects) {
  if (objects.param != nullptr)
    seq.run([&](error_type& e) { return param::nullify_param(*objects.param, e); });
  if (objects.model != nullptr)
    seq.run([&](error_type& e) { return model::nullify_model(*objects.model, e); });
  if (objects.dataset != nullptr)
    seq.run([&](error_type& e) { return dataset::nullify_dataset(*objects.dataset, e); });
  seq.run([&](error_type& e) { return estimation::nullify_mlresult(objects.result, e); });
  seq.run([&](error_type& e) { return estimation::nullify_mlworkspace(objects.work, e); });
  // The workspace freed the records themselves.
  objects.param = nullptr;
  objects.model = nullptr;
  objects.dataset = nullptr;
}

void report_exception(error_type& err, std::string_view where) {
  report_thrown(err, where, caught_kind());
}

}  // namespace zoq::api

#include "core/numerics/matrix_recode.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/errors/report.h"

namespace zoq::matrix_methods {

namespace {

message_line where(std::string_view routine) { return location(routine, "matrix_methods"); }

// Open-addressing table from identifier to code, grown as new identifiers arrive so that it
// stays small (and in cache) when there are few distinct values. Identifiers are positive, so
// 0 marks a free slot. The load stays at or below one half, so probes stay short.
class code_table {
 public:
  // False when storage could not be obtained.
  bool init() { return rebuild(1024); }
  // The code of `id`, giving it `next` when it is new (and then raising `next`); -1 when the
  // table could not grow.
  int32_t code_of(int32_t id, int32_t& next) {
    for (uint64_t slot = hash(id) & mask_;; slot = (slot + 1) & mask_) {
      entry& e = slots_[slot];
      if (e.id == id) return e.code;
      if (e.id == 0) {
        if (2 * (used_ + 1) > slots_.size()) {
          if (!rebuild(2 * slots_.size())) return -1;
          return code_of(id, next);
        }
        e = {id, next};
        ++used_;
        return next++;
      }
    }
  }

 private:
  struct entry {
    int32_t id = 0;
    int32_t code = 0;
  };
  static uint64_t hash(int32_t id) {
    uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 32);
  }
  bool rebuild(size_t size) {
    std::vector<entry> fresh;
    try {
      fresh.resize(size);
    } catch (const std::exception&) {
      return false;
    }
    const uint64_t mask = size - 1;
    for (const entry& e : slots_) {
      if (e.id == 0) continue;
      uint64_t slot = hash(e.id) & mask;
      while (fresh[slot].id != 0) slot = (slot + 1) & mask;
      fresh[slot] = e;
    }
    slots_.swap(fresh);
    mask_ = mask;
    return true;
  }

  std::vector<entry> slots_;
  uint64_t mask_ = 0;
  size_t used_ = 0;
};

bool has_scaling(std::optional<int32_t> no_scale) { return !(no_scale && *no_scale != 0); }
bool has_centring(std::optional<int32_t> no_centre) { return !(no_centre && *no_centre != 0); }

constexpr double kMinVariance = 1e-15;
constexpr std::string_view kTooSmall = "The dataset was too small";
constexpr std::string_view kZeroVariance = "One of the columns in the dataset had zero variance";

// Mean and population variance of x; the variance in a second pass over the deviations.
void moments(vector_view<const double> x, double& mean, double& variance) {
  const double n = static_cast<double>(x.size());
  double s = 0;
  for (int64_t i = 1; i <= x.size(); ++i) s += x(i);
  mean = s / n;
  double q = 0;
  for (int64_t i = 1; i <= x.size(); ++i) q += (x(i) - mean) * (x(i) - mean);
  variance = q / n;
}

void write_standardized(vector_view<const double> x, vector_view<double> y, double mean, double variance,
                        bool centre, bool scale) {
  const double s = scale ? 1.0 / std::sqrt(variance) : 1.0;
  for (int64_t i = 1; i <= x.size(); ++i) {
    if (centre && scale) y(i) = (x(i) - mean) * s;
    else if (centre) y(i) = x(i) - mean;
    else if (scale) y(i) = x(i) * s;
    else y(i) = x(i);
  }
}

}  // namespace

int32_t recode_integers(vector_view<const int32_t> source, dynamic_array<int32_t, 1>& counts,
                        dynamic_array<int32_t, 1>& distinct, dynamic_array<int32_t, 1>& codes,
                        error_type& err) {
  const message_line w = where("recode_integers");
  const int64_t n = source.size();
  for (int64_t i = 1; i <= n; ++i) {
    if (source(i) <= 0) {
      return report_error(err, w, {"Some of the source integers were negative or zero"});
    }
  }
  for (const auto* a : {&counts, &distinct, &codes}) {
    if (!a->allocated()) {
      return report_error(err, w, {"Matrix was not allocated"});
    }
    if (a->extent(1) != n) {
      return report_error(err, w, {}, kErrNonConformable);
    }
  }
  // The coding itself runs in scratch storage, so a failure to obtain it leaves the outputs
  // untouched.
  code_table table;
  std::vector<int32_t> per_code, scratch_codes;
  bool have = table.init();
  try {
    per_code.assign(static_cast<size_t>(n) + 1, 0);
    scratch_codes.resize(static_cast<size_t>(n));
  } catch (const std::exception&) {
    have = false;
  }
  if (have) {
    int32_t next = 1;
    for (int64_t i = 0; i < n && have; ++i) {
      const int32_t code = table.code_of(source(i + 1), next);
      have = code > 0;
      if (have) scratch_codes[static_cast<size_t>(i)] = code;
    }
  }
  if (!have) {
    return report_error(err, w, {}, kErrAlloc, "recode_integers: table");
  }
  // The arrays may carry any lower bounds: work on their storage, first element first.
  int32_t* c_counts = counts.data();
  int32_t* c_distinct = distinct.data();
  int32_t* c_codes = codes.data();
  for (int64_t i = 0; i < n; ++i) c_distinct[i] = 0;
  int32_t k = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int32_t code = scratch_codes[static_cast<size_t>(i)];
    // Codes are handed out in order of first appearance, so a new one is always k + 1.
    if (code > k) c_distinct[k++] = source(i + 1);
    c_codes[i] = code;
    ++per_code[static_cast<size_t>(code)];
  }
  for (int64_t i = 0; i < n; ++i) c_counts[i] = per_code[static_cast<size_t>(c_codes[i])];
  return 0;
}

int32_t standardize_real_vector(vector_view<const double> x, vector_view<double> y, double& mean,
                                double& variance, std::optional<int32_t> no_centre,
                                std::optional<int32_t> no_scale, error_type& err) {
  const message_line w = where("standardize_real_vector");
  if (x.size() < 2) {
    return report_error(err, w, {kTooSmall});
  }
  if (y.size() != x.size()) {
    return report_error(err, w, {}, kErrNonConformable);
  }
  moments(x, mean, variance);
  const bool scale = has_scaling(no_scale);
  // Written so that a NaN variance fails too.
  if (scale && !(variance >= kMinVariance)) {
    return report_error(err, w, {kZeroVariance});
  }
  write_standardized(x, y, mean, variance, has_centring(no_centre), scale);
  return 0;
}

int32_t standardize_real_matrix(matrix_view<const double> x, matrix_view<double> y,
                                vector_view<double> means, vector_view<double> variances,
                                std::optional<int32_t> no_centre, std::optional<int32_t> no_scale,
                                error_type& err) {
  const message_line w = where("standardize_real_matrix");
  const int64_t n = x.rows(), p = x.cols();
  if (n < 2 || p < 1) {
    return report_error(err, w, {kTooSmall});
  }
  if (y.rows() != n || y.cols() != p || means.size() != p || variances.size() != p) {
    return report_error(err, w, {}, kErrNonConformable);
  }
  const bool centre = has_centring(no_centre), scale = has_scaling(no_scale);
  for (int64_t j = 1; j <= p; ++j) {
    double s = 0;
    for (int64_t i = 1; i <= n; ++i) s += x(i, j);
    means(j) = s / static_cast<double>(n);
  }
  for (int64_t j = 1; j <= p; ++j) {
    const double m = means(j);
    double q = 0;
    for (int64_t i = 1; i <= n; ++i) q += (x(i, j) - m) * (x(i, j) - m);
    variances(j) = q / static_cast<double>(n);
    if (scale && !(variances(j) >= kMinVariance)) {
      return report_error(err, w, {kZeroVariance});
    }
    write_standardized(x.column(j), y.column(j), m, variances(j), centre, scale);
  }
  return 0;
}

}  // namespace zoq::matrix_methods

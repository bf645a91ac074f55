#include "core/estimation/fitstats/fitstats.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "core/errors/report.h"
#include "core/estimation/fitstats/row_passes_internal.h"
#include "core/estimation/fitstats/saturated.h"
#include "core/estimation/team.h"
#include "core/estimation/workspace/workspace.h"
#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

using namespace zoq::dynamic_allocation;

constexpr std::string_view kRoutine = "run_compute_fit_stats";
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
// The CAT model stops when its log-likelihood is bound within this of its maximum, whatever the
// fit's criterion: G-squared, the criteria and the MCAR test are printed to two decimals, and
// 2e-4 of G-squared lets few of them round the other way than the maximum's would.
constexpr double kCatTolerance = 1e-4;
// Below N = 1e3 the stop is this share of the table's total count N instead, as the
// log-likelihood sums the counts: 1e-4 of tables summing to some 1e-4 (the guide's groups.zab
// under FREQ times 1e-6) printed a G-squared 15% short. At N = 1e3 it is 1e-4, a bound tables of
// that size meet: every smaller N takes that stop, scaled, so FREQ times c stops alike at every
// c that keeps N below 1e3.
constexpr double kCatSmallShare = 1e-7;
// The bound is a difference of sums the size of the table's total count N, so it is known only
// to some N * 1e-16 times the terms summed: past N = 1e8 the stop is this share of N instead
// (some 4500 roundings of N), which a table of counts like 1e14 can meet, where 1e-4 it never
// could.
constexpr double kCatRelativeTolerance = 1e-12;
// No count of E-steps bounds the CAT model: its budget is work (kSaturatedWork), so that a small
// table that takes thousands of cheap E-steps still gets there.
constexpr int32_t kCatMaxIter = std::numeric_limits<int32_t>::max() - 1;

const message_line kWhere = location(kRoutine, kModule);

// A failure after the CAT record was touched resets it (its own result does not matter).
int32_t fail_after_cat(mdinfo& md, error_type& err, std::string_view line) {
  report_error(err, kWhere, {line});
  error_type ignored;
  nullify_mdinfo(md, ignored);
  return -1;
}

// The sum over the cases of p ln p over the class posteriors; frequencies count, other weights do
// not.
double posterior_entropy_sum(const mlworkspace& work, const dynamic_array<double, 2>& post) {
  double raw = 0.0;
  if (!post.allocated()) return raw;
  const int64_t first = post.lbound(1), n = post.extent(1);
  const auto row_term = [&](int64_t i) {
    double row = 0.0;
    for (int64_t c = post.lbound(2); c <= post.ubound(2); ++c) {
      const double p = post(i, c);
      row += p * std::log(p + 1e-10);
    }
    if (static_cast<bool>(work.aggregated)) row *= work.freq(i - first + 1);
    return row;
  };
  // Many rows' terms on the team, each into a place of its own, then added in row order.
  const int32_t team = row_pass_team(work.nthreads, n, 8 * post.extent(2));
  if (team > 1) {
    try {
      auto rows = storage::advised_unfilled<double>(static_cast<size_t>(n));
      double* row = rows.data();
      (void)detail::over_row_ranges(team, n, [&](int64_t from, int64_t to) {
        for (int64_t i = from; i < to; ++i) row[i] = row_term(first + i);
        return true;
      });
      for (int64_t i = 0; i < n; ++i) raw += row[i];
      return raw;
    } catch (const std::bad_alloc&) {
      // One thread then, with nothing to hold.
    }
  }
  for (int64_t i = first; i <= post.ubound(1); ++i) raw += row_term(i);
  return raw;
}

// N: the frequencies summed, or the cases.
double subjects(const mlworkspace& work) {
  if (!static_cast<bool>(work.aggregated)) return work.nkase;
  double n = 0.0;
  for (int32_t i = 1; i <= work.nkase; ++i) n += work.freq(i);
  return n;
}

// The CAT model's sums as the caller gives them, or none when it wants none.
void take_saturated(const saturated_source& saturated, mlresult_type& mlresult,
                    bool& saturated_converged) {
  if (saturated.what == saturated_source::kind::given) {
    mlresult.cat_loglik = saturated.loglik;
    mlresult.cat_g2 = saturated.mcar_g2;
    mlresult.cat_df = saturated.df;
    saturated_converged = !std::isnan(saturated.loglik);
    return;
  }
  saturated_converged = false;
}

}  // namespace

int32_t run_compute_fit_stats(mlworkspace& work, mlresult_type& mlresult, error_type& err,
                              const saturated_source& saturated) {
  mlresult.cat_loglik = 0.0;
  mlresult.cat_g2 = 0.0;
  mlresult.cat_df = 0;
  const int32_t nitems = work.nci + (work.ni > 0 ? work.ni * work.nt : 0);
  const bool missing = static_cast<bool>(work.missing_citem_answers) ||
                       static_cast<bool>(work.missing_sitem_answers);
  mdinfo md;
  int64_t df_sum = 0;
  bool saturated_converged = true;
  // The CAT model is fitted here only when the caller has none of its own to give.
  const bool fit_groups = !missing || saturated.what == saturated_source::kind::fit;
  if (!fit_groups) take_saturated(saturated, mlresult, saturated_converged);

  for (int32_t g = 1; fit_groups && g <= work.nstr; ++g) {
    const int32_t ng = work.nkase_by_str(g);
    // A group without cases has nothing to fit and adds nothing.
    if (ng <= 0) continue;

    dynamic_array<int32_t, 2> y_tmp, obspat;
    dynamic_array<double, 1> w_tmp, counts;
    // A group of every case lists them in case order: its rows are the workspace's own.
    const bool all_cases = ng == work.nkase;
    if (!all_cases) {
      if (int2_alloc(y_tmp, ng, nitems, err, {}, {}, "run_compute_fit_stats: y_tmp") != 0)
        return -1;
      if (dbl1_alloc(w_tmp, ng, err, {}, "run_compute_fit_stats: w_tmp") != 0) return -1;
      for (int32_t m = 1; m <= ng; ++m) {
        const int32_t i = work.kase_by_str(m, g);
        for (int32_t k = 1; k <= nitems; ++k)
          y_tmp(m, k) = work.answers()[(i - 1) + int64_t{work.nkase} * (k - 1)];
        w_tmp(m) = work.combined_weight(i);
      }
    }
    const matrix_view<const int32_t> rows =
        all_cases ? matrix_view<const int32_t>(work.answers(), ng, nitems) : view(y_tmp);
    const dynamic_array<double, 1>& weights = all_cases ? work.combined_weight : w_tmp;
    // With missing answers the rows go straight into the CAT model's order where they can.
    bool prepared = false;
    if (missing) {
      if (nullify_mdinfo(md, err) != 0) {
        return report_error(err, kWhere, {"Unable to nullify the mdinfo type."});
      }
      if (md_preliminaries_of_rows(md, rows, weights, work.nci, work.ni, work.nrc, work.nrs,
                                   work.nt, prepared, err, work.nthreads) != 0) {
        return fail_after_cat(md, err, "Could not initialize arrays for CAT model.");
      }
    }
    // Rows are merged into distinct patterns with or without frequencies: repeated rows with
    // frequencies would otherwise count as separate cells of the saturated model.
    if (!prepared && aggregate_items(err, obspat, counts, work.nci, ng, work.ni, work.nt,
                                     work.nrc, work.nrs, rows, weights, work.nthreads) != 0) {
      return report_error(err, kWhere, {"Could not aggregate the data."});
    }
    if (int2_dealloc(y_tmp, err, "run_compute_fit_stats: y_tmp") != 0) return -1;

    if (missing) {
      if (!prepared && md_preliminaries(md, obspat, counts, work.nci, work.ni, work.nrc, work.nrs,
                                        work.nt, err, work.nthreads) != 0) {
        return fail_after_cat(md, err, "Could not initialize arrays for CAT model.");
      }
      int32_t iter = 0, df = 0;
      double loglik = 0.0, g2 = 0.0;
      bool overflow = false;
      const double tol = std::max(std::min(kCatTolerance, kCatSmallShare * md.ntotal),
                                  kCatRelativeTolerance * md.ntotal);
      if (md_catmod(md, tol, kCatMaxIter, iter, loglik, overflow, df, g2, err, work.nthreads) !=
          0) {
        return fail_after_cat(md, err, "Could not fit the CAT model.");
      }
      if (iter > kCatMaxIter) saturated_converged = false;
      mlresult.cat_loglik += loglik;
      df_sum += df;
      if (overflow || df_sum > kInt32Max || df_sum < kInt32Min) mlresult.overflow = true;
      mlresult.cat_df = static_cast<int32_t>(std::clamp(df_sum, kInt32Min, kInt32Max));
      mlresult.cat_g2 += g2;
      continue;
    }

    double total = 0.0;
    for (int64_t p = 1; p <= counts.extent(1); ++p) total += counts(p);
    if (!(total >= DBL_MIN)) {
      return report_error(err, location(kRoutine, kModule), {}, kErrDivZero, "ntotal");
    }
    for (int64_t p = 1; p <= counts.extent(1); ++p) {
      // A pattern of weight 0 has no likelihood of its own.
      if (counts(p) != 0.0) mlresult.cat_loglik += counts(p) * std::log(counts(p) / total);
    }
  }
  if (missing) {
    error_type ignored;
    nullify_mdinfo(md, ignored);
  }
  // A saturated model short of its maximum would give a G-squared too low, even below 0: what
  // is built on it is not a number, and the procedures say why.
  if (!saturated_converged) {
    mlresult.cat_loglik = std::numeric_limits<double>::quiet_NaN();
    mlresult.cat_g2 = std::numeric_limits<double>::quiet_NaN();
  }

  const double k = static_cast<double>(work.n_params_total);
  const double g2 = (mlresult.loglik - mlresult.cat_loglik) * -2.0;
  const double n = subjects(work);

  mlresult.g2 = g2;
  mlresult.aic = g2 + 2.0 * k;
  mlresult.bic = g2 + std::log(n) * k;
  mlresult.caic = g2 + (std::log(n) + 1.0) * k;
  mlresult.abic = g2 + k * std::log((n + 2.0) / 24.0);
  posterior_entropy(work, mlresult.post_cls, mlresult.entropyraw, mlresult.entropy);
  return 0;
}

void posterior_entropy(const mlworkspace& work, const dynamic_array<double, 2>& post, double& raw,
                       double& entropy) {
  raw = -posterior_entropy_sum(work, post);
  entropy = work.nc < 2 ? 1.0 : 1.0 - raw / (subjects(work) * std::log(work.nc) + 1e-15);
}

}  // namespace zoq::estimation

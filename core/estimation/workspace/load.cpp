// Loading a data set and a model into the workspace.
#include "core/estimation/workspace/load.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "core/storage/typed_allocation.h"
#include "core/storage/views.h"

namespace zoq::estimation {

using dynamic_allocation::alloc;
namespace ds = zoq::dataset;

namespace {

constexpr std::string_view kPutDataset = "put_dataset";
constexpr std::string_view kPutModel = "put_model";

// Case lists per group: counts, then the ascending case numbers of each group.
int32_t build_case_lists(mlworkspace& w, error_type& err) {
  if (alloc(w.nkase_by_str, err, "put_dataset: work%nkase_by_str", w.nstr) != 0) return -1;
  w.nkase_by_str.fill(0);
  // Through pointers and a local count: the workspace's own fields would be read again after
  // every count stored.
  const int32_t n = w.nkase;
  const int32_t* strata = w.strata.data();
  int32_t* count = w.nkase_by_str.data() - 1;  // by group from 1
  for (int32_t i = 0; i < n; ++i) ++count[strata[i]];
  w.max_kase_by_str = 0;
  for (int32_t g = 1; g <= w.nstr; ++g)
    if (w.nkase_by_str(g) > w.max_kase_by_str) w.max_kase_by_str = w.nkase_by_str(g);
  if (alloc(w.kase_by_str, err, "put_dataset: work%kase_by_str", w.max_kase_by_str, w.nstr) != 0)
    return -1;
  // One pass over the cases fills every column in ascending order.
  const int64_t ld = w.kase_by_str.extent(1);
  int32_t* out = w.kase_by_str.data();
  for (int32_t g = 1; g <= w.nstr; ++g) count[g] = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t g = strata[i];
    out[(g - 1) * ld + count[g]] = i + 1;
    ++count[g];
  }
  return 0;
}

// indic(i, j, k[, t]) for k = 1..ncat(j): 99 for a missing answer, else 1 at the answer.
// Returns whether some answer is missing. `answers` is (nkase, nitems) for one time.
bool fill_indicators(const int32_t* answers, int64_t nkase, int64_t nitems,
                     const dynamic_array<int32_t, 1>& ncat, int32_t* indic, int64_t ld_item,
                     int64_t ld_cat) {
  bool missing = false;
  for (int64_t j = 0; j < nitems; ++j) {
    const int32_t nk = ncat(j + 1);
    const int32_t* a = answers + j * nkase;
    int32_t* col = indic + j * ld_item;
    for (int32_t k = 1; k <= nk; ++k) {
      int32_t* cell = col + (k - 1) * ld_cat;
      for (int64_t i = 0; i < nkase; ++i) {
        const int32_t v = a[i];
        if (v == 0) {
          cell[i] = 99;
          missing = true;
        } else {
          cell[i] = v == k ? 1 : 0;
        }
      }
    }
  }
  return missing;
}

int32_t largest_entry(const dynamic_array<int32_t, 1>& a) {
  int32_t m = a(1);
  for (int64_t j = 2; j <= a.extent(1); ++j)
    if (a(j) > m) m = a(j);
  return m;
}

int32_t refuse_dataset(error_type& err, std::string_view line) {
  return report_error(err, location(kPutDataset, kModule), {line});
}

// Counts, categories and groups. The case lists index by group: a list that does not match the
// data set is refused here rather than written out of range.
int32_t take_dimensions(const ds::dataset_type& d, mlworkspace& w, error_type& err) {
  ds::get_nkase(w.nkase, d, err);
  ds::get_nci(w.nci, d, err);
  ds::get_ni(w.ni, d, err);
  if (w.ni < 1) w.nt = 1;
  else ds::get_nt(w.nt, d, err);
  ds::get_nstr(w.nstr, d, err);

  if (w.nci > 0) {
    if (ds::get_nrc(w.nrc, d, err) != 0) return refuse_dataset(err, "Could not transfer work%nrc.");
    w.nrcmax = largest_entry(w.nrc);
  }
  if (w.ni > 0) {
    if (ds::get_nrs(w.nrs, d, err) != 0) return refuse_dataset(err, "Could not transfer work%nrs.");
    w.nrsmax = largest_entry(w.nrs);
  }
  if (ds::get_strata(w.strata, d, err) != 0)
    return refuse_dataset(err, "Could not transfer work%strata.");
  bool strata_ok = w.strata.extent(1) == w.nkase;
  for (int32_t i = 1; strata_ok && i <= w.nkase; ++i)
    strata_ok = w.strata(i) >= 1 && w.strata(i) <= w.nstr;
  if (!strata_ok) return refuse_dataset(err, "Could not transfer work%strata.");
  return 0;
}

// The design matrices of the class, initial-status and transition regressions: a leading column
// of ones, then the data set's covariates in that order. A latent class fit without covariates
// needs no class design (nor an initial-status one).
int32_t take_designs(const ds::dataset_type& d, mlworkspace& w, load_mode mode, error_type& err) {
  ds::get_ncov(w.ncov, d, err);
  ds::get_ncov_delta(w.ncov_delta, d, err);
  ds::get_ncov_tau(w.ncov_tau, d, err);
  const int64_t ntrans = w.nt - 1;
  const int64_t ncov_total = int64_t{w.ncov} + w.ncov_delta + ntrans * w.ncov_tau;
  dynamic_array<double, 2> cov;
  if (ncov_total > 0) {
    if (ds::get_cov(cov, d, err) != 0) return refuse_dataset(err, "Could not transfer cov.");
    if (cov.extent(1) != w.nkase || cov.extent(2) != ncov_total)
      return refuse_dataset(err, "Could not transfer cov.");
  }
  w.ncolx = w.ncov + 1;
  w.ncolx_delta = w.ncov_delta + 1;
  w.ncolx_tau = w.ncov_tau + 1;
  const bool lca = mode == load_mode::fit && w.ni == 0;
  const bool class_design = !(lca && w.ncov == 0), delta_design = !(lca && w.ncov_delta == 0);
  if ((class_design && alloc(w.x, err, "put_dataset: work%x", w.nkase, w.ncolx) != 0) ||
      (delta_design &&
       alloc(w.x_delta, err, "put_dataset: work%x_delta", w.nkase, w.ncolx_delta) != 0) ||
      alloc(w.x_tau, err, "put_dataset: work%x_tau", w.nkase, w.ncolx_tau, ntrans) != 0)
    return -1;
  for (int32_t i = 1; (class_design || delta_design || ntrans > 0) && i <= w.nkase; ++i) {
    if (class_design) w.x(i, 1) = 1.0;
    if (delta_design) w.x_delta(i, 1) = 1.0;
    for (int64_t t = 1; t <= ntrans; ++t) w.x_tau(i, 1, t) = 1.0;
  }
  for (int32_t m = 1; m <= w.ncov; ++m)
    for (int32_t i = 1; i <= w.nkase; ++i) w.x(i, 1 + m) = cov(i, m);
  for (int32_t m = 1; m <= w.ncov_delta; ++m)
    for (int32_t i = 1; i <= w.nkase; ++i) w.x_delta(i, 1 + m) = cov(i, w.ncov + m);
  for (int64_t t = 1; t <= ntrans; ++t)
    for (int32_t m = 1; m <= w.ncov_tau; ++m) {
      const int64_t col = w.ncov + w.ncov_delta + (t - 1) * w.ncov_tau + m;
      for (int32_t i = 1; i <= w.nkase; ++i) w.x_tau(i, 1 + m, t) = cov(i, col);
    }
  return dynamic_allocation::release(cov, err, "put_dataset: cov");
}

// Frequencies, sampling weights and clusters, each when the data set has them.
int32_t take_weights(const ds::dataset_type& d, mlworkspace& w, error_type& err) {
  ds::get_freq_specified(w.aggregated, d, err);
  if (w.aggregated && ds::get_freq(w.freq, d, err) != 0)
    return refuse_dataset(err, "Could not transfer work%freq.");
  ds::get_weight_specified(w.weighted, d, err);
  if (w.weighted && ds::get_weight(w.weight, d, err) != 0)
    return refuse_dataset(err, "Could not transfer work%weight.");
  if (ds::get_combined_weight(w.combined_weight, d, err) != 0)
    return refuse_dataset(err, "Could not transfer work%combined_weight.");
  ds::get_cluster_specified(w.clustered, d, err);
  if (w.clustered) {
    if (alloc(w.clusters, err, "put_dataset: work%clusters", w.nkase) != 0 ||
        alloc(w.clustercounts_kases, err, "put_dataset: work%clustercounts_kases", w.nkase) !=
            0)
      return -1;
    if (ds::get_cluster_information(view(w.clusters), view(w.clustercounts_kases), w.nclusters,
                                    d, err) != 0)
      return refuse_dataset(err, "Could not get cluster information.");
  }
  return 0;
}

// The answers, copied or (for the workspace's own record) borrowed.
int32_t take_answers(const ds::dataset_type& d, mlworkspace& w, error_type& err) {
  // The workspace's own record outlives every load and keeps its answers while loaded.
  // (Answers the record holds in place have the record's shape.)
  const bool borrowed = &d == w.dataset.get() && ds::answers(d) != nullptr;
  if (!borrowed && ds::get_y(w.y, d, err) != 0)
    return refuse_dataset(err, "Could not transfer work%y.");
  const int64_t ncols = int64_t{w.nci} + int64_t{w.ni} * w.nt;
  const dynamic_array<int32_t, 2>& y = borrowed ? d.y : w.y;
  if (y.allocated() && (y.extent(1) != w.nkase || y.extent(2) != ncols))
    return refuse_dataset(err, "Could not transfer work%y.");
  if (borrowed) w.record_answers = ds::answers(d);
  return 0;
}

// Whether any answer is missing, and the status items' indicators, which the fits of the
// latent transition model read in place of the answers.
int32_t take_indicators(mlworkspace& w, error_type& err) {
  const int64_t n = w.nkase;
  if (w.nci >= 1) {
    const int32_t* a = w.answers();  // the class columns lead
    w.missing_citem_answers = std::find(a, a + n * w.nci, 0) != a + n * w.nci;
  }
  if (w.ni >= 1) {
    if (alloc(w.indic_si, err, "put_dataset: work%indic_si", w.nkase, w.ni, w.nrsmax, w.nt) !=
        0)
      return -1;
    bool missing = false;
    for (int32_t t = 1; t <= w.nt; ++t) {
      const int32_t* answers = w.answers() + n * (w.nci + int64_t{t - 1} * w.ni);
      int32_t* indic = w.indic_si.data() + (t - 1) * w.indic_si.stride(4);
      missing = fill_indicators(answers, n, w.ni, w.nrs, indic, w.indic_si.stride(2),
                                w.indic_si.stride(3)) ||
                missing;
    }
    w.missing_sitem_answers = missing;
  }
  return 0;
}

}  // namespace

int32_t put_dataset(const ds::dataset_type& d, mlworkspace& w, error_type& err, load_mode mode) {
  if (nullify_mlworkspace_except_types(w, err) != 0)
    return refuse_dataset(err, "Could not deallocate mlworkspace.");
  w.scratch.answers_from(d.answers_stamp);
  if (take_dimensions(d, w, err) != 0 || take_designs(d, w, mode, err) != 0 ||
      take_weights(d, w, err) != 0 || take_answers(d, w, err) != 0 ||
      build_case_lists(w, err) != 0 || take_indicators(w, err) != 0)
    return -1;
  w.is_null = false;
  return 0;
}

int32_t put_model(const zoq::model::model_type& model, mlworkspace& w, error_type& err) {
  if (w.is_null) {
    return report_error(err, location(kPutModel, kModule),
                        {"The property could not be set because",
                         "the workspace has not yet been initialized", "using put_dataset."});
  }
  int32_t nc = 1;
  int32_t ns = 1;
  if (w.nci > 0) zoq::model::get_nc(nc, model, err);
  if (w.ni > 0) zoq::model::get_ns(ns, model, err);
  if (nc < 1) {
    return report_error(
        err, location(kPutModel, kModule),
        {"The model must have at least one latent class", "when the data set has citems."});
  }
  if (ns < 1) {
    return report_error(
        err, location(kPutModel, kModule),
        {"The model must have at least one latent status", "when the data set has sitems."});
  }
  w.nc = nc;
  w.ns = ns;
  return 0;
}

}  // namespace zoq::estimation

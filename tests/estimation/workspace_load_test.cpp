// Loading data sets and models into the workspace: every derived array of small fixtures whose
// counts all differ (so a swapped index shows), and the refusals of the loaders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/estimation/workspace/workspace.h"
#include "core/estimation/workspace/load.h"
#include "core/storage/views.h"

namespace zoq::estimation {
namespace {

namespace ds = zoq::dataset;

std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

vector_view<const int32_t> ivec(const std::vector<int32_t>& v) {
  return {v.data(), static_cast<int64_t>(v.size())};
}
vector_view<const double> dvec(const std::vector<double>& v) {
  return {v.data(), static_cast<int64_t>(v.size())};
}
template <class T>
matrix_view<const T> mat(const std::vector<T>& v, int64_t rows) {
  return {v.data(), rows, static_cast<int64_t>(v.size()) / rows};
}

// Latent class data: 5 cases, citems with 2 and 3 categories, 2 groups, 2 class covariates,
// frequencies and weights, one missing answer.
struct lc_fixture {
  std::vector<int32_t> y = {1, 2, 0, 1, 2,   // citem 1
                            3, 1, 2, 3, 3};  // citem 2
  std::vector<int32_t> strata = {2, 1, 2, 2, 1};
  std::vector<double> freq = {1, 2, 3, 4, 5};
  std::vector<double> weight = {0.5, 1, 2, 1, 1};
  std::vector<double> cov = {0.1, 0.2, 0.3, 0.4, 0.5, 10, 20, 30, 40, 50};

  void load(ds::dataset_type& d) {
    error_type err;
    ASSERT_EQ(ds::put_nrc(ivec({2, 3}), d, err), 0);
    ASSERT_EQ(ds::put_nstr(2, d, err), 0);
    ASSERT_EQ(ds::put_ncov(2, d, err), 0);
    ASSERT_EQ(ds::put_y(mat(y, 5), d, err), 0);
    ASSERT_EQ(ds::put_strata(ivec(strata), d, err), 0);
    ASSERT_EQ(ds::put_freq(dvec(freq), d, err), 0);
    ASSERT_EQ(ds::put_weight(dvec(weight), d, true, err), 0);
    ASSERT_EQ(ds::put_cov(mat(cov, 5), d, err), 0);
  }
};

// Latent transition data: 4 cases, sitems with 3 and 2 categories over 3 times, covariates
// of all three regressions (2 class, 1 initial status, 1 per transition).
struct lta_fixture {
  // Columns: (item 1, item 2) at time 1, time 2, time 3.
  std::vector<int32_t> y = {1, 2, 3, 1,  2, 2, 1, 1,  3, 3, 1, 2,
                            1, 1, 2, 2,  2, 0, 1, 3,  2, 1, 0, 1};
  // Columns: class 1, class 2, initial 1, transition 1, transition 2.
  std::vector<double> cov = {1, 2, 3, 4,  5, 6, 7, 8,  9, 10, 11, 12,
                             13, 14, 15, 16,  17, 18, 19, 20};

  void load(ds::dataset_type& d) {
    error_type err;
    ASSERT_EQ(ds::put_nt(3, d, err), 0);
    ASSERT_EQ(ds::put_nrs(ivec({3, 2}), d, err), 0);
    ASSERT_EQ(ds::put_ncov(2, d, err), 0);
    ASSERT_EQ(ds::put_ncov_delta(1, d, err), 0);
    ASSERT_EQ(ds::put_ncov_tau(1, d, err), 0);
    ASSERT_EQ(ds::put_y(mat(y, 4), d, err), 0);
    ASSERT_EQ(ds::put_cov(mat(cov, 4), d, err), 0);
  }
};

TEST(PutDataset, LatentClassData) {
  mlworkspace w;
  error_type err;
  ds::dataset_type* d = nullptr;
  ASSERT_EQ(get_dataset(d, w, err), 0);
  lc_fixture f;
  f.load(*d);
  ASSERT_EQ(put_dataset(*d, w, err), 0) << message(err);
  EXPECT_FALSE(bool(w.is_null));
  EXPECT_EQ(w.nkase, 5);
  EXPECT_EQ(w.nci, 2);
  EXPECT_EQ(w.ni, 0);
  EXPECT_EQ(w.nt, 1);
  EXPECT_EQ(w.nstr, 2);
  EXPECT_EQ(w.nrcmax, 3);
  EXPECT_EQ(w.nrsmax, 0);
  EXPECT_EQ(w.ncolx, 3);
  EXPECT_EQ(w.ncolx_delta, 1);
  EXPECT_EQ(w.ncolx_tau, 1);
  EXPECT_FALSE(w.indic_si.allocated());
  EXPECT_FALSE(bool(w.missing_sitem_answers));
  EXPECT_TRUE(bool(w.missing_citem_answers));

  // Covariates behind the intercept; the other regressions hold the intercept only.
  ASSERT_EQ(w.x.extent(2), 3);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(w.x(i, 1), 1.0);
    EXPECT_EQ(w.x(i, 2), f.cov[static_cast<size_t>(i - 1)]);
    EXPECT_EQ(w.x(i, 3), f.cov[static_cast<size_t>(i + 4)]);
    EXPECT_EQ(w.x_delta(i, 1), 1.0);
  }
  EXPECT_EQ(w.x_delta.extent(2), 1);
  EXPECT_EQ(w.x_tau.extent(3), 0);

  // Groups (2, 1, 2, 2, 1): group 1 holds cases 2 and 5, group 2 cases 1, 3, 4.
  EXPECT_EQ(w.nkase_by_str(1), 2);
  EXPECT_EQ(w.nkase_by_str(2), 3);
  EXPECT_EQ(w.max_kase_by_str, 3);
  EXPECT_EQ(w.kase_by_str(1, 1), 2);
  EXPECT_EQ(w.kase_by_str(2, 1), 5);
  EXPECT_EQ(w.kase_by_str(1, 2), 1);
  EXPECT_EQ(w.kase_by_str(2, 2), 3);
  EXPECT_EQ(w.kase_by_str(3, 2), 4);

  // Indicators: only the item's own categories are set; 99 marks the missing answer.
  const int expect_item1[5][2] = {{1, 0}, {0, 1}, {99, 99}, {1, 0}, {0, 1}};
  const int expect_item2[5][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}};
  for (int i = 1; i <= 5; ++i) {
    for (int k = 1; k <= 2; ++k) EXPECT_EQ(w.indic_ci(i, 1, k), expect_item1[i - 1][k - 1]);
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(w.indic_ci(i, 2, k), expect_item2[i - 1][k - 1]);
    EXPECT_EQ(w.ciy(i, 1), f.y[static_cast<size_t>(i - 1)]);
    EXPECT_EQ(w.ciy(i, 2), f.y[static_cast<size_t>(i + 4)]);
    EXPECT_EQ(w.strata(i), f.strata[static_cast<size_t>(i - 1)]);
  }

  EXPECT_TRUE(bool(w.aggregated));
  EXPECT_TRUE(bool(w.weighted));
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(w.freq(i), f.freq[static_cast<size_t>(i - 1)]);
    EXPECT_EQ(w.weight(i), f.weight[static_cast<size_t>(i - 1)]);
    EXPECT_DOUBLE_EQ(w.combined_weight(i),
                     f.freq[static_cast<size_t>(i - 1)] * f.weight[static_cast<size_t>(i - 1)]);
  }
  EXPECT_FALSE(bool(w.clustered));
  EXPECT_FALSE(w.clusters.allocated());
}

TEST(PutDataset, LatentTransitionDataWithCovariatesOfEveryRegression) {
  mlworkspace w;
  error_type err;
  ds::dataset_type d;
  lta_fixture f;
  f.load(d);
  ASSERT_EQ(put_dataset(d, w, err), 0) << message(err);
  EXPECT_EQ(w.nci, 0);
  EXPECT_EQ(w.ni, 2);
  EXPECT_EQ(w.nt, 3);
  EXPECT_EQ(w.nrcmax, 0);
  EXPECT_EQ(w.nrsmax, 3);
  EXPECT_EQ(w.y.extent(2), w.ni * w.nt);  // no class columns
  EXPECT_FALSE(bool(w.missing_citem_answers));
  EXPECT_TRUE(bool(w.missing_sitem_answers));
  EXPECT_FALSE(bool(w.aggregated) || bool(w.weighted));
  EXPECT_FALSE(w.freq.allocated() || w.weight.allocated());

  // cov columns 1-2 -> x, 3 -> x_delta, 4 -> x_tau(:, 2, 1), 5 -> x_tau(:, 2, 2).
  ASSERT_EQ(w.x_tau.extent(2), 2);
  ASSERT_EQ(w.x_tau.extent(3), 2);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(w.x(i, 2), i);
    EXPECT_EQ(w.x(i, 3), 4 + i);
    EXPECT_EQ(w.x_delta(i, 2), 8 + i);
    EXPECT_EQ(w.x_tau(i, 1, 1), 1.0);
    EXPECT_EQ(w.x_tau(i, 1, 2), 1.0);
    EXPECT_EQ(w.x_tau(i, 2, 1), 12 + i);
    EXPECT_EQ(w.x_tau(i, 2, 2), 16 + i);
    EXPECT_EQ(w.combined_weight(i), 1.0);
    EXPECT_EQ(w.kase_by_str(i, 1), i);
  }
  EXPECT_EQ(w.nkase_by_str(1), 4);

  // siy(i, j, t) = y(i, (t - 1) ni + j); indic_si per time.
  for (int t = 1; t <= 3; ++t)
    for (int j = 1; j <= 2; ++j)
      for (int i = 1; i <= 4; ++i) {
        const int32_t v = f.y[static_cast<size_t>(((t - 1) * 2 + j - 1) * 4 + i - 1)];
        EXPECT_EQ(w.siy(i, j, t), v);
        const int ncat = j == 1 ? 3 : 2;
        for (int k = 1; k <= ncat; ++k)
          EXPECT_EQ(w.indic_si(i, j, k, t), v == 0 ? 99 : (v == k ? 1 : 0))
              << i << " " << j << " " << k << " " << t;
      }
  // Spot values written out: case 2, item 1, time 3 answered 0; case 4, item 1, time 1 = 1.
  EXPECT_EQ(w.indic_si(2, 1, 3, 3), 99);
  EXPECT_EQ(w.indic_si(4, 1, 1, 1), 1);
  EXPECT_EQ(w.indic_si(4, 1, 2, 1), 0);
}

TEST(PutDataset, JointDataWithClusters) {
  mlworkspace w;
  error_type err;
  ds::dataset_type d;
  ASSERT_EQ(ds::put_nt(2, d, err), 0);
  ASSERT_EQ(ds::put_nrc(ivec({2}), d, err), 0);
  ASSERT_EQ(ds::put_nrs(ivec({3}), d, err), 0);
  ASSERT_EQ(ds::put_y(mat(std::vector<int32_t>{1, 2, 1, 2, 1, 3, 2, 2, 1, 3, 1, 1, 2, 0, 3}, 5), d, err), 0)
      << message(err);
  ASSERT_EQ(ds::put_cluster_information(ivec({7, 9, 7, 4, 9}), d, err), 0);
  w.nthreads = 3;
  ASSERT_EQ(put_dataset(d, w, err), 0) << message(err);
  EXPECT_EQ(w.nthreads, 3);
  EXPECT_EQ(w.nci, 1);
  EXPECT_EQ(w.ni, 1);
  EXPECT_EQ(w.ciy(2, 1), 2);
  EXPECT_EQ(w.siy(3, 1, 1), 2);
  EXPECT_EQ(w.siy(4, 1, 2), 0);
  EXPECT_FALSE(bool(w.missing_citem_answers));
  EXPECT_TRUE(bool(w.missing_sitem_answers));
  EXPECT_TRUE(bool(w.clustered));
  EXPECT_EQ(w.nclusters, 3);
  // Identifiers recoded in order of first appearance: 7 -> 1, 9 -> 2, 4 -> 3.
  const int32_t clusters[] = {1, 2, 1, 3, 2};
  const int32_t counts[] = {2, 2, 2, 1, 2};
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(w.clusters(i), clusters[i - 1]);
    EXPECT_EQ(w.clustercounts_kases(i), counts[i - 1]);
  }

  // Both sides of the joint model: 3 classes, 2 statuses over the 2 times.
  zoq::model::model_type m;
  ASSERT_EQ(zoq::model::put_nc(3, m, err), 0);
  ASSERT_EQ(zoq::model::put_ns(2, m, err), 0);
  ASSERT_EQ(put_model(m, w, err), 0);
  EXPECT_EQ(w.nc, 3);
  EXPECT_EQ(w.ns, 2);
}

// The workspace's own record keeps its answers while loaded, so they are read there; any other
// record is copied.
TEST(PutDataset, OwnRecordsAnswersAreReadWhereTheyAre) {
  mlworkspace w;
  error_type err;
  lc_fixture f;
  ds::dataset_type* own = nullptr;
  ASSERT_EQ(get_dataset(own, w, err), 0);
  f.load(*own);
  ds::dataset_type other;
  f.load(other);
  auto answers_match = [&] {
    for (int i = 1; i <= 5; ++i)
      for (int j = 1; j <= 2; ++j)
        EXPECT_EQ(w.ciy(i, j), f.y[static_cast<size_t>(i - 1 + 5 * (j - 1))]) << i << "," << j;
  };
  ASSERT_EQ(put_dataset(*own, w, err), 0) << message(err);
  EXPECT_FALSE(w.y.allocated());
  EXPECT_EQ(w.answers(), own->y.data());
  answers_match();
  ASSERT_EQ(put_dataset(other, w, err), 0) << message(err);
  EXPECT_TRUE(w.y.allocated());
  EXPECT_EQ(w.answers(), w.y.data());
  answers_match();
  ASSERT_EQ(put_dataset(*own, w, err), 0);
  EXPECT_EQ(w.answers(), own->y.data());
  ASSERT_EQ(nullify_mlworkspace_except_types(w, err), 0);
  EXPECT_EQ(w.answers(), nullptr);

  // Status items over times, the caller's answers left in place as PROC ZOQ leaves them: the
  // workspace reads the caller's array itself, and every status answer and indicator equals a
  // copied load's.
  mlworkspace lt, copied;
  ds::dataset_type* timed = nullptr;
  ASSERT_EQ(get_dataset(timed, lt, err), 0);
  lta_fixture g;
  g.load(*timed);
  ASSERT_EQ(ds::put_y_in_place(mat(g.y, 4), *timed, err), 0) << message(err);
  ASSERT_EQ(put_dataset(*timed, lt, err), 0) << message(err);
  EXPECT_FALSE(lt.y.allocated());
  EXPECT_EQ(lt.answers(), g.y.data());
  ds::dataset_type foreign;
  g.load(foreign);
  ASSERT_EQ(put_dataset(foreign, copied, err), 0) << message(err);
  EXPECT_TRUE(copied.y.allocated());
  EXPECT_EQ(copied.answers(), copied.y.data());
  for (int t = 1; t <= 3; ++t)
    for (int j = 1; j <= 2; ++j)
      for (int i = 1; i <= 4; ++i) {
        const int32_t v = g.y[static_cast<size_t>(((t - 1) * 2 + j - 1) * 4 + i - 1)];
        EXPECT_EQ(lt.siy(i, j, t), v) << i << " " << j << " " << t;
        EXPECT_EQ(copied.siy(i, j, t), v) << i << " " << j << " " << t;
        for (int k = 1; k <= (j == 1 ? 3 : 2); ++k)
          EXPECT_EQ(lt.indic_si(i, j, k, t), copied.indic_si(i, j, k, t));
      }
  EXPECT_EQ(bool(lt.missing_sitem_answers), bool(copied.missing_sitem_answers));
}

TEST(PutDataset, FailedAllocationNamesTheWorkspaceArray) {
  mlworkspace w;
  error_type err;
  ds::dataset_type d;
  lc_fixture f;
  f.load(d);
  // Copies of nrc, strata and the covariates come first; the fourth request is x.
  storage_seam::fail_allocation_after(4);
  EXPECT_EQ(put_dataset(d, w, err), -1);
  storage_seam::reset();
  EXPECT_EQ(message(err),
            "Unable to allocate memory for object\n"
            "put_dataset: work%x\n"
            "OCCURRED IN: dbl2_alloc in MOD dynamic_allocation");
  EXPECT_TRUE(bool(w.is_null));
  ASSERT_EQ(put_dataset(d, w, err), 0);  // the next load starts again from the reset
  EXPECT_EQ(w.x(5, 3), 50.0);
}

TEST(PutDataset, ReloadStartsFromTheReset) {
  mlworkspace w;
  error_type err;
  ds::dataset_type a;
  lc_fixture f;
  f.load(a);
  ds::dataset_type b;
  lta_fixture g;
  g.load(b);
  ASSERT_EQ(put_dataset(a, w, err), 0);
  w.nc = 3;  // a model count from an earlier fit
  ASSERT_EQ(put_dataset(b, w, err), 0);
  EXPECT_EQ(w.nc, 0);
  EXPECT_EQ(w.y.extent(2), w.ni * w.nt);  // no class columns
  EXPECT_FALSE(w.freq.allocated());
  EXPECT_FALSE(bool(w.missing_citem_answers));
  ASSERT_EQ(put_dataset(a, w, err), 0);
  EXPECT_EQ(w.kase_by_str(3, 2), 4);
  EXPECT_FALSE(w.indic_si.allocated());
}

TEST(PutDataset, RefusesIncompleteDataAndLeavesTheWorkspaceUninitialised) {
  mlworkspace w;
  error_type err;
  ds::dataset_type d;
  ASSERT_EQ(ds::put_nrc(ivec({2}), d, err), 0);  // no responses yet
  EXPECT_EQ(put_dataset(d, w, err), -1);
  EXPECT_EQ(message(err),
            "The strata array has not yet been specified.\n"
            "OCCURRED IN: get_strata in MOD dataset\n"
            "Could not transfer work%strata.\n"
            "OCCURRED IN: put_dataset in MOD estimation");
  EXPECT_TRUE(bool(w.is_null));
  EXPECT_EQ(w.nrcmax, 2);  // what was copied so far stays

  ds::dataset_type e;
  ASSERT_EQ(ds::put_nrc(ivec({2}), e, err), 0);
  ASSERT_EQ(ds::put_ncov(1, e, err), 0);
  ASSERT_EQ(ds::put_y(mat(std::vector<int32_t>{1, 2}, 2), e, err), 0);
  EXPECT_EQ(put_dataset(e, w, err), -1);
  EXPECT_NE(message(err).find("Could not transfer cov."), std::string::npos) << message(err);
  EXPECT_TRUE(bool(w.is_null));
}

// ---- put_model and the sequence tables

void loaded_lta(mlworkspace& w, int32_t nt, int32_t ns) {
  error_type err;
  ds::dataset_type* d = nullptr;
  ASSERT_EQ(get_dataset(d, w, err), 0);
  ASSERT_EQ(ds::put_nt(nt, *d, err), 0);
  ASSERT_EQ(ds::put_nrs(ivec({2}), *d, err), 0);
  ASSERT_EQ(ds::put_y(mat(std::vector<int32_t>(static_cast<size_t>(nt), 1), 1), *d, err), 0);
  ASSERT_EQ(put_dataset(*d, w, err), 0);
  zoq::model::model_type* m = nullptr;
  ASSERT_EQ(get_model(m, w, err), 0);
  ASSERT_EQ(zoq::model::put_nc(4, *m, err), 0);
  ASSERT_EQ(zoq::model::put_ns(ns, *m, err), 0);
}

TEST(PutModel, ModelWithTimesHasOneClass) {
  mlworkspace w;
  error_type err;
  loaded_lta(w, 3, 2);
  ASSERT_EQ(put_model(*w.model, w, err), 0) << message(err);
  EXPECT_EQ(w.nc, 1);  // no citems: one class whatever the model says
  EXPECT_EQ(w.ns, 2);
}

TEST(PutModel, LatentClassFitHasOneStatus) {
  mlworkspace w;
  error_type err;
  ds::dataset_type d;
  lc_fixture f;
  f.load(d);
  ASSERT_EQ(put_dataset(d, w, err), 0);
  zoq::model::model_type m;
  ASSERT_EQ(zoq::model::put_nc(3, m, err), 0);
  ASSERT_EQ(zoq::model::put_ns(0, m, err), 0);  // the status count is not read without sitems
  ASSERT_EQ(put_model(m, w, err), 0);
  EXPECT_EQ(w.nc, 3);
  EXPECT_EQ(w.ns, 1);
  EXPECT_EQ(put_model(m, w, err), 0);  // loading twice is harmless
  EXPECT_EQ(w.nc, 3);
}

TEST(PutModel, Refusals) {
  const std::string uninitialised =
      "The property could not be set because\n"
      "the workspace has not yet been initialized\n"
      "using put_dataset.\n"
      "OCCURRED IN: put_model in MOD estimation";
  {
    mlworkspace w;
    error_type err;
    zoq::model::model_type m;
    EXPECT_EQ(put_model(m, w, err), -1);
    EXPECT_EQ(message(err), uninitialised);
    EXPECT_EQ(w.nc, 0);
  }
  {
    mlworkspace w;
    error_type err;
    loaded_lta(w, 2, 0);  // sitems but no status
    EXPECT_EQ(put_model(*w.model, w, err), -1);
    EXPECT_EQ(message(err),
              "The model must have at least one latent status\n"
              "when the data set has sitems.\n"
              "OCCURRED IN: put_model in MOD estimation");
  }
  {
    mlworkspace w;
    error_type err;
    ds::dataset_type d;
    lc_fixture f;
    f.load(d);
    ASSERT_EQ(put_dataset(d, w, err), 0);
    zoq::model::model_type m;
    ASSERT_EQ(zoq::model::put_nc(0, m, err), 0);
    EXPECT_EQ(put_model(m, w, err), -1);
    EXPECT_NE(message(err).find("at least one latent class"), std::string::npos);
  }
}

TEST(PutModel, TheMostStatusesOverTheMostTimesLoad) {
  mlworkspace w;  // 99**99 status sequences: nothing of the model grows with their number
  error_type err;
  loaded_lta(w, 99, 99);
  ASSERT_EQ(put_model(*w.model, w, err), 0) << message(err);
  EXPECT_EQ(w.ns, 99);
  EXPECT_EQ(w.nt, 99);
}

}  // namespace
}  // namespace zoq::estimation

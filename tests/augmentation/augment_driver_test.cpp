// Whole data augmentation runs on a small joint model.
#include <gtest/gtest.h>

#include <string>

#include "core/augmentation/augment.h"
#include "tests/estimation/em_fixtures.h"

namespace zoq::estimation {
namespace {

// The four records that one data augmentation run fills, kept together so that two runs can be
// compared.
struct run_records {
  mlworkspace w;
  daworkspace dw;
  mlresult_type res;
  daresult r;
};

int32_t run(run_records& k, std::optional<int32_t> s1, std::optional<int32_t> s2,
            error_type& err) {
  // Loads the joint fixture built with argument 40 into the workspace and runs with arguments 3
  // and 2; the test below reads those back as the final imputation and iteration. s1 and s2 are
  // the two seeds, either of which may be left unset.
  const auto f = zoq::emtest::joint_fixture(40);
  zoq::emtest::put_fixture(f.m, f.start, k.w);
  return run_da_procedure(k.w, k.dw, k.res, k.r, err, 3, 2, s1, s2);
}

TEST(DataAugmentationRun, CombinesTheImputationsAndIsReproducibleFromItsSeeds) {
  run_records a, b;
  error_type err;
  ASSERT_EQ(run(a, 123, std::nullopt, err), 0) << get_error_message(err, "UNIX");
  // b's pooled estimates must equal a's exactly, so here leaving the second seed unset gives the
  // same draws as passing 123 for it.
  ASSERT_EQ(run(b, 123, 123, err), 0) << get_error_message(err, "UNIX");
  EXPECT_FALSE(static_cast<bool>(a.r.is_null));
  EXPECT_EQ(a.dw.current_imputation, 3);
  EXPECT_EQ(a.dw.current_iteration, 2);
  EXPECT_EQ(a.r.class_label_tracking.extent(2), 6);
  EXPECT_TRUE(a.res.post_cls.allocated());
  EXPECT_TRUE(a.res.post_cls_adj_sta.allocated());
  const daparam& g = a.r.gamma;
  for (int32_t grp = 1; grp <= 2; ++grp) {
    double total = 0.0;
    for (int32_t c = 1; c <= 2; ++c) {
      double mean = 0.0;
      // qbar must be the plain mean of the three imputations.
      for (int32_t m = 1; m <= 3; ++m) mean += g.imp(c, grp, 1, 1, 1, 1, m) / 3;
      EXPECT_NEAR(g.qbar(c, grp, 1, 1, 1, 1), mean, 1e-15);
      // After the run, the workspace's gamma holds the pooled estimate.
      EXPECT_EQ(a.w.new_gamma(c, grp), g.qbar(c, grp, 1, 1, 1, 1));
      EXPECT_EQ(b.r.gamma.qbar(c, grp, 1, 1, 1, 1), g.qbar(c, grp, 1, 1, 1, 1));
      EXPECT_LT(g.lo_ci(c, grp, 1, 1, 1, 1), g.hi_ci(c, grp, 1, 1, 1, 1));
      total += g.qbar(c, grp, 1, 1, 1, 1);
    }
    // Pooled class shares within a group still sum to 1.
    EXPECT_NEAR(total, 1.0, 1e-12);
  }
  EXPECT_EQ(b.r.tau.qbar(2, 1, 1, 1, 1, 1), a.r.tau.qbar(2, 1, 1, 1, 1, 1));
  EXPECT_EQ(b.r.imputed_sta_save(5, 2, 3), a.r.imputed_sta_save(5, 2, 3));

  dynamic_array<double, 6> out;
  ASSERT_EQ(get_da_param_stats(out, a.r, err, -4, 4), 0);
  EXPECT_EQ(out.extent(3), 1);
}

TEST(DataAugmentationRun, AnUnseededChainIsRefusedBySeedRange) {
  run_records a;
  error_type err;
  // A first seed of 0 fails initialisation of the generator, and the run returns -1.
  EXPECT_EQ(run(a, 0, std::nullopt, err), -1);
  const std::string text = get_error_message(err, "UNIX");
  EXPECT_NE(text.find("Error initializing random number generator.\n"
                      "OCCURRED IN: run_da_procedure in MOD estimation"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zoq::estimation

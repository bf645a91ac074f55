// The frame of PROC ZAB run through zhost with the stand-in library: banner, hand-off of the
// flat arrays, the library's failure text and the version check.
#include "tests/procedures/zab_test_support.h"

namespace {

using Frame = zoq::testing::zhost_run;

TEST_F(Frame, BannerThenNotesAndTheArraysHandedToTheLibrary) {
  use_data("small");
  dump_runzab();
  // The second argument to run is passed as true; ASSERT_EQ stops the test and prints the log if
  // the step's return code is not 0.
  ASSERT_EQ(run("proc zab data=small noprint; items u1-u3; categories 2 2 3; nclass 2; seed 7;"
                " groups g; freq f; run;",
                true),
            0)
      << log();
  const std::string expected_head =
      " *** PROC ZAB ***\n"
      "  Version 1.3.2 Beta\n";
  // Only the banner's length is compared, so whatever follows it in the log does not affect this
  // check.
  EXPECT_EQ(log().substr(0, expected_head.size()), expected_head);
  EXPECT_EQ(log_body(), (std::vector<std::string>{
                            "NOTE:  6 observations read.",
                            "NOTE: 1 observations were skipped because they were missing all items.",
                            "NOTE: 1 observations were skipped because they had missing values "
                            "in the group variable.",
                            "NOTE: The fit ended at log-likelihood -100.0000 after 3 iterations."}));
  auto d = dumped();
  // Worked from the notes: 6 observations read, minus 1 missing all items, minus 1 missing the
  // group, leaves 4 kept.
  EXPECT_EQ(d["nkase"], std::vector<double>{4});
  EXPECT_EQ(d["nstr"], std::vector<double>{2});
  EXPECT_EQ(d["nrc"], (std::vector<double>{2, 2, 3}));
  // This is the largest entry of nrc, from categories 2 2 3.
  EXPECT_EQ(d["nrcmax"], std::vector<double>{3});
  // Column-major: item 1 of the four kept rows, then item 2, then item 3; missing is 0.
  EXPECT_EQ(d["y"], (std::vector<double>{1, 2, 1, 2, 2, 2, 1, 0, 1, 3, 2, 1}));
  // Set because item 2 of the fourth kept row is missing (the 0 in y).
  EXPECT_EQ(d["has_missing"], std::vector<double>{1});
  EXPECT_EQ(d["strata"], (std::vector<double>{1, 2, 1, 2}));
  EXPECT_EQ(d["freq"], (std::vector<double>{2, 1, 1, 3}));
  EXPECT_EQ(d["use_freq"], std::vector<double>{1});
  EXPECT_EQ(d["use_weight"], std::vector<double>{0});
  EXPECT_EQ(d["clusters"], (std::vector<double>{0, 0, 0, 0}));
  // There are nclass 2 times nstr 2 entries, each 1/2.
  EXPECT_EQ(d["gamma_start"], (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
  EXPECT_EQ(d["gamma_restrictions"], (std::vector<double>{1, 1, 1, 1}));
  // There are 36 codes: 3 items × 2 classes × nrcmax 3 × 2 groups.
  EXPECT_EQ(d["rho_restrictions"], std::vector<double>(3 * 2 * 3 * 2, 1));
  EXPECT_EQ(d["random_starts"], std::vector<double>{1});
  EXPECT_EQ(d["seed"], std::vector<double>{7});
  EXPECT_EQ(d["nstarts"], std::vector<double>{1});
  // The statement gives no MAXITER or CRITERION, so both hold defaults.
  EXPECT_EQ(d["maxiter"], std::vector<double>{5000});
  EXPECT_EQ(d["criterion"], std::vector<double>{1e-6});
  EXPECT_EQ(d["cores"], std::vector<double>{1});
  EXPECT_EQ(d["ncovb"], std::vector<double>{1});
  EXPECT_EQ(d["no_class_sort"], std::vector<double>{1});
  EXPECT_EQ(d["tests_allocated"], std::vector<double>{0});
  EXPECT_EQ(d["message_length"], std::vector<double>{3001});
}

}  // namespace

// The printed listing of ZAB through the host's listing: whole listings of three contrasting steps
// compared with expected files, and the layout rules that are easiest to see in isolation.
#include "procedures/zab/zab_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "procedures/common/frame.h"
#include "tests/procedures_io/harness.h"
#include "tests/procedures_io/zab_fixture.h"

namespace {

using zoq::testing::host_step;
using zoq::testing::zab_fixture;
using namespace zoq::zab;

// Runs the listing of a fixture in one step; returns the step's log.
std::string print_listing(host_step& step, zab_fixture& f) {
  EXPECT_EQ(step.run("",
                     [&](const host_services& host, const host_options*) {
                       zoq::proc::set_host(&host);
                       print_zab_results(f.data, f.opt, f.arrays, f.settings, f.res, f.nc,
                                         f.opt.maxiter, f.opt.criterion);
                     }),
            0);
  return step.log();
}

// Runs one table printer in a step; returns the listing without its page heading.
template <class F>
std::string print_table(F f) {
  host_step step;
  step.run("", [&](const host_services& host, const host_options*) {
    zoq::proc::set_host(&host);
    host.host_new_page();
    f();
    host.host_end_line();
  });
  const std::string text = step.listing();
  return text.substr(text.find('\n') + 1);  // the empty title line
}

// Two groups named by GROUPNAMES, no covariates, missing answers (MCAR test), three random
// starts, verbose, a fit that did not converge.
TEST(ZabListing, LatentClassModelWithGroupsStartsAndHistory) {
  zab_fixture f(2, 2, {2, 3}, 0, 40, 3);
  f.opt.groupnames_given = 1;
  zab_fixture::set_name(f.group_names, 0, "urban");
  zab_fixture::set_name(f.group_names, 1, "rural");
  f.opt.verbose = 1;
  f.data.has_missing = 1;
  f.settings.random_starts = 1;
  f.settings.seed = 123;
  f.settings.reported_seed = 1000;
  f.res.converged = 0;
  f.res.iterations = 50;
  f.rho_codes[0] = 0;
  f.rho_codes[3] = 2;
  f.rho_codes[5] = 2;
  host_step step;
  // The run, not the listing, writes the warning to the log, before the others.
  EXPECT_EQ(print_listing(step, f), "");
  zoq::testing::expect_blessed("zab_listing_groups.txt", step.listing());
}

// Covariates with multinomial coding and the reference class in the middle, one group,
// frequencies, weights and clusters, RESTRICT= with a fixed gamma, all four kinds of covariate
// test result, an upper bound too large, all three priors.
TEST(ZabListing, MultinomialCovariatesWeightsClustersAndTests) {
  zab_fixture f(3, 1, {2, 2, 2}, 3, 25);
  f.settings.reference_class = 2;
  f.opt.freq_given = 1;
  f.data.use_freq = 1;
  for (int i = 0; i < f.nkase; ++i) f.data.subjects += f.freq[i] = 2.0 + i;
  f.opt.weight_given = 1;
  f.opt.clusters_given = 1;
  zoq::proc::pad_text(f.opt.weight_name, kLongNameLength, "sampling_weight");
  zoq::proc::pad_text(f.opt.cluster_name, kLongNameLength, "school");
  f.res.nclusters = 5;
  f.res.cluster_size_min = 3;
  f.res.cluster_size_max = 9;
  f.opt.restrict_given = 1;
  f.gamma_codes[0] = 0;
  f.settings.beta_prior = 1;
  f.settings.rho_prior = 0.5;
  f.settings.gamma_prior = 0.25;
  f.test_status[0] = 2;
  f.test_status[1] = 1;
  f.test_g2[2] = 0;  // a refit that did no better: no p-value
  f.test_status[2] = 3;  // not adjusted for the design effect
  f.too_large[zoq::zab::beta_index(1, 2, 0, 3, 3)] = 1;
  host_step step;
  EXPECT_EQ(print_listing(step, f), "");
  zoq::testing::expect_blessed("zab_listing_covariates.txt", step.listing());
}

// Binary coding with four classes and two numbered groups, standard errors unavailable, clusters
// without weights and no fit statistics, rho equal across groups.
TEST(ZabListing, BinaryCodingWithoutStandardErrors) {
  zab_fixture f(4, 2, {3, 2}, 1, 30);
  f.settings.use_binary_gamma = 1;
  f.settings.binary_class = 2;
  f.settings.rho_equal_across_strata = 1;
  f.data.ncovb = 2;
  f.opt.clusters_given = 1;
  zoq::proc::pad_text(f.opt.cluster_name, kLongNameLength, "school");
  f.res.nclusters = 12;
  f.res.cluster_size_min = 1;
  f.res.cluster_size_max = 4;
  f.res.se_valid = 0;
  f.res.info_matrix_singular = 1;
  f.opt.verbose = 1;
  host_step step;
  EXPECT_EQ(print_listing(step, f), "");
  zoq::testing::expect_blessed("zab_listing_binary.txt", step.listing());
}

// Several starts seeded from the clock (SEED below 1) are not described as given starting values,
// nor under a seed that was never used.
TEST(ZabListing, ClockSeededStartsAreDescribedAsSuch) {
  for (int32_t seed : {-7, 0}) {
    zab_fixture f(2, 1, {2, 2}, 0, 10, 3);
    f.settings.random_starts = 1;
    f.settings.seed = seed;
    host_step step;
    print_listing(step, f);
    EXPECT_NE(step.listing().find("\nRho starting values were randomly generated (a system "
                                  "clock-based seed was used).\n"),
              std::string::npos)
        << seed;
    EXPECT_EQ(step.listing().find("provided via a dataset"), std::string::npos) << seed;
  }
}

TEST(ZabListing, ComparisonLineNamesTheOtherClasses) {
  const struct {
    int32_t nc, comparison;
    const char* text;
  } cases[] = {
      {4, 2, "Class 2 versus combined classes 1, 3, and 4"},
      {4, 3, "Class 3 versus combined classes 1, 2, and 4"},
      {3, 3, "Class 3 versus combined classes 1 and 2"},
      {3, 2, "Class 2 versus combined classes 1 and 3"},
      {2, 1, "Class 1 versus class 2"},
      {2, 2, "Class 2 versus class 1"},
  };
  for (const auto& c : cases) {
    const double zero[8] = {};
    const std::string out = print_table([&] {
      zab_print_beta_binary_table(zero, zero, {nullptr, false, 1}, nullptr, 0, c.nc, c.comparison,
                                  false);
    });
    EXPECT_EQ(out.substr(0, out.find('\n')), c.text);
  }
}

// Listings of 2 classes, a covariate and 8 to 24 binary items on pages of 60 lines: wherever the
// page breaks fall, an estimate keeps its standard error (or bounds) on its page, a table's
// heading its first row, and no page holds its title alone.
TEST(ZabListing, PageBreaksKeepEstimatesWithTheirStandardErrors) {
  auto trimmed = [](const std::string& line) {
    return line.substr(std::min(line.find_first_not_of(' '), line.size()));
  };
  for (int32_t items = 8; items <= 24; ++items) {
    SCOPED_TRACE(std::to_string(items) + " items");
    zab_fixture f(2, 1, std::vector<int32_t>(static_cast<size_t>(items), 2), 1, 40);
    host_step step;
    print_listing(step, f);
    std::istringstream text(step.listing());
    std::vector<std::vector<std::string>> pages(1);
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line[0] == '\f') {
        pages.emplace_back();
        line.erase(0, 1);
      }
      pages.back().push_back(line);
    }
    ASSERT_GE(pages.size(), 3u);
    for (size_t p = 0; p < pages.size(); ++p) {
      SCOPED_TRACE("page " + std::to_string(p + 1));
      const std::vector<std::string> content(pages[p].begin() + 2, pages[p].end());  // title, blank
      const bool blank = std::all_of(content.begin(), content.end(),
                                     [](const std::string& line) { return line.empty(); });
      ASSERT_FALSE(blank) << "a page of its title alone";
      const std::string first = trimmed(content.front()), last = trimmed(content.back());
      // A section may open on an empty line; a page it runs on to does not.
      if (p > 0 && pages[p][0] == pages[p - 1][0]) {
        EXPECT_FALSE(first.empty());
      }
      const bool under_a_value = content.front()[0] == ' ' && (first[0] == '(' || first[0] == '[');
      EXPECT_FALSE(under_a_value || first.rfind("Upper bound", 0) == 0) << content.front();
      for (const char* heading : {"Class:", "Response category", "Item response probabilities",
                                  "Beta estimates", "Odds Ratio estimates", "Intercept"})
        EXPECT_NE(last.rfind(heading, 0), 0u) << "a page ends on " << content.back();
    }
  }
}

TEST(ZabListing, StandardErrorsAndBoundsStandUnderTheirValues) {
  // Two classes, one group, one covariate; the reference class is 1.
  const double beta[] = {0, 0, -1.25, 0.5}, se[] = {0, 0, 0.125, 0.25};
  const std::string out = print_table([&] {
    zab_print_beta_multinomial_table(beta, se, {nullptr, false, 1}, "AGE         ", 1, 2, 1, true);
  });
  EXPECT_EQ(out,
            "\n"
            "Class:                     1          2\n"
            "  Intercept        Reference    -1.2500\n"
            "                                (0.1250)\n"
            "  AGE         :                  0.5000\n"
            "                                (0.2500)\n"
            "\n\n");
}

// With weights or clusters the note under the tests names what was not adjusted for the design
// effect (status 3), whatever RESTRICT= holds; without them nothing is adjusted or said.
TEST(ZabListing, DesignEffectNoteTellsTheTestsLeftUnadjusted) {
  const std::string one = "Note:  The test statistic and p-value are based on the "
                          "pseudo-log-likelihood without adjusting for the design effect.";
  const std::string all = "Note:  The test statistics and p-values are based on the "
                          "pseudo-log-likelihood without adjusting for the design effect.";
  const auto named = [](const char* x) {
    return std::string("Note:  The test of ") + x +
           " is based on the pseudo-log-likelihood without adjusting for the design effect.";
  };
  const struct {
    std::vector<int32_t> status;
    bool weights, restrict_given;
    std::vector<std::string> notes;
  } cases[] = {
      {{0, 0}, true, true, {}},
      {{3, 3}, true, true, {all}},
      {{3, 3}, true, false, {all}},
      {{0, 3}, true, false, {named("X2")}},
      {{3, 1}, true, false, {one}},  // the test that failed is not shown
      {{3}, true, false, {one}},
      {{3, 3}, false, false, {}},
  };
  for (const auto& c : cases) {
    const int32_t ncov = static_cast<int32_t>(c.status.size());
    zab_fixture f(2, 1, {2, 2}, ncov, 10);
    f.opt.weight_given = c.weights;
    f.opt.restrict_given = c.restrict_given;
    for (int32_t i = 0; i < ncov; ++i) f.test_status[i] = c.status[i];
    host_step step;
    print_listing(step, f);
    std::vector<std::string> notes;
    std::istringstream in(step.listing());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Note:  The test", 0) == 0) notes.push_back(line);
    EXPECT_EQ(notes, c.notes) << ncov << " " << c.weights;
  }
}

// A model the log calls not identified says so in the listing too, beside the share of starts.
TEST(ZabListing, NotIdentifiedStandsBesideTheShareOfStarts) {
  for (const int32_t starts : {1, 5}) {
    zab_fixture f(3, 1, {2, 2}, 0, 10, starts);
    f.res.not_identified = 1;
    f.res.best_fit_percent = 80;
    host_step step;
    print_listing(step, f);
    const std::string text = step.listing();
    const std::string warning =
        "WARNING: The model is not identified, or only weakly: starts that reach the best\n"
        "         log-likelihood may hold different estimates. See the log.\n\n";
    const size_t at = text.find(warning);
    ASSERT_NE(at, std::string::npos) << text;
    if (starts > 1) {
      EXPECT_EQ(text.rfind("Percentage of seeds associated with best fitted model:   80.00%\n",
                           at),
                text.rfind('\n', at - 2) + 1);
    }
    EXPECT_LT(at, text.find("The model converged in"));
  }
}

}  // namespace

// The relabelling of a random start's classes before it competes in a refit under binary coding.
#include "core/api/refit_starts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace zoq::api {
namespace {

// A start's profiles are the reference's, shuffled by a known labelling and disturbed; the match
// must find that labelling, by every labelling for few classes and greedily for many, and the
// relabelled values must then be the reference's class by class.
TEST(RefitStarts, MatchFindsAShuffledLabellingAndRelabelsTheValues) {
  struct Case {
    int64_t nclass, inner, outer;
    double noise;
  };
  const Case cases[] = {{2, 3, 2, 0.02}, {3, 6, 3, 0.05}, {5, 4, 2, 0.01},
                        {kExhaustiveMatch, 5, 2, 0.01}, {kExhaustiveMatch + 3, 6, 2, 0.005}};
  for (const Case& t : cases) {
    std::mt19937_64 rng(static_cast<uint64_t>(t.nclass * 101 + t.inner));
    std::uniform_real_distribution<double> unif(0.0, 1.0);
    const auto n = static_cast<size_t>(t.inner * t.nclass * t.outer);
    std::vector<double> ref(n);
    for (double& v : ref) v = unif(rng);
    std::vector<int64_t> truth(static_cast<size_t>(t.nclass));
    for (size_t c = 0; c < truth.size(); ++c) truth[c] = static_cast<int64_t>(c);
    std::shuffle(truth.begin(), truth.end(), rng);
    // Start class truth[c] holds reference class c's profile.
    std::vector<double> cand(n);
    for (int64_t o = 0; o < t.outer; ++o)
      for (int64_t c = 0; c < t.nclass; ++c)
        for (int64_t i = 0; i < t.inner; ++i)
          cand[static_cast<size_t>(i + t.inner * (truth[static_cast<size_t>(c)] + t.nclass * o))] =
              ref[static_cast<size_t>(i + t.inner * (c + t.nclass * o))] +
              t.noise * (unif(rng) - 0.5);
    const std::vector<int64_t> order =
        match_classes(ref.data(), cand.data(), t.inner, t.nclass, t.outer);
    EXPECT_EQ(order, truth) << t.nclass;
    const std::vector<double> back = relabel_classes(cand.data(), order, t.inner, t.outer);
    ASSERT_EQ(back.size(), n);
    for (size_t k = 0; k < n; ++k) EXPECT_NEAR(back[k], ref[k], t.noise / 2) << t.nclass << k;
  }
}

// Where the greedy choice of the closest pair is not the best labelling, the exhaustive search
// must find the one with the smaller total.
TEST(RefitStarts, ExhaustiveMatchMinimisesTheTotalNotTheClosestPair) {
  // One value per class. Reference 0, 1; start 0.9, 2.0. The closest pair (1, 0.9) leaves
  // 0 with 2.0: total 0.01 + 4 = 4.01; the other labelling: 0.81 + 1 = 1.81.
  const double ref[] = {0.0, 1.0};
  const double cand[] = {0.9, 2.0};
  EXPECT_EQ(match_classes(ref, cand, 1, 2, 1), (std::vector<int64_t>{0, 1}));
}

// The note of a failed refit: the starts and iteration first, then what each report of the
// failure said without its location, the EM driver's report (whose iteration counts from the run
// that failed) and lines said twice left out.
TEST(RefitStarts, AFailedRefitsNoteKeepsTheReportsButNotTheirLocations) {
  error_type err;
  for (const char* line :
       {"Logit model did not converge after 5 attempts.", "Could not fit logit model. We suggest",
        "using the BETA PRIOR statement.", "OCCURRED IN: mstep_beta in MOD estimation",
        "M-step for BETA failed at iteration 19.", "Could not fit logit model. We suggest",
        "using the BETA PRIOR statement.", "OCCURRED IN: run_em_modelfit in MOD estimation"})
    add_error_line(line, err);
  refit_outcome failed{.fit_rc = -1, .best = 0, .failed_at = 69};
  EXPECT_EQ(refit_failure_note(err, 1, failed, {11, 22}),
            (std::vector<std::string>{
                "Test 2 failed at iteration 69 (start: the full model's estimates).",
                "Logit model did not converge after 5 attempts.",
                "Could not fit logit model. We suggest", "using the BETA PRIOR statement."}));
  // A random start is named by its seed; lines after the last location stay.
  add_error_line("Unexpected error.", err);
  failed.best = 2;
  const std::vector<std::string> note = refit_failure_note(err, 0, failed, {11, 22});
  EXPECT_EQ(note.front(), "Test 1 failed at iteration 69 (start: random, seed 22).");
  EXPECT_EQ(note.back(), "Unexpected error.");
  EXPECT_EQ(note.size(), 5u);
  // Where no start ran on without failing, the note says so and names the full model's estimates'
  // failure, whatever start screened best.
  failed.every_start = true;
  failed.starts = 11;
  EXPECT_EQ(refit_failure_note(err, 0, failed, {11, 22}).front(),
            "Test 1 failed from all of its 11 starts; from the full model's estimates at "
            "iteration 69.");
}

}  // namespace
}  // namespace zoq::api

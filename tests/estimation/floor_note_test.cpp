// The E-step asks whether some case reads a probability below its floor of the notes the M-steps
// and the load keep beside the per-case probabilities, not of the cases: a fit that reads the
// notes must give the bits of one that reads every row.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/estimation/em.h"
#include "core/estimation/fit_steps.h"
#include "core/estimation/probability_floor.h"
#include "tests/estimation/covariate_lta.h"

namespace zoq::estimation {
namespace {

using namespace testing;

std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

// A larger panel, a subject in a thousand far out in a transition's covariate: at every
// iteration the note of the transitions says what a reading of every row says, and an E-step by
// the notes gives the bits of one that reads every row.
TEST(FloorNote, AnEStepByTheNotesGivesTheBitsOfReadingEveryRow) {
  lta_problem m = simulate_lta(6000, 211);
  for (int i = 500; i < m.n; i += 1000) m.x_tau[0].v[i + static_cast<size_t>(m.n)] = -400.0;
  mlworkspace w;
  error_type err;
  put_lta(m, lta_start(m, 212), w);
  ASSERT_EQ(em_prepare(w, err, 30, 1e-10, 1), 0) << message(err);
  bool low = false;
  for (int k = 1; k <= 20; ++k) {
    ASSERT_EQ(em_iteration(w, err, k), 0) << message(err);
    const auto& tau = std::as_const(w).tau_by_kase;
    const bool read = least_positive(tau.rows().data(), tau.rows().size()) < kProbabilityFloor;
    ASSERT_EQ(tau.least() < kProbabilityFloor, read) << k;
    low = low || read;
    ASSERT_EQ(estep(w, err), 0) << message(err);
    const double noted = w.loglik;
    const std::vector<double> post(w.post_cls_sta.data(), w.post_cls_sta.data() + w.post_cls_sta.size());
    w.tau_by_kase.rows(), w.delta_by_kase.rows();  // the notes forgotten: every row read
    ASSERT_EQ(estep(w, err), 0) << message(err);
    ASSERT_EQ(std::memcmp(&noted, &w.loglik, sizeof(double)), 0) << k;
    ASSERT_EQ(std::memcmp(post.data(), w.post_cls_sta.data(), post.size() * sizeof(double)), 0) << k;
  }
  EXPECT_TRUE(low);
}

}  // namespace
}  // namespace zoq::estimation

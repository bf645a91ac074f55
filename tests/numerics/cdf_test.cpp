/*
 * Tests the four distribution routines, cdf_chi, cdf_t, cdf_f and cdf_nor, against Boost's long
 * double distributions, and the reverse-communication search they rely on. Each routine takes an
 * error_type, a `which` selector and references to p, q, the point and the parameters. It solves
 * for the one selected by `which`, returns 0 or -1, and on failure leaves text that
 * get_error_message formats. Errors from each group of cases go into a testing::worst_case, whose
 * worst error-to-tolerance ratio must stay at or below 1. The search is driven by hand:
 * set_search_bounds fills the settings, then inverse_search is called again and again, fed f at
 * the x it asks for, while its status stays 1.
 */
#include "core/numerics/cdf.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/numerics/cdf_oracle.h"

namespace zoq::cdf {
namespace {

using testing::grid;
using testing::log_grid;
using ld = long double;

// The expectations below compare the whole formatted text: the reason line, then an "OCCURRED IN:"
// line naming the routine and "MOD cdf".
std::string message(const error_type& err) { return get_error_message(err, "UNIX"); }

// Records the relative error of the smaller tail (the one that carries the information), skipping
// tails below the normal range. Deep in a tail the ratio is ill-conditioned: a rounding of the
// point moves the tail by eps * cond, cond = |x density(x) / tail|; that much is allowed on top.
template <class Dist>
void record_tails(testing::worst_case& w, double p, double q, const Dist& dist, double x, double tol,
                  const std::string& at) {
  const ld lx = x;
  // The upper reference tail comes from Boost's complement form, so it is computed directly rather
  // than as 1 - P, which would lose the small tail.
  const ld rp = boost::math::cdf(dist, lx);
  const ld rq = boost::math::cdf(boost::math::complement(dist, lx));
  // A tail below 1e-290 is near the end of the normal double range, where relative error means
  // little, so the whole point is skipped.
  if (std::min(rp, rq) < 1e-290L) return;
  // For the standard normal at x = -10, the density is about 7.69e-23 and P about 7.62e-24, so
  // cond is about 10 * 7.69e-23 / 7.62e-24, roughly 101; the tolerance then grows by 4 * kEps *
  // 101.
  const double cond = static_cast<double>(std::fabs(lx * boost::math::pdf(dist, lx) / std::min(rp, rq)));
  tol += 4 * testing::kEps * cond;
  // Only the smaller tail is recorded; the other is 1 minus it, so its relative error can be no
  // larger.
  if (rp < rq)
    testing::record(w, p, rp, tol, at + " p");
  else
    testing::record(w, q, rq, tol, at + " q");
}

// These degrees of freedom run from heavy-tailed (0.1) to nearly normal (1e6), and each
// distribution test below loops over all of them.
const std::vector<double> kDfs = {0.1, 0.3, 0.5, 1, 1.5, 2, 3, 5, 7.5, 10, 17, 30, 50, 100, 300, 1e3, 1e4, 1e5, 1e6};

TEST(CdfDistributions, ProbabilitiesAgainstBoost) {
  testing::worst_case chi, f, t, nor;
  for (double df : kDfs) {
    const boost::math::chi_squared_distribution<ld> dchi(df);
    const boost::math::students_t_distribution<ld> dt(df);
    // The chi-square points are ratio * df, so every df is probed from 1e-3 to 30 times its mean,
    // df.
    for (double ratio : log_grid(1e-3, 30, 60)) {
      // The routines take every argument by reference, so copies are passed; d guards df from
      // being overwritten.
      double x = ratio * df, p, q, d = df;
      error_type err;
      // which 1 computes p and q from the point and the parameters.
      ASSERT_EQ(cdf_chi(err, 1, p, q, x, d), 0) << message(err);
      record_tails(chi, p, q, dchi, x, 1e-13, "chi df=" + std::to_string(df) + " x=" + std::to_string(x));
    }
    for (double tv : grid(-60, 60, 241, {0})) {
      // The oracle forms 1 + t^2/df and loses tiny t; those are checked against closed forms below.
      if (tv != 0 && std::fabs(tv) < 1e-6) continue;
      double tt = tv, p, q, d = df;
      error_type err;
      ASSERT_EQ(cdf_t(err, 1, p, q, tt, d), 0) << message(err);
      record_tails(t, p, q, dt, tv, 1e-13, "t df=" + std::to_string(df) + " t=" + std::to_string(tv));
    }
    // For F, each numerator df from kDfs is paired with these denominator dfs.
    for (double dfd : {0.1, 1.0, 4.0, 30.0, 1e3, 1e6}) {
      const boost::math::fisher_f_distribution<ld> dfis(df, dfd);
      for (double fv : log_grid(1e-4, 1e3, 40)) {
        double ff = fv, p, q, n = df, dd = dfd;
        error_type err;
        ASSERT_EQ(cdf_f(err, 1, p, q, ff, n, dd), 0) << message(err);
        record_tails(f, p, q, dfis, fv, 1e-13,
                     "f dfn=" + std::to_string(df) + " dfd=" + std::to_string(dfd) + " f=" + std::to_string(fv));
      }
    }
  }
  // Closed forms of t with 1 and 2 degrees of freedom, down to tiny t.
  std::vector<double> ts = grid(-50, 50, 201);
  // Each tiny magnitude is pushed with both signs, so both P (for t < 0) and Q (for t > 0) are
  // checked near zero.
  for (double v : log_grid(1e-300, 1e-3, 40)) {
    ts.push_back(v);
    ts.push_back(-v);
  }
  // Closed forms of the upper tail Q(v) for v >= 0. For df 1, atan2(1, v) / pi equals 1/2 -
  // atan(v)/pi without the subtraction, so large v loses nothing. For df 2, the form is 1/2 - v /
  // (2 sqrt(2 + v^2)). Both give 0.5 at v = 0.
  const auto upper_tail = [](double df, ld v) {
    const ld pi = 3.14159265358979323846264338327950288L;
    return df == 1 ? std::atan2(1.0L, v) / pi : 0.5L - v / (2 * std::sqrt(2 + v * v));
  };
  for (double tv : ts)
    for (double df : {1.0, 2.0}) {
      double tt = tv, p, q, d = df;
      error_type err;
      ASSERT_EQ(cdf_t(err, 1, p, q, tt, d), 0);
      // The smaller tail: Q(t) for t > 0, P(t) = Q(-t) otherwise.
      testing::record(t, tv > 0 ? q : p, upper_tail(df, std::fabs(static_cast<ld>(tv))), 1e-13,
                      "t closed form df=" + std::to_string(df) + " t=" + std::to_string(tv));
    }
  const boost::math::normal_distribution<ld> dn(0.0L, 1.0L);
  // The grid reaches ±37.5; record_tails drops the points whose smaller tail falls below 1e-290.
  for (double x : grid(-37.5, 37.5, 3001, {-5.656854248, -0.66291, 0, 0.66291, 5.656854248})) {
    double xx = x, p, q, mean = 0, sd = 1;
    error_type err;
    ASSERT_EQ(cdf_nor(err, 1, p, q, xx, mean, sd), 0);
    record_tails(nor, p, q, dn, x, 1e-13, "normal x=" + std::to_string(x));
  }
  // Each accumulator is checked and reported once, after all its points, so the failure message
  // names its worst point.
  for (const auto& [name, w] : {std::pair{"cdf_chi which 1", chi}, {"cdf_f which 1", f}, {"cdf_t which 1", t},
                                {"cdf_nor which 1", nor}}) {
    EXPECT_LE(w.ratio, 1.0) << name << ": " << w.where;
    testing::report(name, w);
  }
}

// Probabilities symmetric about 0.5, reaching 1e-12 into either tail; every quantile test below
// loops over them.
const std::vector<double> kProbabilities = {1e-12, 1e-9, 1e-6, 1e-3, 0.01, 0.05, 0.2, 0.5, 0.7, 0.95, 0.999,
                                            1 - 1e-6, 1 - 1e-9, 1 - 1e-12};

// Quantile found by a search against Boost's, where the quantile lies inside the search range
// and above the search's absolute tolerance.
template <class Dist>
void record_quantile(testing::worst_case& w, double found, const Dist& dist, double p, double tol,
                     const std::string& at) {
  // For p above 0.5 the reference is the complement quantile at 1 - p, so Boost resolves the upper
  // tail directly.
  const ld ref = p <= 0.5 ? boost::math::quantile(dist, static_cast<ld>(p))
                          : boost::math::quantile(boost::math::complement(dist, static_cast<ld>(1 - p)));
  // Magnitudes above 1e99, or nonzero below 1e-40, are not compared (an exact zero still is); the
  // search is not expected to resolve them.
  if (std::fabs(ref) > 1e99L || (ref != 0 && std::fabs(ref) < 1e-40L)) return;
  testing::record(w, found, ref, tol, at + " p=" + std::to_string(p));
}

TEST(CdfDistributions, QuantilesAgainstBoost) {
  testing::worst_case chi, f, t, nor;
  for (double df : kDfs)
    for (double pv : kProbabilities) {
      const double qv = 1 - pv;  // exact for these p
      const std::string at = " df=" + std::to_string(df);
      {
        // x starts at -1, so an output the routine never wrote would show as a mismatch.
        double p = pv, q = qv, x = -1, d = df;
        error_type err;
        // which 2 solves for the point from p and q.
        ASSERT_EQ(cdf_chi(err, 2, p, q, x, d), 0) << message(err) << at << " p=" << pv;
        record_quantile(chi, x, boost::math::chi_squared_distribution<ld>(df), pv, 1e-11, "chi" + at);
      }
      {
        const boost::math::students_t_distribution<ld> dist(df);
        const ld ref = boost::math::quantile(dist, static_cast<ld>(pv));
        double p = pv, q = qv, tt = 0, d = df;
        error_type err;
        const int32_t status = cdf_t(err, 2, p, q, tt, d);
        // Below 1e100 in magnitude the t search must succeed; beyond that it must report failure
        // with -1.
        if (std::fabs(ref) < 1e100L) {
          ASSERT_EQ(status, 0) << message(err) << at << " p=" << pv;
          record_quantile(t, tt, dist, pv, 1e-11, "t" + at);
        } else {  // beyond the search range
          EXPECT_EQ(status, -1);
        }
      }
      for (double dfd : {0.5, 3.0, 50.0, 1e5}) {
        double p = pv, q = qv, ff = -1, n = df, dd = dfd;
        error_type err;
        const boost::math::fisher_f_distribution<ld> dist(df, dfd);
        const ld ref = boost::math::quantile(dist, static_cast<ld>(pv));
        const int32_t status = cdf_f(err, 2, p, q, ff, n, dd);
        // F quantiles of 1e100 or more are skipped with no expectation on the status.
        if (ref < 1e100L) {
          ASSERT_EQ(status, 0) << message(err) << at << " dfd=" << dfd << " p=" << pv;
          record_quantile(f, ff, dist, pv, 1e-11, "f dfd=" + std::to_string(dfd) + at);
        }
      }
    }
  for (double pv : kProbabilities) {
    // A mean of 2 and sd of 3 check that the quantile is shifted and scaled, not left standard.
    double p = pv, q = 1 - pv, x = 0, mean = 2, sd = 3;
    error_type err;
    ASSERT_EQ(cdf_nor(err, 2, p, q, x, mean, sd), 0);
    record_quantile(nor, x, boost::math::normal_distribution<ld>(2.0L, 3.0L), pv, 1e-11, "normal");
  }
  for (const auto& [name, w] : {std::pair{"cdf_chi which 2", chi}, {"cdf_f which 2", f}, {"cdf_t which 2", t},
                                {"cdf_nor which 2", nor}}) {
    EXPECT_LE(w.ratio, 1.0) << name << ": " << w.where;
    testing::report(name, w);
  }
}

// Parameter searches: find the parameter from (p, q, point), then recompute the tail at the value
// found; it must give back the p that was asked for.
TEST(CdfDistributions, ParameterSearchesRoundTrip) {
  testing::worst_case w;
  // Compares on the smaller side with relative tolerance 1e-10. For example, p = 0.2, q = 0.8
  // checks that the recomputed p2 is within 2e-11 of 0.2.
  const auto check = [&](double p, double q, double p2, double q2, const std::string& at) {
    if (p <= q)
      testing::record(w, p2, p, 1e-10, at + " p");
    else
      testing::record(w, q2, q, 1e-10, at + " q");
  };
  for (double df : {0.2, 1.0, 3.0, 12.0, 60.0, 500.0, 5e3})
    for (double ratio : {0.3, 0.8, 1.0, 1.5, 3.0}) {
      const std::string at = "df=" + std::to_string(df) + " ratio=" + std::to_string(ratio);
      {  // chi-square df from x
        double p, q, x = ratio * df, d = df;
        error_type err;
        ASSERT_EQ(cdf_chi(err, 1, p, q, x, d), 0);
        // This `continue` leaves the whole ratio iteration, so the t and F checks for that df and
        // ratio are skipped too.
        if (std::min(p, q) < 1e-12) continue;
        double found = -1;
        // which 3 solves for df from p, q and x; found starts at -1 so a value left unwritten
        // would fail the round trip.
        ASSERT_EQ(cdf_chi(err, 3, p, q, x, found), 0) << message(err) << at;
        double p2, q2;
        ASSERT_EQ(cdf_chi(err, 1, p2, q2, x, found), 0);
        check(p, q, p2, q2, "chi " + at);
      }
      {  // t df from t; t up to 3 keeps P within reach of every df below 1e10
        double p, q, t = ratio, d = df;
        error_type err;
        ASSERT_EQ(cdf_t(err, 1, p, q, t, d), 0);
        double found = -1;
        // which 3 of cdf_t solves for df from p, q and t.
        ASSERT_EQ(cdf_t(err, 3, p, q, t, found), 0) << message(err) << at;
        double p2, q2;
        ASSERT_EQ(cdf_t(err, 1, p2, q2, t, found), 0);
        check(p, q, p2, q2, "t " + at);
      }
      for (double other : {2.0, 40.0}) {  // F: dfn, then dfd
        double p, q, f = ratio, n = df, dd = other;
        error_type err;
        ASSERT_EQ(cdf_f(err, 1, p, q, f, n, dd), 0);
        // P is not monotone in a degree of freedom of F; a search may only fail when p lies
        // outside the range P takes between the two bounds.
        const auto no_bracket = [&](auto tail_at) {
          double lo_p, lo_q, hi_p, hi_q;
          tail_at(1e-100, lo_p, lo_q);
          tail_at(1e100, hi_p, hi_q);
          // Evaluates P with the searched parameter at 1e-100 and at 1e100, and reports no bracket
          // when p lies strictly on one side of both. For example, 0.3 and 0.6 at the bounds
          // against p = 0.7 give (-0.4)(-0.1) > 0.
          return (lo_p - p) * (hi_p - p) > 0;
        };
        double found = -1, p2, q2;
        // which 3 of cdf_f solves for dfn with dfd held fixed.
        if (cdf_f(err, 3, p, q, f, found, dd) == 0) {
          ASSERT_EQ(cdf_f(err, 1, p2, q2, f, found, dd), 0);
          check(p, q, p2, q2, "f dfn " + at);
        } else {
          EXPECT_TRUE(no_bracket([&](double v, double& a, double& b) { cdf_f(err, 1, a, b, f, v, dd); }))
              << "f dfn " << at << ": " << message(err);
        }
        // The roles swap: dfn becomes the fixed `other`, and df is now the denominator value whose
        // tail the dfd search must recover.
        n = other;
        dd = df;
        ASSERT_EQ(cdf_f(err, 1, p, q, f, n, dd), 0);
        found = -1;
        // which 4 of cdf_f solves for dfd.
        if (cdf_f(err, 4, p, q, f, n, found) == 0) {
          ASSERT_EQ(cdf_f(err, 1, p2, q2, f, n, found), 0);
          check(p, q, p2, q2, "f dfd " + at);
        } else {
          EXPECT_TRUE(no_bracket([&](double v, double& a, double& b) { cdf_f(err, 1, a, b, f, n, v); }))
              << "f dfd " << at << ": " << message(err);
        }
      }
    }
  EXPECT_LE(w.ratio, 1.0) << w.where;
  testing::report("parameter searches", w);

  // Normal: mean and sd in closed form.
  for (double pv : kProbabilities) {
    double p = pv, q = 1 - pv, x = 1.5, mean = -1, sd = 0;
    error_type err;
    // At p = 0.5 the quantile is zero, so (x - mean) / quantile gives no sd; that case is checked
    // after the loop with x equal to the mean.
    if (pv == 0.5) continue;
    if (pv < 0.5) {  // x above the mean cannot be a lower quantile: no positive sd fits
      EXPECT_EQ(cdf_nor(err, 4, p, q, x, mean, sd), -1);
      EXPECT_EQ(message(err), "Error in routine cdf_nor -- sd cannot be determined.\nOCCURRED IN: cdf_nor in MOD cdf");
      // On failure sd keeps its input.
      EXPECT_EQ(sd, 0.0);
      continue;
    }
    // With x - mean = 2.5 and p above 0.5, a positive sd exists and which 4 must find it.
    ASSERT_EQ(cdf_nor(err, 4, p, q, x, mean, sd), 0) << message(err);
    double p2, q2;
    ASSERT_EQ(cdf_nor(err, 1, p2, q2, x, mean, sd), 0);
    EXPECT_NEAR(p2, p, 1e-10 * std::min(p, q)) << pv;
    double m = 7;
    // which 3 solves for the mean from p, q, x and the sd just found; m starts at 7, so agreement
    // with -1 must come from the solve.
    ASSERT_EQ(cdf_nor(err, 3, p, q, x, m, sd), 0);
    EXPECT_NEAR(m, mean, 1e-12 * sd) << pv;
  }
  double p = 0.5, q = 0.5, x = 2, mean = 2, sd = 1;  // sd = 0 / quantile
  error_type err;
  EXPECT_EQ(cdf_nor(err, 4, p, q, x, mean, sd), -1);
  EXPECT_EQ(message(err), "Error in routine cdf_nor -- sd cannot be determined.\nOCCURRED IN: cdf_nor in MOD cdf");
  // The failed solve leaves sd at its input, 1.
  EXPECT_EQ(sd, 1.0);
}

TEST(CdfDistributions, ArgumentChecksInOrder) {
  struct Case {
    const char* routine;
    int32_t which;
    double p, q, x, a, b;  // x: point; a, b: parameters (df; dfn, dfd; mean, sd)
    const char* reason;
  };
  const double nan = NAN;
  // The expected reasons fix the check order: which first, then p, then q (both skipped for which
  // 1), then the point unless it is the output, then the input parameters, then whether p + q is
  // 1. cdf_nor tests the sum before sd. The bounds differ: cdf_chi accepts p = 1 and p = 0 but
  // rejects q = 0, while cdf_t rejects p = 0. A NaN p or x fails its range check.
  const Case cases[] = {
      {"cdf_chi", 0, 0.5, 0.5, 1, 1, 0, "argument <which> is out of range."},
      {"cdf_chi", 4, -1, -1, -1, -1, 0, "argument <which> is out of range."},
      {"cdf_chi", 2, -0.1, 0.5, 1, 1, 0, "argument <p> is out of range."},
      {"cdf_chi", 2, 1.1, -2, 1, 1, 0, "argument <p> is out of range."},
      {"cdf_chi", 2, nan, 0.5, 1, 1, 0, "argument <p> is out of range."},
      {"cdf_chi", 2, 1, 0, 1, 1, 0, "argument <q> is out of range."},
      {"cdf_chi", 2, 0.5, 1.5, -1, 1, 0, "argument <q> is out of range."},
      {"cdf_chi", 3, 0.5, 0.5, -1, -1, 0, "argument <x> is out of range."},
      {"cdf_chi", 1, 0.5, 0.5, nan, 1, 0, "argument <x> is out of range."},
      {"cdf_chi", 1, 9, 9, 1, 0, 0, "argument <df> is out of range."},
      {"cdf_chi", 2, 0.3, 0.7000001, 1, 0, 0, "argument <df> is out of range."},
      {"cdf_chi", 2, 0.3, 0.7000001, 1, 1, 0, "p and q do not sum to 1 ."},
      {"cdf_chi", 3, 0.3, 0.7000001, 1, -5, 0, "p and q do not sum to 1 ."},
      {"cdf_f", 5, 0.5, 0.5, 1, 1, 1, "argument <which> is out of range."},
      {"cdf_f", 2, 0.5, 0, 1, 1, 1, "argument <q> is out of range."},
      {"cdf_f", 3, 0.5, 0.5, -1, 1, 1, "argument <f> is out of range."},
      {"cdf_f", 2, 0.5, 0.5, -1, 0, 1, "argument <dfn> is out of range."},
      {"cdf_f", 3, 0.5, 0.5, 1, 0, 0, "argument <dfd> is out of range."},
      {"cdf_f", 4, 0.5, 0.5 + 1e-15, 1, 1, 0, "p and q do not sum to 1 ."},
      {"cdf_t", 4, 0.5, 0.5, 1, 1, 0, "argument <which> is out of range."},
      {"cdf_t", 2, 0, 1, 1, 1, 0, "argument <p> is out of range."},
      {"cdf_t", 2, 0.5, 0, 1, 1, 0, "argument <q> is out of range."},
      {"cdf_t", 1, 0.5, 0.5, 1, 0, 0, "argument <df> is out of range."},
      {"cdf_t", 2, 0.5, 0.6, 1, -1, 0, "argument <df> is out of range."},
      {"cdf_t", 3, 0.5, 0.6, 1, -1, 0, "p and q do not sum to 1 ."},
      {"cdf_nor", -1, 0.5, 0.5, 0, 0, 1, "argument <which> is out of range."},
      {"cdf_nor", 2, 0, 1, 0, 0, 1, "argument <p> is out of range."},
      {"cdf_nor", 2, 0.5, 0, 0, 0, 1, "argument <q> is out of range."},
      {"cdf_nor", 2, 0.5, 0.6, 0, 0, -1, "p and q do not sum to 1 ."},  // sum test before sd
      {"cdf_nor", 2, 0.5, 0.5, 0, 0, 0, "argument <sd> is out of range."},
      {"cdf_nor", 1, 0.5, 0.5, 0, 0, nan, "argument <sd> is out of range."},
  };
  // Each case is copied, so the routine writes into c while `before` keeps the inputs for the
  // nothing-written check.
  for (Case c : cases) {
    const Case before = c;
    error_type err;
    int32_t status;
    const std::string routine = c.routine;
    if (routine == "cdf_chi")
      status = cdf_chi(err, c.which, c.p, c.q, c.x, c.a);
    else if (routine == "cdf_f")
      status = cdf_f(err, c.which, c.p, c.q, c.x, c.a, c.b);
    else if (routine == "cdf_t")
      status = cdf_t(err, c.which, c.p, c.q, c.x, c.a);
    else
      status = cdf_nor(err, c.which, c.p, c.q, c.x, c.a, c.b);
    EXPECT_EQ(status, -1) << routine << " " << c.reason;
    // The full message is rebuilt from the routine's name and the case's reason, so a wrong
    // routine name in the second line also fails.
    EXPECT_EQ(message(err), "Error in routine " + routine + " -- " + c.reason + "\nOCCURRED IN: " + routine +
                                " in MOD cdf");
    // Nothing is written.
    for (auto [now, then] : {std::pair{c.p, before.p}, {c.q, before.q}, {c.x, before.x}, {c.a, before.a},
                             {c.b, before.b}})
      EXPECT_TRUE(now == then || (std::isnan(now) && std::isnan(then))) << routine << " " << c.reason;
  }
  // The sum test accepts a deviation of 4e-16.
  double p = 0.3, q = 0.7 + 4e-16, x = 0, df = 1;
  error_type err;
  // 4e-16 off passes, while the rows above with sums 1e-15 and 1e-7 away from 1 are rejected.
  EXPECT_EQ(cdf_chi(err, 2, p, q, x, df), 0) << message(err);
}

// Keeps the outcome of one search: the final status and x, the last state with its failure flags,
// and every point evaluated.
struct search_run {
  int32_t status;
  double x;
  search_state_type state;
  std::vector<double> points;  // where the function was evaluated
};

// The comments below tie 0.5, 0.5 and 5.0 to the first bracketing step and its fivefold growth;
// 1e-50 and 1e-12 go in as the search's tolerances.
search_run drive(double lower, double upper, double start, const std::function<double(double)>& f) {
  search_settings_type settings;
  set_search_bounds(lower, upper, 0.5, 0.5, 5.0, 1e-50, 1e-12, settings);
  // Status 0 on entry starts a fresh search from `start`.
  search_run run{0, start, search_state_type{}, {}};
  double fx = 0;
  // Each call that returns status 1 asks for f at run.x; the loop feeds fx back until status 0
  // (found) or -1 (failed). The cap of 100000 points keeps a search that never ends from hanging
  // the test.
  inverse_search(run.status, run.x, fx, settings, run.state);
  while (run.status == 1 && run.points.size() < 100000) {
    run.points.push_back(run.x);
    fx = f(run.x);
    inverse_search(run.status, run.x, fx, settings, run.state);
  }
  return run;
}

TEST(CdfSearch, FindsRootsOfMonotoneFunctions) {
  for (const auto& f : std::vector<std::function<double(double)>>{[](double x) { return x - 3.3; },
                                                                   [](double x) { return 3.3 - x; },
                                                                   [](double x) { return std::exp(x) - std::exp(3.3); }}) {
    // Increasing, decreasing and nonlinear functions with the same root 3.3 must all be found
    // within 1e-11.
    const search_run run = drive(0, 10, 5, f);
    EXPECT_EQ(run.status, 0);
    EXPECT_NEAR(run.x, 3.3, 1e-11);
  }
  // The start may be the answer: lower bound, upper bound, start, done.
  const search_run exact = drive(0, 10, 5, [](double x) { return x - 5; });
  EXPECT_EQ(exact.status, 0);
  EXPECT_EQ(exact.x, 5.0);
  EXPECT_EQ(exact.points, (std::vector<double>{0, 10, 5}));
  // Bracketing steps start at max(0.5, 0.5 |start|) and grow fivefold.
  const search_run far = drive(0, 1e4, 5, [](double x) { return x - 900; });
  EXPECT_EQ(far.status, 0);
  EXPECT_NEAR(far.x, 900, 1e-9);
  ASSERT_GE(far.points.size(), 9u);
  // The first step is 0.5 * 5 = 2.5, giving 7.5; then steps of 12.5, 62.5, 312.5 and 1562.5 reach
  // 20, 82.5, 395 and 1957.5, the first point past 900.
  EXPECT_EQ(std::vector<double>(far.points.begin(), far.points.begin() + 8),
            (std::vector<double>{0, 1e4, 5, 7.5, 20, 82.5, 395, 1957.5}));
  // Stepping down stops at the lower bound.
  const search_run down = drive(-3, 10, 5, [](double x) { return x + 2.9; });
  EXPECT_EQ(down.status, 0);
  EXPECT_NEAR(down.x, -2.9, 1e-11);
  // From 5 a step of 2.5 gives 2.5; the next step of 12.5 would reach -10, so it stops at the
  // lower bound -3.
  EXPECT_EQ(std::vector<double>(down.points.begin(), down.points.begin() + 5),
            (std::vector<double>{-3, 10, 5, 2.5, -3}));
}

TEST(CdfSearch, FailuresAndTheirFlags) {
  struct Case {
    std::function<double(double)> f;
    bool below_lower, high_at_bound;
  };
  const Case cases[] = {
      {[](double x) { return x + 1; }, true, true},     // increasing, positive at both bounds
      {[](double x) { return x - 20; }, false, false},  // increasing, negative at both bounds
      {[](double x) { return -x - 1; }, true, false},   // decreasing, negative at both bounds
      {[](double x) { return 20 - x; }, false, true},   // decreasing, positive at both bounds
  };
  for (const Case& c : cases) {
    // With no sign change between the bounds, the search stops after evaluating both bounds and
    // leaves x at the upper bound 10. below_lower is set when the root lies below the lower bound
    // (increasing and positive, or decreasing and negative); high_at_bound is set when f is
    // positive there.
    const search_run run = drive(0, 10, 5, c.f);
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(run.points.size(), 2u);  // both bounds, nothing more
    EXPECT_EQ(run.x, 10.0);
    EXPECT_EQ(run.state.below_lower, c.below_lower);
    EXPECT_EQ(run.state.high_at_bound, c.high_at_bound);
  }
  // A start outside the bounds, or not a number, fails at once without setting a flag.
  for (double start : {-1.0, 11.0, static_cast<double>(NAN)}) {
    const search_run run = drive(0, 10, start, [](double x) { return x - 3; });
    EXPECT_EQ(run.status, -1);
    EXPECT_TRUE(run.points.empty());
    EXPECT_FALSE(run.state.below_lower);
    EXPECT_FALSE(run.state.high_at_bound);
  }
  // The zero finder on its own: no sign change over its bracket.
  search_settings_type settings;
  // The zero finder is driven alone on a bracket set by hand in the state, [0, 1].
  set_search_bounds(0, 1, 0.5, 0.5, 5, 1e-50, 1e-12, settings);
  search_state_type state{};
  state.result_low = 0;
  state.result_high = 1;
  int32_t status = 0;
  double x = 0;
  // The first call with status 0 starts and asks for f at 0; the next asks for f at 1; the third
  // sees f(0) = 1 and f(1) = 2 with the same sign and fails.
  bracketed_zero_finder(status, x, 0, settings, state);
  ASSERT_EQ(status, 1);
  EXPECT_EQ(x, 0.0);
  bracketed_zero_finder(status, x, 1.0, settings, state);  // f(0) = 1
  ASSERT_EQ(status, 1);
  EXPECT_EQ(x, 1.0);
  bracketed_zero_finder(status, x, 2.0, settings, state);  // f(1) = 2
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(state.below_lower);  // f rose from the low end
  EXPECT_TRUE(state.high_at_bound);
}

TEST(CdfSearch, FlatStretchDoesNotStallTheZeroFinder) {
  // Falls to a floor just below zero: interpolation alone would creep towards the far end.
  const search_run run = drive(0, 1e100, 5, [](double x) { return std::max(1 - x / 100, 0.0) - 1e-12; });
  EXPECT_EQ(run.status, 0);
  EXPECT_NEAR(run.x, 100 * (1 - 1e-12), 1e-9);
  // Fewer than 400 evaluations shows the flat stretch is crossed by bisection-like steps, not by
  // creeping interpolation.
  EXPECT_LT(run.points.size(), 400u);
  // A function that is NaN everywhere ends in a failure, not a loop.
  const search_run nan_run = drive(0, 1e100, 5, [](double) { return NAN; });
  // NaN gives no sign to compare, and the search must still report failure well before the
  // driver's cap.
  EXPECT_EQ(nan_run.status, -1);
  EXPECT_LT(nan_run.points.size(), 100000u);
}

TEST(CdfDistributions, KnownValues) {
  error_type err;
  double p = -1, q = -1, x = 0, df = 0, t, f, dfn, dfd, mean, sd;
  // chi-square
  x = 0, df = 3;
  // x = 0 is the bottom of the support: P is exactly 0 and Q exactly 1.
  EXPECT_EQ(cdf_chi(err, 1, p, q, x, df), 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  x = 3.84, df = 1;
  EXPECT_EQ(cdf_chi(err, 1, p, q, x, df), 0);
  EXPECT_NEAR(q, 0.050043521248705198, 1e-15);
  double shared = 1;  // one variable as both p and df
  x = 3.84;
  // The same variable serves as p and as df; the result near 0.95 shows df = 1 was read before p
  // was written.
  EXPECT_EQ(cdf_chi(err, 1, shared, q, x, shared), 0);
  EXPECT_NEAR(shared, 1 - 0.050043521248705198, 1e-15);
  p = 0.95, q = 0.05, x = -1, df = 1;
  EXPECT_EQ(cdf_chi(err, 2, p, q, x, df), 0);
  EXPECT_NEAR(x, 3.8414588206941236, 1e-10);
  x = 3.8414588206941236, df = -1;
  // which 3 recovers df = 1 from the 0.95 quantile found above, starting from df = -1.
  EXPECT_EQ(cdf_chi(err, 3, p, q, x, df), 0);
  EXPECT_NEAR(df, 1.0, 1e-10);
  p = 0, q = 1, x = -1, df = 4;
  // p = 0 drives the quantile to the bottom, within the search's 1e-50 absolute tolerance of zero.
  EXPECT_EQ(cdf_chi(err, 2, p, q, x, df), 0);
  EXPECT_LE(std::fabs(x), 1e-50);
  EXPECT_EQ(get_error_status(err), 0);
  // gamma_inc's failure passes through with its own lines only; p = 2, q untouched.
  p = -1, q = -1, x = 1e40, df = 1e40;
  // A failure inside gamma_inc is passed on with gamma_inc's own message; p is left at 2 and q
  // untouched. clear_error resets err before the next checks.
  EXPECT_EQ(cdf_chi(err, 1, p, q, x, df), -1);
  EXPECT_EQ(message(err), "Argument a was too large.\nOCCURRED IN: gamma_inc in MOD cdf");
  EXPECT_EQ(p, 2.0);
  EXPECT_EQ(q, -1.0);
  clear_error(err);

  // t
  t = 0, df = 7;
  EXPECT_EQ(cdf_t(err, 1, p, q, t, df), 0);
  EXPECT_EQ(p, 0.5);
  EXPECT_EQ(q, 0.5);
  p = 0.975, q = 0.025, t = 0, df = 10;
  EXPECT_EQ(cdf_t(err, 2, p, q, t, df), 0);
  EXPECT_NEAR(t, 2.2281388519862747, 1e-10);
  p = 0.85, q = 0.15, t = 1, df = 0;
  // p = 0.85 at t = 1 needs a df beyond the search's upper bound, so the search fails with df left
  // at that bound, 1e10, and p unchanged.
  EXPECT_EQ(cdf_t(err, 3, p, q, t, df), -1);
  EXPECT_EQ(message(err), "Inverse CDF appears to be higher than the specified bound.\nOCCURRED IN: cdf_t in MOD cdf");
  EXPECT_EQ(df, 1e10);
  EXPECT_EQ(p, 0.85);
  clear_error(err);
  // A NaN or infinite df passes the df check and ends in the search's failure.
  for (double bad_df : {static_cast<double>(NAN), static_cast<double>(INFINITY)})
    for (double pv : {0.975, 0.3}) {
      // The df check lets NaN and infinity through, so both tails end in the search's failure
      // message.
      p = pv, q = 1 - pv, t = 0, df = bad_df;
      EXPECT_EQ(cdf_t(err, 2, p, q, t, df), -1);
      EXPECT_EQ(message(err),
                "Inverse CDF appears to be higher than the specified bound.\nOCCURRED IN: cdf_t in MOD cdf")
          << bad_df << " " << pv;
      clear_error(err);
    }

  // F
  f = 0, dfn = 3, dfd = 5;
  EXPECT_EQ(cdf_f(err, 1, p, q, f, dfn, dfd), 0);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  // F(1, d) at t^2 is the two-sided t probability.
  f = 2.2281388519862747 * 2.2281388519862747, dfn = 1, dfd = 10;
  EXPECT_EQ(cdf_f(err, 1, p, q, f, dfn, dfd), 0);
  EXPECT_NEAR(q, 0.05, 1e-14);

  // normal
  x = 1.25, mean = 1.25, sd = 2;
  EXPECT_EQ(cdf_nor(err, 1, p, q, x, mean, sd), 0);
  EXPECT_EQ(p, 0.5);
  EXPECT_EQ(q, 0.5);
  p = 0.975, q = 0.025, x = 0, mean = 0, sd = 1;
  EXPECT_EQ(cdf_nor(err, 2, p, q, x, mean, sd), 0);
  EXPECT_NEAR(x, 1.959963984540054, 1e-14);
  // Far in the tails normal_cdf saturates to exactly 0 and 1.
  normal_cdf(-40, p, q);
  EXPECT_EQ(p, 0.0);
  EXPECT_EQ(q, 1.0);
  normal_cdf(40, p, q);
  EXPECT_EQ(p, 1.0);
  EXPECT_EQ(q, 0.0);
  EXPECT_EQ(get_error_status(err), 0);

  // Pieces
  const double coefficients[] = {1, -2, 3};
  // Coefficients run from the constant term up: 1 - 2*2 + 3*2^2 = 9; with one coefficient only the
  // constant 1 counts.
  EXPECT_EQ(polynomial_value(coefficients, 3, 2.0), 9.0);
  EXPECT_EQ(polynomial_value(coefficients, 1, 2.0), 1.0);
  // The starting approximations only need to be close enough to start the search, so the
  // tolerances are loose.
  EXPECT_NEAR(normal_quantile_start(0.975), 1.959963984540054, 1e-3);
  EXPECT_NEAR(t_quantile_start(0.975, 0.025, 10), 2.2281388519862747, 5e-3);
  EXPECT_LT(t_quantile_start(0.025, 0.975, 10), 0);
  x = 4, df = 3;
  // Chi-square with df 3 at x = 4 equals the gamma ratio with shape 1.5 at x = 2, so
  // cumulative_gamma takes the point first, then the shape.
  EXPECT_EQ(cumulative_chi_square(x, df, p, q, err), 0);
  double p2, q2;
  EXPECT_EQ(cumulative_gamma(2, 1.5, p2, q2, err), 0);
  EXPECT_EQ(p, p2);
  // A negative point gives P = 0 and Q = 1, while a negative shape fails with gamma_inc's message.
  EXPECT_EQ(cumulative_gamma(-1, 1.5, p2, q2, err), 0);
  EXPECT_EQ(p2, 0.0);
  EXPECT_EQ(q2, 1.0);
  EXPECT_EQ(cumulative_gamma(2, -1, p2, q2, err), -1);
  EXPECT_EQ(message(err), "Argument a or x was negative.\nOCCURRED IN: gamma_inc in MOD cdf");
}

}  // namespace
}  // namespace zoq::cdf

/*
 * Tests the two-component random generator: seeding from integer pairs, from clock readings and
 * from phrases, the integer stream and its jumps between generators, uniform and univariate
 * variates, a Cholesky factorisation, multivariate normal rows and categorical draws. Each test
 * builds its own state record, usually through seeded, and draws from it. It then checks either
 * exact reference values or a twin record advanced by the primitive calls the routine is expected
 * to make, so same_record proves how many integers a routine consumed. Failure tests compare the
 * whole error trace, whose lines name every routine the failure passed through, and check that the
 * record is byte-identical afterwards. Distribution tests compare 100000 draws per case with Boost
 * reference distributions by a Kolmogorov-Smirnov distance.
 */
#include "core/numerics/random_generator.h"

#include "core/storage/allocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/exponential.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zoq::random_generator {
namespace {

// Moduli of the two component streams; tests raise the multipliers 40014 and 40692 to powers
// modulo these to predict seeds independently of the library.
constexpr int32_t kM1 = 2147483563;
constexpr int32_t kM2 = 2147483399;

// Renders the accumulated error chain in the UNIX format; each failing routine adds a two-line
// entry, innermost routine first, so expected strings list every routine a failure passed through.
std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

// Bytewise comparison, so any change to any seed array or to the current-generator field shows;
// copies made by assignment, as the tests take them, compare equal.
bool same_record(const random_state_type& a, const random_state_type& b) {
  return std::memcmp(&a, &b, sizeof(random_state_type)) == 0;
}

// Starts from default_random_state so no earlier test leaks in; a refused seed pair fails the test
// but the record is still returned.
random_state_type seeded(int32_t s1, int32_t s2) {
  random_state_type st = default_random_state;
  error_type err;
  EXPECT_EQ(ran_setall(st, s1, s2, err), 0) << trace(err);
  return st;
}

// a^e mod m by repeated squaring: an oracle for the jump multipliers that owes nothing to them.
int64_t pow_mod(int64_t a, int64_t e, int64_t m) {
  int64_t r = 1;
  a %= m;
  while (e > 0) {
    // Every factor is reduced below m, which is under 2^31, so products stay below 2^62 and fit
    // int64_t. Example pow_mod(3, 5, 7): r becomes 3, a steps 3→2→4, r becomes 3*4 % 7 = 5, and
    // 3^5 = 243 = 34*7 + 5.
    if (e & 1) r = r * a % m;
    a = a * a % m;
    e >>= 1;
  }
  return r;
}

// ---------------------------------------------------------------- integer stream and seeding

TEST(RandomSeeding, KnownIntegerStreams) {
  struct Case { int32_t s1, s2; int32_t z[3]; };
  // Reference integers for two seed pairs; matching three outputs exactly pins the multipliers,
  // the combining step and the seeding together.
  const Case cases[] = {{12345, 12345, {2139113652, 953804932, 403745442}},
                        {1234567890, 123456789, {695163044, 696626468, 1059541850}}};
  for (const Case& c : cases) {
    random_state_type st = seeded(c.s1, c.s2);
    error_type err;
    for (int32_t want : c.z) {
      int32_t z = 0;
      ASSERT_EQ(ran_genint(st, z, err), 0);
      EXPECT_EQ(z, want) << c.s1;
    }
    // Drawing never switches generators; the generator numbered 1 here is the one whose seeds sit
    // at array index 0, as ReinitialiseGenerator shows.
    EXPECT_EQ(st.current_generator, 1);
  }
}

// Each generator's initial seeds are the previous generator's seeds times the multiplier raised to
// 2^50, modulo each modulus, so neighbouring generators start 2^50 steps apart in both component
// streams.
TEST(RandomSeeding, GeneratorsStartTwoToTheFiftyApart) {
  const random_state_type st = seeded(12345, 12345);
  EXPECT_EQ(st.initial_seed_1[1], 1295910641);
  EXPECT_EQ(st.initial_seed_2[1], 1405777493);
  const int64_t j1 = pow_mod(40014, int64_t{1} << 50, kM1);
  const int64_t j2 = pow_mod(40692, int64_t{1} << 50, kM2);
  for (int g = 1; g < kNumGenerators; ++g) {
    // Both factors are below 2^31, so the int64_t product cannot overflow before the reduction.
    EXPECT_EQ(st.initial_seed_1[g], st.initial_seed_1[g - 1] * j1 % kM1) << g;
    EXPECT_EQ(st.initial_seed_2[g], st.initial_seed_2[g - 1] * j2 % kM2) << g;
    // A fresh seeding leaves every generator at the start of its first block, with current and
    // last seeds equal to the initial ones.
    EXPECT_EQ(st.current_seed_1[g], st.initial_seed_1[g]);
    EXPECT_EQ(st.last_seed_2[g], st.initial_seed_2[g]);
  }
  EXPECT_TRUE(ran_seeds_are_set(st));
  // The default record counts as unseeded, the state every unseeded-failure test below starts
  // from.
  EXPECT_FALSE(ran_seeds_are_set(default_random_state));
}

TEST(RandomSeeding, UnseededRecordRefusesToDraw) {
  random_state_type st = default_random_state;
  error_type err;
  int32_t z = 77;
  // Refusal zeroes the output rather than leaving the caller's 77, and the record stays
  // byte-identical.
  EXPECT_EQ(ran_genint(st, z, err), -1);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(trace(err), "Random generator seeds have not been set.\nOCCURRED IN: ran_genint in MOD random_generator");
  EXPECT_TRUE(same_record(st, default_random_state));
}

TEST(RandomSeeding, SeedRangeChecksLeaveRecordUntouched) {
  struct Case { int32_t s1, s2; const char* line; };
  // The first seed is refused at the first modulus and the second at the second modulus, yet every
  // upper refusal carries the same text naming the smaller limit.
  const Case cases[] = {{0, 5, "Seed must be 1 or greater."},
                        {5, -3, "Seed must be 1 or greater."},
                        {2147483563, 1, "Seed cannot be greater than 2147483398."},
                        {1, 2147483399, "Seed cannot be greater than 2147483398."},
                        {2147483399, 2147483399, "Seed cannot be greater than 2147483398."},
                        {2147483647, 2147483647, "Seed cannot be greater than 2147483398."}};
  for (const Case& c : cases) {
    random_state_type st = seeded(99, 98);
    // Snapshot after a valid seeding, so the test proves a refused call writes nothing, not even
    // one of the two seeds.
    const random_state_type before = st;
    error_type err;
    EXPECT_EQ(ran_setall(st, c.s1, c.s2, err), -1);
    EXPECT_EQ(trace(err), std::string(c.line) + "\nOCCURRED IN: ran_setall in MOD random_generator");
    EXPECT_TRUE(same_record(st, before));
  }
}

// Seeds one below each modulus are the largest that derive all 32 generators; the largest value
// usable as both seeds is 2147483398, the limit the refusal names.
TEST(RandomSeeding, LargestSeedsDeriveEveryGenerator) {
  for (const auto& [s1, s2] : {std::pair{2147483562, 2147483398}, std::pair{2147483398, 2147483398}}) {
    random_state_type st = default_random_state;
    error_type err;
    ASSERT_EQ(ran_setall(st, s1, s2, err), 0) << trace(err);
    // A zero seed would keep a multiplicative component at 0 for ever, so every derived seed must
    // be positive for all 32 generators.
    for (int32_t g = 0; g < 32; ++g) {
      EXPECT_GT(st.initial_seed_1[size_t(g)], 0);
      EXPECT_GT(st.initial_seed_2[size_t(g)], 0);
    }
  }
}

// The first product equals the second generator's first seed from 12345 in
// GeneratorsStartTwoToTheFiftyApart, so 2082007225 plays the part of the 2^50 jump multiplier
// there.
TEST(RandomSeeding, ModularProduct) {
  error_type err;
  int32_t r = -1;
  EXPECT_EQ(mltmod(2082007225, 12345, kM1, r, err), 0);
  EXPECT_EQ(r, 1295910641);
  EXPECT_EQ(mltmod(5, kM1, kM1, r, err), 0);
  EXPECT_EQ(r, 0);
  // An operand equal to the modulus is accepted and gives 0.
  EXPECT_EQ(mltmod(kM1, kM1 - 1, kM1, r, err), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mltmod(kM1 - 1, kM1 - 1, kM1, r, err), 0);
  EXPECT_EQ(r, 1);  // (-1)^2
  // Status is still 0 here, so the successful calls recorded nothing in err.
  EXPECT_EQ(get_error_status(err), 0);
  // An s of 0 and an a above m are both refused with output 0; err is reused, so the second
  // refusal's line follows the first in the trace.
  EXPECT_EQ(mltmod(5, 0, 7, r, err), -1);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mltmod(8, 3, 7, r, err), -1);
  EXPECT_EQ(trace(err),
            "Parameters out of order.\nOCCURRED IN: mltmod in MOD random_generator\n"
            "Parameters out of order.\nOCCURRED IN: mltmod in MOD random_generator");
}

TEST(RandomSeeding, ReinitialiseGenerator) {
  random_state_type st = seeded(12345, 12345);
  error_type err;
  int32_t first = 0, z = 0;
  ran_genint(st, first, err);
  ran_genint(st, z, err);
  // Modes 0, 2 and -1 each rewind to the start of the current block, which before any mode-1 call
  // is the initial seed, so the next integer repeats the first one drawn.
  for (int32_t mode : {0, 2, -1}) {
    ASSERT_EQ(initgn(st, mode, err), 0);
    ASSERT_EQ(ran_genint(st, z, err), 0);
    EXPECT_EQ(z, first) << mode;
  }
  // Mode 1 moves to the next block of 2^30 values.
  ASSERT_EQ(initgn(st, 1, err), 0);
  // The new block start is the old one, here the seed 12345, times each multiplier to the power
  // 2^30, as computed by the oracle.
  EXPECT_EQ(st.last_seed_1[0], 12345 * pow_mod(40014, int64_t{1} << 30, kM1) % kM1);
  EXPECT_EQ(st.last_seed_2[0], 12345 * pow_mod(40692, int64_t{1} << 30, kM2) % kM2);
  EXPECT_EQ(st.current_seed_1[0], st.last_seed_1[0]);
  // Mode 0 now returns to the new block's start, not the initial seed.
  ran_genint(st, z, err);
  ASSERT_EQ(initgn(st, 0, err), 0);
  EXPECT_EQ(st.current_seed_2[0], st.last_seed_2[0]);
  EXPECT_EQ(get_error_status(err), 0);

  // On an unseeded record mode 1 multiplies zero seeds; mltmod refuses the zero operand and initgn
  // adds its own line after it, leaving the block start at 0.
  random_state_type blank = default_random_state;
  EXPECT_EQ(initgn(blank, 1, err), -1);
  EXPECT_EQ(trace(err),
            "Parameters out of order.\nOCCURRED IN: mltmod in MOD random_generator\n"
            "Could not initialize random seeds.\nOCCURRED IN: initgn in MOD random_generator");
  EXPECT_EQ(blank.last_seed_1[0], 0);
}

TEST(RandomSeeding, ClockCountAndSeeds) {
  struct Case { clock_reading at; double t; int32_t s1, s2; };
  // Each reading has a millisecond count, and where seeds are given they must be both the first
  // generator's stored seeds and a record seeded directly with that pair, so ran_timeseed ends in
  // the same state as ran_setall.
  const Case cases[] = {
      {{2013, 5, 14, 10, 20, 30, 456}, 421755640696.0, 848862349, 1949409168},
      {{2001, 1, 1, 0, 0, 0, 0}, 31536001024.0, 1471231143, 482000726},
      {{2000, 3, 1, 0, 0, 0, 0}, 5184000000.0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_milliseconds(c.at), c.t) << c.at.year;
    // The third reading lists seeds as 0, so only its count is checked.
    if (c.s1 == 0) continue;
    random_state_type st = default_random_state;
    error_type err;
    ASSERT_EQ(ran_timeseed(st, c.at, err), 0);
    EXPECT_EQ(st.initial_seed_1[0], c.s1);
    EXPECT_EQ(st.initial_seed_2[0], c.s2);
    EXPECT_TRUE(same_record(st, seeded(c.s1, c.s2)));
  }
  // Years divisible by 4 are leap years except centuries not divisible by 400: 2000 is one, 1900
  // is not.
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
}

TEST(RandomSeeding, ClockSeedAtModulusIsPulledBelowIt) {
  // 2000-01-25 20:31:23.562 counts 2147483562 ms, whose first seed would be the modulus itself.
  const clock_reading at{2000, 1, 25, 20, 31, 23, 562};
  ASSERT_EQ(clock_milliseconds(at), 2147483562.0);
  random_state_type st = default_random_state;
  error_type err;
  ASSERT_EQ(ran_timeseed(st, at, err), 0) << trace(err);
  // The value equal to the modulus is pulled to kM1 - 1 instead of wrapping to 0, keeping the seed
  // within the accepted range.
  EXPECT_EQ(st.initial_seed_1[0], kM1 - 1);

  // A count whose second seed would be the modulus: 2^26 * low + high = m2 - 1 (mod m2).
  const int64_t inv = pow_mod(67108864, kM2 - 2, kM2);
  double t = -1;
  // For each high part, solve for the low part that hits m2 - 1 and stop at the first that fits in
  // 26 bits; 4096 high parts keep the count below 2^38.
  for (int64_t high = 0; high < 4096 && t < 0; ++high) {
    // Both factors are below 2^31, so the product stays within int64_t before it is reduced.
    const int64_t low = (kM2 - 1 - high) % kM2 * inv % kM2;
    if (low < 67108864) t = static_cast<double>(high * 67108864 + low);
  }
  ASSERT_GE(t, 0);
  int32_t s1 = 0, s2 = 0;
  clock_seeds(t, s1, s2);
  EXPECT_EQ(s2, kM2 - 1);
  // The first seed follows the plain rule of count modulo m1 plus one, since only the second
  // reaches its modulus here.
  EXPECT_EQ(s1, static_cast<int32_t>(std::fmod(t, kM1)) + 1);
}

// Reads the real clock, so only loose properties can be checked: seeding succeeds, the reading is
// plausible and the clock seed is positive.
TEST(RandomSeeding, TimeseedFromTheClock) {
  random_state_type st = default_random_state;
  error_type err;
  ASSERT_EQ(ran_timeseed(st, err), 0);
  EXPECT_TRUE(ran_seeds_are_set(st));
  const clock_reading now = read_local_clock();
  EXPECT_GE(now.year, 2024);
  EXPECT_GE(now.month, 1);
  EXPECT_LE(now.millisecond, 999);
  EXPECT_GT(ran_clock_seed(), 0);
}

TEST(RandomSeeding, PhraseSeeds) {
  struct Case { const char* phrase; int32_t s1, s2; };
  // Each phrase maps to a seed pair and then behaves exactly like ran_setall with it; "ab" and "a
  // " map to the same pair.
  const Case cases[] = {{"a", 92922513, 123186256},
                        {"b", 75878992, 106142735},
                        {"ab", 7975439, 105872202},
                        {"a ", 7975439, 105872202}};
  for (const Case& c : cases) {
    random_state_type st = default_random_state;
    error_type err;
    ASSERT_EQ(ran_phrasd(st, c.phrase, err), 0);
    EXPECT_TRUE(same_record(st, seeded(c.s1, c.s2))) << c.phrase;
  }
  random_state_type st = default_random_state;
  error_type err;
  // An empty phrase is refused without touching the record.
  EXPECT_EQ(ran_phrasd(st, "", err), -1);
  EXPECT_EQ(trace(err), "A zero-length string is invalid.\nOCCURRED IN: ran_phrasd in MOD random_generator");
  EXPECT_TRUE(same_record(st, default_random_state));
}

// ------------------------------------------------------------------------------------ uniform

TEST(RandomUniform, KnownDraws) {
  random_state_type a = seeded(12345, 12345);
  random_state_type b = seeded(12345, 12345);
  error_type err;
  // The first unit value is the first reference integer from seed 12345 scaled into the unit
  // interval, and each wide value is 1 + 2147483398 times the unit value at the same step, so
  // ran_genunf scales one unit draw linearly.
  const double unit[3] = {0.9961023926734924, 0.44415003061294556, 0.1880086213350296};
  const double wide[3] = {2139113351.974402, 953804817.9624923, 403745393.9978447};
  for (int i = 0; i < 3; ++i) {
    double u = 0, w = 0;
    ASSERT_EQ(ran_genunf(a, 0.0, 1.0, u, err), 0);
    ASSERT_EQ(ran_genunf(b, 1.0, 2147483399.0, w, err), 0);
    EXPECT_EQ(u, unit[i]);
    EXPECT_EQ(w, wide[i]);
  }
  random_state_type c = seeded(12345, 12345);
  double u = 0;
  // ran_unit_uniform gives the same first value as ran_genunf over [0, 1].
  ASSERT_EQ(ran_unit_uniform(c, u, err), 0);
  EXPECT_EQ(u, unit[0]);
}

TEST(RandomUniform, ExtremeIntegersStayInsideTheUnitInterval) {
  // Set the state so that the next integer is 1 or 2147483562: the first component steps to
  // the wanted value from its predecessor, the second stays at 0.
  const int64_t inv = pow_mod(40014, kM1 - 2, kM1);
  struct Case { int64_t z; double u; };
  // Integer 1 maps to 2^-31 and kM1 - 1 to 1 - 2^-24, so neither end of the stream yields exactly
  // 0 or 1.
  const Case cases[] = {{1, 0x1p-31}, {kM1 - 1, 1.0 - 0x1p-24}};
  for (const Case& c : cases) {
    random_state_type st = seeded(1, 1);
    // The next step multiplies this seed by 40014 and so lands exactly on z.
    st.current_seed_1[0] = static_cast<int32_t>(c.z * inv % kM1);
    st.current_seed_2[0] = 0;
    error_type err;
    double u = -1;
    ASSERT_EQ(ran_unit_uniform(st, u, err), 0);
    EXPECT_EQ(u, c.u);
  }
}

TEST(RandomUniform, DegenerateAndReversedBounds) {
  random_state_type st = seeded(12345, 12345);
  random_state_type twin = seeded(12345, 12345);
  error_type err;
  int32_t z = 0;
  double out = -1;
  // Equal bounds return the bound but still consume one integer, as the twin stepped by one
  // ran_genint shows.
  ASSERT_EQ(ran_genunf(st, 2.0, 2.0, out, err), 0);
  EXPECT_EQ(out, 2.0);
  ran_genint(twin, z, err);
  EXPECT_TRUE(same_record(st, twin));

  // Reversed bounds and a NaN on either side are refused with output 0 and without consuming a
  // draw.
  const double bad[][2] = {{3.0, 2.0}, {NAN, 1.0}, {0.0, NAN}};
  for (const auto& b : bad) {
    error_type e;
    out = -1;
    EXPECT_EQ(ran_genunf(st, b[0], b[1], out, e), -1);
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(trace(e), "Lower bound exceeds upper bound..\nOCCURRED IN: ran_genunf in MOD random_generator");
  }
  EXPECT_TRUE(same_record(st, twin));
}

TEST(RandomUniform, UnseededFailures) {
  random_state_type st = default_random_state;
  error_type e1, e2;
  double out = -1;
  // The unit draw passes ran_genint's failure up unchanged, while ran_genunf adds its own line, so
  // the trace has one or two lines depending on the entry point.
  EXPECT_EQ(ran_unit_uniform(st, out, e1), -1);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(trace(e1), "Random generator seeds have not been set.\nOCCURRED IN: ran_genint in MOD random_generator");
  out = -1;
  EXPECT_EQ(ran_genunf(st, 0, 1, out, e2), -1);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(trace(e2),
            "Random generator seeds have not been set.\nOCCURRED IN: ran_genint in MOD random_generator\n"
            "Operation failed.\nOCCURRED IN: ran_genunf in MOD random_generator");
  EXPECT_TRUE(same_record(st, default_random_state));
}

// ---------------------------------------------------------------------- univariate variates

constexpr char kNotSet[] = "Random generator seeds have not been set.\nOCCURRED IN: ran_genint in MOD random_generator";

// The line a wrapping routine adds when an inner call fails, with a leading newline so pieces
// concatenate onto the message before.
std::string failed_in(const char* routine) {
  return std::string("\nOperation failed.\nOCCURRED IN: ") + routine + " in MOD random_generator";
}

// The normal value reappears in SingleCoordinateKnownDraw, where 1 + 2 * (-1.9790007978463677)
// gives the expected coordinate.
TEST(RandomVariates, FirstNormalAndExponential) {
  random_state_type a = seeded(12345, 12345);
  random_state_type b = seeded(12345, 12345);
  error_type err;
  double z = 0, e = 0;
  ASSERT_EQ(ran_snorm(a, z, err), 0);
  ASSERT_EQ(ran_sexp(b, e, err), 0);
  EXPECT_EQ(z, -1.9790007978463677);
  EXPECT_EQ(e, 0.055527441398517396);
}

// Kolmogorov-Smirnov distance of a sample from a continuous distribution function.
double ks_distance(std::vector<double> x, const std::function<double(double)>& cdf) {
  // The distance is the largest gap between the reference CDF and the empirical CDF just below and
  // at each sorted point. For the sorted sample {0.1, 0.9} against the unit uniform, i = 0 gives
  // max(0.1, 0.5 - 0.1) = 0.4 and i = 1 gives max(0.9 - 0.5, 1 - 0.9) = 0.4, so d = 0.4. The
  // sample is taken by value, so sorting leaves the caller's copy alone.
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double f = cdf(x[i]);
    d = std::max({d, f - static_cast<double>(i) / n, static_cast<double>(i + 1) / n - f});
  }
  return d;
}

// Pairs a sampler bound to its parameters with the CDF it should follow; name also names the test
// instance, so it may contain only letters, digits and underscores.
struct KsCase {
  std::string name;
  std::function<int32_t(random_state_type&, double&, error_type&)> draw;
  std::function<double(double)> cdf;
};

// Rebuilt on each call, so the index from GetParam picks the same case only while the order of
// pushes here stays fixed.
std::vector<KsCase> ks_cases() {
  namespace bm = boost::math;
  std::vector<KsCase> cases;
  cases.push_back({"uniform", ran_unit_uniform, [](double x) { return x; }});
  cases.push_back({"normal", ran_snorm, [](double x) { return bm::cdf(bm::normal(), x); }});
  cases.push_back({"exponential", ran_sexp, [](double x) { return bm::cdf(bm::exponential(), x); }});
  // Shapes below 1 take one method; 1, 2.5, 5 and 20 the other, through its three hat ranges.
  for (double shape : {0.3, 0.5, 1.0, 2.5, 5.0, 20.0}) {
    // The shape in tenths keeps the name free of a decimal point, giving names such as
    // gamma_25_tenths for 2.5.
    cases.push_back({"gamma_" + std::to_string(static_cast<int>(shape * 10)) + "_tenths",
                     [shape](random_state_type& s, double& o, error_type& e) { return ran_sgamma(s, shape, o, e); },
                     [shape](double x) { return bm::gamma_p(shape, x); }});
  }
  // ran_gengam's first argument acts as a rate: rate 2 with shape 3 matches Boost's gamma with
  // shape 3 and scale 0.5.
  cases.push_back({"gamma_rate_2_shape_3",
                   [](random_state_type& s, double& o, error_type& e) { return ran_gengam(s, 2.0, 3.0, o, e); },
                   [](double x) { return bm::cdf(bm::gamma_distribution<>(3.0, 0.5), x); }});
  for (int df : {1, 2, 3, 10}) {
    cases.push_back({"chi_square_" + std::to_string(df),
                     [df](random_state_type& s, double& o, error_type& e) { return ran_genchi(s, df, o, e); },
                     [df](double x) { return bm::cdf(bm::chi_squared(df), x); }});
    cases.push_back({"t_" + std::to_string(df),
                     [df](random_state_type& s, double& o, error_type& e) { return ran_gent(s, df, o, e); },
                     [df](double x) { return bm::cdf(bm::students_t(df), x); }});
  }
  return cases;
}

class RandomKolmogorovSmirnov : public ::testing::TestWithParam<int> {};

TEST_P(RandomKolmogorovSmirnov, SampleMatchesReferenceDistribution) {
  const KsCase c = ks_cases()[static_cast<size_t>(GetParam())];
  constexpr int n = 100000;
  // Critical value at the 0.001 level.
  const double critical = 1.9495 / std::sqrt(static_cast<double>(n));
  // A distinct seed per case keeps cases from sharing a sample while each run stays reproducible.
  const int32_t seed = 20241 + GetParam();
  random_state_type st = seeded(seed, seed + 7);
  error_type err;
  std::vector<double> x(n);
  // The assertion inside the loop stops at the first failed draw instead of filling the rest of
  // the sample.
  for (double& v : x) ASSERT_EQ(c.draw(st, v, err), 0) << c.name;
  EXPECT_LT(ks_distance(std::move(x), c.cdf), critical) << c.name;
}

// The range covers every case, and the name generator reuses each case's name.
INSTANTIATE_TEST_SUITE_P(Variates, RandomKolmogorovSmirnov,
                         ::testing::Range(0, static_cast<int>(ks_cases().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return ks_cases()[static_cast<size_t>(info.param)].name;
                         });

TEST(RandomVariates, GammaShapeZeroAndRefusedShapes) {
  random_state_type st = seeded(4, 5);
  error_type err;
  double out = -1;
  // Shape 0 succeeds with 0.
  ASSERT_EQ(ran_sgamma(st, 0.0, out, err), 0);
  EXPECT_EQ(out, 0.0);
  // Negative, NaN and infinite shapes are refused before any draw; ran_sgamma reports both the
  // reason and an Operation failed line.
  for (double bad : {-0.5, std::nan(""), HUGE_VAL}) {
    const random_state_type before = st;
    error_type e;
    out = -1;
    EXPECT_EQ(ran_sgamma(st, bad, out, e), -1);
    EXPECT_EQ(out, 0.0);
    EXPECT_EQ(trace(e), "Shape parameter must be finite and not negative.\nOCCURRED IN: ran_sgamma in MOD random_generator" +
                            failed_in("ran_sgamma"));
    EXPECT_TRUE(same_record(st, before));
  }
  error_type e;
  // Infinite degrees of freedom pass ran_genchi's own check and reach ran_sgamma, so the trace
  // gains a ran_genchi line on top.
  EXPECT_EQ(ran_genchi(st, INFINITY, out, e), -1);
  EXPECT_EQ(trace(e), "Shape parameter must be finite and not negative.\nOCCURRED IN: ran_sgamma in MOD random_generator" +
                          failed_in("ran_sgamma") + failed_in("ran_genchi"));
}

TEST(RandomVariates, ParameterFailuresConsumeNothing) {
  struct Case {
    std::function<int32_t(random_state_type&, double&, error_type&)> draw;
    std::string trace;
    double out_after;  // what the output holds after the failure (it starts at -1)
  };
  const std::string shape_line = "Shape or scale parameter not positive.\nOCCURRED IN: ran_gengam in MOD random_generator";
  const std::string df_line = "Degrees of freedom not positive.\nOCCURRED IN: ran_genchi in MOD random_generator";
  // Each invalid parameter is caught before drawing; gamma and chi-square zero the output on
  // refusal, while ran_gent leaves the caller's -1.
  const Case cases[] = {
      {[](auto& s, double& o, auto& e) { return ran_gengam(s, 0.0, 3.0, o, e); }, shape_line, 0.0},
      {[](auto& s, double& o, auto& e) { return ran_gengam(s, 2.0, -1.0, o, e); }, shape_line, 0.0},
      {[](auto& s, double& o, auto& e) { return ran_gengam(s, NAN, 1.0, o, e); }, shape_line, 0.0},
      {[](auto& s, double& o, auto& e) { return ran_genchi(s, 0.0, o, e); }, df_line, 0.0},
      {[](auto& s, double& o, auto& e) { return ran_genchi(s, NAN, o, e); }, df_line, 0.0},
      {[](auto& s, double& o, auto& e) { return ran_gent(s, 0, o, e); },
       "Argument df must be 1 or greater.\nOCCURRED IN: ran_gent in MOD random_generator", -1.0},
  };
  for (const Case& c : cases) {
    random_state_type st = seeded(8, 9);
    error_type err;
    double out = -1;
    EXPECT_EQ(c.draw(st, out, err), -1);
    EXPECT_EQ(out, c.out_after);
    EXPECT_EQ(trace(err), c.trace);
    EXPECT_TRUE(same_record(st, seeded(8, 9)));
  }
}

TEST(RandomVariates, UnseededRecordFailures) {
  const std::string normal_fail = kNotSet + failed_in("ran_snorm");
  struct Case {
    std::function<int32_t(random_state_type&, double&, error_type&)> draw;
    std::string trace;
    double out_after;
  };
  // The traces show each sampler's call path: shape 0.5 reaches ran_genint directly, shape 2 goes
  // through ran_snorm, ran_gengam adds its line over ran_sgamma, chi-square with df 1 follows the
  // shape-0.5 route, and ran_gent reports only the inner line and leaves -1.
  const Case cases[] = {
      {ran_snorm, normal_fail, 0.0},
      {ran_sexp, kNotSet + failed_in("ran_sexp"), 0.0},
      {[](auto& s, double& o, auto& e) { return ran_sgamma(s, 0.5, o, e); }, kNotSet + failed_in("ran_sgamma"), 0.0},
      {[](auto& s, double& o, auto& e) { return ran_sgamma(s, 2.0, o, e); }, normal_fail + failed_in("ran_sgamma"), 0.0},
      {[](auto& s, double& o, auto& e) { return ran_gengam(s, 2.0, 3.0, o, e); },
       normal_fail + failed_in("ran_sgamma") + failed_in("ran_gengam"), 0.0},
      {[](auto& s, double& o, auto& e) { return ran_genchi(s, 1.0, o, e); },
       kNotSet + failed_in("ran_sgamma") + failed_in("ran_genchi"), 0.0},
      {[](auto& s, double& o, auto& e) { return ran_gent(s, 5, o, e); }, kNotSet, -1.0},
  };
  for (const Case& c : cases) {
    random_state_type st = default_random_state;
    error_type err;
    double out = -1;
    EXPECT_EQ(c.draw(st, out, err), -1);
    EXPECT_EQ(out, c.out_after);
    EXPECT_EQ(trace(err), c.trace);
    EXPECT_TRUE(same_record(st, default_random_state));
  }
}

// ------------------------------------------------------- multivariate normal and categorical

dynamic_array<double, 2> matrix(int64_t rows, int64_t cols, std::initializer_list<double> by_row) {
  dynamic_array<double, 2> m;
  error_type err;
  EXPECT_EQ(dynamic_allocation::dbl2_alloc(m, static_cast<int32_t>(rows), static_cast<int32_t>(cols), err), 0);
  auto it = by_row.begin();
  for (int64_t i = 1; i <= rows; ++i)
    for (int64_t j = 1; j <= cols; ++j) m(i, j) = it == by_row.end() ? 0.0 : *it++;
  return m;
}

// cov = B B' for a known lower-triangular B with a positive diagonal, so B is its Cholesky factor.
const double kFactor[3][3] = {{2.0, 0.0, 0.0}, {1.0, 3.0, 0.0}, {-1.0, 0.5, 1.5}};
// Entry (i, j) is the dot product of rows i and j of kFactor, so cov(1,1) = 4, cov(2,1) = 2,
// cov(2,2) = 10 and cov(3,3) = 3.5.
dynamic_array<double, 2> known_cov() {
  dynamic_array<double, 2> c = matrix(3, 3, {});
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c(i + 1, j + 1) += kFactor[i][k] * kFactor[j][k];
  return c;
}

TEST(RandomCholesky, RecoversKnownFactorAndKeepsUpperTriangle) {
  const dynamic_array<double, 2> a = known_cov();
  // Starting from a 2 by 5 array shows that cholesky_lower reshapes l to n by n whatever it held.
  dynamic_array<double, 2> l = matrix(2, 5, {});  // wrong shape: replaced
  error_type err;
  ASSERT_EQ(cholesky_lower(view(a), l, err), 0);
  ASSERT_EQ(l.extent(1), 3);
  ASSERT_EQ(l.extent(2), 3);
  for (int i = 1; i <= 3; ++i) {
    for (int j = 1; j <= 3; ++j) {
      // The lower triangle holds the factor, while the strict upper triangle is a copy of a's.
      if (j <= i) EXPECT_NEAR(l(i, j), kFactor[i - 1][j - 1], 1e-15) << i << j;
      else EXPECT_EQ(l(i, j), a(i, j));
    }
  }
  const dynamic_array<double, 2> four = matrix(1, 1, {4.0});
  ASSERT_EQ(cholesky_lower(view(four), l, err), 0);
  EXPECT_EQ(l.extent(1), 1);
  EXPECT_EQ(l(1, 1), 2.0);
}

TEST(RandomCholesky, Failures) {
  struct Case { dynamic_array<double, 2> a; std::string trace; };
  const std::string where = "\nOCCURRED IN: cholesky_lower in MOD random_generator";
  // Refused inputs: a non-square matrix, an indefinite one with eigenvalues 3 and -1, a singular
  // one and one with NaN on the diagonal.
  Case cases[] = {
      {matrix(2, 3, {1, 0, 0, 0, 1, 0}), "Non-square matrix encountered; square expected" + where},
      {matrix(2, 2, {1, 2, 2, 1}), "Matrix not positive definite" + where},
      {matrix(2, 2, {1, 0, 0, 0}), "Matrix not positive definite" + where},
      {matrix(2, 2, {1, 0, 0, std::nan("")}), "Matrix not positive definite" + where},
  };
  for (Case& c : cases) {
    dynamic_array<double, 2> l;
    error_type err;
    EXPECT_EQ(cholesky_lower(view(c.a), l, err), -1);
    EXPECT_EQ(trace(err), c.trace);
  }
  const dynamic_array<double, 2> a = known_cov();
  dynamic_array<double, 2> l;
  error_type err;
  // The seam makes an allocation inside cholesky_lower fail; reset runs straight after the call so
  // allocations later in the test succeed again.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(cholesky_lower(view(a), l, err), -1);
  storage_seam::reset();
  EXPECT_EQ(trace(err), "Could not allocate return array." + where);
}

TEST(RandomMultivariateNormal, SingleCoordinateKnownDraw) {
  random_state_type st = seeded(12345, 12345);
  dynamic_array<double, 2> x = matrix(1, 1, {});
  const dynamic_array<double, 2> mean = matrix(1, 1, {1.0});
  const dynamic_array<double, 2> cov = matrix(1, 1, {4.0});
  error_type err;
  // One coordinate: mean 1 plus the factor 2 times the first normal from seed 12345.
  ASSERT_EQ(ran_genmn(st, view(x), view(mean), view(cov), err), 0);
  EXPECT_EQ(x(1, 1), -2.9580015956927355);
}

// Each row of x is its mean row plus the Cholesky factor times three fresh standard normals, drawn
// row after row; the twin replays those normals and must end in the same state, so ran_genmn draws
// nothing else.
TEST(RandomMultivariateNormal, RowsAreMeanPlusFactorTimesNormals) {
  random_state_type st = seeded(31, 41);
  random_state_type twin = seeded(31, 41);
  const dynamic_array<double, 2> cov = known_cov();
  const int rows = 4;
  dynamic_array<double, 2> mean = matrix(rows, 3, {});
  for (int i = 1; i <= rows; ++i)
    for (int j = 1; j <= 3; ++j) mean(i, j) = 10.0 * i - j;
  dynamic_array<double, 2> x = matrix(rows, 3, {});
  error_type err;
  ASSERT_EQ(ran_genmn(st, view(x), view(mean), view(cov), err), 0);
  for (int i = 1; i <= rows; ++i) {
    double z[3];
    for (double& v : z) ran_snorm(twin, v, err);
    for (int j = 1; j <= 3; ++j) {
      double want = mean(i, j);
      for (int k = 0; k < 3; ++k) want += kFactor[j - 1][k] * z[k];
      EXPECT_NEAR(x(i, j), want, 1e-13) << i << j;
    }
  }
  EXPECT_TRUE(same_record(st, twin));

  // No coordinates: nothing drawn or written.
  dynamic_array<double, 2> x0 = matrix(2, 0, {}), m0 = matrix(2, 0, {}), c0 = matrix(0, 0, {});
  ASSERT_EQ(ran_genmn(st, view(x0), view(m0), view(c0), err), 0);
  EXPECT_TRUE(same_record(st, twin));
}

TEST(RandomMultivariateNormal, ArgumentChecksInOrder) {
  const dynamic_array<double, 2> cov = known_cov();
  const dynamic_array<double, 2> unset;
  const dynamic_array<double, 2> m23 = matrix(2, 3, {}), m32 = matrix(3, 2, {}), m33 = matrix(3, 3, {});
  const dynamic_array<double, 2> notpd = matrix(3, 3, {1, 2, 0, 2, 1, 0, 0, 0, 1});
  dynamic_array<double, 2> x33 = matrix(3, 3, {}), x32 = matrix(3, 2, {});
  struct Case {
    dynamic_array<double, 2>* x;
    const dynamic_array<double, 2>* mean;
    const dynamic_array<double, 2>* cov;
    std::string lines;
  };
  // Each case breaks one rule while passing all the checks before it, so the list order is the
  // order ran_genmn checks: mean present, cov present, cov square, mean against cov, x against
  // cov, then rows of x against mean.
  const Case cases[] = {
      {&x33, &unset, &unset, "Argument mean is not associated with an array."},
      {&x33, &m33, &unset, "Argument cov is not associated with an array."},
      {&x33, &m33, &m32, "Array cov is not square."},
      {&x33, &m32, &cov, "Dimensions of mean and cov arrays\ndo not conform."},
      {&x32, &m33, &cov, "Dimensions of x and cov arrays\ndo not conform."},
      {&x33, &m23, &cov, "Dimension 1 of x and mean arrays\ndoes not conform."},
  };
  const std::string where = "\nOCCURRED IN: ran_genmn in MOD random_generator";
  for (const Case& c : cases) {
    random_state_type st = seeded(5, 6);
    error_type err;
    EXPECT_EQ(ran_genmn(st, view(*c.x), view(*c.mean), view(*c.cov), err), -1);
    EXPECT_EQ(trace(err), c.lines + where);
    EXPECT_TRUE(same_record(st, seeded(5, 6)));
  }
  {
    random_state_type st = seeded(5, 6);
    error_type err;
    // A covariance that fails factorisation is refused after the shape checks and also draws
    // nothing.
    EXPECT_EQ(ran_genmn(st, view(x33), view(m33), view(notpd), err), -1);
    EXPECT_EQ(trace(err), "Matrix not positive definite\nOCCURRED IN: cholesky_lower in MOD random_generator\n"
                          "Unable to compute Cholesky factorization." + where);
    EXPECT_TRUE(same_record(st, seeded(5, 6)));
  }
  {
    random_state_type st = seeded(5, 6);
    error_type err;
    storage_seam::fail_allocation_after(1);
    // Here the forced failure hits the working array, before any draw.
    EXPECT_EQ(ran_genmn(st, view(x33), view(m33), view(cov), err), -1);
    storage_seam::reset();
    EXPECT_EQ(trace(err), "Could not allocate rtmp array." + where);
  }
  {
    random_state_type st = default_random_state;
    error_type err;
    // x is filled with 7 so the check below shows the failed normal left its first element
    // unwritten.
    x33.fill(7.0);
    EXPECT_EQ(ran_genmn(st, view(x33), view(m33), view(cov), err), -1);
    EXPECT_EQ(trace(err), kNotSet + failed_in("ran_snorm") + "\nError calling ran_snorm." + where);
    EXPECT_EQ(x33(1, 1), 7.0);
  }
}

TEST(RandomCategorical, DrawFallsInTheCumulativeInterval) {
  random_state_type st = seeded(2718, 2818);
  random_state_type twin = seeded(2718, 2818);
  const double p[3] = {0.2, 0.3, 0.5};
  error_type err;
  int counts[4] = {0, 0, 0, 0};
  // ran_genmuln takes one unit uniform and returns the first category whose cumulative probability
  // reaches it: u <= 0.2 gives 1, u <= 0.5 gives 2, otherwise 3. Counts are indexed 1 to 3, hence
  // four slots.
  for (int k = 0; k < 2000; ++k) {
    int32_t r = -1;
    double u = 0;
    ASSERT_EQ(ran_genmuln(st, {p, 3}, 3, r, err), 0);
    ran_unit_uniform(twin, u, err);
    EXPECT_EQ(r, u <= 0.2 ? 1 : u <= 0.5 ? 2 : 3) << u;
    counts[r]++;
  }
  // Loose lower bounds against the expected 400 and 1000 out of 2000.
  EXPECT_GT(counts[1], 300);
  EXPECT_GT(counts[3], 850);
  // One category: always 1, still one integer drawn.
  int32_t r = -1;
  int32_t z = 0;
  ASSERT_EQ(ran_genmuln(st, {p, 3}, 1, r, err), 0);
  EXPECT_EQ(r, 1);
  ran_genint(twin, z, err);
  EXPECT_TRUE(same_record(st, twin));
  // A zero-probability tail category is valid.
  const double half[3] = {0.5, 0.5, 0.0};
  ASSERT_EQ(ran_genmuln(st, {half, 3}, 2, r, err), 0);
  EXPECT_TRUE(r == 1 || r == 2);
}

TEST(RandomCategorical, DrawAboveTheSumFallsBackToTheFirstCategory) {
  // The sum 0.999991 is within the tolerance (0.99999 itself lies just outside it). Find a draw
  // above the sum in a fixed stream, then replay the stream up to it.
  random_state_type scout = seeded(99, 99);
  error_type err;
  int skip = 0;
  // skip ends as the position of the first draw above the sum, so replaying skip - 1 draws leaves
  // that draw next.
  for (double u = 0; u <= 0.999991; ++skip) ran_unit_uniform(scout, u, err);
  random_state_type st = seeded(99, 99);
  double u = 0;
  for (int k = 1; k < skip; ++k) ran_unit_uniform(st, u, err);
  const double p[3] = {0.3, 0.3, 0.399991};
  int32_t r = -1;
  // That draw exceeds every cumulative value and gives category 1; st then has consumed exactly
  // the draws scout did.
  ASSERT_EQ(ran_genmuln(st, {p, 3}, 3, r, err), 0);
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(same_record(st, scout));
}

TEST(RandomCategorical, RefusedProbabilitiesDrawNothing) {
  const double nan = std::nan("");
  struct Case { std::vector<double> p; int32_t n; std::string line; };
  const std::string bad = "Error in probabilities, they should be nonnegative numbers summing to 1.";
  const std::string range = "Argument n must be from 1 to the number of probabilities.";
  // Probabilities that go negative, sum to 0.99 or 1.5, or include NaN are refused, as is n above
  // the list length or below 1. The third 0.5 counts even though n is 2, and each refusal zeroes r
  // and consumes nothing.
  const Case cases[] = {
      {{1.2, -0.2}, 2, bad},      {{0.5, 0.49}, 2, bad},        {{0.5, nan}, 2, bad},
      {{0.5, 0.5, 0.5}, 2, bad},  {{0.5, 0.5}, 3, range},       {{1.0}, 0, range},
  };
  for (const Case& c : cases) {
    random_state_type st = seeded(3, 4);
    error_type err;
    int32_t r = -1;
    EXPECT_EQ(ran_genmuln(st, {c.p.data(), static_cast<int64_t>(c.p.size())}, c.n, r, err), -1);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(trace(err), c.line + "\nOCCURRED IN: ran_genmuln in MOD random_generator");
    EXPECT_TRUE(same_record(st, seeded(3, 4)));
  }
  random_state_type st = default_random_state;
  error_type err;
  int32_t r = -1;
  const double p[2] = {0.5, 0.5};
  // Valid probabilities on an unseeded record fail at the draw, and ran_genmuln adds its own line.
  EXPECT_EQ(ran_genmuln(st, {p, 2}, 2, r, err), -1);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(trace(err), kNotSet + failed_in("ran_genmuln"));
}

}  // namespace
}  // namespace zoq::random_generator

#include "core/numerics/random_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace zoq::random_generator {
namespace {

constexpr int32_t kM1 = 2147483563;
constexpr int32_t kM2 = 2147483399;

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

bool same_record(const random_state_type& a, const random_state_type& b) {
  return std::memcmp(&a, &b, sizeof(random_state_type)) == 0;
}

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
    if (e & 1) r = r * a % m;
    a = a * a % m;
    e >>= 1;
  }
  return r;
}

// ---------------------------------------------------------------- integer stream and seeding

TEST(RandomSeeding, KnownIntegerStreams) {
  struct Case { int32_t s1, s2; int32_t z[3]; };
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
    EXPECT_EQ(st.current_generator, 1);
  }
}

TEST(RandomSeeding, GeneratorsStartTwoToTheFiftyApart) {
  const random_state_type st = seeded(12345, 12345);
  EXPECT_EQ(st.initial_seed_1[1], 1295910641);
  EXPECT_EQ(st.initial_seed_2[1], 1405777493);
  const int64_t j1 = pow_mod(40014, int64_t{1} << 50, kM1);
  const int64_t j2 = pow_mod(40692, int64_t{1} << 50, kM2);
  for (int g = 1; g < kNumGenerators; ++g) {
    EXPECT_EQ(st.initial_seed_1[g], st.initial_seed_1[g - 1] * j1 % kM1) << g;
    EXPECT_EQ(st.initial_seed_2[g], st.initial_seed_2[g - 1] * j2 % kM2) << g;
    EXPECT_EQ(st.current_seed_1[g], st.initial_seed_1[g]);
    EXPECT_EQ(st.last_seed_2[g], st.initial_seed_2[g]);
  }
  EXPECT_TRUE(ran_seeds_are_set(st));
  EXPECT_FALSE(ran_seeds_are_set(default_random_state));
}

TEST(RandomSeeding, UnseededRecordRefusesToDraw) {
  random_state_type st = default_random_state;
  error_type err;
  int32_t z = 77;
  EXPECT_EQ(ran_genint(st, z, err), -1);
  EXPECT_EQ(z, 0);
  EXPECT_EQ(trace(err), "Random generator seeds have not been set.\nOCCURRED IN: ran_genint in MOD random_generator");
  EXPECT_TRUE(same_record(st, default_random_state));
}

TEST(RandomSeeding, SeedRangeChecksLeaveRecordUntouched) {
  struct Case { int32_t s1, s2; const char* line; };
  const Case cases[] = {{0, 5, "Seed must be 1 or greater."},
                        {5, -3, "Seed must be 1 or greater."},
                        {2147483564, 1, "Seed cannot be greater than 2147483399."},
                        {1, 2147483400, "Seed cannot be greater than 2147483399."}};
  for (const Case& c : cases) {
    random_state_type st = seeded(99, 98);
    const random_state_type before = st;
    error_type err;
    EXPECT_EQ(ran_setall(st, c.s1, c.s2, err), -1);
    EXPECT_EQ(trace(err), std::string(c.line) + "\nOCCURRED IN: ran_setall in MOD random_generator");
    EXPECT_TRUE(same_record(st, before));
  }
}

TEST(RandomSeeding, SeedAtModulusFailsWhileDerivingGenerators) {
  random_state_type st = default_random_state;
  error_type err;
  EXPECT_EQ(ran_setall(st, 2147483399, 2147483399, err), -1);
  EXPECT_EQ(trace(err),
            "Parameters out of order.\nOCCURRED IN: mltmod in MOD random_generator\n"
            "Operation failed.\nOCCURRED IN: ran_setall in MOD random_generator");
  EXPECT_EQ(st.initial_seed_2[1], 0);
  EXPECT_TRUE(ran_seeds_are_set(st));
  EXPECT_EQ(st.current_generator, 2);

  random_state_type ok = default_random_state;
  error_type err2;
  EXPECT_EQ(ran_setall(ok, 2147483398, 2147483398, err2), 0);
  EXPECT_EQ(ran_setall(ok, 1, 1, err2), 0);
}

TEST(RandomSeeding, ModularProduct) {
  error_type err;
  int32_t r = -1;
  EXPECT_EQ(mltmod(2082007225, 12345, kM1, r, err), 0);
  EXPECT_EQ(r, 1295910641);
  EXPECT_EQ(mltmod(5, kM1, kM1, r, err), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mltmod(kM1, kM1 - 1, kM1, r, err), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(mltmod(kM1 - 1, kM1 - 1, kM1, r, err), 0);
  EXPECT_EQ(r, 1);  // (-1)^2
  EXPECT_EQ(get_error_status(err), 0);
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
  for (int32_t mode : {0, 2, -1}) {
    ASSERT_EQ(initgn(st, mode, err), 0);
    ASSERT_EQ(ran_genint(st, z, err), 0);
    EXPECT_EQ(z, first) << mode;
  }
  // Mode 1 moves to the next block of 2^30 values.
  ASSERT_EQ(initgn(st, 1, err), 0);
  EXPECT_EQ(st.last_seed_1[0], 12345 * pow_mod(40014, int64_t{1} << 30, kM1) % kM1);
  EXPECT_EQ(st.last_seed_2[0], 12345 * pow_mod(40692, int64_t{1} << 30, kM2) % kM2);
  EXPECT_EQ(st.current_seed_1[0], st.last_seed_1[0]);
  // Mode 0 now returns to the new block's start, not the initial seed.
  ran_genint(st, z, err);
  ASSERT_EQ(initgn(st, 0, err), 0);
  EXPECT_EQ(st.current_seed_2[0], st.last_seed_2[0]);
  EXPECT_EQ(get_error_status(err), 0);

  random_state_type blank = default_random_state;
  EXPECT_EQ(initgn(blank, 1, err), -1);
  EXPECT_EQ(trace(err),
            "Parameters out of order.\nOCCURRED IN: mltmod in MOD random_generator\n"
            "Could not initialize random seeds.\nOCCURRED IN: initgn in MOD random_generator");
  EXPECT_EQ(blank.last_seed_1[0], 0);
}

TEST(RandomSeeding, ClockCountAndSeeds) {
  struct Case { clock_reading at; double t; int32_t s1, s2; };
  const Case cases[] = {
      {{2013, 5, 14, 10, 20, 30, 456}, 421755640696.0, 848862349, 1949409168},
      {{2001, 1, 1, 0, 0, 0, 0}, 31536001024.0, 1471231143, 482000726},
      {{2000, 3, 1, 0, 0, 0, 0}, 5184000000.0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_milliseconds(c.at), c.t) << c.at.year;
    if (c.s1 == 0) continue;
    random_state_type st = default_random_state;
    error_type err;
    ASSERT_EQ(ran_timeseed(st, c.at, err), 0);
    EXPECT_EQ(st.initial_seed_1[0], c.s1);
    EXPECT_EQ(st.initial_seed_2[0], c.s2);
    EXPECT_TRUE(same_record(st, seeded(c.s1, c.s2)));
  }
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
  EXPECT_EQ(st.initial_seed_1[0], kM1 - 1);

  // A count whose second seed would be the modulus: 2^26 * low + high = m2 - 1 (mod m2).
  const int64_t inv = pow_mod(67108864, kM2 - 2, kM2);
  double t = -1;
  for (int64_t high = 0; high < 4096 && t < 0; ++high) {
    const int64_t low = (kM2 - 1 - high) % kM2 * inv % kM2;
    if (low < 67108864) t = static_cast<double>(high * 67108864 + low);
  }
  ASSERT_GE(t, 0);
  int32_t s1 = 0, s2 = 0;
  clock_seeds(t, s1, s2);
  EXPECT_EQ(s2, kM2 - 1);
  EXPECT_EQ(s1, static_cast<int32_t>(std::fmod(t, kM1)) + 1);
}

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
  EXPECT_EQ(ran_phrasd(st, "", err), -1);
  EXPECT_EQ(trace(err), "A zero-length string is invalid.\nOCCURRED IN: ran_phrasd in MOD random_generator");
  EXPECT_TRUE(same_record(st, default_random_state));
}

// ------------------------------------------------------------------------------------ uniform

TEST(RandomUniform, KnownDraws) {
  random_state_type a = seeded(12345, 12345);
  random_state_type b = seeded(12345, 12345);
  error_type err;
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
  ASSERT_EQ(ran_unit_uniform(c, u, err), 0);
  EXPECT_EQ(u, unit[0]);
}

TEST(RandomUniform, ExtremeIntegersStayInsideTheUnitInterval) {
  // Set the state so that the next integer is 1 or 2147483562: the first component steps to
  // the wanted value from its predecessor, the second stays at 0.
  const int64_t inv = pow_mod(40014, kM1 - 2, kM1);
  struct Case { int64_t z; double u; };
  const Case cases[] = {{1, 0x1p-31}, {kM1 - 1, 1.0 - 0x1p-24}};
  for (const Case& c : cases) {
    random_state_type st = seeded(1, 1);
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
  ASSERT_EQ(ran_genunf(st, 2.0, 2.0, out, err), 0);
  EXPECT_EQ(out, 2.0);
  ran_genint(twin, z, err);
  EXPECT_TRUE(same_record(st, twin));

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

}  // namespace
}  // namespace zoq::random_generator

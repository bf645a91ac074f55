// Integer stream, seeding and the uniform variates of module random_generator.
#include "core/numerics/random_generator.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <initializer_list>

#include "core/errors/report.h"
#include "core/numerics/random_generator_messages.h"

namespace zoq::random_generator {

namespace {

constexpr int32_t kM1 = 2147483563;
constexpr int32_t kM2 = 2147483399;
// Multipliers that move a generator 2^50 values on (to the next generator's start) and 2^30
// values on (to its next block).
constexpr int32_t kA1VW = 2082007225;
constexpr int32_t kA2VW = 784306273;
constexpr int32_t kA1W = 1033780774;
constexpr int32_t kA2W = 1494757890;

int gen_index(const random_state_type& state) { return state.current_generator - 1; }

// The part of seeding shared by ran_setall and ran_phrasd: seeds already validated.
int32_t seed_generators(random_state_type& state, int32_t seed1, int32_t seed2, error_type& err) {
  const int32_t g0 = state.current_generator;
  state.initial_seed_1[0] = seed1;
  state.initial_seed_2[0] = seed2;
  initgn(state, -1, err);
  state.seeds_set = true;
  for (int32_t g = 2; g <= kNumGenerators; ++g) {
    if (mltmod(kA1VW, state.initial_seed_1[g - 2], kM1, state.initial_seed_1[g - 1], err) != 0 ||
        mltmod(kA2VW, state.initial_seed_2[g - 2], kM2, state.initial_seed_2[g - 1], err) != 0) {
      // The record stays partly seeded; every caller abandons it.
      return report_error(err, msg::kAtSetall, {msg::kOperationFailed});
    }
    state.current_generator = g;
    initgn(state, -1, err);
  }
  state.current_generator = g0;
  return 0;
}

}  // namespace

int32_t ran_genint(random_state_type& state, int32_t& value, error_type& err) {
  if (!state.seeds_set) {
    value = 0;
    return report_error(err, msg::kAtGenint, {"Random generator seeds have not been set."});
  }
  const int g = gen_index(state);
  // Schrage's decomposition keeps every intermediate within 32 bits.
  int32_t s1 = state.current_seed_1[g];
  int32_t s2 = state.current_seed_2[g];
  int32_t k = s1 / 53668;
  s1 = 40014 * (s1 - k * 53668) - k * 12211;
  if (s1 < 0) s1 += kM1;
  k = s2 / 52774;
  s2 = 40692 * (s2 - k * 52774) - k * 3791;
  if (s2 < 0) s2 += kM2;
  state.current_seed_1[g] = s1;
  state.current_seed_2[g] = s2;
  int32_t z = s1 - s2;
  if (z < 1) z += kM1 - 1;
  if (state.antithetic[g]) z = kM1 - z;
  value = z;
  return 0;
}

int32_t mltmod(int32_t a, int32_t s, int32_t m, int32_t& result, error_type& err) {
  if (a <= 0 || a > m || s <= 0 || s > m) {
    result = 0;
    return report_error(err, msg::kAtMltmod, {msg::kOutOfOrder});
  }
  result = static_cast<int32_t>(static_cast<int64_t>(a) * s % m);
  return 0;
}

int32_t initgn(random_state_type& state, int32_t mode, error_type& err) {
  const int g = gen_index(state);
  if (mode == -1) {
    state.last_seed_1[g] = state.initial_seed_1[g];
    state.last_seed_2[g] = state.initial_seed_2[g];
  } else if (mode == 1) {
    if (mltmod(kA1W, state.last_seed_1[g], kM1, state.last_seed_1[g], err) != 0 ||
        mltmod(kA2W, state.last_seed_2[g], kM2, state.last_seed_2[g], err) != 0) {
      return report_error(err, msg::kAtInitgn, {"Could not initialize random seeds."});
    }
  }
  state.current_seed_1[g] = state.last_seed_1[g];
  state.current_seed_2[g] = state.last_seed_2[g];
  return 0;
}

int32_t ran_setall(random_state_type& state, int32_t seed1, int32_t seed2, error_type& err) {
  // A seed equal to its modulus is 0 in that component and breaks the derivation of the other
  // generators, so each seed stays below its modulus. Both upper-bound failures name the limit of
  // the smaller modulus: callers pass one value as both seeds, and that limit is theirs.
  auto refusal = [](int32_t seed, int32_t modulus) -> std::string_view {
    if (seed < 1) return msg::kSeedTooSmall;
    if (seed >= modulus) return "Seed cannot be greater than 2147483398.";
    return {};
  };
  for (const std::string_view line : {refusal(seed1, kM1), refusal(seed2, kM2)}) {
    if (!line.empty()) {
      return report_error(err, msg::kAtSetall, {line});
    }
  }
  return seed_generators(state, seed1, seed2, err);
}

bool ran_seeds_are_set(const random_state_type& state) { return static_cast<bool>(state.seeds_set); }

bool is_leap_year(int32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

clock_reading read_local_clock() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {.year = tm.tm_year + 1900,
          .month = tm.tm_mon + 1,
          .day = tm.tm_mday,
          .hour = tm.tm_hour,
          .minute = tm.tm_min,
          .second = tm.tm_sec,
          .millisecond = static_cast<int32_t>(milli)};
}

double clock_milliseconds(const clock_reading& now) {
  // Every year from 2001 to the current one inclusive; a common year is counted as the
  // single-precision 3.1536e10 ms, 1024 ms more than 365 days, as the seeds always were.
  constexpr double leap_year_ms = 31622400000.0;
  constexpr double common_year_ms = 31536001024.0;
  constexpr double day_ms = 86400000.0;
  double t = 0.0;
  if (now.year >= 2001) {
    auto leaps_to = [](int64_t y) { return y / 4 - y / 100 + y / 400; };
    const int64_t years = static_cast<int64_t>(now.year) - 2000;
    const int64_t leaps = leaps_to(now.year) - leaps_to(2000);
    t = static_cast<double>(leaps) * leap_year_ms + static_cast<double>(years - leaps) * common_year_ms;
  }
  static constexpr int32_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = is_leap_year(now.year);
  for (int32_t m = 1; m < now.month && m <= 12; ++m) {
    const int32_t days = (m == 2 && leap) ? 29 : month_days[m - 1];
    t += days * day_ms;
  }
  t += (static_cast<double>(now.day) - 1.0) * day_ms;
  t += (static_cast<double>(now.hour) * 3600.0 + static_cast<double>(now.minute) * 60.0 +
        static_cast<double>(now.second)) * 1000.0;
  t += static_cast<double>(now.millisecond);
  return t;
}

void clock_seeds(double t, int32_t& seed1, int32_t& seed2) {
  constexpr double two26 = 67108864.0;
  seed1 = static_cast<int32_t>(std::fmod(t, static_cast<double>(kM1)) + 1.0);
  // The low 26 bits of the count go above its high part before the reduction.
  const double high = std::floor(t / two26);
  seed2 = static_cast<int32_t>(1.0 + std::fmod(two26 * std::fmod(t, two26) + high, static_cast<double>(kM2)));
  // A seed equal to its modulus would zero generator 2 and fail the derivation of generator 3.
  if (seed1 == kM1) seed1 = kM1 - 1;
  if (seed2 == kM2) seed2 = kM2 - 1;
}

int32_t ran_timeseed(random_state_type& state, const clock_reading& now, error_type& err) {
  int32_t seed1 = 0, seed2 = 0;
  clock_seeds(clock_milliseconds(now), seed1, seed2);
  if (ran_setall(state, seed1, seed2, err) != 0) {
    return report_error(err, msg::kAtTimeseed, {msg::kOperationFailed});
  }
  return 0;
}

int32_t ran_timeseed(random_state_type& state, error_type& err) {
  return ran_timeseed(state, read_local_clock(), err);
}

int32_t ran_phrasd(random_state_type& state, std::string_view phrase, error_type& err) {
  if (phrase.empty()) {
    return report_error(err, msg::kAtPhrasd, {"A zero-length string is invalid."});
  }
  constexpr int64_t two30 = int64_t{1} << 30;
  constexpr int64_t shift[5] = {1, 64, 4096, 262144, 16777216};
  int64_t seed1 = 1234567890;
  int64_t seed2 = 123456789;
  for (const char ch : phrase) {
    // The character table holds only "a": it has code 1, every other character 63.
    const int64_t code = ch == 'a' ? 1 : 63;
    int64_t v[5];
    for (int j = 0; j < 5; ++j) {
      v[j] = code - (j + 1);
      if (v[j] < 1) v[j] += 63;
    }
    for (int j = 0; j < 5; ++j) {
      seed1 = (seed1 + shift[j] * v[j]) % two30;
      seed2 = (seed2 + shift[j] * v[4 - j]) % two30;
    }
  }
  if (seed1 < 1 || seed2 < 1) {
    report_error(err, msg::kAtSetall, {msg::kSeedTooSmall});
    return report_error(err, msg::kAtPhrasd, {msg::kOperationFailed});
  }
  if (seed_generators(state, static_cast<int32_t>(seed1), static_cast<int32_t>(seed2), err) != 0) {
    return report_error(err, msg::kAtPhrasd, {msg::kOperationFailed});
  }
  return 0;
}

int32_t ran_clock_seed() {
  const auto ns = std::chrono::system_clock::now().time_since_epoch();
  uint64_t x = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count());
  // splitmix64 finaliser: neighbouring instants give unrelated values.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  x ^= x >> 31;
  const int32_t v = static_cast<int32_t>(x & 0x7FFFFFFFULL);
  return v == 0 ? 1 : v;
}

int32_t ran_unit_uniform(random_state_type& state, double& out, error_type& err) {
  int32_t z = 0;
  if (ran_genint(state, z, err) != 0) {
    out = 0.0;
    return -1;
  }
  // Single-precision conversion and scaling: the largest integer rounds down, so u < 1.
  const float u = static_cast<float>(z) * 0x1p-31f;
  out = static_cast<double>(u);
  return 0;
}

int32_t ran_genunf(random_state_type& state, double low, double high, double& out, error_type& err) {
  if (!(low <= high)) {
    out = 0.0;
    return report_error(err, msg::kAtGenunf, {"Lower bound exceeds upper bound.."});
  }
  double u = 0.0;
  if (ran_unit_uniform(state, u, err) != 0) {
    out = 0.0;
    return report_error(err, msg::kAtGenunf, {msg::kOperationFailed});
  }
  out = low + (high - low) * u;
  return 0;
}

}  // namespace zoq::random_generator

// Module random_generator: reproducible pseudo-random streams held in a record that the caller
// owns. The integer generator is L'Ecuyer and Cote's combined multiplicative congruential
// generator (ACM TOMS 17, 1991) with 32 virtual generators, in the layout of the RANLIB package;
// the variates follow the samplers of Ahrens and Dieter as published in that package.
// Nothing here keeps state between calls; a record is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"
#include "core/storage/views.h"

namespace zoq::random_generator {

inline constexpr int32_t kNumGenerators = 32;

// One independent stream. Arrays are indexed by generator number minus 1. A value-initialised
// record is the default record: unseeded, generator 1 current, no antithetic generator.
struct random_state_type {
  std::array<int32_t, kNumGenerators> current_seed_1{};
  std::array<int32_t, kNumGenerators> current_seed_2{};
  std::array<int32_t, kNumGenerators> initial_seed_1{};
  std::array<int32_t, kNumGenerators> initial_seed_2{};
  // Start of each generator's current block.
  std::array<int32_t, kNumGenerators> last_seed_1{};
  std::array<int32_t, kNumGenerators> last_seed_2{};
  std::array<logical, kNumGenerators> antithetic{};
  int32_t current_generator = 1;
  logical seeds_set{};
};

inline constexpr random_state_type default_random_state{};

// ---- integer stream and seeding ----------------------------------------------------------

// Next integer of the current generator, 1 to 2147483562 (0 on failure).
int32_t ran_genint(random_state_type& state, int32_t& value, error_type& err);

// Seeds generator 1 with (seed1, seed2), derives generators 2 to 32 and restarts all of them.
// seed1 must lie in 1..2147483562 and seed2 in 1..2147483398 (each below its modulus).
int32_t ran_setall(random_state_type& state, int32_t seed1, int32_t seed2, error_type& err);

// Local date and time, the input of clock seeding.
struct clock_reading {
  int32_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, millisecond = 0;
};
clock_reading read_local_clock();
// Milliseconds counted from 2001 (with the year lengths of the seeding scheme) up to `now`.
double clock_milliseconds(const clock_reading& now);
// The two seeds derived from a millisecond count; always accepted by ran_setall.
void clock_seeds(double t, int32_t& seed1, int32_t& seed2);

// Seeds from the local clock, or from a given reading (for reproducible use and tests).
int32_t ran_timeseed(random_state_type& state, error_type& err);
int32_t ran_timeseed(random_state_type& state, const clock_reading& now, error_type& err);

// Seeds from a text; every character counts, trailing blanks included.
int32_t ran_phrasd(random_state_type& state, std::string_view phrase, error_type& err);

// Re-initialises the current generator: -1 to its initial seed, 1 to the start of its next
// block, anything else to the start of its current block.
int32_t initgn(random_state_type& state, int32_t mode, error_type& err);

// result := (a * s) mod m, exact; needs 0 < a <= m and 0 < s <= m (0 on failure).
int32_t mltmod(int32_t a, int32_t s, int32_t m, int32_t& result, error_type& err);

bool ran_seeds_are_set(const random_state_type& state);
bool is_leap_year(int32_t year);
// A positive integer that changes with the time.
int32_t ran_clock_seed();

// ---- univariate variates -------------------------------------------------------------------

// Uniform on (0, 1) with single-precision resolution; never 0 or 1.
int32_t ran_unit_uniform(random_state_type& state, double& out, error_type& err);
// low + (high - low) * u; low == high is allowed.
int32_t ran_genunf(random_state_type& state, double low, double high, double& out, error_type& err);
int32_t ran_snorm(random_state_type& state, double& out, error_type& err);
int32_t ran_sexp(random_state_type& state, double& out, error_type& err);
// Standard gamma of shape a (scale 1).
int32_t ran_sgamma(random_state_type& state, double a, double& out, error_type& err);
// Gamma of rate a and shape r.
int32_t ran_gengam(random_state_type& state, double a, double r, double& out, error_type& err);
int32_t ran_genchi(random_state_type& state, double df, double& out, error_type& err);
// Student's t with df degrees of freedom (df >= 1); `out` is left alone on failure.
int32_t ran_gent(random_state_type& state, int32_t df, double& out, error_type& err);

// ---- multivariate normal and categorical draws ---------------------------------------------

// Row i of x := mean row i + L z, with L the lower Cholesky factor of cov and z fresh standard
// normals. mean and cov count as unset when they view no storage.
int32_t ran_genmn(random_state_type& state, matrix_view<double> x, matrix_view<const double> mean,
                  matrix_view<const double> cov, error_type& err);

// l := n x n, lower triangle the Cholesky factor of a, upper triangle copied from a.
int32_t cholesky_lower(matrix_view<const double> a, dynamic_array<double, 2>& l, error_type& err);

// A category 1..n drawn with the given probabilities (the whole vector must sum to 1).
int32_t ran_genmuln(random_state_type& state, vector_view<const double> probabilities, int32_t n,
                    int32_t& result, error_type& err);

}  // namespace zoq::random_generator

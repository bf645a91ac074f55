// Random starting values of the item-response probabilities. Each call seeds a generator
// record of its own, so the same seeds always give the same values.
#include "core/model/param.h"
#include "core/model/param_checks.h"
#include "core/numerics/random_generator.h"
#include "core/storage/allocation.h"

namespace zoq::param {

namespace rg = zoq::random_generator;

namespace {

int32_t seed_state(rg::random_state_type& state, int32_t seed1, int32_t seed2,
                   std::string_view routine, error_type& err) {
  const int32_t status =
      (seed1 < 0 || seed2 < 0) ? rg::ran_timeseed(state, err) : rg::ran_setall(state, seed1, seed2, err);
  if (status != 0) {
    return report_error(err, location(routine, kModule),
                        {"Error initializing random number generator."});
  }
  return 0;
}

// Draws one distribution of `ncat` cells at cell(1..ncat) and scales it to sum to 1; the
// uniforms are consumed in the order of the cells.
template <class Cell>
int32_t draw_distribution(rg::random_state_type& state, int32_t ncat, Cell cell,
                          std::string_view routine, error_type& err) {
  for (int32_t k = 1; k <= ncat; ++k) {
    if (rg::ran_genunf(state, 0.0, 1.0, cell(k), err) != 0) {
      return report_error(err, location(routine, kModule), {"Error in random number generator."});
    }
  }
  if (ncat >= 1) {
    double total = 0.0;
    for (int32_t k = 1; k <= ncat; ++k) total += cell(k);
    for (int32_t k = 1; k <= ncat; ++k) cell(k) /= total;
  }
  return 0;
}

}  // namespace

int32_t run_random_rho_startvals(param_type& p, error_type& err, int32_t seed1, int32_t seed2) {
  constexpr std::string_view routine = "run_random_rho_startvals";
  if (refuse_unshaped(p, err, routine)) return -1;
  if (dynamic_allocation::dbl4_alloc(p.rho, p.nci, p.nc, p.nrcmax, p.nstr, err, {}, {}, {}, {},
                                     "run_random_rho_startvals: param%rho") != 0)
    return -1;
  p.rho.fill(0.0);
  rg::random_state_type state = rg::default_random_state;
  if (seed_state(state, seed1, seed2, routine, err) != 0) return -1;
  if (p.nstr < 1) return 0;

  for (int32_t c = 1; c <= p.nc; ++c) {
    for (int32_t j = 1; j <= p.nci; ++j) {
      auto cell = [&](int32_t k) -> double& { return p.rho(j, c, k, 1); };
      if (draw_distribution(state, p.nrc(j), cell, routine, err) != 0) return -1;
    }
  }
  // Every group starts from the same values; the block of group 1 is contiguous.
  const int64_t block = p.rho.size() / p.nstr;
  double* d = p.rho.data();
  for (int32_t g = 2; g <= p.nstr; ++g)
    for (int64_t e = 0; e < block; ++e) d[(g - 1) * block + e] = d[e];
  return 0;
}

int32_t run_random_big_rho_startvals(param_type& p, error_type& err, int32_t seed1,
                                     int32_t seed2) {
  constexpr std::string_view routine = "run_random_big_rho_startvals";
  if (refuse_unshaped(p, err, routine)) return -1;
  if (dynamic_allocation::dbl6_alloc(p.big_rho, p.ni, p.ns, p.nrsmax, p.nt, p.nc, p.nstr, err,
                                     {}, {}, {}, {}, {}, {},
                                     "run_random_big_rho_startvals: param%big_rho") != 0)
    return -1;
  p.big_rho.fill(0.0);
  rg::random_state_type state = rg::default_random_state;
  if (seed_state(state, seed1, seed2, routine, err) != 0) return -1;
  if (p.nstr < 1 || p.nc < 1 || p.nt < 1) return 0;

  for (int32_t s = 1; s <= p.ns; ++s) {
    for (int32_t i = 1; i <= p.ni; ++i) {
      auto cell = [&](int32_t k) -> double& { return p.big_rho(i, s, k, 1, 1, 1); };
      if (draw_distribution(state, p.nrs(i), cell, routine, err) != 0) return -1;
    }
  }
  // The (time, class, group) blocks are contiguous and all copies of block (1, 1, 1).
  const int64_t nblocks = int64_t{p.nt} * p.nc * p.nstr;
  const int64_t block = p.big_rho.size() / nblocks;
  double* d = p.big_rho.data();
  for (int64_t b = 1; b < nblocks; ++b)
    for (int64_t e = 0; e < block; ++e) d[b * block + e] = d[e];
  return 0;
}

}  // namespace zoq::param

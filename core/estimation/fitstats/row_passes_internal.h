// The passes that ready the saturated model's rows and patterns on a team (aggregate.cpp,
// saturated.cpp): each row's values land in places of their own, so the ranges change no bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "core/numerics/case_plan.h"
#include "core/storage/radix_sort.h"

namespace zoq::estimation::detail {

// Rows a range takes: whole lines of a column of 4-byte values many times over.
constexpr chunk_rule row_ranges_rule() {
  chunk_rule r;
  r.block = int64_t{1} << 14;
  return r;
}
inline constexpr chunk_rule kRowRanges = row_ranges_rule();

// The ranges of [0, n) for up to `team` threads.
inline case_plan row_ranges(int32_t team, int64_t n) { return plan_cases(kRowRanges, n, 0, team); }

// body(h, first, last) for each range h of the plan, on its team; false where a body was.
template <class Body>
bool over_ranges(const case_plan& plan, const Body& body) {
  return static_cast<bool>(run_chunks(plan.team, plan.count, [&](int64_t h, int) {
    return body(h, plan.first(h), plan.last(h));
  }));
}

// body(first, last) over ranges of [0, n) on up to `team` threads; false where a body was.
template <class Body>
bool over_row_ranges(int32_t team, int64_t n, const Body& body) {
  return over_ranges(row_ranges(team, n),
                     [&](int64_t, int64_t first, int64_t last) { return body(first, last); });
}

// Where each range of the plan's runs of equal rows begin among the patterns (from 0), the last
// entry their count; empty where it cannot be had.
template <class Row, class Same>
std::vector<int64_t> count_runs(const case_plan& plan, const Row* sorted, const Same& same) {
  std::vector<int64_t> begun;
  try {
    begun.assign(static_cast<size_t>(plan.count) + 1, 0);
  } catch (const std::bad_alloc&) {
    return begun;
  }
  (void)over_ranges(plan, [&](int64_t h, int64_t first, int64_t last) {
    int64_t runs = 0;
    for (int64_t i = first; i < last; ++i) runs += i == 0 || !same(sorted[i - 1], sorted[i]);
    begun[static_cast<size_t>(h) + 1] = runs;
    return true;
  });
  for (size_t h = 1; h < begun.size(); ++h) begun[h] += begun[h - 1];
  return begun;
}

// stable_radix_sort cut into a range for each thread of `team`; null where it could not run.
template <class T, class Key>
T* team_radix_sort(int32_t team, T* items, T* scratch, size_t n, int bits, const Key& key) {
  const auto run = [&](size_t parts, const auto& body) {
    return static_cast<bool>(run_chunks(team_for(team, static_cast<int64_t>(parts)),
                                        static_cast<int64_t>(parts), [&](int64_t h, int) {
                                          return body(static_cast<size_t>(h));
                                        }));
  };
  return storage::stable_radix_sort(items, scratch, n, bits, key,
                                    static_cast<size_t>(team < 1 ? 1 : team), run);
}

// n / d and n % d of any n below 2^32 for a fixed d of 32 bits, by multiplication: with c = 2^64
// / d rounded up, n / d is (c n) >> 64 and n % d is ((c n mod 2^64) d) >> 64, exactly, for every
// such n and d > 1 (d = 1 is taken apart).
class fixed_divisor {
 public:
  explicit fixed_divisor(uint32_t d) : c_(d > 1 ? ~uint64_t{0} / d + 1 : 0), d_(d) {}
  uint32_t quotient(uint32_t n) const {
    return d_ == 1 ? n : static_cast<uint32_t>((static_cast<unsigned __int128>(c_) * n) >> 64);
  }
  uint32_t remainder(uint32_t n) const {
    const uint64_t low = c_ * n;
    return d_ == 1 ? 0 : static_cast<uint32_t>((static_cast<unsigned __int128>(low) * d_) >> 64);
  }

 private:
  uint64_t c_;
  uint32_t d_;
};

}  // namespace zoq::estimation::detail

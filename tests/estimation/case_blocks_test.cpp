// Fixed-order case sums: the same bits for any team, the exact sum within rounding, and the
// storage failures reported, the scratch's and a body's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/estimation/case_blocks.h"
#include "core/storage/dynamic_array.h"

namespace zoq::estimation::detail {
namespace {

// Terms of mixed sign and magnitude, so that any change of order shows in the last bits.
double term(int64_t i) {
  return std::sin(0.37 * static_cast<double>(i)) * std::exp2(static_cast<double>(i % 29) - 14.0);
}

// Element e of case i: term(i) times (e + 1), and a count of the cases in element len - 1.
std::vector<double> sums(int64_t ncases, int64_t len, int threads, double start, int32_t& status) {
  std::vector<double> out(static_cast<size_t>(len), start);
  error_type err;
  auto body = [&](int64_t first, int64_t last, double* acc) {
    for (int64_t i = first; i < last; ++i) {
      const double t = term(i);
      for (int64_t e = 0; e + 1 < len; ++e) acc[e] += t * static_cast<double>(e + 1);
      acc[len - 1] += 1.0;
    }
  };
  scratch_arena scratch;
  status = blocked_sum(ncases, len, out.data(), body, threads, scratch, err);
  return out;
}

TEST(CaseBlocks, SameBitsForAnyTeamAndTheExactSumWithinRounding) {
  // One case, one short block, many blocks with wide sums, chunk sums many enough for the team
  // to combine them, and chunks of several blocks.
  const std::pair<int64_t, int64_t> shapes[] = {
      {1, 3}, {255, 3}, {5000, 300}, {20000, 1000}, {300001, 3}};
  for (const auto& [ncases, len] : shapes) {
    SCOPED_TRACE(::testing::Message() << ncases << " cases, " << len << " sums");
    int32_t status = -1;
    const std::vector<double> one = sums(ncases, len, 1, 0.5, status);
    ASSERT_EQ(status, 0);
    long double exact = 0.0L, magnitude = 0.0L;
    for (int64_t i = 0; i < ncases; ++i) {
      exact += term(i);
      magnitude += std::fabs(term(i));
    }
    EXPECT_NEAR(one[0], 0.5 + static_cast<double>(exact), 1e-13 * static_cast<double>(magnitude));
    EXPECT_EQ(one[static_cast<size_t>(len - 1)], 0.5 + static_cast<double>(ncases));
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      const std::vector<double> r = sums(ncases, len, threads, 0.5, status);
      ASSERT_EQ(status, 0);
      EXPECT_EQ(std::memcmp(r.data(), one.data(), sizeof(double) * one.size()), 0);
    }
  }
}

TEST(CaseBlocks, NoCasesLeaveTheSumsAloneAndStorageThatRunsShortIsReported) {
  int32_t status = -1;
  EXPECT_EQ(sums(0, 4, 2, 0.25, status), std::vector<double>(4, 0.25));
  EXPECT_EQ(status, 0);

  scratch_arena scratch;
  storage_seam::fail_allocation_after(1);
  error_type err;
  double out = 0.0;
  auto body = [](int64_t, int64_t, double* acc) { acc[0] += 1.0; };
  const int32_t failed = blocked_sum(1000, 1, &out, body, 2, scratch, err);
  storage_seam::reset();
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(get_error_message(err, "UNIX"),
            "Unable to allocate memory for object\nmstep: block sums\n"
            "OCCURRED IN: dbl1_alloc in MOD dynamic_allocation");
  EXPECT_EQ(out, 0.0);

  // A body that runs short of storage on a team of two: the region catches it and the sum
  // reports it after the region, the output as it was.
  error_type short_err;
  auto short_body = [](int64_t first, int64_t, double* acc) {
    if (first > 0) throw std::bad_alloc();
    acc[0] += 1.0;
  };
  EXPECT_EQ(blocked_sum(100000, 1, &out, short_body, 2, scratch, short_err), -1);
  EXPECT_EQ(get_error_message(short_err, "UNIX"),
            "Unable to allocate memory for object\nOCCURRED IN: blocked_sum in MOD estimation");
  EXPECT_EQ(out, 0.0);
}

}  // namespace
}  // namespace zoq::estimation::detail

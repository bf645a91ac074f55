// copy_array: the one copy behind old_ = new_ and the posterior snapshots of both fits, reported
// as the named routine its type and rank pick.
#include "core/storage/typed_allocation.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <utility>

namespace zoq::dynamic_allocation {
namespace {

// Bounds lb..ub1 x 1..ub2, cells 0.5, 1.5, ... in storage order.
void fill_counting(dynamic_array<double, 2>& a, int32_t ub1, int32_t ub2, int32_t lb) {
  error_type err;
  ASSERT_EQ(dbl2_alloc(a, ub1, ub2, err, lb), 0);
  for (int64_t e = 0; e < a.size(); ++e) a.data()[e] = 0.5 + static_cast<double>(e);
}

TEST(CopyArray, KeepsStorageOfTheSameShapeReshapesOtherwiseAndReleasesForNothing) {
  dynamic_array<double, 2> from, to;
  fill_counting(from, 2, 2, 0);  // bounds 0..2 x 1..2: the copy gets bounds 1..
  error_type err;

  // Nothing there yet: allocated with the source's extents and lower bounds 1.
  ASSERT_EQ(copy_array(from, to, err), 0);
  EXPECT_EQ(to.extent(1), 3);
  EXPECT_EQ(to.extent(2), 2);
  EXPECT_EQ(to.lbound(1), 1);
  EXPECT_EQ(to(3, 2), from(2, 2));
  const double* storage = to.data();

  // Same extents: written in place.
  from(1, 1) = -7.0;
  ASSERT_EQ(copy_array(from, to, err), 0);
  EXPECT_EQ(to.data(), storage);
  EXPECT_EQ(to(2, 1), -7.0);

  // Same size, other shape: the copy takes the source's shape.
  dynamic_array<double, 2> wide;
  fill_counting(wide, 2, 3, 1);
  ASSERT_EQ(copy_array(wide, to, err), 0);
  EXPECT_EQ(to.extent(1), 2);
  EXPECT_EQ(to.extent(2), 3);
  EXPECT_EQ(to(2, 3), wide(2, 3));

  // A source holding nothing releases the copy.
  dynamic_array<double, 2> none;
  ASSERT_EQ(copy_array(none, to, err), 0);
  EXPECT_FALSE(to.allocated());
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(CopyArray, StorageFailureNamesTheObjectWhenGiven) {
  dynamic_array<double, 2> from;
  fill_counting(from, 2, 2, 1);
  const std::array<std::pair<opt_text, const char*>, 2> cases = {{
      {"run_em_modelfit: mlresult%post_cls",
       "Unable to allocate memory for object\nrun_em_modelfit: mlresult%post_cls\n"
       "OCCURRED IN: dbl2_alloc in MOD dynamic_allocation"},
      {std::nullopt,
       "Unable to allocate memory for object\nOCCURRED IN: dbl2_alloc in MOD dynamic_allocation"},
  }};
  for (const auto& [object, text] : cases) {
    dynamic_array<double, 2> to;
    error_type err;
    storage_seam::fail_allocation_after(1);
    const int32_t status = copy_array(from, to, err, object);
    storage_seam::reset();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(get_error_message(err, "UNIX"), text);
    EXPECT_FALSE(to.allocated());
  }
}

}  // namespace
}  // namespace zoq::dynamic_allocation

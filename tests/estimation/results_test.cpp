/*
 * Checks the maximum-likelihood result record's accessors and its reset. Before a fit each guarded
 * accessor returns -1, writes an exact error trail and leaves its output alone; after a fit
 * scalars are copied out and arrays are copied into fresh storage that starts at index 1. The
 * storage seam forces allocation and release failures so the exact error lines can be checked, and
 * each test resets it afterwards. Design-effect reads, arrays that check only allocation, and
 * nullify_mlresult each get their own test.
 */
#include "core/estimation/results.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/storage/allocation.h"

namespace zoq::estimation {
namespace {

// Renders the whole error trail as one string, so each test compares every line exactly.
std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

// Each refusal message is this prefix followed by the routine name and " in MOD estimation".
const std::string kNotObtained =
    "The property could not be set because\nresults of maximum likelihood estimation\n"
    "have not yet been obtained.\nOCCURRED IN: ";

// Pairs a routine name, used for the expected message and failure output, with a call to that
// accessor.
struct refusal_case {
  const char* routine;
  std::function<int32_t(const mlresult_type&, error_type&)> call;
};

// Every accessor that reads the record, with a sentinel output that must stay untouched.
std::vector<refusal_case> guarded_accessors() {
  // These are static because captureless lambdas can only refer to variables with static storage;
  // the values 7, 7.0 and so on act as sentinels that a refusing accessor must not overwrite.
  static int32_t i = 7;
  static double d = 7.0;
  static logical l = logical::from_raw(5);
  static bool b = true;
  static dynamic_array<double, 1> a1;
  static dynamic_array<double, 2> a2;
  static dynamic_array<double, 3> a3;
  static dynamic_array<double, 4> a4;
  static dynamic_array<double, 5> a5;
  return {
      {"get_iter", [](auto& r, auto& e) { return get_iter(i, r, e); }},
      {"get_max_abs_diff", [](auto& r, auto& e) { return get_max_abs_diff(d, r, e); }},
      {"get_mean_abs_diff", [](auto& r, auto& e) { return get_mean_abs_diff(d, r, e); }},
      {"get_converged", [](auto& r, auto& e) { return get_converged(l, r, e); }},
      {"get_loglik", [](auto& r, auto& e) { return get_loglik(d, r, e); }},
      {"get_llvec", [](auto& r, auto& e) { return get_llvec(a1, r, e); }},
      {"get_madvec", [](auto& r, auto& e) { return get_madvec(a1, r, e); }},
      {"get_cat_loglik", [](auto& r, auto& e) { return get_cat_loglik(d, r, e); }},
      {"get_cat_g2", [](auto& r, auto& e) { return get_cat_g2(d, r, e); }},
      {"get_overflow", [](auto& r, auto& e) { return get_overflow(b, r, e); }},
      {"get_cat_df", [](auto& r, auto& e) { return get_cat_df(i, r, e); }},
      {"get_X2", [](auto& r, auto& e) { return get_X2(d, r, e); }},
      {"get_G2", [](auto& r, auto& e) { return get_G2(d, r, e); }},
      {"get_entropyraw", [](auto& r, auto& e) { return get_entropyraw(d, r, e); }},
      {"get_entropy", [](auto& r, auto& e) { return get_entropy(d, r, e); }},
      {"get_aic", [](auto& r, auto& e) { return get_aic(d, r, e); }},
      {"get_bic", [](auto& r, auto& e) { return get_bic(d, r, e); }},
      {"get_caic", [](auto& r, auto& e) { return get_caic(d, r, e); }},
      {"get_abic", [](auto& r, auto& e) { return get_abic(d, r, e); }},
      {"get_apparent_df", [](auto& r, auto& e) { return get_apparent_df(i, r, e); }},
      {"get_post_cls", [](auto& r, auto& e) { return get_post_cls(a2, r, e); }},
      {"get_post_cls_sta", [](auto& r, auto& e) { return get_post_cls_sta(a4, r, e); }},
      {"get_post_cls_adj_sta", [](auto& r, auto& e) { return get_post_cls_adj_sta(a5, r, e); }},
      {"get_cov_b", [](auto& r, auto& e) { return get_cov_b(a3, r, e); }},
  };
}

// The record has iter set and llvec allocated but is still unfitted, so each refusal must come
// from the null flag and not from missing data.
TEST(ResultRecord, EveryAccessorRefusesBeforeAFit) {
  mlresult_type r;
  r.iter = 3;
  error_type setup;
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(r.llvec, 3, setup), 0);
  for (const auto& c : guarded_accessors()) {
    error_type err;
    // Streaming the routine name shows which of the 24 accessors failed.
    EXPECT_EQ(c.call(r, err), -1) << c.routine;
    EXPECT_EQ(trace(err), kNotObtained + c.routine + " in MOD estimation") << c.routine;
  }
  // Nothing was written.
  int32_t it = 7;
  error_type err;
  // The sentinel 7 surviving shows a refusal writes nothing to the output.
  EXPECT_EQ(get_iter(it, r, err), -1);
  EXPECT_EQ(it, 7);
  dynamic_array<double, 1> out;
  EXPECT_EQ(get_llvec(out, r, err), -1);
  EXPECT_FALSE(out.allocated());
  logical flag = true;
  // This accessor takes no error object, returns 0 even on an unfitted record, and sets the flag
  // to false.
  EXPECT_EQ(get_info_matrix_singular(flag, r), 0);
  EXPECT_FALSE(static_cast<bool>(flag));
}

TEST(ResultRecord, ScalarsAndCopiesAfterAFit) {
  mlresult_type r;
  error_type err;
  r.is_null = false;
  r.iter = 4;
  r.max_abs_diff = 1e-7;
  r.converged = true;
  r.loglik = -123.5;
  r.g2 = 12.25;
  r.aic = 30.0;
  r.apparent_df = -5;
  r.overflow = true;
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(r.madvec, 4, err), 0);
  // Worked value: madvec(4) = 1.0 / 4 = 0.25, which is checked on the copy below.
  for (int k = 1; k <= 4; ++k) r.madvec(k) = 1.0 / k;
  // A copy starts at 1 whatever bounds the record's array has.
  ASSERT_EQ(dynamic_allocation::dbl2_alloc(r.post_cls, 2, 3, err, 0, 2), 0);
  // The first dimension runs 0..2 and the second 2..3, so element (i, c) holds 10 * i + c.
  for (int i = 0; i <= 2; ++i)
    for (int c = 2; c <= 3; ++c) r.post_cls(i, c) = 10 * i + c;

  int32_t i32 = 0;
  double d = 0;
  logical l;
  bool b = false;
  EXPECT_EQ(get_iter(i32, r, err), 0);
  EXPECT_EQ(i32, 4);
  // cat_df was never set and reads as -999, the same value nullify_mlresult restores.
  EXPECT_EQ(get_cat_df(i32, r, err), 0);
  EXPECT_EQ(i32, -999);
  EXPECT_EQ(get_apparent_df(i32, r, err), 0);
  EXPECT_EQ(i32, -5);
  EXPECT_EQ(get_loglik(d, r, err), 0);
  EXPECT_EQ(d, -123.5);
  EXPECT_EQ(get_G2(d, r, err), 0);
  EXPECT_EQ(d, 12.25);
  EXPECT_EQ(get_converged(l, r, err), 0);
  EXPECT_TRUE(static_cast<bool>(l));
  EXPECT_EQ(get_overflow(b, r, err), 0);
  EXPECT_TRUE(b);

  dynamic_array<double, 1> mad;
  EXPECT_EQ(get_madvec(mad, r, err), 0);
  ASSERT_EQ(mad.extent(1), 4);
  EXPECT_EQ(mad(4), 0.25);
  dynamic_array<double, 2> post;
  EXPECT_EQ(get_post_cls(post, r, err), 0);
  ASSERT_EQ(post.lbound(1), 1);
  ASSERT_EQ(post.extent(1), 3);
  ASSERT_EQ(post.extent(2), 2);
  // Rebasing maps record index (2, 3) to copy index (3, 2): 10 * 2 + 3 = 23.
  EXPECT_EQ(post(3, 2), 23.0);
  // Status 0 shows that none of the successful reads above logged anything.
  EXPECT_EQ(get_error_status(err), 0);

  // Absent arrays after a fit: the two-line message.
  dynamic_array<double, 4> sta;
  // An unallocated array on a fitted record gives an association message instead of the
  // not-obtained one.
  EXPECT_EQ(get_post_cls_sta(sta, r, err), -1);
  EXPECT_EQ(trace(err),
            "The post_cls_sta array has not been associated\nin the mlresult type provided.\n"
            "OCCURRED IN: get_post_cls_sta in MOD estimation");
}

TEST(ResultRecord, CopyAllocationFailureGivesOnlyTheAllocatorsLines) {
  mlresult_type r;
  error_type err;
  r.is_null = false;
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(r.llvec, 2, err), 0);
  dynamic_array<double, 1> out;
  // The seam makes the getter's own copy allocation fail; llvec was allocated before the seam was
  // armed.
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(get_llvec(out, r, err), -1);
  storage_seam::reset();
  // Only the allocator's lines appear, labelled with the getter and field; get_llvec adds no line
  // of its own.
  EXPECT_EQ(trace(err),
            "Unable to allocate memory for object\nget_llvec: llvec\n"
            "OCCURRED IN: dbl1_alloc in MOD dynamic_allocation");
}

TEST(ResultRecord, UncheckedArraysAndDesignEffect) {
  mlresult_type r;
  error_type err;
  dynamic_array<double, 1> v;
  // get_observed checks allocation, not the null flag, so its message is about allocation even
  // though the record is unfitted.
  EXPECT_EQ(get_observed(v, r, err), -1);
  EXPECT_EQ(trace(err),
            "The observed array has not yet been allocated.\n"
            "OCCURRED IN: get_observed in MOD estimation");
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(r.expected, 2, err), 0);
  r.expected(2) = 4.5;
  error_type err2;
  EXPECT_EQ(get_expected(v, r, err2), 0);  // no is_null test
  EXPECT_EQ(v(2), 4.5);

  double sum = 9;
  int32_t count = 9;
  logical valid = true;
  error_type e3;
  // On an unfitted record get_deff clears valid but leaves sum and count at 9.
  EXPECT_EQ(get_deff(sum, count, valid, r, e3), -1);
  EXPECT_FALSE(static_cast<bool>(valid));
  EXPECT_EQ(sum, 9);
  EXPECT_EQ(count, 9);

  r.is_null = false;
  valid = true;
  error_type e4;
  // Once fitted with a zero count, the outputs are written from the record, giving 0 and 0, valid
  // is cleared, and a division-by-zero error is reported.
  EXPECT_EQ(get_deff(sum, count, valid, r, e4), -1);
  EXPECT_EQ(trace(e4), "Attempted division by zero\nOCCURRED IN: get_deff in MOD estimation");
  EXPECT_EQ(sum, 0.0);
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(static_cast<bool>(valid));

  r.deff_trace_sum = 7.5;
  r.deff_count = 3;
  r.deff_valid = true;
  error_type e5;
  // With a nonzero count the stored sum 7.5 and count 3 come back unchanged and valid is true.
  EXPECT_EQ(get_deff(sum, count, valid, r, e5), 0);
  EXPECT_EQ(sum, 7.5);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(static_cast<bool>(valid));
}

TEST(ResultRecord, NullifyResetsAndKeepsOverflow) {
  mlresult_type r;
  error_type err;
  r.is_null = false;
  r.overflow = true;
  r.iter = 9;
  r.cat_df = 4;
  r.info_matrix_singular = true;
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(r.llvec, 9, err), 0);
  ASSERT_EQ(dynamic_allocation::dbl3_alloc(r.cov_b, 1, 2, 2, err), 0);
  // Running twice shows that nullifying an already reset record still returns 0 and gives the same
  // state.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(nullify_mlresult(r, err), 0);
    EXPECT_TRUE(static_cast<bool>(r.is_null));
    // overflow is the one field shown here to survive the reset.
    EXPECT_TRUE(r.overflow);
    EXPECT_EQ(r.iter, 0);
    EXPECT_EQ(r.cat_df, -999);
    EXPECT_FALSE(static_cast<bool>(r.info_matrix_singular));
    EXPECT_FALSE(r.llvec.allocated());
    EXPECT_FALSE(r.cov_b.allocated());
  }
  EXPECT_EQ(get_error_status(err), 0);

  // A failed release stops there, leaves is_null alone and says so after the release's lines.
  r.is_null = false;
  ASSERT_EQ(dynamic_allocation::dbl1_alloc(r.llvec, 1, err), 0);
  ASSERT_EQ(dynamic_allocation::dbl2_alloc(r.post_cls, 1, 1, err), 0);
  // The armed seam lets earlier releases succeed and makes post_cls's release fail.
  storage_seam::fail_release_after(2);
  EXPECT_EQ(nullify_mlresult(r, err), -1);
  storage_seam::reset();
  EXPECT_FALSE(static_cast<bool>(r.is_null));
  // The allocator's lines come first, then nullify_mlresult adds its own line.
  EXPECT_EQ(trace(err),
            "Unable to deallocate memory for object\n"
            "OCCURRED IN: dbl2_dealloc in MOD dynamic_allocation\n"
            "Could not deallocate part of mlresult_type.\n"
            "OCCURRED IN: nullify_mlresult in MOD estimation");
}

}  // namespace
}  // namespace zoq::estimation

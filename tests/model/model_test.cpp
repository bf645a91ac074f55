/*
 * Tests the model record, which holds a count of latent classes nc and a count of latent statuses
 * ns, each 1 at first and accepted from 0 to 99, plus one name array per count. Putting a new
 * count shapes the record, sets is_null to 0 and fills that count's names with defaults; putting
 * the same count again keeps names set in between. Getters hand out copies, and refused puts leave
 * counts and names as they were. nullify_model returns the record to its initial state and reports
 * a failed release through a nested trace.
 */
#include "core/model/model.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/model/record_test_util.h"

namespace zoq::model {
namespace {

using testing_records::fw;
using testing_records::join;
using testing_records::list_of;
using testing_records::names;
using testing_records::trace;

// Builds the default names the record should give: a prefix, a two-digit number and a trailing
// blank. For example, "LSTA_12 " fills eight characters with a five-character prefix.
std::vector<std::string> numbered(const char* prefix, int n) {
  std::vector<std::string> v;
  char b[16];
  for (int c = 1; c <= n; ++c) {
    std::snprintf(b, sizeof b, "%s%02d ", prefix, c);
    v.emplace_back(b);
  }
  return v;
}

// A new or nullified model has is_null -1, both counts at 1 and no name arrays.
void expect_initial(const model_type& m) {
  EXPECT_EQ(m.is_null.value, -1);
  EXPECT_EQ(m.nc, 1);
  EXPECT_EQ(m.ns, 1);
  EXPECT_FALSE(m.class_names.allocated());
  EXPECT_FALSE(m.status_names.allocated());
}

TEST(ModelRecord, InitialStateAndNullify) {
  model_type m;
  expect_initial(m);
  error_type err;
  ASSERT_EQ(put_nc(3, m, err), 0);
  ASSERT_EQ(put_ns(2, m, err), 0);
  EXPECT_EQ(m.is_null.value, 0);
  ASSERT_EQ(nullify_model(m, err), 0);
  expect_initial(m);
  ASSERT_EQ(nullify_model(m, err), 0);
  expect_initial(m);
  int32_t nc = 0, ns = 0;
  EXPECT_EQ(get_nc(nc, m, err), 0);
  EXPECT_EQ(get_ns(ns, m, err), 0);
  EXPECT_EQ(nc, 1);
  EXPECT_EQ(ns, 1);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(ModelRecord, DefaultNamesAndCounts) {
  model_type m;
  error_type err;
  dynamic_array<str_elem, 1> out(8);
  ASSERT_EQ(put_nc(99, m, err), 0);
  ASSERT_EQ(get_class_names(out, m, err), 0);
  EXPECT_EQ(list_of(out), numbered("LCLA_", 99));
  ASSERT_EQ(put_ns(12, m, err), 0);
  ASSERT_EQ(get_status_names(out, m, err), 0);
  EXPECT_EQ(list_of(out), numbered("LSTA_", 12));
  EXPECT_EQ(out.get(12), "LSTA_12 ");

  // The same count keeps names put in between; a new one restores the defaults.
  ASSERT_EQ(put_nc(3, m, err), 0);
  ASSERT_EQ(put_class_names(names({"a", "bb", "ccccccccX"}), m, err), 0);
  ASSERT_EQ(put_nc(3, m, err), 0);
  ASSERT_EQ(get_class_names(out, m, err), 0);
  // Names are fixed at eight characters: short ones are padded with blanks and "ccccccccX" loses
  // its ninth character.
  EXPECT_EQ(list_of(out), (std::vector<std::string>{"a       ", "bb      ", "cccccccc"}));
  ASSERT_EQ(put_nc(4, m, err), 0);
  ASSERT_EQ(get_class_names(out, m, err), 0);
  EXPECT_EQ(list_of(out), numbered("LCLA_", 4));

  // A count of 0 keeps the record shaped and hands back no names.
  ASSERT_EQ(put_nc(0, m, err), 0);
  EXPECT_EQ(m.nc, 0);
  EXPECT_EQ(m.is_null.value, 0);
  ASSERT_EQ(get_class_names(out, m, err), 0);
  EXPECT_EQ(out.size(), 0);
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(ModelRecord, GettersHandOutCopies) {
  model_type m;
  error_type err;
  ASSERT_EQ(put_ns(2, m, err), 0);
  dynamic_array<str_elem, 1> out(8);
  ASSERT_EQ(get_status_names(out, m, err), 0);
  out.set("changed", 1);
  dynamic_array<str_elem, 1> again(8);
  ASSERT_EQ(get_status_names(again, m, err), 0);
  EXPECT_EQ(again.get(1), "LSTA_01 ");
  // The getter's array has its own storage, so the earlier set on out left the record's names as
  // they were.
  EXPECT_NE(out.data(), m.status_names.data());
}

TEST(ModelRecord, OneOnANewRecordLeavesItEmpty) {
  model_type m;
  error_type err;
  // 1 equals the initial nc, and after this put the record is still null, so the put and get of
  // class names below are both refused.
  ASSERT_EQ(put_nc(1, m, err), 0);
  EXPECT_EQ(m.is_null.value, -1);
  EXPECT_EQ(put_class_names(names({"x"}), m, err), -1);
  dynamic_array<str_elem, 1> out(8);
  EXPECT_EQ(get_class_names(out, m, err), -1);
  EXPECT_FALSE(out.allocated());
  EXPECT_EQ(trace(err), join({"The property could not be set because",
                              "NC or NS have not yet been specified.",
                              "OCCURRED IN: put_class_names in MOD model",
                              "The class_names array has not yet been specified.",
                              "OCCURRED IN: get_class_names in MOD model"}));
}

// One refused call and the trace lines it must leave; name also serves as the generated test's
// name.
struct model_refusal {
  std::string name;
  std::function<int32_t(model_type&, error_type&)> call;
  std::vector<std::string> lines;
};

class ModelRefusal : public ::testing::TestWithParam<model_refusal> {};

TEST_P(ModelRefusal, ReportsAndChangesNothing) {
  model_type m;
  error_type err;
  // Each case starts from nc 3 with its default class names. A refusal must return -1, set the
  // error status and leave nc, ns and the third class name as they were.
  ASSERT_EQ(put_nc(3, m, err), 0);
  const int32_t ns_before = m.ns;
  EXPECT_EQ(GetParam().call(m, err), -1);
  EXPECT_EQ(get_error_status(err), -1);
  EXPECT_EQ(trace(err), join(GetParam().lines));
  EXPECT_EQ(m.nc, 3);
  EXPECT_EQ(m.ns, ns_before);
  EXPECT_EQ(m.class_names.get(3), "LCLA_03 ");
}

// Two names are too few for nc 3. The status-name cases show that put_nc alone gives the record no
// status_names, so both the two-name put and the get are refused. INT32_MIN has eleven characters
// and still fits the 12-character field.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelRefusal,
    ::testing::Values(
        model_refusal{"NcAbove99", [](auto& m, auto& e) { return put_nc(100, m, e); },
                      {"The number of latent classes specified was " + fw(100, 12),
                       "The allowable range is 0 to " + fw(99, 12),
                       "OCCURRED IN: put_nc in MOD model"}},
        model_refusal{"NcNegative", [](auto& m, auto& e) { return put_nc(-1, m, e); },
                      {"The number of latent classes specified was           -1",
                       "The allowable range is 0 to           99",
                       "OCCURRED IN: put_nc in MOD model"}},
        model_refusal{"NsMostNegative", [](auto& m, auto& e) { return put_ns(INT32_MIN, m, e); },
                      {"The number of latent statuses specified was  -2147483648",
                       "The allowable range is 0 to           99",
                       "OCCURRED IN: put_ns in MOD model"}},
        model_refusal{"ClassNamesTooFew",
                      [](auto& m, auto& e) { return put_class_names(names({"a", "b"}), m, e); },
                      {"Dimension of the argument class_names",
                       "does not conform to the current model.",
                       "OCCURRED IN: put_class_names in MOD model"}},
        model_refusal{"StatusNamesTooMany",
                      [](auto& m, auto& e) { return put_status_names(names({"a", "b"}), m, e); },
                      {"Dimension of the argument status_names",
                       "does not conform to the current model.",
                       "OCCURRED IN: put_status_names in MOD model"}},
        model_refusal{"StatusNamesMissing",
                      [](auto& m, auto& e) {
                        dynamic_array<str_elem, 1> out(8);
                        return get_status_names(out, m, e);
                      },
                      {"The status_names array has not yet been specified.",
                       "OCCURRED IN: get_status_names in MOD model"}}),
    [](const auto& info) { return info.param.name; });

TEST(ModelRecord, StorageFailures) {
  model_type m;
  {
    error_type err;
    // The first allocation fails, which here is the class_names array named in the trace.
    storage_seam::fail_allocation_after(1);
    EXPECT_EQ(put_nc(5, m, err), -1);
    storage_seam::reset();
    EXPECT_EQ(trace(err), join({"Unable to allocate memory for object", "put_nc: model%class_names",
                                "OCCURRED IN: str1_alloc in MOD dynamic_allocation"}));
    // The count is stored and the record shaped before the names fail.
    EXPECT_EQ(m.nc, 5);
    EXPECT_EQ(m.is_null.value, 0);
  }
  {
    error_type err;
    ASSERT_EQ(put_nc(2, m, err), 0);
    ASSERT_EQ(put_ns(2, m, err), 0);
    // The first release inside nullify_model fails; the trace shows the str1 deallocation, then
    // nullify_model's own line.
    storage_seam::fail_release_after(1);
    EXPECT_EQ(nullify_model(m, err), -1);
    storage_seam::reset();
    EXPECT_EQ(trace(err), join({"Unable to deallocate memory for object",
                                "OCCURRED IN: str1_dealloc in MOD dynamic_allocation",
                                "Could not deallocate part of model_type.",
                                "OCCURRED IN: nullify_model in MOD model"}));
    EXPECT_EQ(m.nc, 1);
    EXPECT_EQ(m.is_null.value, 0);              // keeps its old value
    EXPECT_TRUE(m.status_names.allocated());    // the first failure stops the releases
    error_type again;
    // With the seam reset, a fresh error record and a second nullify finish the job from the
    // half-released state.
    EXPECT_EQ(nullify_model(m, again), 0);
  }
}

}  // namespace
}  // namespace zoq::model

// Names and level labels of a data set.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/dataset.h"
#include "tests/model/record_test_util.h"

namespace zoq::dataset {
namespace {

using namespace testing_records;

// Checks the name and label arrays of a record: the citem and sitem names with their level tables,
// the covariate names, the strata name and the strata labels. Names are padded to 8 characters and
// getters return copies. The count setters put_nrc, put_nstr, put_nt and put_ncov rebuild or
// reshape what the names must match. A refusal table covers a nullified record, where every call
// reports missing counts or arrays, and arguments of the wrong size. strata_name_of reads the
// 8-character strata name and expects get_strata_name to succeed.
std::string strata_name_of(const dataset_type& d) {
  name8 n{};
  EXPECT_EQ(get_strata_name(n, d), 0);
  return {n.data(), 8};
}

TEST(Names, StoredExactlyAndReturnedAsCopies) {
  dataset_type d;
  error_type err;
  // As the level tables show, this sets two citems with up to 3 categories, one sitem with 4, and
  // 2 of the third kind.
  shape(d, {2, 3}, {4}, 2);
  ASSERT_EQ(put_citem_names(names({"ab", "Mixed Cs"}), d, err), 0);
  dynamic_array<str_elem, 1> out(8);
  ASSERT_EQ(get_citem_names(out, d, err), 0);
  EXPECT_EQ(list_of(out), (std::vector<std::string>{"ab      ", "Mixed Cs"}));
  out.set("zz", 1);
  // Changing the returned array leaves the stored name as it was.
  EXPECT_EQ(d.citem_names.get(1), "ab      ");

  // Level tables are item by category, cells past an item's own count included.
  ASSERT_EQ(put_citem_levels(table(2, 3, "c"), d, err), 0);
  dynamic_array<str_elem, 2> levels(8);
  ASSERT_EQ(get_citem_levels(levels, d, err), 0);
  EXPECT_EQ(levels.extent(1), 2);
  EXPECT_EQ(levels.extent(2), 3);
  // table builds the cell text from the prefix, the row and the column, so row 2, column 1 reads
  // c21.
  EXPECT_EQ(levels.get(2, 1), "c21     ");
  EXPECT_EQ(levels.get(1, 3), "c13     ");
  ASSERT_EQ(put_sitem_names(names({"s"}), d, err), 0);
  ASSERT_EQ(put_sitem_levels(table(1, 4, "s"), d, err), 0);
  // The same output array is reused; the getter reshapes it to the sitem table's 1 by 4.
  ASSERT_EQ(get_sitem_levels(levels, d, err), 0);
  EXPECT_EQ(levels.get(1, 4), "s14     ");
  ASSERT_EQ(get_sitem_names(out, d, err), 0);
  EXPECT_EQ(list_of(out), (std::vector<std::string>{"s       "}));

  ASSERT_EQ(put_strata_name("group", d, err), 0);
  EXPECT_EQ(strata_name_of(d), "group   ");
  // A strata name put earlier is replaced by the default made from the count.
  ASSERT_EQ(put_nstr(2, d, err), 0);  // overrides with its default
  EXPECT_EQ(strata_name_of(d), "02_LEVEL");
  ASSERT_EQ(put_strata_levels(names({"lo", "hi"}), d, err), 0);
  ASSERT_EQ(get_strata_levels(out, d, err), 0);
  EXPECT_EQ(list_of(out), (std::vector<std::string>{"lo      ", "hi      "}));
  EXPECT_EQ(get_error_status(err), 0);
}

TEST(Names, CountsThatChangeUnderTheNames) {
  dataset_type d;
  error_type err;
  shape(d, {2});
  dynamic_array<str_elem, 1> out(8);

  // Only citems: the sitem list must be empty, and exists only once put.
  EXPECT_EQ(get_sitem_names(out, d, err), -1);
  EXPECT_EQ(trace(err), join({"The sitem_names array has not yet been specified.",
                              "OCCURRED IN: get_sitem_names in MOD dataset"}));
  clear_error(err);
  // An empty list of sitem names matches zero sitems and creates the array.
  ASSERT_EQ(put_sitem_names(names({}), d, err), 0);
  ASSERT_EQ(get_sitem_names(out, d, err), 0);
  EXPECT_EQ(out.size(), 0);

  // put_nrc brings back its own defaults.
  ASSERT_EQ(put_citem_names(names({"x"}), d, err), 0);
  ASSERT_EQ(put_nrc(vec(std::vector<int32_t>{2}), d, err), 0);
  ASSERT_EQ(get_citem_names(out, d, err), 0);
  // Resetting the counts replaces the name x with the default for item 1.
  EXPECT_EQ(list_of(out), (std::vector<std::string>{"ITEM_001"}));

  // Five groups, then a reset to one: the first label serves, and one name is required.
  ASSERT_EQ(put_nstr(5, d, err), 0);
  ASSERT_EQ(put_strata_name("grp", d, err), 0);
  ASSERT_EQ(put_nt(1, d, err), 0);  // the stored value keeps the name
  EXPECT_EQ(strata_name_of(d), "grp     ");
  ASSERT_EQ(put_nt(3, d, err), 0);
  // Changing nt to 3 blanks the strata name and leaves a single default label, so the count of 5
  // groups is gone.
  EXPECT_EQ(strata_name_of(d), "        ");
  ASSERT_EQ(get_strata_levels(out, d, err), 0);
  EXPECT_EQ(list_of(out), (std::vector<std::string>{"STRA_001"}));
  // Only one label is accepted now, since a single group remains.
  EXPECT_EQ(put_strata_levels(names({"a", "b"}), d, err), -1);
  EXPECT_EQ(trace(err), join({"Dimension of the argument strata_levels",
                              "does not conform to the current data.",
                              "OCCURRED IN: put_strata_levels in MOD dataset"}));
  clear_error(err);
  ASSERT_EQ(put_strata_levels(names({"a"}), d, err), 0);

  // Covariate names: all columns in, the gamma block out.
  ASSERT_EQ(put_ncov(2, d, err), 0);
  ASSERT_EQ(put_ncov_delta(1, d, err), 0);
  ASSERT_EQ(put_ncov_tau(1, d, err), 0);  // nt is 3: 2 + 1 + 1*2 = 5
  // Four names against the 5 columns required are refused.
  EXPECT_EQ(put_cov_names(names({"a", "b", "c", "d"}), d, err), -1);
  clear_error(err);
  ASSERT_EQ(put_cov_names(names({"a", "b", "c", "d", "e"}), d, err), 0);
  ASSERT_EQ(get_cov_names(out, d, err), 0);
  // Only the first ncov = 2 of the five stored names come back.
  EXPECT_EQ(list_of(out), (std::vector<std::string>{"a       ", "b       "}));
  ASSERT_EQ(put_ncov(0, d, err), 0);
  ASSERT_EQ(get_cov_names(out, d, err), 0);
  // With ncov at 0 the gamma block is empty, and the five stored names stay untouched.
  EXPECT_EQ(out.size(), 0);
  // More gamma covariates than names stored: refused rather than read past them.
  ASSERT_EQ(put_ncov(6, d, err), 0);
  EXPECT_EQ(get_cov_names(out, d, err), -1);
  EXPECT_EQ(trace(err), join({"Dimension of the stored cov_names",
                              "does not conform to the current data.",
                              "OCCURRED IN: get_cov_names in MOD dataset"}));
}

TEST(Names, NoItemsMeansAnEmptyLevelTable) {
  dataset_type d;
  error_type err;
  // An empty count vector means no citems at all.
  ASSERT_EQ(put_nrc(vec(std::vector<int32_t>{}), d, err), 0);
  // A 0-by-0 table matches zero items.
  ASSERT_EQ(put_citem_levels(table(0, 0, "x"), d, err), 0);
  dynamic_array<str_elem, 2> out(8);
  ASSERT_EQ(get_citem_levels(out, d, err), 0);
  EXPECT_EQ(out.size(), 0);
}

class NameRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(NameRefusal, ReportsAndChangesNothing) { expect_refusal(GetParam()); }

const auto kNullified = [](dataset_type& d, error_type& e) {
  shape(d, {2});
  // A record shaped and then nullified, so counts and names are all gone and every put or get
  // below meets that state.
  nullify_dataset(d, e);
};
// Three citems of up to 4 categories.
const auto kThreeItems = [](dataset_type& d, error_type&) { shape(d, {2, 4, 3}); };

// Builds the trace a put leaves when the counts have not been set, naming the refusing routine.
std::vector<std::string> no_counts(const char* routine) {
  return {"The property could not be set because", "NRC or NRS have not yet been specified.",
          std::string("OCCURRED IN: ") + routine + " in MOD dataset"};
}
// Builds the trace of a getter called on a missing array, taking the getter's name from get_ plus
// the array name.
std::vector<std::string> missing(const char* what) {
  return {std::string("The ") + what + " array has not yet been specified.",
          std::string("OCCURRED IN: get_") + what + " in MOD dataset"};
}
// R picks a 1-D or 2-D output array, so one helper serves both name lists and level tables.
template <int R, class F>
std::function<int32_t(dataset_type&, error_type&)> get_into(F getter) {
  return [getter](dataset_type& d, error_type& e) {
    dynamic_array<str_elem, R> out(8);
    return getter(out, d, e);
  };
}

// Transposed tables fail on dimension 1 because 4 rows meet 3 items, a 3-by-3 table fails on
// dimension 2 against 4 categories, and a 1-by-0 sitem table fails on its rows first.
INSTANTIATE_TEST_SUITE_P(
    Table, NameRefusal,
    ::testing::Values(
        refusal_case{"CitemNamesOnEmpty", kNullified,
                     [](auto& d, auto& e) { return put_citem_names(names({}), d, e); },
                     no_counts("put_citem_names")},
        refusal_case{"CitemLevelsOnEmpty", kNullified,
                     [](auto& d, auto& e) { return put_citem_levels(table(0, 0, ""), d, e); },
                     no_counts("put_citem_levels")},
        refusal_case{"SitemNamesOnEmpty", kNullified,
                     [](auto& d, auto& e) { return put_sitem_names(names({}), d, e); },
                     no_counts("put_sitem_names")},
        refusal_case{"SitemLevelsOnEmpty", kNullified,
                     [](auto& d, auto& e) { return put_sitem_levels(table(0, 0, ""), d, e); },
                     no_counts("put_sitem_levels")},
        refusal_case{"CovNamesOnEmpty", kNullified,
                     [](auto& d, auto& e) { return put_cov_names(names({}), d, e); },
                     no_counts("put_cov_names")},
        refusal_case{"StrataNameOnEmpty", kNullified,
                     [](auto& d, auto& e) {
                       const int32_t r = put_strata_name("g", d, e);
                       // The refused put must also leave the strata name blank.
                       EXPECT_EQ(strata_name_of(d), "        ");
                       return r;
                     },
                     no_counts("put_strata_name")},
        refusal_case{"StrataLevelsOnEmpty", kNullified,
                     [](auto& d, auto& e) { return put_strata_levels(names({"a"}), d, e); },
                     no_counts("put_strata_levels")},
        refusal_case{"GetCitemNames", kNullified, get_into<1>(get_citem_names),
                     missing("citem_names")},
        refusal_case{"GetCitemLevels", kNullified, get_into<2>(get_citem_levels), missing("citem_levels")},
        refusal_case{"GetSitemNames", kNullified, get_into<1>(get_sitem_names), missing("sitem_names")},
        refusal_case{"GetSitemLevels", kNullified, get_into<2>(get_sitem_levels), missing("sitem_levels")},
        refusal_case{"GetCovNames", kNullified, get_into<1>(get_cov_names), missing("cov_names")},
        refusal_case{"GetStrataLevels", kNullified, get_into<1>(get_strata_levels),
                     missing("strata_levels")},
        refusal_case{"CitemNamesCount", kThreeItems,
                     [](auto& d, auto& e) { return put_citem_names(names({"a", "b"}), d, e); },
                     {"Dimension of the argument citem_names",
                      "does not conform to the current data.",
                      "OCCURRED IN: put_citem_names in MOD dataset"}},
        refusal_case{"SitemNamesCount", kThreeItems,
                     [](auto& d, auto& e) { return put_sitem_names(names({"a"}), d, e); },
                     {"Dimension of the argument sitem_names",
                      "does not conform to the current data.",
                      "OCCURRED IN: put_sitem_names in MOD dataset"}},
        refusal_case{"CovNamesCount", kThreeItems,
                     [](auto& d, auto& e) { return put_cov_names(names({"a"}), d, e); },
                     {"Dimension of the argument cov_names",
                      "does not conform to the current data.",
                      "OCCURRED IN: put_cov_names in MOD dataset"}},
        refusal_case{"LevelsTransposed", kThreeItems,
                     [](auto& d, auto& e) { return put_citem_levels(table(4, 3, "x"), d, e); },
                     {"Dimension 1 of the argument citem_levels",
                      "does not conform to the current data.",
                      "OCCURRED IN: put_citem_levels in MOD dataset"}},
        refusal_case{"LevelsColumns", kThreeItems,
                     [](auto& d, auto& e) { return put_citem_levels(table(3, 3, "x"), d, e); },
                     {"Dimension 2 of the argument citem_levels",
                      "does not conform to the current data.",
                      "OCCURRED IN: put_citem_levels in MOD dataset"}},
        refusal_case{"SitemLevelsRows", kThreeItems,
                     [](auto& d, auto& e) { return put_sitem_levels(table(1, 0, "x"), d, e); },
                     {"Dimension 1 of the argument sitem_levels",
                      "does not conform to the current data.",
                      "OCCURRED IN: put_sitem_levels in MOD dataset"}}),
    case_name);

TEST(Names, BlankStrataNameOnAnEmptyRecord) {
  dataset_type d;
  // A record built by default returns a blank strata name, and the read succeeds.
  EXPECT_EQ(strata_name_of(d), "        ");
}

}  // namespace
}  // namespace zoq::dataset
